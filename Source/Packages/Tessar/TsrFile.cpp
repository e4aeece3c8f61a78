/*
 * Gives callers file handles over reference-counted file objects, whose unit carries out the I/O.
 * The open and create calls check their arguments and pass a layer mask to OpenUnit, which opens a
 * new object's unit and wraps the object in a cell. Later calls reach the unit again through
 * UnitOf, so a null handle, an emptied cell and a unit that isn't open all end in the same
 * failure. SFileCloseFile undoes this: it lets the object finish while the cell still holds it,
 * then drops the reference and frees the cell.
 */
#include "Packages/Tessar/TsrFile.h"

#include "Packages/Tessar/SFileErrors.h"
#include "System/File.h"
#include "System/Strings.h"

#include <cerrno>
#include <new>

namespace Vantrell::Tessar {

TsrFile::~TsrFile()
{
    unit.Release();
}

} // namespace Vantrell::Tessar

using Vantrell::Tessar::TsrFile;
using namespace System_Tessar;

// Gives back the reference to heldFile, so a file attached to a layer lives at least as long as
// that layer.
IOHandler::~IOHandler()
{
    if (heldFile && ReleaseFileObject(heldFile) == 0)
        heldFile = nullptr;
}

uint32_t ReleaseFileObject(TsrFile* file)
{
    // Null also answers 0, so a 0 alone doesn't prove that an object was destroyed.
    return file ? file->Release() : 0;
}

HSFile* HSFile::Wrap(TsrFile* file)
{
    if (!file)
        return nullptr;
    auto* cell = new (std::nothrow) HSFile;
    if (!cell)
        return nullptr;
    // The reference is taken once the cell exists; running out of memory above leaves the count as
    // it was.
    file->AddRef();
    cell->object = file;
    return cell;
}

namespace HSFileRef {

bool Copy(HSFile** cell, HSFile* file)
{
    // The old value of *cell is overwritten without being released, so the caller must not pass a
    // cell pointer it still owns.
    if (!cell)
        return false;
    *cell = file ? HSFile::Wrap(file->object) : nullptr;
    return *cell != nullptr;
}

void Reset(HSFile* cell)
{
    if (!cell)
        return;
    TsrFile* object = cell->object;
    // The cell is emptied before the release, so code run by the object's destruction can't reach
    // it through this cell.
    cell->object = nullptr;
    ReleaseFileObject(object);
}

} // namespace HSFileRef

namespace {

IOUnit* UnitOf(HSFile* file)
{
    // The pointer is borrowed from the object and holds no reference; use it only while a cell
    // keeps the object alive.
    return file && file->object && file->object->unit.IsOpen() ? &file->object->unit : nullptr;
}

// A new file object opened on a stack of the mask, wrapped in a handle cell.
HSFile* OpenUnit(uint32_t mask, void* buffer, uint32_t flags)
{
    auto* object = new (std::nothrow) TsrFile;
    if (!object)
        return nullptr;
    // A reference for the length of this call. If the open or the wrap fails, the Release below
    // drops the last one and destroys the object; on success the cell's own reference remains.
    object->AddRef();
    HSFile* cell = nullptr;
    if (object->unit.Open(mask, buffer, flags))
        cell = HSFile::Wrap(object);
    object->Release();
    return cell;
}

uint32_t OpenFailureCode()
{
    // Either code is enough to report a missing file. Both outlive the call that set them, so the
    // caller clears them before opening.
    const bool missing = Vantrell::File::GetLastError() == Vantrell::File::kErrorNotFound ||
                         Vantrell::File::GetSystemError() == ENOENT;
    return missing ? SFILE_ERROR_FILE_NOT_FOUND : SFILE_ERROR_FILE_INVALID;
}

} // namespace

