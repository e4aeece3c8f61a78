#pragma once
// Two small fetchers for the work before patching: a short text (a configuration document)
// into memory, and a body straight into a file. Both are synchronous download callbacks:
// the owner makes one, calls Vantrell::URL::Download with it, and reads its fields.
#include "Packages/URL/URL.h"
#include "System/File.h"
#include "System/Lock.h"

#include <cstdint>
#include <string>

namespace Kestrow {

class TextFetcher : public Vantrell::URL::DownloadCallback {
public:
    // done, when given, is signalled at completion as well.
    TextFetcher(const char* url, Vantrell::Lock::Event* done, uint32_t timeoutMs);
    ~TextFetcher() override;
    TextFetcher(const TextFetcher&) = delete;
    TextFetcher& operator=(const TextFetcher&) = delete;

    // Download of the URL with this fetcher; true when the text arrived.
    bool Fetch() { return Vantrell::URL::Download(url.c_str(), this); }

    void OnStatusCode(int32_t status) override { httpStatus = status; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    bool IsCancelled() override { return cancelled; }
    bool IsSynchronous() override { return true; }
    void OnFinished() override;
    bool OnData(const uint8_t* bytes, int32_t length) override;
    // A 204 answer leaves an empty text, whatever bytes came with it.
    void OnComplete(int32_t code) override;
    virtual void SetTimeoutMs(uint32_t milliseconds) { timeoutMs = milliseconds; }

    std::string reply;
    Vantrell::Lock::Event* done;
    uint32_t timeoutMs;
    bool cancelled = false;
    std::string url;
    std::string* destination; // the reply unless the owner points it elsewhere
    int32_t httpStatus = 0;
    int32_t result = Vantrell::URL::kFailed;

private:
    Vantrell::Lock::Event completion_;
};

class FileFetcher : public Vantrell::URL::DownloadCallback {
public:
    using CancelFunction = bool (*)();
    using ProgressFunction = void (*)(uint64_t received, uint64_t total);

    FileFetcher();
    ~FileFetcher() override;
    FileFetcher(const FileFetcher&) = delete;
    FileFetcher& operator=(const FileFetcher&) = delete;

    // Closes the file, deletes the target and forgets the length and status.
    void Reset();

    void OnContentLength(int64_t length) override { contentLength = length > 0 ? static_cast<uint64_t>(length) : 0; }
    void OnStatusCode(int32_t status) override { httpStatus = status; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    bool IsCancelled() override { return cancel != nullptr && cancel(); }
    bool IsSynchronous() override { return true; }
    void OnFinished() override;
    // Opens the target on the first piece (making its folder when createFolders is set)
    // and writes; a refused piece ends the transfer.
    bool OnData(const uint8_t* bytes, int32_t length) override;
    // Closes the file; a failed transfer empties the target path, so later data is refused.
    void OnComplete(int32_t code) override;
    virtual void SetTimeoutMs(uint32_t milliseconds) { timeoutMs = milliseconds; }

    Vantrell::File::Handle* file = nullptr;
    Vantrell::Lock::Event* done = nullptr;
    uint32_t timeoutMs = 60000;
    uint64_t received = 0; // counted while a progress function is set
    CancelFunction cancel = nullptr;
    ProgressFunction progress = nullptr;
    bool createFolders = false;
    std::string secondText;
    std::string targetPath;
    uint64_t contentLength = 0;
    bool writing = false;
    int32_t httpStatus = 0;
    int32_t result = Vantrell::URL::kFailed;

private:
    void CloseFile();
    Vantrell::Lock::Event completion_;
};

} // namespace Kestrow
