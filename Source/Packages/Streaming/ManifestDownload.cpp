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

bool HttpCallback::OnData(const void* bytes, int32_t length)
{
    if (length >= 1) {
        buffer.append(static_cast<const char*>(bytes), size_t(length));
        received += length;
    }
    return true;
}

void HttpCallback::OnComplete(int32_t value)
{
    result = value;
    Vantrell::Lock::EventSignal(&completion);
}

void HttpCallback::Reset()
{
    buffer.clear();
    received = 0;
    result = 0;
    timeoutMs = 60000;
}

} // namespace System_Streaming

namespace Vantrell::Streaming {

namespace {
std::atomic<IManifestDownloader*> gDownloader{nullptr};
std::mutex gPolicyMutex;
ManifestRetryPolicy gPolicy;
} // namespace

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
