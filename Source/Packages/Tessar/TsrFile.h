#pragma once
// Open files of the archive library: the reference-counted file object and the handle cells
// that callers hold, and the files on disk and in memory that go through the archive I/O
// stack.
//
// A file handle (HSFile*) is a cell that holds one reference to a file object; copies of a
// handle are further cells on the same object (and share its position). Closing a handle
// drops its reference and frees the cell; the last reference sends the release request down
// the file's stack.
#include "Packages/Tessar/IOStack.h"
#include "System/Lock.h"

#include <cstdint>

struct ByteBuffer;

namespace Vantrell::Tessar {

class TsrFile : public Lock::RefCounted {
public:
    TsrFile() = default;
    ~TsrFile() override;

    // Called by SFileCloseFile when the closing handle holds the last reference: finishes what
    // the file writes (an archive entry) and answers whether that worked.
    virtual bool Close() { return true; }

    System_Tessar::IOUnit unit;
};

} // namespace Vantrell::Tessar

// Drops one reference; returns the references left (the last one destroys the object).
uint32_t ReleaseFileObject(Vantrell::Tessar::TsrFile* file);

class HSFile {
public:
    Vantrell::Tessar::TsrFile* object = nullptr;

    // A new cell holding a reference of its own to the file; null when out of memory.
    static HSFile* Wrap(Vantrell::Tessar::TsrFile* file);

    // Attaches the other file as the source of an archive member's stored bytes (a reader) or
    // the destination of a compressor's: stored byte o (o >= storedOffset) lies at
    // otherOffset + o - storedOffset of the other file, which the file keeps a reference to.
    // False when the file has no stored bytes to take or give.
    static bool SetPatchRange(HSFile* file, HSFile* other, uint32_t otherOffset, uint32_t storedOffset);
};

namespace HSFileRef {
// A new handle cell on the same file object; false (cell null) without a file.
bool Copy(HSFile** cell, HSFile* file);
// Releases the object the cell holds; the cell stays, empty.
void Reset(HSFile* cell);
} // namespace HSFileRef

// Creation flags of SFileCreateDiskFile.
inline constexpr uint32_t SFILE_CREATE_NEW = 0x1;     // create, or empty an existing file
inline constexpr uint32_t SFILE_CREATE_SIZED = 0x2;   // give the file the size passed
inline constexpr uint32_t SFILE_CREATE_VERIFIED = 0x4; // writes go through the block cache and are read back

// Opens a file on disk through the archive I/O stack; `mode` is the file stack's open mode
// (System/File.h: 4 reads shared, 0xC4 also keeps the data out of the system cache and removes
// the name at once). The two further arguments are 0.
bool SFileOpenDiskFile(const char* path, uint32_t mode, uint32_t, uint32_t, HSFile** file);
// Creates a file on disk (flags above) through the archive I/O stack; the handle is null on
// failure (last error SFILE_ERROR_FILE_INVALID). The second form takes the size first.
bool SFileCreateDiskFile(const char* path, uint32_t flags, uint32_t, uint32_t, HSFile** file);
bool SFileCreateDiskFile(uint32_t, uint32_t, const char* path, uint64_t size, uint32_t flags, HSFile** file);
// A file over a byte buffer in memory (null: a buffer of its own, 32768 zero bytes); the
// buffer grows with writes and must outlive the file. The handle stays null on failure.
bool SFileOpenMemoryFile(HSFile** file, ByteBuffer* buffer);
// Makes the folders of the path, then creates the file with SFileCreateDiskFile; false with
// the last error SFILE_ERROR_FILE_INVALID when no handle comes back.
bool CreateDiskFileWithDirectories(const char* path, uint32_t flags, HSFile** file);

// Reads at the handle's position and advances it. True only when the whole count was read;
// `count` (optional) receives what was. A short read leaves SFILE_ERROR_END_OF_FILE, a failed
// one the reason (SFILE_ERROR_MEDIA_READ when the layers name none).
bool SFileReadFile(HSFile* file, void* buffer, uint32_t length, uint32_t* count, uint32_t flags);
// Releases the handle's file object and frees the cell; false for null, and false when the
// last handle of an archive entry being written could not finish it.
bool SFileCloseFile(HSFile* file);
