#pragma once
// The archive library's interface: opening, creating, querying and closing archives; opening,
// reading, writing, copying and removing their files; file information; enumerators.
//
// Archives are named by 64-bit handles (0 is never a handle), open files by HSFile cells
// (TsrFile.h). Every operation that fails leaves its reason in the calling thread's last
// error (SFileErrors.h). docs/tsr-format.md describes the format, docs/tessar-library.md the
// library.
#include "Packages/Tessar/Enumerator.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/SFileErrors.h"
#include "Packages/Tessar/TsrFile.h"
#include "System/Buffers.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// ---- Archive open flags (SFileOpenArchive, SFileOpenArchiveFromFile)
inline constexpr uint32_t SFILE_OPEN_STREAMED = 0x8;  // the archive lies in a streamed (partial) file
inline constexpr uint32_t SFILE_OPEN_WRITE = 0x10;    // the archive may be changed
inline constexpr uint32_t SFILE_OPEN_SEARCH = 0x20;   // look for the archive inside the file at 512-byte steps
// Other bits are kept with the archive and have no effect in this version.

// ---- File open flags (SFileOpenFile, SFileOpenFileEx)
inline constexpr uint32_t SFILE_OPEN_ANY_ARCHIVE = 0x1; // archive 0: search every open archive (always done)
inline constexpr uint32_t SFILE_OPEN_DISK_WRITE = 0x4;  // with SFILE_OPEN_DISK: open for reading and writing
inline constexpr uint32_t SFILE_OPEN_DISK = 0x8;        // archive 0: the name is a path on disk
inline constexpr uint32_t SFILE_OPEN_RAW = 0x400;       // reads give the stored bytes, not the content

// ---- Entry flags of SFileCreateFile and SFileOpenTessarCompressor
inline constexpr uint32_t SFILE_FILE_EXISTS = 0x1;            // accepted; every entry has it
inline constexpr uint32_t SFILE_FILE_COMPRESS = 0x200;        // sectors compressed with the archive's methods
inline constexpr uint32_t SFILE_FILE_RAW = 0x400;             // the written bytes are stored bytes (see CopyFileMetadata)
inline constexpr uint32_t SFILE_FILE_SINGLE_UNIT = 0x1000000; // a compressed file of at most 16 MiB is one sector

// ---- Archives

// Opens an archive file; a relative path is taken below the base path (SFileSetBasePath). The
// name is kept as given. A folder opens as a read-only folder archive, an encrypted archive
// (".tsre" head) read-only through a decrypting layer. Errors: SFILE_ERROR_FILE_NOT_FOUND,
// SFILE_ERROR_NOT_ARCHIVE (no valid header, damaged or contradictory tables),
// SFILE_ERROR_CHECKSUM_MISMATCH (a table's MD5), SFILE_ERROR_NOT_SUPPORTED (a newer version,
// unknown flags), SFILE_ERROR_ARCHIVE_LOCKED (a writable open while another writer holds the
// archive), SFILE_ERROR_NO_KEY (encrypted, no key set), SFILE_ERROR_TOO_MANY_ARCHIVES.
bool SFileOpenArchive(const char* path, int32_t priority, uint32_t flags, uint64_t* archive);
// Opens the archive stored in an open file; the archive keeps its own reference to the file.
bool SFileOpenArchiveFromFile(HSFile* file, const char* name, int32_t priority, uint32_t flags, uint64_t* archive);
// Makes a new archive at the path: the parameters are checked first, the archive is built under
// a temporary name in the same folder and renamed over the path at the first flush or close
// (until then a file already at the path stays as it was). Parameters
// (Vantrell::Util::CopyParams::Init defaults): value1 the priority, value2 the archive flags
// (0x407 is always added; 0x8 asks for the streaming layout), callerField the alignment
// (0: 512, or 16384 with the streaming layout), io.blockSize the logical sector size,
// io.value1 the MD5 chunk size (0: none; otherwise format 3), io.value2 the first file limit.
bool SFileCreateArchive(const char* path, uint64_t* archive, const Vantrell::Util::CopyParams& params);
// A new archive in an empty open file: block.blockSize is the logical sector size, block.value1
// the MD5 chunk size (0: none; otherwise format 3 with the streaming layout).
bool SFileCreateArchiveOnFile(HSFile* file, const char* path, int32_t priority, uint32_t flags, uint64_t* archive,
                              const Vantrell::Util::IOParams& block);
