/*
 * Serves a byte range of a streamed file: Fetch chooses a handler, and the handler fills the
 * caller's memory. The HTTP path turns the range into one or more part requests, runs them in turn
 * through a single TransportHttpCallback, and takes bytes from a part only when its transfer ended
 * well and had the expected length. For files with digests, the range is first widened to whole
 * chunks, received in a per-thread text, checked, and then trimmed to what was asked. Settings,
 * policy and local root are process-wide and guarded by separate locks or atomics, so a fetch
 * works on copies taken along the way.
 */
#include "Packages/Streaming/Transport.h"

#include "System/File.h"
#include "System/Hash.h"
#include "System/Log.h"
#include "System/Strings.h"
#include "System/Thread.h"
#include "System/ThreadLocalStorage.h"
#include "System/Time.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Vantrell::Streaming::Transport {

namespace {

constexpr int32_t kKindDownload = 21;
// An MD5 is 16 bytes, so 32 hexadecimal characters. AlignRange, ForEachCheckedChunk and
// CopyCheckedChunks write the same 32 as a literal; all of them must agree or the stored offsets
// drift apart.
constexpr int32_t kDigestChars = 32;
constexpr uint32_t kRetryPauseMs = 10;

std::mutex gPolicyMutex;
FetchPolicy gPolicy;
std::mutex gRootMutex;
std::string gLocalRoot;

bool StartsWithI(const std::string& text, const char* prefix)
{
    return String::EqualNI(text.c_str(), prefix, std::strlen(prefix));
}

} // namespace

// ---- Requests and settings

Request::~Request() { SetServers(nullptr); }

void Request::SetServers(URL::ServerList* list)
{
    // The new list gains its reference before the old one loses its own. When both are the same
    // list, the opposite order could drop the last reference and leave a dead pointer here.
    if (list)
        list->AddRef();
    if (servers)
        servers->Release();
    servers = list;
}

Settings::Settings()
{
    Lock::MutexInit(&cookieMutex);
    Lock::MutexInit(&rateMutex);
}

Settings::~Settings()
{
    Lock::MutexDestroy(&cookieMutex);
    Lock::MutexDestroy(&rateMutex);
}

// Keeps a ring of the newest samples. The 25th rate finds rateCount at 24 and overwrites slot 4,
// and the average then covers all 20 slots; before the ring is full only the first rateCount slots
// count.
void Settings::AddRate(int32_t rate)
{
    Lock::MutexLock(&rateMutex);
    rateSamples[rateCount % kRateCapacity] = rate;
    ++rateCount;
    const int32_t n = std::min(rateCount, kRateCapacity);
    // The sum is 64 bits wide because 20 large int32 rates can exceed the int32 range.
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += rateSamples[i];
    rateAverage.store(int32_t(sum / n));
    Lock::MutexUnlock(&rateMutex);
}

Settings& GetSettings()
{
    static Settings* settings = new Settings; // lives to process exit, used by any thread
    return *settings;
}

void SetTimeoutMs(int32_t ms) { GetSettings().timeoutMs.store(ms); }
void SetSynchronous(bool synchronous) { GetSettings().synchronous.store(synchronous); }

// Name and value change under one lock, so DownloadURL cannot pick up a new name with an old
// value. Null leaves a field alone; an empty text stops the cookie from being copied into fetches.
void SetCookie(const char* name, const char* value)
{
    Settings& settings = GetSettings();
    Lock::MutexLock(&settings.cookieMutex);
    if (name)
        settings.cookieName = name;
    if (value)
        settings.cookieValue = value;
    Lock::MutexUnlock(&settings.cookieMutex);
}

int64_t GetBytesReceived64() { return GetSettings().bytesReceived.load(); }
int32_t GetBytesReceived() { return int32_t(std::min<int64_t>(GetBytesReceived64(), INT32_MAX)); }
int32_t GetAverageRate() { return GetSettings().rateAverage.load(); }

