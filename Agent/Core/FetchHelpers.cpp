/*
 * Runs blocking HTTP transfers and puts their bytes into a string, a file or a byte buffer.
 * DownloadThrough pairs one writer with one callback: the URL layer hands data to the callback,
 * the callback passes it to the writer, and the calling thread waits until the completion is
 * signalled. The Sync functions repeat that transfer with a fresh writer per attempt and compare
 * the MD5 of what arrived; the Download functions run it once. PostTo uses the same callback
 * without a server list. Writers report failure by exception, which the callback turns into a
 * refusal of further data.
 */
#include "Agent/Core/FetchHelpers.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentServices.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/SettingsStore.h"
#include "Agent/Download/DownloadEngine.h"
#include "Packages/URL/ServerList.h"
#include "System/File.h"
#include "System/Hash.h"
#include "System/Lock.h"
#include "System/Time.h"

#include <cstring>

namespace Agent {

namespace {

using Vantrell::URL::BodyBound;
using Vantrell::URL::MultiServerURL;
using Vantrell::URL::ServerList;

// The rate is reported only above this many received bytes; a transfer of exactly 10000 reports
// nothing.
constexpr uint64_t kRateReportMinimum = 10000;

// A null pointer and sixteen zero bytes both mean that there is nothing to compare with. Callers
// test this before each memcmp, so a null md5 is never read there.
bool DigestKnown(const uint8_t md5[16])
{
    static const uint8_t zero[16] = {};
    return md5 != nullptr && std::memcmp(md5, zero, 16) != 0;
}

std::string Hex(const uint8_t digest[16])
{
    // Two characters for each digest byte and one for the terminating NUL.
    char text[2 * kTokenSize + 1];
    HexFromDigest(digest, text, sizeof text);
    return text;
}

// The server texts of the list, each followed by "\n", read under the list's lock.
std::string ServerTexts(ServerList* list)
{
    std::string text;
    for (const std::string& url : list->Urls())
        text += url + "\n";
    return text;
}

// The memory limits of in-memory bodies, from the settings.
Vantrell::URL::MemoryLimits MemoryLimitsFromSettings()
{
    Vantrell::URL::MemoryLimits limits;
    SettingsStore& settings = SettingsStore::Instance();
    // The built-in limit is passed as the fallback, so a missing setting leaves it as it is.
    const int32_t bytes = settings.GetInt("url_max_memory_bytes", static_cast<int32_t>(limits.maxBytes));
    const int32_t deadline = settings.GetInt("url_memory_deadline", static_cast<int32_t>(limits.deadlineMs));
    // Zero or a negative setting keeps the built-in limit. Without the test, -1 cast to uint64_t
    // would become a huge limit.
    if (bytes > 0)
        limits.maxBytes = static_cast<uint64_t>(bytes);
    if (deadline > 0)
        limits.deadlineMs = static_cast<uint32_t>(deadline);
    return limits;
}

// ---- Writers

class StringWriter {
public:
    explicit StringWriter(std::string& text) : text_(text), bound_(MemoryLimitsFromSettings()) {}
    void Reserve(int64_t length)
    {
        // The announced length is only a hint: when it is unknown or over the limit nothing is
        // reserved, and Write decides on the bytes that really come.
        if (length > 0 && bound_.Accept(text_.size(), static_cast<uint64_t>(length)))
            text_.reserve(text_.size() + static_cast<size_t>(length));
    }
    void Write(const uint8_t* bytes, int32_t length)
    {
        // The bound is asked with the whole string, so text that was there before the transfer
        // counts too: 300 bytes present and 200 arriving are judged as 300 plus 200.
        if (!bound_.Accept(text_.size(), static_cast<uint64_t>(length)))
            throw DownloadException("body over the memory limit");
        text_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    uint64_t Count() const { return text_.size(); }

private:
    std::string& text_;
    BodyBound bound_;
};

// Streams the body to disk, so it has no memory bound. Opening happens in the constructor, which
// throws when it fails; an existing writer therefore has an open file until Close.
class FileWriter {
public:
    explicit FileWriter(const char* path)
    {
        Vantrell::File::CreateParentDirectories(path);
        if (!Vantrell::File::Open(path, Vantrell::File::kModeCreateWrite, &file_)) {
            file_ = nullptr;
            throw DownloadException("failed to open file for write");
        }
    }
    ~FileWriter() { Close(); }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Does nothing; it exists because the callback calls Reserve on whichever writer it was built
    // with.
    void Reserve(int64_t) {}
    void Write(const uint8_t* bytes, int32_t length)
    {
        if (!Vantrell::File::WriteBuffer(file_, bytes, static_cast<uint32_t>(length)))
            throw DownloadException("failed to write data to file");
        written_ += static_cast<uint64_t>(length);
    }
    uint64_t Count() const { return written_; }
    void Close()
    {
        if (file_ != nullptr)
            Vantrell::File::Close(file_);
        // Clearing the handle lets Close run twice, once by hand and once from the destructor,
        // while the file is closed a single time.
        file_ = nullptr;
    }

private:
    Vantrell::File::Handle* file_ = nullptr;
    uint64_t written_ = 0;
};

// Overwrites the buffer from its start and keeps its own position, since buffer_.size may be
// larger than what was written. After an announced 1000 bytes of which 600 came, size is 1000 and
// Count is 600; the caller has to cut the buffer to Count.
class BufferWriter {
public:
    explicit BufferWriter(ByteBuffer& buffer) : buffer_(buffer), bound_(MemoryLimitsFromSettings()) {}
    void Reserve(int64_t length)
    {
        // Grows only. A larger buffer from an earlier attempt is reused, and a failed Resize is
        // left for Write to notice.
        if (length > 0 && buffer_.size < static_cast<uint64_t>(length) && bound_.Accept(0, static_cast<uint64_t>(length)))
            buffer_.Resize(static_cast<size_t>(length));
    }
    void Write(const uint8_t* bytes, int32_t length)
    {
        if (!bound_.Accept(position_, static_cast<uint64_t>(length)))
            throw DownloadException("body over the memory limit");
        const size_t end = position_ + static_cast<size_t>(length);
        // Reached when the length was not announced or was too small; the buffer then grows to
        // exactly the new end.
        if (end > buffer_.size && !buffer_.Resize(end))
            throw DownloadException("failed to grow the buffer");
        std::memcpy(buffer_.data + position_, bytes, static_cast<size_t>(length));
        position_ = end;
    }
    uint64_t Count() const { return position_; }

private:
    ByteBuffer& buffer_;
    size_t position_ = 0;
    BodyBound bound_;
};

// ---- The callback of one transfer

template <typename Writer>
class HttpDownloadCallback : public Vantrell::URL::DownloadCallback {
public:
    // A synchronous transfer runs on the calling thread, without the hand-over to the URL
    // thread and back; only one that nobody cancels, since a synchronous one is never asked.
    HttpDownloadCallback(Writer& writer, std::string body, CancelFlag cancel, const char* contentType,
                         bool synchronous = false)
        : writer_(writer), body_(std::move(body)), cancel_(cancel), contentType_(contentType),
          startNs_(Vantrell::Time::GetTickNanoseconds()), synchronous_(synchronous && cancel == nullptr)
    {
        // The event exists only for an asynchronous transfer. Each use of done_ tests the same
        // flag, which is const, so an event that was not created is never waited on, signalled or
        // destroyed.
        if (!synchronous_)
            Vantrell::Lock::EventCreate(&done_);
    }
    ~HttpDownloadCallback() override
    {
        if (!synchronous_)
            Vantrell::Lock::EventDestroy(&done_);
    }

