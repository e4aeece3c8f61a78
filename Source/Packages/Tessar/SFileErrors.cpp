/*
 * Keeps one error code per thread and turns codes into fixed English text. Failing operations
 * store a code through the setter, and the same thread reads it back later; a new failure
 * overwrites the older one, so it has to be read before the next call that may fail.
 */
#include "Packages/Tessar/SFileErrors.h"

namespace {
// Being thread_local, it needs no lock, but a job that moves to another thread does not take its
// code along.
thread_local uint32_t tLastError = SFILE_ERROR_NONE;
} // namespace

uint32_t SFileGetLastError()
{
    return tLastError;
}

void SFileSetLastError(uint32_t code)
{
    tLastError = code;
}

const char* SFileErrorText(uint32_t code)
{
    // Every branch returns a string literal, so callers must not free it and may keep the pointer.
    switch (code) {
    case SFILE_ERROR_NONE: return "no error";
    case SFILE_ERROR_FILE_NOT_FOUND: return "no such file";
    case SFILE_ERROR_INVALID_HANDLE: return "invalid handle";
    case SFILE_ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    case SFILE_ERROR_END_OF_FILE: return "unexpected end of file";
    case SFILE_ERROR_INVALID_PARAMETER: return "invalid parameter";
    case SFILE_ERROR_MEDIA_READ: return "cannot read the file";
    case SFILE_ERROR_NOT_ARCHIVE: return "not an archive";
    case SFILE_ERROR_CHECKSUM_MISMATCH: return "checksum mismatch";
    case SFILE_ERROR_NOT_SUPPORTED: return "not supported";
    case SFILE_ERROR_TOO_MANY_ARCHIVES: return "too many open archives";
    case SFILE_ERROR_ACCESS_DENIED: return "archive not open for writing";
    case SFILE_ERROR_FILE_INVALID: return "file cannot be created or used";
    case SFILE_ERROR_FILE_CORRUPT: return "file is corrupt";
    case SFILE_ERROR_ALREADY_EXISTS: return "already exists";
    case SFILE_ERROR_BAD_NAME: return "bad member name";
    case SFILE_ERROR_ARCHIVE_LOCKED: return "archive is locked by another writer";
    case SFILE_ERROR_NO_KEY: return "no archive key is set (VANTRELL_ARCHIVE_KEY)";
    case SFILE_ERROR_PATCH_BASE: return "the patch has no base";
    case SFILE_ERROR_PATCH_FAILED: return "the patch does not apply";
    case SFILE_ERROR_SOURCE_READ: return "cannot read the copy's source";
    case SFILE_ERROR_WRITE: return "write failed";
    default: return "unknown error";
    }
}