// A view of the archive (or of a view): its own handle, priority and context over the parent's
// tables, showing the entries below the sub-path (ASCII case ignored, '/' = '\\') named
// relative to it; an empty sub-path shows everything. It holds a reference to the parent and
// so outlives the parent's close. Writes through it go to the parent under its folder.
bool SFileOpenArchiveView(uint64_t archive, const char* subPath, int32_t priority, uint64_t* view);
// Gives the opener's reference back (writing pending changes first); files still open keep the
// archive alive but it is no longer found by name or in the walks. False for an invalid handle
// or one closed already, or when the pending changes could not be written.
bool SFileCloseArchive(uint64_t archive);
// Drops the pending changes, finishes the backing file (close and flush requests) and closes.
// The archive on disk stays as its last flush left it (a new archive is not published).
bool SFileCloseArchiveAndFile(uint64_t archive);

// The open archive of that name (ASCII case ignored, '/' equal to '\\'); 0 when none.
uint64_t SFileIsArchiveOpen(const char* name);
// The same for the path, or the second name when given.
uint64_t SFileFindOpenArchive(const char* path, const char* second);
bool SFileGetArchiveName(uint64_t archive, char* buffer, size_t size);
bool SFileGetArchivePriority(uint64_t archive, int32_t* priority);
// A value the caller attaches to the archive (pointer-sized); 0 when none or invalid.
uintptr_t SFileGetArchiveContext(uint64_t archive);
bool SFileSetArchiveContext(uint64_t archive, uintptr_t value);
bool SFileIsArchiveStreamed(uint64_t archive);
// A new handle on the file that holds the archive.
bool SFileGetArchiveFileHandle(uint64_t archive, HSFile** file);
// Writes the pending changes and flushes the backing file. False while an entry is being written.
bool SFileFlushArchiveFile(uint64_t archive);
// Forwards a resynchronisation to the backing file (the medium changed).
bool SFileSyncArchiveFile(uint64_t archive);
// The chunk size of the per-chunk MD5 digests (format 3); 0 when there are none.
uint32_t SFileGetArchiveMD5ChunkSize(uint64_t archive);
// The patch metadata text (the data set's name); false when the archive has none.
bool SFileGetPatchMetadata(uint64_t archive, std::string* text);
bool SFileSetPatchMetadata(uint64_t archive, const char* text);

// ---- Writing