void SetLocalRoot(const char* folder)
{
    std::lock_guard<std::mutex> guard(gRootMutex);
    gLocalRoot = folder ? folder : "";
}

std::string GetLocalRoot()
{
    std::lock_guard<std::mutex> guard(gRootMutex);
    return gLocalRoot;
}

void SetFetchPolicy(const FetchPolicy& policy)
{
    std::lock_guard<std::mutex> guard(gPolicyMutex);
    gPolicy = policy;
}

// Returns a copy, so a fetch that has begun keeps its policy even when SetFetchPolicy runs
// meanwhile.
FetchPolicy GetFetchPolicy()
{
    std::lock_guard<std::mutex> guard(gPolicyMutex);
    return gPolicy;
}

// ---- The range callback

TransportHttpCallback::TransportHttpCallback(uint32_t capacity, std::string* target)
    : buffer(target), timeoutMs(GetSettings().timeoutMs.load())
{
    buffer->reserve(capacity);
    // The text is the thread's reused buffer and may still hold the previous fetch's bytes.
    buffer->clear();
    Lock::EventCreate(&completion);
}

TransportHttpCallback::~TransportHttpCallback() { Lock::EventDestroy(&completion); }

bool TransportHttpCallback::IsSynchronous() { return GetSettings().synchronous.load(); }

void TransportHttpCallback::OnFinished() { Lock::EventWait(&completion); }

URL::Cookie TransportHttpCallback::GetCookie()
{
    if (cookieName.empty() || cookieValue.empty())
        return {};
    return {cookieName.c_str(), cookieValue.c_str()};
}

// Keeps only bytes inside the range, whichever way the server answers. With `first` 100, a 200
// answer in pieces of 60 bytes loses the whole first piece and 40 bytes of the second, whose last
// 20 bytes are the first ones kept.
bool TransportHttpCallback::OnData(const uint8_t* bytes, int32_t length)
{
    // `last` is inclusive, hence the added one. A range already filled raises `full`, through
    // which IsCancelled asks for the transfer to end.
    const int64_t wanted = last + 1 - first;
    if (wanted <= received)
        full.store(true);
    if (length < 1)
        return true;
    // Counts the bytes delivered, including those skipped or cut off below, so the total can
    // exceed what callers received.
    GetSettings().bytesReceived.fetch_add(length);
    // A server that ignores Range sends the resource from its start: skip to `first`.
    int64_t skip = 0;
    if (status.load() == 200 && first > 0 && bodySeen < first)
        skip = std::min<int64_t>(length, first - bodySeen);
    bodySeen += length;
    if (skip == length)
        return true;
    const int64_t available = length - skip;
    const int64_t n = std::min<int64_t>(available, wanted - received);
    if (n > 0) {
        if (target)
            std::memcpy(target + received, bytes + skip, size_t(n));
        else
            buffer->append(reinterpret_cast<const char*>(bytes + skip), size_t(n));
        received += int32_t(n);
    }
    // Leftover bytes mean the range is complete. A piece that fits exactly does not raise `full`;
    // the next call does that.
    if (n != available)
        full.store(true);
    return true;
}

void TransportHttpCallback::OnComplete(int32_t value)
{
    // The outcome is stored before the signal, since the waiting thread reads it as soon as it
    // wakes. A cancelled transfer counts as success because a filled range ends that way;
    // DownloadURL still compares the byte count, so a short one is not accepted.
    result.store(value);
    success.store(value == URL::kOk || value == URL::kCancelled);
    Lock::EventSignal(&completion);
}

void TransportHttpCallback::SetRange(int64_t rangeFirst, int64_t rangeLast)
{
    first = rangeFirst;
    last = rangeLast;
}

void TransportHttpCallback::SetCookie(const char* name, const char* value)
{
    cookieName = name ? name : "";
    cookieValue = value ? value : "";
}

// Range, cookie and target survive, so the same part can be asked for again. Without the zeroed
// counters a retry would append after the bytes of the failed try.
void TransportHttpCallback::ResetTry()
{
    buffer->clear();
    received = 0;
    bodySeen = 0;
    full.store(false);
    success.store(false);
    status.store(0);
    result.store(0);
}