    void OnContentLength(int64_t length) override { writer_.Reserve(length); }
    uint32_t GetTimeoutMs() override
    {
        const int32_t timeout = SettingsStore::Instance().GetInt("url_timeout", 60000);
        return timeout > 0 ? static_cast<uint32_t>(timeout) : 60000;
    }
    bool IsCancelled() override { return cancel_ != nullptr && cancel_->load(); }
    bool IsSynchronous() override { return synchronous_; }
    const char* GetPostData() override { return body_.empty() ? nullptr : body_.c_str(); }
    const char* GetContentType() override { return contentType_; }
    bool OnData(const uint8_t* bytes, int32_t length) override
    {
        // Empty pieces are accepted and ignored. The writers cast length to unsigned types and
        // rely on this test to keep negative values away.
        if (length <= 0)
            return true;
        // The exception stops here and does not travel through the URL layer that called;
        // returning false tells that layer that the data was not taken.
        try {
            writer_.Write(bytes, length);
        } catch (const DownloadException& e) {
            LogAndPrint(kAgentDownloadLogFile, 0, "Download failed to write: %s\n", e.what());
            return false;
        }
        received_ += static_cast<uint64_t>(length);
        return true;
    }
    void OnComplete(int32_t code) override
    {
        // Stored before the signal, because the waiting thread reads it as soon as Wait returns.
        result = code;
        if (received_ > kRateReportMinimum) {
            // In floating point: bytes x 10^9 would overflow 64 bits near 18 GB.
            const uint64_t elapsed = Vantrell::Time::GetTickNanoseconds() - startNs_ + 1;
            // Bytes per second. 20000 bytes in 2000000 ns give just under 10000000. The 1 added to
            // the elapsed time keeps the divisor above zero.
            const auto rate = static_cast<uint64_t>(static_cast<double>(received_) * 1e9 / static_cast<double>(elapsed));
            if (DownloadEngine* engine = DownloadEngine::Instance()) {
                DownloaderProgress::SetRange(engine, static_cast<int64_t>(rate));
                // Gives back the reference that came with Instance.
                engine->Release();
            }
        }
        // This has to stay the last step: the callback lives on the waiting thread's stack and may
        // be gone once the signal is given.
        if (!synchronous_)
            Vantrell::Lock::EventSignal(&done_);
    }
    void Wait()
    {
        if (!synchronous_)
            Vantrell::Lock::EventWait(&done_);
    }