// A new entry for writing; flags SFILE_FILE_*. The size plans the file (compressed files plan
// their sector table with it; IOUnit::SetSize changes the plan before the first write); the
// entry gets the size of what is written. Compressed content is written in order; an entry
// written as it is may also be written at offsets (skipped bytes are zero). The library
// computes the content's CRC-32 and MD5 (SFileGetFileMD5 answers once the planned size is
// written) and, in format 3, the chunk digests. Closing the last handle enters the entry into
// the archive, replacing one of the same name. Archive 0: the name is a path on disk, created
// with its folders. Errors: SFILE_ERROR_INVALID_HANDLE, else SFILE_ERROR_FILE_INVALID.
bool SFileCreateFile(uint64_t archive, const char* name, uint64_t size, uint32_t flags, HSFile** file);
// A delete marker: the name is hidden in archives of lower priority (and replaced here).
bool SFileCreateFileReplace(uint64_t archive, const char* name);
// A stream that compresses what is written into the stored form of an entry of the archive:
// IOUnit::SetSize (input size), IOUnit::GetSize (output bound), HSFile::SetPatchRange (output
// file), IOUnit::Write (input, in order), SFileGetFileStoredSize (the stored size), then
// CopyFileMetadata into an entry created with SFILE_FILE_RAW.
bool SFileOpenTessarCompressor(uint64_t archive, uint64_t size, uint32_t flags, HSFile** file);
// Takes the sizes, flags, MD5, CRC-32 and time of the source file (a member or a compressor)
// into an entry being written, whose written bytes are then the source's stored bytes.
bool CopyFileMetadata(HSFile* destination, HSFile* source);
// Adds the file's size and 16 bytes per MD5 chunk to the archive's space accounting.
bool SFileAccountFileSpace(HSFile* file);
// Option bits for entries added later (kept with the archive).
bool SFileSetArchiveIOFlags(uint64_t archive, uint32_t bits);
// The methods for compressed entries added later; none: the default (zlib, method 2).
bool SFileSetCompressionMethods(uint64_t archive, uint32_t count, const uint16_t* methods);
// Whether the file's stored bytes can go into the other archive as they are: not with the
// storage flag 0x100000, not for files with key bits (0xF0000), and only between archives with
// the same format record (version, logical sector size, chunk size).
bool SFileIsSameArchiveFile(HSFile* file, uint64_t other, uint32_t storageFlags, uint32_t, uint32_t);
// Copies an open file into the archive: its stored bytes when SFileIsSameArchiveFile allows,
// else its content, compressed as the flags ask. Errors: SFILE_ERROR_SOURCE_READ,
// SFILE_ERROR_WRITE, or the creation's.
bool SFileCopyFile(HSFile* source, uint64_t target, const char* name, uint32_t flags, uint32_t, uint32_t);
// Decodes the Ogg Vorbis file (1 or 2 channels, the same in every chained stream) into a new
// entry of the archive: a 44-byte RIFF/WAVE header and 16-bit signed little-endian samples,
// 44 + samples x channels x 2 bytes, written one chunk of `chunkSize` bytes at a time (0: 16384).
// The cancel function (may be empty) is asked after each chunk. A cancel, a hole or decode
// error, or too few samples enters nothing (SFILE_ERROR_FILE_CORRUPT; the cancel too).
bool SFileConvertOggToWav(HSFile* source, uint64_t target, const char* name, const std::function<bool()>& cancel,
                          uint32_t chunkSize);
// Removes the entry (its bytes stay in the archive unused), or with archive 0 the file on disk.
// The scope is reserved (0).
bool SFileRemoveFile(uint64_t archive, const char* name, uint32_t scope);

// ---- Opening and reading

// Content selection of SFileOpenFileEx and SFileGetFileEntryEx.
struct SFileOpenOptions {
    uint8_t md5[16] = {};          // non-zero: a stored file with this content is preferred
    uint16_t locale = 0;
    uint32_t flags = 0;
    uint64_t sizeLimit = UINT64_MAX; // entries storing more bytes are passed over
};

// Opens a file of the archive, or with archive 0 of every open archive in priority order
// (highest first, the newest first among equals): a delete marker in a higher layer hides the
// name below it. With archive 0 and SFILE_OPEN_DISK the name is a path on disk; an absolute
// path that no archive holds is opened from disk as well. With a digest, the first stored file
// with that content (in priority order) is taken, else the name is resolved.
bool SFileOpenFileEx(uint64_t archive, const char* name, const uint8_t* selector, uint16_t locale, uint32_t flags,
                     HSFile** file, uint64_t sizeLimit = UINT64_MAX);
bool SFileOpenFileEx(uint64_t archive, const char* name, const SFileOpenOptions& options, HSFile** file);
bool SFileOpenFileEx(uint64_t archive, const char* name, uint32_t flags, HSFile** file);
bool SFileOpenFile(uint64_t archive, const char* name, uint32_t flags, HSFile** file);
bool SFileOpenFileAnyArchive(const char* name, HSFile** file);
// The whole file in a new buffer (Vantrell::Memory::FreeChecked frees it) with `extra` zero
// bytes behind it; *size is the file's size.
bool SFileLoadFile(uint64_t archive, const char* name, void** buffer, uint32_t* size, uint32_t extra, uint32_t flags);

