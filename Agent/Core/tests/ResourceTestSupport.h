#pragma once
// Test help for the resource tree: a leaf node that records what happens to it, a fixture
// that opens a resource database without a file, and one request/response pair at a time.
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>

namespace ResourceTest {

// What happened to a TestLeaf; outlives the node.
struct Trace {
    std::atomic<int> renames{0};
    std::atomic<int> removes{0};
    std::atomic<int> aborts{0};
    std::atomic<int> abortsKept{0};
    std::atomic<bool> destroyed{false};
};

class TestLeaf : public Agent::Resource {
public:
    explicit TestLeaf(const Agent::UriKey& key, Trace* trace = nullptr) : Resource(key), trace_(trace) {}
    ~TestLeaf() override
    {
        if (trace_)
            trace_->destroyed = true;
    }
    void OnRename(const Agent::UriKey&) override
    {
        if (trace_)
            ++trace_->renames;
    }
    void OnRemove() override
    {
        if (trace_)
            ++trace_->removes;
    }
    void Abort(bool keep) override
    {
        if (!trace_)
            return;
        ++trace_->aborts;
        if (keep)
            ++trace_->abortsKept;
    }
    void Serialize(json::Object& out) override { out["leaf"] = json::Object(); }
    const char* GetTypeName() const override { return "leaf"; }

private:
    Trace* trace_;
};

// A resource database for the test, destroyed (with every node still in it) afterwards.
class DatabaseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Agent::ResourceDatabase::Instance(), nullptr);
        database = Agent::ResourceDatabase::CreateInstance("");
        database->SetFileEnabled(false);
        database->SetSaveEnabled(false);
    }
    void TearDown() override { Agent::ResourceDatabase::DestroyInstance(); }

    // A trace that outlives every node of the test (they may go only at TearDown).
    Trace& NewTrace() { return traces_.emplace_back(); }

    Agent::ResourceDatabase* database = nullptr;

private:
    std::deque<Trace> traces_;
};

// One request and its response, as a front end fills them.
struct Call {
    explicit Call(int32_t method, std::string requestPath, std::string requestBody = std::string())
        : path(std::move(requestPath)), body(std::move(requestBody))
    {
        request.method = method;
        request.path = path.c_str();
        request.body = body.c_str();
        request.bodyLength = body.size();
        Agent::SetJsonMimeType(&response);
    }
    ~Call() { Agent::FreeResponseBuffers(&response); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Replaces the header text the front end preset.
    void SetHeaderText(const char* text)
    {
        const size_t size = std::char_traits<char>::length(text) + 1;
        response.headerText = static_cast<char*>(response.reallocate(response.headerText, size));
        response.headerCapacity = size;
        std::char_traits<char>::copy(response.headerText, text, size);
    }
    int32_t Dispatch() { return Agent::DispatchRequest(&request, &response); }
    std::string Body() const { return std::string(Agent::ResponseBodyText(response)); }
    // The body read back as JSON (an empty object when it is none).
    json::Object Json() const
    {
        json::Object object;
        try {
            json::Reader::Read(object, Body());
        } catch (const json::Exception&) {
        }
        return object;
    }

    std::string path;
    std::string body;
    Agent::AgentRequest request;
    Agent::AgentResponse response;
};

inline json::Object ParseObject(const char* text)
{
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

} // namespace ResourceTest
