#pragma once
// Error codes of the archive library and the calling thread's last error.
//
// Every SFile operation that fails leaves its reason in the calling thread's last error;
// success does not clear it. The jobs that read archives run on several worker pools at once,
// so each thread keeps its own code.
#include <cstdint>

inline constexpr uint32_t SFILE_ERROR_NONE = 0;
inline constexpr uint32_t SFILE_ERROR_FILE_NOT_FOUND = 2;       // no such name, path or entry
inline constexpr uint32_t SFILE_ERROR_INVALID_HANDLE = 6;       // no open archive or file has that handle
inline constexpr uint32_t SFILE_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t SFILE_ERROR_END_OF_FILE = 38;         // a read reached the end before its count
inline constexpr uint32_t SFILE_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t SFILE_ERROR_MEDIA_READ = 131;         // the backing file could not be read (or came short)
inline constexpr uint32_t SFILE_ERROR_NOT_ARCHIVE = 1001;       // no valid archive header, or damaged tables
inline constexpr uint32_t SFILE_ERROR_CHECKSUM_MISMATCH = 1002; // a table, chunk or sector checksum did not match
inline constexpr uint32_t SFILE_ERROR_NOT_SUPPORTED = 1003;     // a format version, flag or method this library lacks
inline constexpr uint32_t SFILE_ERROR_TOO_MANY_ARCHIVES = 1004; // every handle slot is taken
inline constexpr uint32_t SFILE_ERROR_ACCESS_DENIED = 1005;     // a change to an archive opened for reading
inline constexpr uint32_t SFILE_ERROR_FILE_INVALID = 1006;      // a file could not be created or is unusable
inline constexpr uint32_t SFILE_ERROR_FILE_CORRUPT = 1007;      // a file's sector table or sectors are damaged
inline constexpr uint32_t SFILE_ERROR_ALREADY_EXISTS = 1008;
inline constexpr uint32_t SFILE_ERROR_BAD_NAME = 1009;          // an empty, too long or refused member name
inline constexpr uint32_t SFILE_ERROR_ARCHIVE_LOCKED = 1010;    // another handle or process writes the archive
inline constexpr uint32_t SFILE_ERROR_NO_KEY = 1011;            // encrypted data, and no archive key is set
inline constexpr uint32_t SFILE_ERROR_PATCH_BASE = 1012;        // a patch's base is missing or hidden by a delete marker
inline constexpr uint32_t SFILE_ERROR_PATCH_FAILED = 1013;      // a patch level does not apply, or the result is not its digest
inline constexpr uint32_t SFILE_ERROR_SOURCE_READ = 2002;       // a copy could not read its source medium
inline constexpr uint32_t SFILE_ERROR_WRITE = 2003;             // a write to the target failed

// The calling thread's last error (0 when nothing failed on this thread yet).
uint32_t SFileGetLastError();
void SFileSetLastError(uint32_t code);
// The code in words ("not an archive"); "unknown error" for a code the library does not use.
const char* SFileErrorText(uint32_t code);
