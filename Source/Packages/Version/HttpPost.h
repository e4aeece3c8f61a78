#pragma once
// Posting version XML to the version service, with retries, and reading its answer: one
// "record" element per component whose text is the service's answer for that component.
//
// The post is synchronous, so every transport error reaches it as kNoNetwork (the driver's
// rule for synchronous requests): the doubling of the time-out after a kTimedOut attempt is
// kept for callbacks that do report time-outs, but a real post never sees one.
#include "Packages/URL/URL.h"
#include "Packages/Version/ComponentRecord.h"
#include "System/Lock.h"

#include <map>
#include <utility>
#include <string>
#include <vector>

namespace Version {

using AnswerMap = std::map<ComponentRecord, std::string, ComponentRecordLess>;

// The callback of one exchange of up to ten attempts.
class HttpPostCallback : public Vantrell::URL::DownloadCallback {
public:
    HttpPostCallback(const std::string& body, size_t capacity,
                     const Vantrell::URL::Policy& policy = Vantrell::URL::DefaultPolicy());
    ~HttpPostCallback() override;

    bool WantsBody() override { return true; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    bool IsSynchronous() override { return true; }
    void OnFinished() override;
    const char* GetPostData() override { return body.c_str(); }
    void OnStatusCode(int32_t status) override;
    bool OnData(const uint8_t* bytes, int32_t length) override;
    void OnComplete(int32_t result) override;
    virtual void SetTimeoutMs(uint32_t milliseconds) { timeoutMs = milliseconds; }

    // Empties the reply between attempts.
    void ResetReply();

    std::string reply;
    int32_t received = 0;
    int32_t result = 0;
    uint32_t timeoutMs;
    std::string body;
    int32_t httpStatus = 0; // kept only under a policy that keeps it

private:
    Vantrell::Lock::Event completion_;
    bool keepStatus_;
};

// Reads the service's answer for the records that were posted.
class HttpPostReply {
public:
    explicit HttpPostReply(const std::vector<ComponentRecord>& records);

    // True when the XML parser accepted the whole text.
    bool ParseReply(const std::string& reply);
    // Replaces the target's contents with the answers.
    void GetRecords(AnswerMap* target) const;

    // Parser events.
    void OnStart(const char* name, const char** attributes);
    void OnEnd(const char* name);
    void OnText(const char* text, int length);

private:
    std::string program_;
    std::string* current_ = nullptr;
    bool newLine_ = false;
    // The posted records, and those still unanswered by (program, component up to its
    // first zero byte), each queue in posting order: an answer finds its record by the
    // prefixes of its component text, without a walk over every pending record.
    // pending_ holds (key, index) sorted, so the records of one key follow each other in
    // posting order; taken_[first position of a key] counts how many of them are answered.
    // Answer texts are collected per record (slot_[index] into texts_, -1 for none; records
    // with equal codes share one) and put into answers_ at the end of each parse, in key
    // order, so the map is filled without a search per answer.
    std::vector<ComponentRecord> records_;
    std::vector<std::pair<uint64_t, size_t>> pending_;
    std::vector<uint32_t> taken_;
    uint32_t lengths_ = 0; // bit n: a posted component code has n characters before its first zero
    std::vector<int32_t> slot_;
    std::vector<std::string> texts_;
    AnswerMap answers_;

    void MergeAnswers();
};

// How one attempt is made; Vantrell::URL::Download unless a test gives another.
using PostDownload = bool (*)(const char* url, Vantrell::URL::DownloadCallback* callback);

// Up to 10 attempts, 100 ms apart (no pause after the last): an attempt succeeds when the
// download returns true and the stored result is kOk. After a failed attempt the reply is
// reset and, after a kTimedOut, the time-out doubled. True on success.
bool RunPostAttempts(const char* url, HttpPostCallback* callback, PostDownload download = nullptr,
                     uint32_t pauseMs = 100);

struct PostOutcome {
    bool posted = false;   // an attempt succeeded
    int32_t result = 0;    // the driver's result of the last attempt
    bool answered = false; // the reply was not empty and parsed; the answers were replaced
};

// One whole exchange: posts the body and, when the reply parses, replaces *answers with the
// answers to the records. A post whose reply is empty or does not parse is still posted,
// with answered false and *answers untouched.
PostOutcome PostVersionRecords(const char* url, const std::string& body, const std::vector<ComponentRecord>& records,
                               AnswerMap* answers, const Vantrell::URL::Policy& policy = Vantrell::URL::DefaultPolicy(),
                               PostDownload download = nullptr, uint32_t pauseMs = 100);

} // namespace Version