// ---- Stored layout

std::vector<PartRequest> BuildSplitParts(const std::string& name, int64_t first, int64_t last, int64_t skip,
                                         int32_t splitSize, int32_t md5Size, int64_t /*size*/)
{
    // Example with chunks of 1000 and splitSize 2000: a stored part is 2064 bytes. The stored span
    // 1032 to 3095 with skip 500 gives part 0 from 1032 to 2063 with 500 file bytes, and part 1
    // from 0 to 1031 with 1000.
    std::vector<PartRequest> parts;
    if (splitSize <= 0 || md5Size <= 0 || last < first)
        return parts;
    const int64_t stride = int64_t(md5Size) + kDigestChars;
    const int64_t partSize = int64_t(splitSize) + int64_t(splitSize / md5Size) * kDigestChars;
    for (int64_t k = first / partSize; k <= last / partSize; ++k) {
        PartRequest part;
        part.first = k == first / partSize ? first % partSize : 0;
        part.last = k == last / partSize ? last % partSize : partSize - 1;
        const int64_t span = part.last - part.first + 1;
        // Each started stride carries one digest, so the division rounds up: a span of 1264 with
        // stride 1032 holds two digests and 1200 data bytes. This also covers a short last chunk.
        int64_t length = span - ((span + stride - 1) / stride) * kDigestChars;
        if (k == first / partSize)
            length -= skip;
        // Bytes after the asked range in the last chunk are still counted here; DownloadURL limits
        // the copy to what the caller has left to receive.
        part.length = int32_t(length);
        part.name = name + "." + std::to_string(k);
        parts.push_back(std::move(part));
    }
    return parts;
}

// ---- Handlers

namespace {

ThreadLocalStorage::Key gReceiveKey;

void* NewHeapText(void*) { return new std::string; }

// The error report is made under every policy; only the log line depends on writesLog.
void LogFailure(const FetchPolicy& policy, int32_t result, int32_t status, const char* message, const std::string& url)
{
    if (policy.writesLog)
        Log::Printf(0, "Logs/Streaming.log", "    ERROR: %d (%d) - %s - %s\n", result, status, message, url.c_str());
    char text[2048];
    String::Format(text, sizeof text, "%s - %s (%d)", message, url.c_str(), status);
    File::ReportError(result, text, kKindDownload);
}

} // namespace

std::string* ReceiveText()
{
    return static_cast<std::string*>(
        ThreadLocalStorage::GetOrCreate(&gReceiveKey, NewHeapText, nullptr, String::DeleteHeapText));
}