bool SFileOpenDiskFile(const char* path, uint32_t mode, uint32_t, uint32_t, HSFile** file)
{
    if (!file)
        return false;
    *file = nullptr;
    if (!path || !*path) {
        SFileSetLastError(SFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    // A not-found code left by an earlier call would otherwise be taken for the cause of this
    // failure.
    Vantrell::File::SetLastErrorCode(0);
    Vantrell::File::SetSystemError(0);
    *file = OpenUnit(kLayerFile, const_cast<char*>(path), mode);
    if (!*file)
        SFileSetLastError(OpenFailureCode());
    return *file != nullptr;
}

bool SFileCreateDiskFile(uint32_t, uint32_t, const char* path, uint64_t size, uint32_t flags, HSFile** file)
{
    if (!file)
        return false;
    *file = nullptr;
    if (!path || !*path) {
        SFileSetLastError(SFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    const uint32_t mode = (flags & SFILE_CREATE_NEW) ? Vantrell::File::kModeCreateReadWrite
                                                     : (Vantrell::File::kModeRead | Vantrell::File::kModeWrite);
    const uint32_t mask = kLayerFile | ((flags & SFILE_CREATE_VERIFIED) ? kLayerCacheVerify : 0);
    HSFile* cell = OpenUnit(mask, const_cast<char*>(path), mode);
    // The size counts only with SFILE_CREATE_SIZED. If it can't be set, the cell is closed here
    // and the caller's handle stays null.
    if (cell && (flags & SFILE_CREATE_SIZED) && !cell->object->unit.SetSize(static_cast<int64_t>(size))) {
        SFileCloseFile(cell);
        cell = nullptr;
    }
    if (!cell) {
        SFileSetLastError(SFILE_ERROR_FILE_INVALID);
        return false;
    }
    *file = cell;
    return true;
}

bool SFileCreateDiskFile(const char* path, uint32_t flags, uint32_t, uint32_t, HSFile** file)
{
    // This form has no size to pass, so the flag is masked out; left in, it would set the file's
    // size to 0.
    return SFileCreateDiskFile(0, 0, path, 0, flags & ~SFILE_CREATE_SIZED, file);
}

bool SFileOpenMemoryFile(HSFile** file, ByteBuffer* buffer)
{
    if (!file)
        return false;
    *file = OpenUnit(kLayerBuffer, buffer, 0);
    if (!*file)
        SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    return *file != nullptr;
}

bool CreateDiskFileWithDirectories(const char* path, uint32_t flags, HSFile** file)
{
    char directory[1024] = {};
    Vantrell::String::SplitPath(path, directory, sizeof directory, nullptr, 0);
    // A bare file name has no folder part, so nothing is made. A folder that can't be made shows
    // up as a failed create below.
    if (directory[0])
        Vantrell::File::CreateDirectoryEx(directory, true, false);
    SFileCreateDiskFile(path, flags, 0, 0, file);
    // The create call nulls *file before anything can fail, so the handle tells the outcome; a
    // null file is tested first.
    if (!file || !*file) {
        SFileSetLastError(SFILE_ERROR_FILE_INVALID);
        return false;
    }
    return true;
}

bool SFileReadFile(HSFile* file, void* buffer, uint32_t length, uint32_t* count, uint32_t)
{
    if (count)
        *count = 0;
    IOUnit* unit = UnitOf(file);
    if (!unit) {
        SFileSetLastError(SFILE_ERROR_INVALID_HANDLE);
        return false;
    }
    uint32_t done = 0;
    // The error is cleared so that one set by the layers during the read can be told from an older
    // one, and put back if the read succeeds.
    const uint32_t before = SFileGetLastError();
    SFileSetLastError(SFILE_ERROR_NONE);
    const bool read = unit->Read(buffer, length, &done);
    if (count)
        *count = done;
    if (!read) {
        if (SFileGetLastError() == SFILE_ERROR_NONE)
            SFileSetLastError(SFILE_ERROR_MEDIA_READ);
        return false;
    }
    SFileSetLastError(before);
    // With 40 bytes left and 100 asked for, count is 40 and the result is false with the
    // end-of-file error.
    if (done != length) {
        SFileSetLastError(SFILE_ERROR_END_OF_FILE);
        return false;
    }
    return true;
}

bool SFileCloseFile(HSFile* file)
{
    if (!file)
        return false;
    // Close runs only for the last reference, since other cells may still use the file, and before
    // Reset, which may destroy the object.
    const bool finished = !file->object || file->object->RefCount() != 1 || file->object->Close();
    HSFileRef::Reset(file);
    delete file;
    return finished;
}

// ---- The unit operations by handle

int64_t IOUnit::GetSize(HSFile* file)
{
    IOUnit* unit = UnitOf(file);
    return unit ? unit->GetSize() : -1;
}

int64_t IOUnit::GetSizeEntry(HSFile* file)
{
    return GetSize(file);
}

uint32_t IOUnit::GetSizeLow(HSFile* file)
{
    // A bad handle gives 0xFFFFFFFF, and sizes of 4 GiB and up lose their high part: 0x140000000
    // becomes 0x40000000.
    return static_cast<uint32_t>(GetSize(file));
}

void IOUnit::Seek(HSFile* file, int64_t offset, uint32_t origin)
{
    // A handle without an open unit is ignored, and the caller isn't told.
    if (IOUnit* unit = UnitOf(file))
        unit->Seek(offset, origin);
}

bool IOUnit::SetSize(HSFile* file, int64_t size)
{
    IOUnit* unit = UnitOf(file);
    return unit && unit->SetSize(size);
}

bool IOUnit::Write(HSFile* file, const void* buffer, uint32_t length)
{
    IOUnit* unit = UnitOf(file);
    return unit && unit->Write(buffer, length);
}

bool IOUnit::WriteAt(HSFile* file, const void* buffer, int64_t offset, uint32_t length)
{
    IOUnit* unit = UnitOf(file);
    return unit && unit->WriteAt(buffer, offset, length);
}

bool IOUnit::ReadAt(HSFile* file, void* buffer, int64_t offset, uint32_t length, uint32_t* count)
{
    IOUnit* unit = UnitOf(file);
    if (!unit) {
        // The unit isn't reached on this path, so the count is cleared here.
        if (count)
            *count = 0;
        return false;
    }
    return unit->ReadAt(buffer, offset, length, count);
}

bool IOUnit::QueryRange(HSFile* file, int64_t* offset, uint32_t* length, uint32_t flag)
{
    IOUnit* unit = UnitOf(file);
    return unit && unit->QueryRange(offset, length, flag);
}
