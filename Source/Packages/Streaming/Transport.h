#pragma once
// OVERVIEW
// The streaming transport moves byte ranges of streamed files from their origin into the
// storage layer. Fetch picks the handler by the URL's scheme: a local copy for "file://"
// (only beneath a configured root) and the HTTP range fetch DownloadURL for "http://".
//
// A file with a transport item is stored on the servers in chunks of md5size bytes, each
// followed by the 32 hexadecimal digits of its MD5, and cut into parts "<name>.<n>" of
// splitsize file bytes. DownloadURL maps the asked range onto that stored form, fetches each
// part through the manifest's server list with retries, checks and strips the digests and
// copies the asked bytes out. Failures go to "Logs/Streaming.log" and the thread's error
// record. The settings and statistics here are process-wide and safe to touch from any
// thread (docs/streaming.md).
#include "Packages/Streaming/ManifestItems.h"
#include "Packages/URL/ServerList.h"
#include "Packages/URL/URL.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Vantrell::Streaming::Transport {

// One range fetch of a streamed file, built by the storage layer.
struct Request {
    Request() = default;
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    // Takes a reference to the list (null allowed), dropping the one held before.
    void SetServers(URL::ServerList* list);

    const Manifests::TransportItem* transport = nullptr; // md5size and splitsize; null: plain file
    std::string url;  // the file's full URL: the scheme dispatch and messages
    std::string name; // the file's path below the servers; parts append ".%d"
    int32_t tries = 0;
    URL::ServerList* servers = nullptr; // one reference held
};

// The process-wide settings and statistics.
struct Settings {
    std::atomic<int32_t> timeoutMs{10000};
    std::atomic<bool> synchronous{false};
    // Cookie sent with every range fetch when both texts are non-empty.
    std::string cookieName;
    std::string cookieValue;
    Lock::Mutex cookieMutex;
    // Rates of finished fetches (bytes per second), the last 20.
    static constexpr int32_t kRateCapacity = 20;
    int32_t rateCount = 0;
    int32_t rateSamples[kRateCapacity] = {};
    std::atomic<int32_t> rateAverage{0};
    Lock::Mutex rateMutex;
    std::atomic<int64_t> bytesReceived{0};

    Settings();
    ~Settings();
    void AddRate(int32_t rate);
};

Settings& GetSettings();
void SetTimeoutMs(int32_t ms);
void SetSynchronous(bool synchronous);
// Each non-null text replaces its field.
void SetCookie(const char* name, const char* value);
// The byte counter clamped to the int32 range.
int32_t GetBytesReceived();
int64_t GetBytesReceived64();
int32_t GetAverageRate();

// "file://" fetches read only below this folder; empty (the default) refuses every one.
void SetLocalRoot(const char* folder);
std::string GetLocalRoot();

// How the two programs' builds of DownloadURL differ: the agent waits 1000 ms for each server
// and logs and records rates; the setup program waits 100 ms, logs nothing, records nothing.
struct FetchPolicy {
    uint32_t responseTimeoutMs = 1000;
    bool writesLog = true;
    bool recordsRate = true;
    static FetchPolicy Agent() { return {}; }
    static FetchPolicy Bootstrapper() { return {100, false, false}; }
};
void SetFetchPolicy(const FetchPolicy& policy);
FetchPolicy GetFetchPolicy();

// Collects one byte range of a range fetch into a buffer the caller keeps.
class TransportHttpCallback : public URL::DownloadCallback {
public:
    TransportHttpCallback(uint32_t capacity, std::string* buffer);
    ~TransportHttpCallback() override;
    TransportHttpCallback(const TransportHttpCallback&) = delete;
    TransportHttpCallback& operator=(const TransportHttpCallback&) = delete;