    // Starts as kFailed so that a transfer that never completes reads as a failure.
    int32_t result = Vantrell::URL::kFailed;

private:
    Writer& writer_;
    std::string body_;
    CancelFlag cancel_;
    // Only the pointer is kept, so the caller's text must outlive the transfer; the body is held
    // as a string of its own.
    const char* contentType_;
    uint64_t startNs_;
    uint64_t received_ = 0;
    const bool synchronous_;
    Vantrell::Lock::Event done_;
};

// Ended covers success and cancellation, Failed is a transfer that ran and went wrong, and
// NotPerformed one that was never started.
enum class Transfer { Ended, Failed, NotPerformed };

// One transfer through the target's servers. The callback refers to the writer and lives in this
// frame, so the function must not return while a started transfer is still running.
template <typename Writer>
Transfer DownloadThrough(Writer& writer, MultiServerURL& target, uint64_t* size, CancelFlag cancel)
{
    HttpDownloadCallback<Writer> callback(writer, std::string(), cancel, nullptr);
    const int32_t wait = SettingsStore::Instance().GetInt("url_connection_timeout", 1000);
    const bool performed = Vantrell::URL::DownloadWithServerList(target.servers, target.path.c_str(), &callback,
                                                                 wait > 0 ? static_cast<uint32_t>(wait) : 1000);
    // Waits only for a started transfer; for one that was not, no completion would come to set the
    // event.
    if (performed)
        callback.Wait();
    if (size != nullptr)
        *size = writer.Count();
    if (!performed) {
        LogAndPrint(kAgentDownloadLogFile, 0, "DownloadTo failed error: %d of article: %s from:\n%s", callback.result,
                    target.path.c_str(), ServerTexts(target.servers).c_str());
        return Transfer::NotPerformed;
    }
    return callback.result == Vantrell::URL::kOk || callback.result == Vantrell::URL::kCancelled ? Transfer::Ended
                                                                                                 : Transfer::Failed;
}

void LogValidationFailure(const char* operation, MultiServerURL& target, const uint8_t digest[16])
{
    LogAndPrint(kAgentDownloadLogFile, 0, "%s Validation failed for article: %s\nBad hash: %s\nServers:\n%s", operation,
                target.path.c_str(), Hex(digest).c_str(), ServerTexts(target.servers).c_str());
}

// The loops read this once before their first attempt. With zero or less they do not run at all,
// and the Sync function returns false without a transfer.
int32_t Attempts() { return SettingsStore::Instance().GetInt("url_retry", 10); }

// Returns at once when the text already has the wanted digest. An empty text is fetched without
// that test.
bool SyncStringThrough(std::string& text, const uint8_t md5[16], MultiServerURL& target, CancelFlag cancel)
{
    const bool known = DigestKnown(md5);
    uint8_t digest[16];
    if (known && !text.empty()) {
        Vantrell::Hash::MD5(digest, text.data(), text.size());
        if (std::memcmp(digest, md5, 16) == 0)
            return true;
    }
    for (int32_t attempt = 0, attempts = Attempts(); attempt < attempts; ++attempt) {
        // Each attempt starts empty, since the writer appends; leftovers of a failed attempt would
        // otherwise spoil the digest.
        text.clear();
        StringWriter writer(text);
        if (DownloadThrough(writer, target, nullptr, cancel) != Transfer::Ended)
            continue;
        if (!known)
            return true;
        Vantrell::Hash::MD5(digest, text.data(), text.size());
        if (std::memcmp(digest, md5, 16) == 0)
            return true;
        LogValidationFailure("SyncToString", target, digest);
    }
    return false;
}

bool FileToTarget(MultiServerURL& target, const char* filePath, uint64_t* size, CancelFlag cancel)
{
    try {
        FileWriter writer(filePath);
        return DownloadThrough(writer, target, size, cancel) == Transfer::Ended;
    } catch (const DownloadException& e) {
        // Only opening the file can bring an exception here, because write errors are caught in
        // OnData and show up as a failed transfer.
        LogAndPrint(kAgentDownloadLogFile, 0, "Exception in DownloadToFile: %s\n", e.what());
        return false;
    }
}

} // namespace

bool DownloadTo(std::string& text, const char* servers, const char* path, uint64_t* size, CancelFlag cancel)
{
    MultiServerURL target(servers, path);
    StringWriter writer(text);
    return DownloadThrough(writer, target, size, cancel) == Transfer::Ended;
}

bool DownloadToFile(const char* servers, const char* path, const char* filePath, uint64_t* size, CancelFlag cancel)
{
    MultiServerURL target(servers, path);
    return FileToTarget(target, filePath, size, cancel);
}

bool DownloadUrlToFile(const char* url, const char* filePath, uint64_t* size, CancelFlag cancel)
{
    MultiServerURL target(url);
    return FileToTarget(target, filePath, size, cancel);
}

bool SyncToString(std::string& text, const uint8_t md5[16], const char* servers, const char* path, CancelFlag cancel)
{
    MultiServerURL target(servers, path);
    return SyncStringThrough(text, md5, target, cancel);
}

bool SyncToString(std::string& text, const uint8_t md5[16], Vantrell::URL::ServerList* servers, const char* path,
                  CancelFlag cancel)
{
    MultiServerURL target(path);
    target.path = path != nullptr ? path : "";
    // The added reference is for target. After the swap, servers names the list that target was
    // built with, and that one is released.
    servers->AddRef();
    std::swap(target.servers, servers);
    servers->Release();
    return SyncStringThrough(text, md5, target, cancel);
}

bool SyncToMemory(ByteBuffer& buffer, const uint8_t md5[16], const char* servers, const char* path, CancelFlag cancel)
{
    MultiServerURL target(servers, path);
    const bool known = DigestKnown(md5);
    for (int32_t attempt = 0, attempts = Attempts(); attempt < attempts; ++attempt) {
        BufferWriter writer(buffer);
        if (DownloadThrough(writer, target, nullptr, cancel) != Transfer::Ended)
            continue;
        // Only what this attempt wrote counts: bytes left from a longer earlier attempt are
        // dropped before the digest is taken.
        buffer.Resize(static_cast<size_t>(writer.Count()));
        if (!known)
            return true;
        uint8_t digest[16];
        Vantrell::Hash::MD5(digest, buffer.data, buffer.size);
        if (std::memcmp(digest, md5, 16) == 0)
            return true;
        LogValidationFailure("SyncToMemory", target, digest);
    }
    return false;
}

bool SyncToFile(const char* filePath, const uint8_t md5[16], const char* servers, const char* path, CancelFlag cancel)
{
    const bool known = DigestKnown(md5);
    uint8_t digest[16];
    if (known && Util::FileMatchesMd5(md5, digest, filePath))
        return true;
    MultiServerURL target(servers, path);
    for (int32_t attempt = 0, attempts = Attempts(); attempt < attempts; ++attempt) {
        try {
            FileWriter writer(filePath);
            const Transfer transfer = DownloadThrough(writer, target, nullptr, cancel);
            // Closed before the digest is taken from the path, so that the check reads the
            // finished file.
            writer.Close();
            if (transfer != Transfer::Ended)
                continue;
        } catch (const DownloadException& e) {
            LogAndPrint(kAgentDownloadLogFile, 0, "Exception in DownloadToFile: %s\n", e.what());
            // A file that cannot be opened ends the whole call, while a failed transfer goes on to
            // the next attempt.
            return false;
        }
        if (!known)
            return true;
        if (Util::FileMatchesMd5(md5, digest, filePath))
            return true;
        // Computes the digest of the file as it now is, for the log entry.
        Util::ComputeFileMd5(digest, filePath);
        LogValidationFailure("SyncToFile", target, digest);
    }
    return false;
}

bool SyncUrlToString(const char* url, std::string& text, CancelFlag cancel)
{
    MultiServerURL target(url);
    uint8_t md5[16] = {};
    // With a digest from the URL the current text is compared first and then replaced; without one
    // the answer is appended to it.
    if (Util::FindMd5InText(url, md5))
        return SyncStringThrough(text, md5, target, cancel);
    StringWriter writer(text);
    return DownloadThrough(writer, target, nullptr, cancel) == Transfer::Ended;
}

bool PostTo(const char* url, const std::string& body, const char* contentType, std::string& reply, CancelFlag cancel)
{
    StringWriter writer(reply);
    // The request is synchronous only when cancel is null; otherwise the callback falls back to
    // the event and the wait below.
    HttpDownloadCallback<StringWriter> callback(writer, body, cancel, contentType, true);
    // A synchronous request has ended when Download returns; one that was never made keeps
    // the result kFailed.
    if (Vantrell::URL::Download(url, &callback) && !callback.IsSynchronous())
        callback.Wait();
    const bool ok = callback.result == Vantrell::URL::kOk || callback.result == Vantrell::URL::kCancelled;
    LogAndPrint(kAgentDownloadLogFile, 0, "PostTo %s status: %d for url: %s\nPost Data:\n%s\n",
                ok ? "succeeded" : "failed", callback.result, url != nullptr ? url : "", body.c_str());
    LogAndPrint(kAgentDownloadLogFile, 0, "Post Response:\n%s\n", reply.c_str());
    return ok;
}

} // namespace Agent
