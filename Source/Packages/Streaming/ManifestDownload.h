#pragma once
// How the manifest set downloads manifests: one callback object per manifest set collects a
// whole document, and a process-wide downloader fetches a URL into it.
//
// The downloader is a seam: the program installs one (the HTTP client of the transfer layer);
// while none is installed every download fails, so manifests are then read only from disk.
#include "System/Lock.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace System_Streaming {

// Collects one manifest document. Reused by every download of its manifest set.
class HttpCallback {
public:
    HttpCallback();
    ~HttpCallback();
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    bool WantsBody() const { return true; }
    int32_t GetTimeoutMs() const { return timeoutMs; }
    bool IsCancelled() const { return cancelled; }
    bool IsSynchronous() const { return true; }
    // Waits for OnComplete.
    void OnFinished();
    bool OnData(const void* bytes, int32_t length);
    void OnComplete(int32_t result);
    void SetTimeoutMs(int32_t ms) { timeoutMs = ms; }
    // Empty buffer, counters 0, time-out back to 60000 ms.
    void Reset();

    std::string buffer;
    int32_t received = 0;
    int32_t result = 0;
    int32_t timeoutMs = 60000;
    Vantrell::Lock::AgentEvent completion;
    bool cancelled = false;
};

} // namespace System_Streaming

namespace Vantrell::Streaming {

// The largest manifest document accepted from a server.
inline constexpr size_t kMaxManifestBytes = 64u << 20;

class IManifestDownloader {
public:
    virtual ~IManifestDownloader() = default;
    // Downloads the path from the first of the servers (URL prefixes) that answers within
    // `responseTimeoutMs`, or the path itself as a URL when the list is empty, into the
    // callback: OnData with at most kMaxManifestBytes, then OnComplete with the transfer
    // result (0 success, 2 timed out, any other value a failure). The callback's time-out
    // bounds the whole transfer. False when no request could be started.
    virtual bool Download(const std::vector<std::string>& servers, const char* path,
                          System_Streaming::HttpCallback& callback, uint32_t responseTimeoutMs) = 0;
};

// Installs the downloader (not owned; null: every download fails).
void SetManifestDownloader(IManifestDownloader* downloader);
IManifestDownloader* GetManifestDownloader();

// Retry policy of manifest downloads: the per-server response time-out and the pause after a
// failed try, which doubles after every try when `doubling`. The agent's is 1000 ms, 100 ms,
// constant; the setup program's 100 ms, 100 ms, doubling.
struct ManifestRetryPolicy {
    uint32_t responseTimeoutMs = 1000;
    uint32_t pauseMs = 100;
    bool doubling = false;
};
void SetManifestRetryPolicy(const ManifestRetryPolicy& policy);
ManifestRetryPolicy GetManifestRetryPolicy();
inline ManifestRetryPolicy SetupProgramRetryPolicy() { return {100, 100, true}; }

} // namespace Vantrell::Streaming
