/*
 * Receives the body of a download, into a string or into a file that is opened when the first
 * piece arrives. Pieces come in through OnData; OnComplete then stores the result code and signals
 * the completion event on which OnFinished waits. That event is created and destroyed with the
 * fetcher, so the fetcher has to outlive its download.
 */
#include "Packages/Prepatch/Fetchers.h"

namespace Kestrow {

// ---- TextFetcher

TextFetcher::TextFetcher(const char* url, Vantrell::Lock::Event* done, uint32_t timeoutMs)
    : done(done), timeoutMs(timeoutMs), url(url != nullptr ? url : ""), destination(&reply)
{
    Vantrell::Lock::EventCreate(&completion_);
}

TextFetcher::~TextFetcher() { Vantrell::Lock::EventDestroy(&completion_); }

void TextFetcher::OnFinished() { Vantrell::Lock::EventWait(&completion_); }

// A null pointer or a length below 1 adds nothing and still returns true, so an empty piece is not
// a refusal.
bool TextFetcher::OnData(const uint8_t* bytes, int32_t length)
{
    // The synchronous body is bounded by the driver's memory limits.
    if (bytes != nullptr && length >= 1)
        destination->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return true;
}

void TextFetcher::OnComplete(int32_t code)
{
    if (code == Vantrell::URL::kOk && httpStatus == 204)
        destination->clear();
    // Stored before the signals, so a thread woken by either event finds the result set.
    result = code;
    if (done != nullptr)
        Vantrell::Lock::EventSignal(done);
    Vantrell::Lock::EventSignal(&completion_);
}

// ---- FileFetcher

FileFetcher::FileFetcher() { Vantrell::Lock::EventCreate(&completion_); }

FileFetcher::~FileFetcher()
{
    CloseFile();
    Vantrell::Lock::EventDestroy(&completion_);
}

void FileFetcher::CloseFile()
{
    // Clearing the pointer lets Reset, OnComplete and the destructor all come through here without
    // closing a handle twice.
    if (file != nullptr) {
        Vantrell::File::Close(file);
        file = nullptr;
    }
}

void FileFetcher::Reset()
{
    CloseFile();
    if (!targetPath.empty())
        Vantrell::File::Delete(targetPath.c_str());
    contentLength = 0;
    httpStatus = 0;
}

void FileFetcher::OnFinished() { Vantrell::Lock::EventWait(&completion_); }

bool FileFetcher::OnData(const uint8_t* bytes, int32_t length)
{
    writing = true;
    if (targetPath.empty()) {
        writing = false;
        return false;
    }
    if (file == nullptr) {
        const size_t slash = targetPath.rfind('/');
        // "made/copy.bin" gives the folder "made"; "/copy.bin" has its slash at 0 and needs no
        // folder.
        if (slash != std::string::npos && slash > 0) {
            const std::string folder = targetPath.substr(0, slash);
            if (Vantrell::File::GetFileType(folder.c_str()) != Vantrell::File::kTypeDirectory && createFolders)
                Vantrell::File::CreateDirectory(folder.c_str(), true);
        }
        if (!Vantrell::File::Open(targetPath.c_str(), Vantrell::File::kModeCreateReadWrite, &file)) {
            file = nullptr;
            writing = false;
            return false;
        }
    }
    if (progress != nullptr) {
        // A negative length counts as 0, since the bare cast would add a huge number.
        received += static_cast<uint64_t>(length > 0 ? length : 0);
        progress(received, contentLength);
    }
    if (length > 0 && !Vantrell::File::WriteBuffer(file, bytes, static_cast<uint32_t>(length))) {
        writing = false;
        return false;
    }
    return true;
}

void FileFetcher::OnComplete(int32_t code)
{
    CloseFile();
    result = code;
    if (code != Vantrell::URL::kOk)
        targetPath.clear();
    if (done != nullptr)
        Vantrell::Lock::EventSignal(done);
    Vantrell::Lock::EventSignal(&completion_);
}

} // namespace Kestrow
