// Preallocation of files: through the system's space reservation, or by writing zeroes.
#include "System/FilePosix.h"

#include "System/Memory.h"
#include "System/Platform/FileSync.h"

#include <cerrno>
#include <unistd.h>

using namespace Vantrell;
using File::Handle;
using File::ProgressParams;

namespace FileStack_Posix {

// Reserves space up to targetSize, then sets the file's length to it in a separate step; a failure
// of either one reports the system's error and returns false. The status is written only on
// success, so Preallocate and OpenPreallocated can go on to PreallocateSlow after a failure.
bool PreallocateFast(Handle* handle, ProgressParams* params)
{
    // Reserving space without writing it is kept to the elevated agent, as it always was.
    if (!handle || !params || ::geteuid() != 0)
        return false;
    const uint64_t target = params->targetSize;
    if (const int error = Platform::ReserveSpace(handle->descriptor, target)) {
        File::SetSystemError(error);
        Report(File::kErrorSystemBase + error, "PreallocateFast/Posix - preallocate - %s", handle->name);
        return false;
    }
    // The length is about to change, so the file info held in the handle must no longer count as
    // valid.
    handle->infoValid = 0;
    if (::ftruncate(handle->descriptor, static_cast<off_t>(target)) != 0) {
        File::SetSystemError(errno);
        Report(File::kErrorSystemBase + errno, "PreallocateFast/Posix - truncate - %s", handle->name);
        return false;
    }
    params->status = ProgressParams::kStatusPreallocated;
    return true;
}

// Brings the file to targetSize by cutting it when it is longer or appending zeroes when it is
// shorter; bytes already below the target are not rewritten. Without params the target is 0, so
// the file is emptied.
bool PreallocateSlow(Handle* handle, ProgressParams* params)
{
    if (!handle)
        return false;
    constexpr uint32_t kMinBlock = ProgressParams::kMinBlockSize;
    constexpr uint32_t kMaxBlock = ProgressParams::kMaxBlockSize;
    uint32_t block = params ? params->blockSize : kMinBlock;
    // A blockSize of 0 becomes 1000000 and one of 200000000 becomes 100000000, which bounds the
    // zero buffer.
    if (block < kMinBlock)
        block = kMinBlock;
    if (block > kMaxBlock)
        block = kMaxBlock;
    void* zeroes = Memory::Allocate(block, Memory::kZeroFill);
    if (!zeroes) {
        Report(File::kErrorNotSupported, "PreallocateSlow - memory - %s", handle->name);
        return false;
    }
    uint64_t target = params ? params->targetSize : 0;
    uint64_t size = File::GetFileInfoPtr(handle)->size;
    bool result = true;
    if (size > target) {
        result = File::SetEndOfFile(handle, static_cast<int64_t>(target), File::kFromStart);
        size = target;
    }
    while (result && size < target) {
        const uint64_t rest = target - size;
        // With an empty file, a target of 2500000 and blocks of 1000000, the writes are 1000000,
        // 1000000 and 500000 bytes long.
        const uint32_t length = rest < block ? static_cast<uint32_t>(rest) : block;
        if (!File::WriteExBuffer(handle, zeroes, static_cast<int64_t>(size), length)) {
            Report(File::kErrorNotSupported, "PreallocateSlow - filewrite - %s", handle->name);
            result = false;
            break;
        }
        size += length;
        if (params && params->callback && !params->callback(size, params->context)) {
            params->status = ProgressParams::kStatusCanceled;
            Report(File::kErrorNotSupported, "PreallocateSlow - canceled - %s", handle->name);
            result = false;
            break;
        }
        // The callback may have changed the target in the params. One now below the bytes already
        // written ends the loop with size above target, and the check after the loop turns that
        // into a failure.
        target = params ? params->targetSize : 0;
    }
    Memory::Free(zeroes);
    if (!result || size != target)
        return false;
    if (params)
        params->status = ProgressParams::kStatusZeroFilled;
    return true;
}

} // namespace FileStack_Posix

namespace Vantrell::File {

bool Preallocate(Handle* handle, ProgressParams* params)
{
    if (!handle)
        return false;
    if ((handle->mode & kModePreallocateFast) && FileStack_Posix::PreallocateFast(handle, params))
        return true;
    if (handle->mode & kModePreallocateSlow)
        return FileStack_Posix::PreallocateSlow(handle, params);
    return false;
}

bool OpenPreallocated(const char* path, uint32_t mode, ProgressParams* params)
{
    const bool fast = (mode & kModePreallocateFast) != 0;
    const bool slow = (mode & kModePreallocateSlow) != 0;
    if (!params || (!fast && !slow))
        return false;
    // Set before the open, so a failed open does not leave the status of an earlier use.
    params->status = ProgressParams::kStatusNotDone;
    // One open serves both ways, so that the zero-writing way can follow a failed fast
    // way even for a mode that refuses an existing file.
    Handle* handle = nullptr;
    if (!CreateParentDirectories(path) ||
        !Open(path, mode & ~(kModePreallocateFast | kModePreallocateSlow), &handle)) {
        FileStack_Posix::Report(kErrorOpenFailed, fast ? "PreallocateFast/Posix - open - %s" : "PreallocateSlow - open - %s",
                                path ? path : "");
        return false;
    }
    bool result = fast && FileStack_Posix::PreallocateFast(handle, params);
    if (!result && slow)
        result = FileStack_Posix::PreallocateSlow(handle, params);
    // The handle is closed on success and failure alike. The caller sees the outcome only in the
    // result and the params, and a partly filled file is not deleted here.
    Close(handle);
    return result;
}

} // namespace Vantrell::File
