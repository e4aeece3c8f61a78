#pragma once
// A recording callback and the servers shared by the URL tests.
#include "Packages/URL/URL.h"
#include "System/Lock.h"
#include "TestSupport/TestServers.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace UrlTest {

// Records every event as a short token: "S<status>", "R" (OnResponse), "L<length>",
// "D" (first chunk), "C<result>", "F" (OnFinished).
class Recorder : public Vantrell::URL::DownloadCallback {
public:
    explicit Recorder(bool sync = false, uint32_t timeoutMs = 60000) : sync_(sync), timeoutMs_(timeoutMs)
    {
        Vantrell::Lock::EventCreate(&done_);
    }
    ~Recorder() override { Vantrell::Lock::EventDestroy(&done_); }

    bool IsSynchronous() override { return sync_; }
    uint32_t GetTimeoutMs() override { return timeoutMs_; }
    Vantrell::URL::ByteRange GetRange() override { return range; }
    const char* GetPostData() override { return post.empty() && !postEmpty ? nullptr : post.c_str(); }
    const char* GetMethod() override { return method.empty() ? DownloadCallback::GetMethod() : method.c_str(); }
    const Vantrell::URL::HeaderMap* GetHeaders() override { return headers.empty() ? nullptr : &headers; }
    bool IsCancelled() override { return cancelAfterData && !body.empty(); }

    void OnStatusCode(int32_t status) override { Add("S" + std::to_string(status)); }
    void OnResponse() override { Add("R"); }
    void OnContentLength(int64_t length) override
    {
        contentLength = length;
        Add("L");
    }
    bool OnData(const uint8_t* bytes, int32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (threads.empty() || threads.back() != std::this_thread::get_id())
            threads.push_back(std::this_thread::get_id());
        if (body.empty() && received == 0)
            events.push_back("D");
        received += static_cast<uint64_t>(length);
        if (keepBody)
            body.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        return acceptData;
    }
    void OnComplete(int32_t result) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            this->result = result;
            events.push_back("C" + std::to_string(result));
            threads.push_back(std::this_thread::get_id());
        }
        Vantrell::Lock::EventSignal(&done_);
    }
    // A synchronous callback whose request ran elsewhere (through a server list) waits here
    // for its completion, as synchronous callers do.
    void OnFinished() override
    {
        if (sync_)
            Vantrell::Lock::EventWait(&done_);
        Add("F");
        Vantrell::Lock::EventSignal(&done_);
    }

    // Waits for OnComplete; false when it did not come in time.
    bool Wait(uint32_t ms = 20000) { return Vantrell::Lock::EventWaitTimeout(ms, &done_) != nullptr; }
    std::string Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& e : events)
            text += (text.empty() ? "" : ",") + e;
        return text;
    }

    Vantrell::URL::ByteRange range;
    std::string post;
    bool postEmpty = false;
    std::string method;
    Vantrell::URL::HeaderMap headers;
    bool acceptData = true;
    bool cancelAfterData = false;
    bool keepBody = true;
    std::string body;
    uint64_t received = 0;
    int64_t contentLength = -1;
    int32_t result = -1;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;

private:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(event);
    }

    bool sync_;
    uint32_t timeoutMs_;
    std::mutex mutex_;
    Vantrell::Lock::Event done_;
};

// The scripted server (scripted_http.py), one per test program.
inline TestSupport::ScriptServer& Scripted()
{
    // Stopped by its destructor when the program ends.
    static TestSupport::ScriptServer server(TestSupport::ScriptFolder() + "/scripted_http.py");
    static const bool started = server.Start();
    (void)started;
    return server;
}

inline int Hits(const std::string& path)
{
    return std::atoi(TestSupport::LoopbackGet(Scripted().Port(), "/__hits?path=" + path).c_str());
}

// The request log of the scripted server, one JSON object a line.
inline std::vector<nlohmann::json> Requests(const std::string& pathPrefix = "")
{
    std::vector<nlohmann::json> lines;
    const std::string text = TestSupport::LoopbackGet(Scripted().Port(), "/__requests");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        nlohmann::json line = nlohmann::json::parse(text.substr(start, end - start));
        if (line["path"].get<std::string>().rfind(pathPrefix, 0) == 0)
            lines.push_back(std::move(line));
    }
    return lines;
}

// A path no other test uses, below the behaviour's segment.
inline std::string Unique(const std::string& behaviour)
{
    static std::atomic<int> counter{0};
    return "/" + behaviour + "/u" + std::to_string(getpid()) + "x" + std::to_string(++counter) + "/";
}

} // namespace UrlTest