// An item with an unusable chunk size yields no parts, so the call fails without any request and
// reports the default message. Memory at `destination` may be partly written when false is
// returned.
bool DownloadURL(Request* request, void* destination, int64_t fileSize, int64_t offset, int32_t size)
{
    const FetchPolicy policy = GetFetchPolicy();
    const Manifests::TransportItem* item = request->transport;
    // The stored layout needs a positive chunk size; anything else cannot be mapped.
    const bool badLayout = item && item->md5Size <= 0;
    // Only a reservation hint: the received text can still grow, for instance when alignment adds
    // the rest of a chunk at either end.
    uint64_t capacity = uint64_t(std::max(size, 0));
    if (item && !badLayout)
        capacity += uint64_t(size / item->md5Size) * kDigestChars + 2 * kDigestChars;
    std::string fallback;
    std::string* received = ReceiveText();
    if (!received)
        received = &fallback;
    TransportHttpCallback callback(uint32_t(std::min<uint64_t>(capacity, UINT32_MAX)), received);

    int64_t first = offset;
    int64_t last = offset + size - 1;
    int64_t skip = 0;
    std::vector<PartRequest> parts;
    if (!item) {
        parts.push_back(PartRequest{request->name, first, last, size});
    } else if (!badLayout) {
        // From here `first` and `last` are stored offsets that include digests; `skip` remembers
        // where the asked data begins inside the first chunk.
        skip = Storage::AlignRange(&first, &last, item->md5Size, fileSize);
        if (item->splitSize > 0) {
            parts = BuildSplitParts(request->name, first, last, skip, item->splitSize, item->md5Size, fileSize);
        } else {
            // Digests without parts: the stored span of one file under the plain name.
            const int64_t span = last - first + 1;
            const int64_t stride = int64_t(item->md5Size) + kDigestChars;
            const int64_t length = span - ((span + stride - 1) / stride) * kDigestChars - skip;
            parts.push_back(PartRequest{request->name, first, last, int32_t(length)});
        }
    }

    const uint64_t start = Time::GetTickNanoseconds();
    int64_t copied = 0;
    int failure = 0; // of the last failed try: 0 none, 1 not started, 2 short, 3 transfer, 4 digest
    bool partFailed = parts.empty();
    bool lastSucceeded = false;
    uint8_t* out = static_cast<uint8_t*>(destination);
    if (!item)
        callback.target = out; // one part, the asked range itself
    for (size_t index = 0; index < parts.size(); ++index) {
        const PartRequest& part = parts[index];
        callback.ResetTry();
        callback.SetRange(part.first, part.last);
        {
            Settings& settings = GetSettings();
            // The callback gets its own copy, so the lock is not held during the transfer and a
            // later SetCookie cannot alter texts in use.
            Lock::MutexLock(&settings.cookieMutex);
            if (!settings.cookieName.empty() && !settings.cookieValue.empty())
                callback.SetCookie(settings.cookieName.c_str(), settings.cookieValue.c_str());
            Lock::MutexUnlock(&settings.cookieMutex);
        }
        const int64_t expected = part.last - part.first + 1;
        bool ok = false;
        // Each part has its own count of tries. With `tries` at 0 no request is made and the part
        // counts as failed.
        for (int32_t attempt = 0; attempt < request->tries && !ok; ++attempt) {
            if (attempt > 0)
                callback.ResetTry();
            if (!URL::DownloadWithServerList(request->servers, part.name.c_str(), &callback,
                                             policy.responseTimeoutMs)) {
                Thread::Sleep(kRetryPauseMs);
                failure = 1;
                continue;
            }
            // In the asynchronous case the transfer may still be running here; success, received
            // and the buffer have their final values only after the completion event.
            if (!callback.IsSynchronous())
                Lock::EventWait(&callback.completion);
            if (!callback.success.load()) {
                Thread::Sleep(kRetryPauseMs);
                failure = 3;
                continue;
            }
            // The comparison uses stored bytes, digests included, not the file bytes in
            // part.length.
            if (int64_t(callback.received) != expected) {
                failure = 2;
                continue;
            }
            if (callback.target) {
                copied = callback.received;
            } else {
                // The asked bytes go from the checked chunks straight to the caller.
                const int64_t from = index == 0 ? skip : 0;
                // For the range of 1000 bytes at 1500 from the example above, part 0 gives 500
                // bytes and part 1 offers 1000, of which this takes 500.
                const int64_t n = std::min<int64_t>(part.length, size - copied);
                const int64_t moved = URL::CopyCheckedChunks(*received, item->md5Size, from, out + copied, n);
                // A failed digest copies nothing and leaves `copied` unchanged, so the next try
                // writes to the same place.
                if (moved < 0) {
                    failure = 4;
                    continue;
                }
                copied += moved;
            }
            ok = true;
        }
        if (!ok)
            partFailed = true;
        lastSucceeded = ok;
    }

    if (copied != 0 && policy.recordsRate) {
        // At least one nanosecond is assumed, which avoids dividing by zero. One million bytes in
        // 500 ms are recorded as 2,000,000 per second.
        const uint64_t elapsed = std::max<uint64_t>(Time::GetTickNanoseconds() - start, 1);
        GetSettings().AddRate(int32_t(int64_t(double(copied) * 1e9 / double(elapsed))));
    }
    if (!partFailed && copied == size)
        return true;

    const char* message = "Unknown error";
    // The outcome of the last part is looked at first, because `failure` keeps its value after a
    // retry succeeds.
    if (lastSucceeded)
        message = "Copied smaller than expected";
    else if (failure == 1)
        message = "DownloadURL failed with no error";
    else if (failure == 2)
        message = "Downloaded smaller than expected";
    else if (failure == 3)
        message = callback.result.load() == URL::kTimedOut    ? "DownloadURL failed - Timed out"
                  : callback.result.load() == URL::kNotFound ? "DownloadURL failed - File not found"
                                                             : "DownloadURL failed";
    else if (failure == 4)
        message = "MD5 check failed";
    LogFailure(policy, callback.result.load(), callback.status.load(), message, request->url);
    return false;
}

