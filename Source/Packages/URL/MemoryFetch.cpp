/*
 * Turns the callback-driven download into a blocking call. FetchToMemory keeps a MemoryCallback on
 * its stack, starts the transfer directly or through a server list, and sleeps until OnComplete
 * signals the event. Result and status are read only after that wait, and the digest is computed
 * over the finished body.
 */
#include "Packages/URL/MemoryFetch.h"

#include "System/Hash.h"
#include "System/Lock.h"

#include <cstring>

namespace Vantrell::URL {

namespace {

class MemoryCallback : public DownloadCallback {
public:
    MemoryCallback(std::string* body, uint32_t timeoutMs) : body_(body), timeoutMs_(timeoutMs)
    {
        Lock::EventCreate(&done_);
    }
    ~MemoryCallback() override { Lock::EventDestroy(&done_); }

    uint32_t GetTimeoutMs() override { return timeoutMs_; }
    void OnStatusCode(int32_t status) override { status_ = status; }
    bool OnData(const uint8_t* bytes, int32_t length) override
    {
        if (length <= 0)
            return true;
        // size() is what earlier chunks left, so the cap applies to the whole body. A refused
        // chunk is not appended, but the earlier ones stay in *body.
        if (!bound_.Accept(body_->size(), static_cast<uint64_t>(length)))
            return false;
        body_->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        return true;
    }
    void OnComplete(int32_t result) override
    {
        result_ = result;
        Lock::EventSignal(&done_);
    }
    void Wait() { Lock::EventWait(&done_); }

    int32_t result_ = kFailed;
    int32_t status_ = 0;

private:
    std::string* body_;
    uint32_t timeoutMs_;
    BodyBound bound_;
    Lock::Event done_;
};

} // namespace

MemoryFetch FetchToMemory(ServerList* list, const char* pathOrUrl, const uint8_t* md5, std::string* body,
                          uint32_t timeoutMs)
{
    MemoryFetch fetch;
    if (body == nullptr)
        return fetch;
    body->clear();
    MemoryCallback callback(body, timeoutMs);
    const bool started = list != nullptr ? DownloadWithServerList(list, pathOrUrl, &callback, timeoutMs)
                                         : Download(pathOrUrl, &callback);
    // No OnComplete follows a request that was not started, so a wait here would never end; the
    // caller gets the initial kFailed.
    if (!started)
        return fetch;
    callback.Wait();
    fetch.result = callback.result_;
    fetch.status = callback.status_;
    if (md5 != nullptr && fetch.result == kOk) {
        uint8_t digest[Hash::kMD5DigestSize];
        Hash::MD5(digest, body->data(), body->size());
        fetch.digestMatched = std::memcmp(digest, md5, Hash::kMD5DigestSize) == 0;
    }
    return fetch;
}

} // namespace Vantrell::URL
