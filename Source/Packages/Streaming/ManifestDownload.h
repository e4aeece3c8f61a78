#pragma once
// How the manifest set downloads manifests: one callback object per manifest set collects a
// whole document, and a process-wide downloader fetches a URL into it.
//
// The downloader is a seam: the HTTP client of the transfer layer is installed from the start
// (HttpManifestDownloader); tests may put their own in its place, and with none installed
// every download fails, so manifests are then read only from disk.
#include "Packages/URL/ServerList.h"
#include "Packages/URL/URL.h"
#include "System/Lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace System_Streaming {

// Collects one manifest document. Reused by every download of its manifest set.
class HttpCallback : public Vantrell::URL::DownloadCallback {
public:
    HttpCallback();
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    bool WantsBody() override { return true; }
    uint32_t GetTimeoutMs() override { return uint32_t(timeoutMs); }
    bool IsCancelled() override { return cancelled; }
    bool IsSynchronous() override { return true; }
    // Waits for OnComplete.
    void OnFinished() override;
    // Appends the chunk; a document past kMaxManifestBytes is refused (result 5).
    bool OnData(const uint8_t* bytes, int32_t length) override;
    void OnComplete(int32_t result) override;
    virtual void SetTimeoutMs(int32_t ms) { timeoutMs = ms; }
    // Empty buffer, counters 0, time-out back to 60000 ms.
    void Reset();

    std::string buffer;
    int32_t received = 0;
    int32_t result = 0;
    int32_t timeoutMs = 60000;
    Vantrell::Lock::AgentEvent completion;
    std::atomic<bool> cancelled{false};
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
    virtual bool Download(Vantrell::URL::ServerList* servers, const char* path,
                          System_Streaming::HttpCallback& callback, uint32_t responseTimeoutMs) = 0;
};

// The HTTP client's downloader: DownloadWithServerList over the servers, or the path itself
// as a URL when the list is empty. Installed from the start.
IManifestDownloader& HttpManifestDownloader();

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
