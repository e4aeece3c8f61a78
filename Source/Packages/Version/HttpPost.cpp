#include "Packages/Version/HttpPost.h"

#include "System/Platform/Sleep.h"

#include <expat.h>

#include <climits>

namespace Version {

// ---- HttpPostCallback

HttpPostCallback::HttpPostCallback(const std::string& body, size_t capacity, const Vantrell::URL::Policy& policy)
    : timeoutMs(policy.postTimeoutMs), body(body), keepStatus_(policy.postKeepsStatus)
{
    reply.reserve(capacity);
    Vantrell::Lock::EventCreate(&completion_);
}

HttpPostCallback::~HttpPostCallback() { Vantrell::Lock::EventDestroy(&completion_); }

void HttpPostCallback::OnFinished() { Vantrell::Lock::EventWait(&completion_); }

void HttpPostCallback::OnStatusCode(int32_t status)
{
    if (keepStatus_)
        httpStatus = status;
}

bool HttpPostCallback::OnData(const uint8_t* bytes, int32_t length)
{
    if (length >= 1) {
        reply.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        received += length;
    }
    return true;
}

void HttpPostCallback::OnComplete(int32_t code)
{
    result = code;
    Vantrell::Lock::EventSignal(&completion_);
}

void HttpPostCallback::ResetReply()
{
    reply.clear();
    received = 0;
}

// ---- HttpPostReply

namespace {

void XMLCALL StartElement(void* user, const XML_Char* name, const XML_Char** attributes)
{
    static_cast<HttpPostReply*>(user)->OnStart(name, attributes);
}

void XMLCALL EndElement(void* user, const XML_Char* name) { static_cast<HttpPostReply*>(user)->OnEnd(name); }

void XMLCALL CharacterData(void* user, const XML_Char* text, int length)
{
    static_cast<HttpPostReply*>(user)->OnText(text, length);
}

} // namespace

HttpPostReply::HttpPostReply(const std::vector<ComponentRecord>& records) : pending_(records) {}

void HttpPostReply::OnStart(const char* name, const char** attributes)
{
    if (std::string(name) != "record")
        return;
    for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        const std::string attribute = attributes[i];
        const char* value = attributes[i + 1];
        if (attribute == "program") {
            program_ = value;
        } else if (attribute == "component" && !program_.empty()) {
            const ComponentCode program = ComponentCode::FromString(program_);
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->program.Equals(program) && it->component.MatchesText(value)) {
                    current_ = &answers_.emplace(*it, std::string()).first->second;
                    newLine_ = false;
                    pending_.erase(it);
                    break;
                }
            }
        }
    }
}

void HttpPostReply::OnEnd(const char* name)
{
    if (std::string(name) != "record")
        return;
    program_.clear();
    current_ = nullptr;
}

void HttpPostReply::OnText(const char* text, int length)
{
    if (text == nullptr || length <= 0 || current_ == nullptr)
        return;
    // A piece that begins a line (CR or LF) is dropped and starts the text anew: a text of
    // several lines keeps its last line. The pieces of one line (the parser splits at
    // entities and buffer ends) are joined.
    if (text[0] == '\r' || text[0] == '\n') {
        newLine_ = true;
        return;
    }
    if (newLine_) {
        current_->clear();
        newLine_ = false;
    }
    current_->append(text, static_cast<size_t>(length));
}

bool HttpPostReply::ParseReply(const std::string& reply)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    program_.clear();
    current_ = nullptr;
    const bool ok = reply.size() <= static_cast<size_t>(INT_MAX) &&
                    XML_Parse(parser, reply.data(), static_cast<int>(reply.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    current_ = nullptr;
    return ok;
}

void HttpPostReply::GetRecords(AnswerMap* target) const
{
    if (target != nullptr)
        *target = answers_;
}

// ---- The attempt loop

bool RunPostAttempts(const char* url, HttpPostCallback* callback, PostDownload download, uint32_t pauseMs)
{
    constexpr int kAttempts = 10;
    PostDownload start = download;
    if (start == nullptr)
        start = [](const char* u, Vantrell::URL::DownloadCallback* c) { return Vantrell::URL::Download(u, c); };
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (start(url, callback) && callback->result == Vantrell::URL::kOk)
            return true;
        callback->ResetReply();
        if (callback->result == Vantrell::URL::kTimedOut)
            callback->SetTimeoutMs(callback->GetTimeoutMs() * 2);
        if (attempt < kAttempts && pauseMs > 0)
            Vantrell::Platform::SleepMicroseconds(static_cast<uint64_t>(pauseMs) * 1000);
    }
    return false;
}

PostOutcome PostVersionRecords(const char* url, const std::string& body, const std::vector<ComponentRecord>& records,
                               AnswerMap* answers, const Vantrell::URL::Policy& policy, PostDownload download,
                               uint32_t pauseMs)
{
    PostOutcome outcome;
    auto* callback = new HttpPostCallback(body, 4096, policy);
    outcome.posted = RunPostAttempts(url, callback, download, pauseMs);
    outcome.result = callback->result;
    if (outcome.posted && !callback->reply.empty()) {
        HttpPostReply reply(records);
        if (reply.ParseReply(callback->reply)) {
            reply.GetRecords(answers);
            outcome.answered = true;
        }
    }
    delete callback;
    return outcome;
}

} // namespace Version
