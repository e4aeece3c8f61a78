/*
 * Collects a downloaded manifest in memory and keeps the process-wide choice of downloader and
 * retry policy. The transfer hands its chunks to OnData and its result to OnComplete, which wakes
 * whoever waits in OnFinished. The downloader pointer is atomic and the policy sits behind a
 * mutex, so both can be changed while other threads read them.
 */
#include "Packages/Streaming/ManifestDownload.h"

#include <atomic>
#include <mutex>

namespace System_Streaming {

HttpCallback::HttpCallback()
{
    buffer.reserve(1024);
    Vantrell::Lock::EventCreate(&completion);
}

HttpCallback::~HttpCallback() { Vantrell::Lock::EventDestroy(&completion); }

void HttpCallback::OnFinished() { Vantrell::Lock::EventWait(&completion); }

bool HttpCallback::OnData(const uint8_t* bytes, int32_t length)
{
    if (length >= 1) {
        // Checked before the append, so a chunk that ends exactly at 67108864 bytes is kept and
        // one byte more is refused.
        if (buffer.size() + size_t(length) > Vantrell::Streaming::kMaxManifestBytes)
            return false;
        buffer.append(reinterpret_cast<const char*>(bytes), size_t(length));
        received += length;
    }
    return true;
}

void HttpCallback::OnComplete(int32_t value)
{
    // Stored before the signal, so a thread woken in OnFinished reads the final value.
    result = value;
    Vantrell::Lock::EventSignal(&completion);
}

void HttpCallback::Reset()
{
    // The cancelled flag is left alone: a cancelled set stays cancelled through a reset.
    buffer.clear();
    received = 0;
    result = 0;
    timeoutMs = 60000;
}

} // namespace System_Streaming

namespace Vantrell::Streaming {

namespace {

class ClientDownloader : public IManifestDownloader {
public:
    bool Download(URL::ServerList* servers, const char* path, System_Streaming::HttpCallback& callback,
                  uint32_t responseTimeoutMs) override
    {
        if (path == nullptr)
            return false;
        return URL::DownloadWithServerList(servers, path, &callback, responseTimeoutMs);
    }
};

ClientDownloader gClientDownloader;
std::atomic<IManifestDownloader*> gDownloader{&gClientDownloader};
std::mutex gPolicyMutex;
ManifestRetryPolicy gPolicy;
} // namespace

IManifestDownloader& HttpManifestDownloader() { return gClientDownloader; }

void SetManifestDownloader(IManifestDownloader* downloader) { gDownloader.store(downloader); }
IManifestDownloader* GetManifestDownloader() { return gDownloader.load(); }

void SetManifestRetryPolicy(const ManifestRetryPolicy& policy)
{
    std::lock_guard<std::mutex> guard(gPolicyMutex);
    gPolicy = policy;
}

ManifestRetryPolicy GetManifestRetryPolicy()
{
    std::lock_guard<std::mutex> guard(gPolicyMutex);
    return gPolicy;
}

} // namespace Vantrell::Streaming
