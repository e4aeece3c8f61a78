#include "Packages/Version/HttpPost.h"

#include "System/Platform/Sleep.h"

#include <expat.h>

#include <climits>
#include <cstring>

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

namespace {

// The key of a program and the component characters before the code's first zero byte.
uint64_t PendingKey(const ComponentCode& program, const char* component, size_t length)
{
    ComponentCode code;
    for (size_t i = 0; i < length && i < 4 && component[i] != '\0'; ++i)
        code.chars[i] = component[i];
    return (static_cast<uint64_t>(program.ToFourCC()) << 32) | code.ToFourCC();
}

} // namespace

HttpPostReply::HttpPostReply(const std::vector<ComponentRecord>& records) : records_(records)
{
    for (size_t i = 0; i < records_.size(); ++i)
        pending_[PendingKey(records_[i].program, records_[i].component.chars, 4)].push_back(i);
}

void HttpPostReply::OnStart(const char* name, const char** attributes)
{
    if (std::strcmp(name, "record") != 0)
        return;
    for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        const char* attribute = attributes[i];
        const char* value = attributes[i + 1];
        if (std::strcmp(attribute, "program") == 0) {
            program_ = value;
        } else if (std::strcmp(attribute, "component") == 0 && !program_.empty()) {
            // A pending record matches when its component code (up to its first zero byte)
            // is a prefix of a text of at most four characters; the first such record in
            // posting order takes the answer.
            const ComponentCode program = ComponentCode::FromString(program_);
            const size_t length = std::strlen(value);
            if (length > 4)
                continue;
            std::deque<size_t>* best = nullptr;
            for (size_t prefix = 0; prefix <= length; ++prefix) {
                const auto it = pending_.find(PendingKey(program, value, prefix));
                if (it != pending_.end() && !it->second.empty() &&
                    (best == nullptr || it->second.front() < best->front()))
                    best = &it->second;
            }
            if (best != nullptr) {
                // Each posted record is answered at most once, so its copy here can move.
                current_ = &answers_.emplace(std::move(records_[best->front()]), std::string()).first->second;
                newLine_ = false;
                best->pop_front();
            }
        }
    }
}

void HttpPostReply::OnEnd(const char* name)
{
    if (std::strcmp(name, "record") != 0)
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