bool SFileHasFile(uint64_t archive, const char* name, uint32_t flags);
// The entry code of the name (block index + 1); 0 when absent, deleted or a patch.
uint32_t SFileGetFileEntry(uint64_t archive, const char* name, uint32_t, uint32_t);
bool SFileGetFileEntryEx(uint64_t archive, const char* name, const uint8_t* selector, uint16_t locale,
                         uint64_t* foundArchive, uint32_t* index, uint64_t sizeLimit);

// Information on an entry.
struct SFileEntryInfo {
    uint64_t position = 0;   // of the stored data in the file that holds the archive
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint64_t extent = 0;     // stored size plus chunk digests
    uint32_t flags = 0;
    uint8_t marker = 0;      // the extended-flags marker (0xEF) or 0
    uint8_t md5[16] = {};
    uint32_t crc = 0;
    int64_t time = 0;
    uint16_t locale = 0;
    bool present = false;    // the entry is in use
    bool patched = false;    // a patch entry
    bool complete = false;   // this entry alone gives the whole file
};
bool GetFileEntryInfo(SFileEntryInfo* info, Vantrell::Tessar::TsrArchive* archive, uint32_t index);
SFileEntryInfo SFileGetFileEntryInfo(HSFile* file);

// Getters of open files ("without a file": a null handle or a file that is no member).
bool SFileGetFileMD5(HSFile* file, uint8_t* md5);     // true when the MD5 is not zero
const uint8_t* SFileGetFileMD5Ptr(HSFile* file);      // 16 zero bytes without one
const char* SFileGetFileNameConst(HSFile* file);      // "" without a name
bool SFileGetFileNameCopy(HSFile* file, char* buffer, size_t size);
uint64_t SFileGetFilePosition(HSFile* file);          // of the stored data in the archive's file; 0 without
uint64_t SFileGetStoredSize64(HSFile* file);          // the same position (an older name)
int64_t SFileGetFileStoredSize(HSFile* file);         // stored bytes; -1 without a file
int64_t SFileGetFileStoredSize64(HSFile* file);
int64_t SFileGetFileSize64(HSFile* file);             // the content's size; -1 without a file
uint32_t SFileGetFlags(HSFile* file);                 // 0 without a member
uint32_t SFileGetBlockIndex(HSFile* file);            // 0xFFFFFFFF without one
bool SFileIsCompressed(HSFile* file);
uint64_t SFileGetFileSizeOnDisk(uint64_t archive, uint32_t index); // stored size in whole chunks
uint64_t SFileGetFileSectorCount(uint64_t archive, const char* name); // stored size + 16 per chunk
uint64_t SFileGetFileArchive(HSFile* file);           // the file's archive, else its metadata archive
bool SFileGetFileArchive(HSFile* file, uint64_t* archive);
uint64_t SFileGetMetadataArchive(HSFile* file);
// The file no longer keeps its archive alive (it reads on from the archive's storage).
bool SFileReleaseArchiveReferences(HSFile* file);

// ---- Enumeration: flags bit 0 files, bit 1 recurse, bit 2 folders, bit 3 delete markers,
// bit 4 block-table order. Next answers 0 at the end, 2 file, 3 folder, 4 delete marker,
// 1 when the name does not fit the buffer. Names are relative to the sub-path.
bool SFileOpenArchiveEnumerator(uint64_t archive, const char* subPath, uint32_t flags,
                                Vantrell::Tessar::Enumerator** enumerator);
// The same with the flags first; a pattern with '*' or '?' is matched against whole names.
bool SFileOpenArchiveEnumerator(uint64_t archive, uint32_t flags, const char* pattern,
                                Vantrell::Tessar::Enumerator** enumerator);