    bool WantsBody() override { return true; }
    void OnStatusCode(int32_t value) override { status = value; }
    uint32_t GetTimeoutMs() override { return uint32_t(timeoutMs); }
    URL::ByteRange GetRange() override { return {first, last}; }
    // A complete range ends the transfer at the next chunk.
    bool IsCancelled() override { return full.load(); }
    bool IsSynchronous() override;
    void OnFinished() override;
    URL::Cookie GetCookie() override;
    // Keeps the bytes of the range; a 200 answer to a ranged request carries the whole
    // resource, so its first `first` bytes are dropped.
    bool OnData(const uint8_t* bytes, int32_t length) override;
    void OnComplete(int32_t value) override;
    virtual void SetRange(int64_t rangeFirst, int64_t rangeLast);
    virtual void SetCookie(const char* name, const char* value);
    virtual void SetTimeoutMs(int32_t ms) { timeoutMs = ms; }
    // Clears the buffer and the per-try state.
    void ResetTry();

    std::string* buffer;
    std::string cookieName;
    std::string cookieValue;
    int32_t received = 0;
    int64_t first = 0;
    int64_t last = 0;
    int32_t timeoutMs;
    Lock::AgentEvent completion;
    std::atomic<bool> full{false};
    std::atomic<int32_t> result{0};
    std::atomic<bool> success{false};
    std::atomic<int32_t> status{0};
    int64_t bodySeen = 0; // bytes of the body seen so far, kept or not
    // When set, the range's bytes go straight here (room for the whole range) and the buffer
    // stays empty: a plain file's range needs no check and no cut.
    uint8_t* target = nullptr;
};

// Picks the handler by the request's scheme; false for none.
bool Fetch(Request* request, void* destination, int64_t fileSize, int64_t offset, int32_t size);

// The HTTP handler: true when exactly `size` bytes from `offset` were written.
bool DownloadURL(Request* request, void* destination, int64_t fileSize, int64_t offset, int32_t size);

// The local copy: FileTransport::Read of the request's URL.
bool ReadLocal(Request* request, void* destination, int64_t fileSize, int64_t offset, int32_t size);

// One part of a fetch in the split layout.
struct PartRequest {
    std::string name;
    int64_t first;
    int64_t last;
    int32_t length; // file bytes this part gives
};

std::vector<PartRequest> BuildSplitParts(const std::string& name, int64_t first, int64_t last, int64_t skip,
                                         int32_t splitSize, int32_t md5Size, int64_t size);

} // namespace Vantrell::Streaming::Transport

namespace Vantrell::Storage {
// The "file://" transport: reads from the local file that its URL names after the scheme, and
// only when that file, with every link resolved, lies below the configured local root.
class FileTransport {
public:
    explicit FileTransport(std::string url) : url_(std::move(url)) {}
    // True only when the full length was read at the offset.
    bool Read(void* buffer, int64_t offset, uint32_t length);

private:
    std::string url_;
};

// Maps the file range [first, last] onto the stored form with digests: first and last become
// the stored span of the chunks that hold them; returns the first byte's place in its chunk.
int64_t AlignRange(int64_t* first, int64_t* last, int32_t md5Size, int64_t fileSize);
} // namespace Vantrell::Storage

namespace Vantrell::URL {
// Checks every chunk of a stored span against the digest that follows it and moves the
// chunks together in place; the buffer keeps only the data. False for an empty buffer or
// the first mismatch.
bool CheckChunkedMD5(std::string& buffer, int32_t md5Size);
// Checks every chunk of a stored span as CheckChunkedMD5 does, then copies `length` data bytes
// from `skip` bytes into the data to `out`, leaving the span as it is. -1 on a mismatch (nothing
// copied), 0 when the data does not hold the whole range, else `length`.
int64_t CopyCheckedChunks(const std::string& buffer, int32_t md5Size, int64_t skip, uint8_t* out, int64_t length);
} // namespace Vantrell::URL

namespace Vantrell::String {
// Deletes a std::string made with new; nothing for null. The value destructor of per-thread
// texts kept through ThreadLocalStorage::GetOrCreate.
void DeleteHeapText(void* text);
} // namespace Vantrell::String

namespace Vantrell::Streaming::Transport {
// The calling thread's receive buffer of DownloadURL, made on first use and freed with the
// thread; null when no thread-local key can be made.
std::string* ReceiveText();
} // namespace Vantrell::Streaming::Transport

namespace Vantrell::Streaming {
// Zeroes the rate window and the byte counter; the settings stay.
void ResetStatistics();
} // namespace Vantrell::Streaming