bool ReadLocal(Request* request, void* destination, int64_t /*fileSize*/, int64_t offset, int32_t size)
{
    // A negative size is refused before the cast, which would turn -1 into 4294967295.
    return size >= 0 && Storage::FileTransport(request->url).Read(destination, offset, uint32_t(size));
}

bool Fetch(Request* request, void* destination, int64_t fileSize, int64_t offset, int32_t size)
{
    using Handler = bool (*)(Request*, void*, int64_t, int64_t, int32_t);
    static const struct {
        const char* scheme;
        Handler handler;
    } kHandlers[] = {{"file://", ReadLocal}, {"http://", DownloadURL}};
    if (!request || request->url.empty())
        return false;
    for (const auto& entry : kHandlers)
        if (StartsWithI(request->url, entry.scheme))
            return entry.handler(request, destination, fileSize, offset, size);
    return false;
}

} // namespace Vantrell::Streaming::Transport

namespace Vantrell::Storage {

bool FileTransport::Read(void* buffer, int64_t offset, uint32_t length)
{
    const std::string root = Streaming::Transport::GetLocalRoot();
    if (root.empty() || url_.size() <= 7)
        return false;
    const std::string path = url_.substr(7);
    char resolvedRoot[PATH_MAX];
    char resolvedPath[PATH_MAX];
    // Both sides are resolved so that links and ".." are gone before the comparison. A path that
    // does not exist fails here.
    if (!::realpath(root.c_str(), resolvedRoot) || !::realpath(path.c_str(), resolvedPath))
        return false;
    const size_t rootLength = std::strlen(resolvedRoot);
    // A matching prefix alone is not enough: with root "/data/a", the file "/data/ab/x" shares it
    // but has 'b' where a slash must follow. The root "/" already ends in the slash, hence its own
    // case.
    const bool below = std::strncmp(resolvedPath, resolvedRoot, rootLength) == 0 &&
                       (resolvedPath[rootLength] == '/' || (rootLength == 1 && resolvedRoot[0] == '/'));
    if (!below)
        return false;
    File::Handle* handle = nullptr;
    if (!File::Open(resolvedPath, File::kModeReadExisting, &handle))
        return false;
    uint32_t read = length;
    // ReadEx replaces `read` with the count it achieved, so a read cut off by the end of the file
    // returns false.
    const bool ok = File::ReadEx(handle, buffer, offset, &read) && read == length;
    File::Close(handle);
    return ok;
}

// `k` chunks lie before the span and `j` chunks end with it. With chunks of 1000 in a file of
// 10000, the range 1500 to 2499 gives k 1, j 3 and skip 500, and becomes 1032 to 3095. In a last,
// shorter chunk the file size bounds the data part. Both values are changed in place, so callers
// must keep the original range themselves if they need it.
int64_t AlignRange(int64_t* first, int64_t* last, int32_t md5Size, int64_t fileSize)
{
    const int64_t m = md5Size;
    const int64_t k = *first / m;
    const int64_t j = (*last + m) / m;
    const int64_t skip = *first % m;
    *first = k * m + k * 32;
    *last = std::min(j * m - 1, fileSize - 1) + j * 32;
    return skip;
}

} // namespace Vantrell::Storage

namespace Vantrell::URL {

namespace {

// Walks the chunks of a stored span, each followed by the 32 hexadecimal digits of its MD5:
// sink(chunk bytes, chunk length, place of the chunk in the data) for every chunk that
// matches. False for an empty span, a cut digest or the first mismatch.
template <class Sink>
bool ForEachCheckedChunk(const char* span, size_t size, int32_t md5Size, Sink sink)
{
    if (size == 0 || md5Size <= 0)
        return false;
    const size_t m = size_t(md5Size);
    size_t read = 0;
    size_t data = 0;
    while (read < size) {
        const size_t left = size - read;
        // At least one data byte must precede the digest, so 32 bytes or fewer cannot form a
        // chunk.
        if (left <= 32)
            return false;
        // The last chunk may be short: 1264 bytes with chunks of 1000 split into 1000 and 200 data
        // bytes, each with its digest.
        const size_t chunk = std::min(m, left - 32);
        uint8_t digest[16];
        Hash::MD5(digest, span + read, chunk);
        const char* hex = span + read + chunk;
        for (int i = 0; i < 16; ++i) {
            const int high = String::HexValue(hex[2 * i]);
            const int low = String::HexValue(hex[2 * i + 1]);
            if (high < 0 || low < 0 || uint8_t(high * 16 + low) != digest[i])
                return false;
        }
        // The sink runs before later chunks are checked, so it may have seen some chunks when the
        // walk returns false.
        sink(span + read, chunk, data);
        data += chunk;
        read += chunk + 32;
    }
    return true;
}

} // namespace

bool CheckChunkedMD5(std::string& buffer, int32_t md5Size)
{
    size_t write = 0;
    const bool ok = ForEachCheckedChunk(buffer.data(), buffer.size(), md5Size, [&](const char* chunk, size_t length, size_t) {
        if (chunk != buffer.data() + write)
            std::memmove(buffer.data() + write, chunk, length);
        write += length;
    });
    if (ok)
        buffer.resize(write);
    return ok;
}

int64_t CopyCheckedChunks(const std::string& buffer, int32_t md5Size, int64_t skip, uint8_t* out, int64_t length)
{
    int64_t dataSize = 0;
    // Every chunk is checked before any byte is copied, so a damaged span leaves `out` as it was.
    if (!ForEachCheckedChunk(buffer.data(), buffer.size(), md5Size,
                             [&](const char*, size_t chunk, size_t) { dataSize += int64_t(chunk); }))
        return -1;
    if (skip < 0 || length <= 0 || skip + length > dataSize)
        return 0;
    const size_t m = size_t(md5Size);
    const size_t stride = m + 32;
    // `at` counts data bytes, and each full chunk before it adds 32 stored ones. With chunks of
    // 1000, skip 500 and length 1000, it copies 500 bytes from 500, then 500 from 1032.
    for (int64_t at = skip; at < skip + length;) {
        const size_t inChunk = size_t(at) % m;
        const size_t n = size_t(std::min<int64_t>(int64_t(m - inChunk), skip + length - at));
        std::memcpy(out + (at - skip), buffer.data() + size_t(at) / m * stride + inChunk, n);
        at += int64_t(n);
    }
    return length;
}

} // namespace Vantrell::URL

namespace Vantrell::String {

void DeleteHeapText(void* text) { delete static_cast<std::string*>(text); }

} // namespace Vantrell::String

namespace Vantrell::Streaming {

void ResetStatistics()
{
    Transport::Settings& settings = Transport::GetSettings();
    Lock::MutexLock(&settings.rateMutex);
    // The old samples can stay, because AddRate averages only slots filled since the count was
    // zeroed.
    settings.rateCount = 0;
    settings.rateAverage.store(0);
    Lock::MutexUnlock(&settings.rateMutex);
    settings.bytesReceived.store(0);
}

} // namespace Vantrell::Streaming
