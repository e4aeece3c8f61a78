// Creating entries, delete markers, the compressor stream, copies between archives, removal
// and the writing options of an archive.
#include "Packages/Tessar/SFile.h"

#include "Packages/Tessar/ArchiveCipher.h"
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/Compression.h"
#include "Packages/Tessar/ScopedLock.h"
#include "System/File.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <cstring>
#include <new>
#include <vector>

using namespace Vantrell::Tessar;
using namespace System_Tessar;

namespace {

// Ends a failing function in one expression: `return Work() || Fail(code)` sets the code only when
// the work returned false.
bool Fail(uint32_t code)
{
    SFileSetLastError(code);
    return false;
}

// One MiB per step bounds the memory of a copy, whatever the file's size, and keeps each step's
// count within 32 bits.
constexpr size_t kCopyPiece = 1 << 20;

// A member name as stored: 1 to 1024 bytes, separators '\\'.
bool ValidName(const char* name, size_t* length)
{
    *length = name ? std::strlen(name) : 0;
    // The length is written even for a refused name, and a null name counts as empty.
    return *length > 0 && *length <= kNameLengthMax;
}

// A new member file object for the locked archive, holding a reference to it.
MemberFile* NewMember(TsrArchive* archive, MemberFile::Kind kind)
{
    auto* file = new (std::nothrow) MemberFile(kind);
    if (!file)
        return nullptr;
    // This reference belongs to the creator, who drops it after the handle is wrapped or when a
    // step fails.
    file->AddRef();
    file->archive = GetArchivePtr(archive->handle, true);
    // Without the archive the half-built object is of no use; Release gives back the creator's
    // reference.
    if (!file->archive) {
        file->Release();
        return nullptr;
    }
    file->archiveHandle = file->metadataArchive = archive->handle;
    // The layout values are copied, so the file can be compared with another archive later, as
    // SFileIsSameArchiveFile does, without asking its own.
    file->base = archive->base;
    file->version = archive->header.version;
    file->unitSize = archive->header.logicalSectorSize;
    file->chunkSize = archive->header.chunkSize;
    return file;
}

// A change through a view goes to its parent under the view's folder: the parent's mutex is
// held (beside the view's) while the guard lives, and `name` is the name in the parent.
class ChangeTarget {
public:
    // view_ is computed from tables_, which works because tables_ is declared first and members
    // are initialised in the order of their declaration.
    ChangeTarget(TsrArchive* layer, const char* name) : tables_(TablesOf(layer)), view_(tables_ != layer)
    {
        // Only a view needs this second mutex: for an ordinary archive the tables are the layer
        // itself, which the caller has locked through its ScopedLock.
        if (view_)
            Vantrell::Lock::MutexLock(&tables_->mutex);
        if (name)
            name_ = view_ ? NameInTables(layer, name, std::strlen(name)) : std::string(name);
    }
    ~ChangeTarget()
    {
        if (view_)
            Vantrell::Lock::MutexUnlock(&tables_->mutex);
    }
    ChangeTarget(const ChangeTarget&) = delete;
    ChangeTarget& operator=(const ChangeTarget&) = delete;

    TsrArchive* Tables() const { return tables_; }
    // The text belongs to the guard. Callers replace their own name pointer with it, so the guard
    // has to live until the last use of that name.
    const char* Name() const { return name_.c_str(); }

private:
    TsrArchive* tables_;
    bool view_;
    std::string name_;
};

} // namespace

bool SFileCreateFile(uint64_t archive, const char* name, uint64_t size, uint32_t flags, HSFile** file)
{
    if (!file)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *file = nullptr;
    if (archive == 0) {
        // A file on disk, with its folders.
        if (!name || !*name)
            return Fail(SFILE_ERROR_FILE_INVALID);
        return CreateDiskFileWithDirectories(name, SFILE_CREATE_NEW, file);
    }
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    TsrArchive* a = lock.Get();
    // From here on both the archive and the name are those of the tables that will hold the entry,
    // so the checks below test the parent's state and the full name with the view's folder.
    ChangeTarget target(a, name);
    a = target.Tables();
    name = target.Name();
    size_t length = 0;
    // Imploded data is read, never written. Patch entries need format 2 (the complete bit) and
    // are stored as they are: no raw writes, no cipher.
    if (!a->writable || !ValidName(name, &length) || (flags & kFileImploded) ||
        (flags & kFileKeyMask & ~(kFileEncrypted | kFileKeyByPosition)))
        return Fail(SFILE_ERROR_FILE_INVALID);
    if ((flags & kFilePatch) && (a->header.version < 2 || (flags & (0x400 | kFileKeyMask))))
        return Fail(SFILE_ERROR_FILE_INVALID);
    uint8_t cipherKey[kCipherKeyBytes] = {};
    // The key is fetched only when a key flag asks for it, so plain files can be created where no
    // key is available.
    if ((flags & kFileKeyMask) && !ArchiveCipherKey(cipherKey))
        return Fail(SFILE_ERROR_NO_KEY);
    MemberFile* member = NewMember(a, MemberFile::Kind::Writer);
    // The first writer appends in place at the end; others keep their bytes in memory until
    // they can be placed behind it.
    const bool inPlace = !a->tailWriter;
    SectorReadWriteHandler* writer = nullptr;
    if (member)
        writer = inPlace ? new (std::nothrow) SectorInPlaceReadWriteHandler(member, a, flags, size)
                         : new (std::nothrow) SectorReadWriteHandler(member, a, flags, size);
    // Covers both failed allocations: without a member no writer was attempted. Nothing in the
    // archive has changed yet, so releasing the member is enough.
    if (!writer) {
        if (member)
            member->Release();
        return Fail(SFILE_ERROR_FILE_INVALID);
    }
    member->handler = writer;
    member->name.assign(name, length);
    for (char& c : member->name)
        if (c == '/')
            c = '\\';
    // Writes to the unit end up in the writer; the sink has to be in place before the unit is
    // opened.
    member->unit.file.sink = writer;
    member->unit.file.size = int64_t(size);
    HSFile* cell = nullptr;
    if (member->unit.Open(kLayerSink | kLayerNoShifter)) {
        member->unit.handler = writer;
        // The tail is claimed only after the unit is open, so a failed open leaves it free for the
        // next writer. The append position is read in the same locked stretch.
        if (inPlace) {
            a->tailWriter = writer;
            writer->atTail = true;
            writer->position = int64_t(AppendPosition(a));
        }
        // Once the writer is counted, a failure has to go through Abandon and not just release the
        // member, as both error paths below do.
        a->openWriters++;
        // Encrypted entries need a sector table (compression); a key by position needs the
        // writer that appends in place.
        if ((flags & kFileKeyMask) && !writer->EnableCipher(cipherKey, flags & kFileKeyMask)) {
            writer->Abandon(SFILE_ERROR_FILE_INVALID);
            member->Release();
            return Fail(SFILE_ERROR_FILE_INVALID);
        }
        cell = HSFile::Wrap(member);
        if (!cell)
            writer->Abandon(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    }
    // Drops the creator's reference on success and failure alike: a wrapped handle keeps the
    // member alive, and without one it goes away here.
    member->Release();
    if (!cell)
        return Fail(SFILE_ERROR_FILE_INVALID);
    *file = cell;
    return true;
}

// Writes no data, only an entry that marks the name as deleted. In a search over all archives it
// hides files of that name in lower layers, whereas SFileRemoveFile just frees the entry.
bool SFileCreateFileReplace(uint64_t archive, const char* name)
{
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    TsrArchive* a = lock.Get();
    ChangeTarget target(a, name);
    a = target.Tables();
    name = target.Name();
    size_t length = 0;
    if (!a->writable || !ValidName(name, &length))
        return Fail(SFILE_ERROR_FILE_INVALID);
    BlockEntry marker;
    marker.flags = kFileExists | kFileDeleteMarker;
    // Format 2 and later carry the extended marker; older archives get 0 there.
    marker.marker = a->header.version >= 2 ? kExtendedFlagsMarker : 0;
    marker.position = a->header.dataEnd;
    if (a->header.flags & kArchiveKeepTimes)
        marker.time = Vantrell::Time::GetTimestamp();
    return AddEntry(a, marker, name, length, nullptr) || Fail(SFILE_ERROR_FILE_INVALID);
}

bool SFileOpenTessarCompressor(uint64_t archive, uint64_t size, uint32_t flags, HSFile** file)
{
    if (!file)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *file = nullptr;
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    TsrArchive* a = lock.Get();
    // No ChangeTarget is needed: the compressor adds no entry to the tables and takes only
    // settings from them, such as sector size and methods.
    a = TablesOf(a);
    if (flags & (kFileImploded | kFilePatch | kFileKeyMask))
        return Fail(SFILE_ERROR_FILE_INVALID);
    MemberFile* member = NewMember(a, MemberFile::Kind::Compressor);
    auto* compressor = member ? new (std::nothrow) Compressor(member, flags, a->header.logicalSectorSize, a->methods)
                              : nullptr;
    // One branch serves both allocations, as the compressor is not attempted without a member.
    if (!compressor) {
        if (member)
            member->Release();
        return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    }
    member->handler = compressor;
    member->raw = true;
    // The entry is prepared as a finished file of the archive's format: from format 2 on it
    // carries the complete bit and the extended marker, before that neither.
    member->entry.flags = kFileExists | (a->header.version >= 2 ? kFileComplete : 0);
    member->entry.marker = a->header.version >= 2 ? kExtendedFlagsMarker : 0;
    if (a->header.flags & kArchiveKeepTimes)
        member->entry.time = Vantrell::Time::GetTimestamp();
    member->unit.file.sinkContext = compressor;
    // The compressor settles the unit's size from the announced input size, so this has to happen
    // before the stack is opened.
    member->unit.file.size = compressor->PlanInput(int64_t(size));
    HSFile* cell = nullptr;
    if (member->unit.OpenStack(&kCompressorLayer)) {
        member->unit.handler = compressor;
        cell = HSFile::Wrap(member);
    }
    member->Release();
    if (!cell)
        return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    *file = cell;
    return true;
}

bool CopyFileMetadata(HSFile* destination, HSFile* source)
{
    MemberFile* target = AsMember(destination);
    MemberFile* from = AsMember(source);
    // The cast below is valid for this kind alone. The source may be any kind of member, but not a
    // plain disk file.
    if (!target || !from || target->kind != MemberFile::Kind::Writer)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    auto* writer = static_cast<SectorReadWriteHandler*>(target->handler);
    return writer->TakeMetadata(from->entry, from->unitSize) || Fail(SFILE_ERROR_INVALID_PARAMETER);
}

bool SFileAccountFileSpace(HSFile* file)
{
    MemberFile* member = AsMember(file);
    if (!member || !member->archive)
        return Fail(SFILE_ERROR_INVALID_HANDLE);
    const int64_t size = IOUnit::GetSize(file);
    if (size < 0)
        return false;
    TsrArchive* a = member->archive;
    // Locked and unlocked by hand, so no return may be added between the two calls.
    Vantrell::Lock::MutexLock(&a->mutex);
    const uint32_t chunk = a->header.chunkSize;
    // Counts the digests along with the data: 100000 bytes in chunks of 16384 need (100000 +
    // 16383) / 16384 = 7 of them. Archives without chunks add the data alone.
    const uint64_t chunks = chunk ? (uint64_t(size) + chunk - 1) / chunk : 0;
    a->accountedSpace += uint64_t(size) + chunks * kChunkDigestSize;
    Vantrell::Lock::MutexUnlock(&a->mutex);
    return true;
}

bool SFileSetArchiveIOFlags(uint64_t archive, uint32_t bits)
{
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    lock->ioFlags = bits;
    return true;
}

bool SFileSetCompressionMethods(uint64_t archive, uint32_t count, const uint16_t* methods)
{
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    if (count && !methods)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    // The list is built and checked as a whole before it replaces the old one, so a refused list
    // leaves the archive's methods as they were.
    std::vector<uint16_t> list(methods, methods + count);
    if (!System_SComp::IsValidMethodList(list))
        return Fail(SFILE_ERROR_NOT_SUPPORTED);
    // SFileOpenTessarCompressor hands this list to each compressor it creates for the archive.
    lock->methods = std::move(list);
    return true;
}

// Decides whether stored bytes can move to the other archive unchanged. That takes a reader, no
// patch or key flags, and the same format version, sector size and chunk size; a stored sector
// would not be split alike otherwise. False only sends SFileCopyFile to the content copy.
bool SFileIsSameArchiveFile(HSFile* file, uint64_t other, uint32_t storageFlags, uint32_t, uint32_t)
{
    MemberFile* member = AsMember(file);
    if ((storageFlags & kFilePatch) || !member || member->kind != MemberFile::Kind::Reader ||
        (member->entry.flags & kFileKeyMask))
        return false;
    Vantrell::Lock::ScopedLock lock(other);
    if (!lock)
        return false;
    const ArchiveHeader& h = lock->header;
    return member->version == h.version && member->unitSize == h.logicalSectorSize && member->chunkSize == h.chunkSize;
}

namespace {

// Reads the source's content at positions, whatever its handle's mode.
class ContentSource {
public:
    // Switches a reader out of raw mode for the object's lifetime and puts the caller's mode back
    // afterwards. Without this a raw handle would deliver stored bytes as if they were content.
    explicit ContentSource(HSFile* file) : file_(file), member_(AsMember(file))
    {
        if (member_ && member_->kind == MemberFile::Kind::Reader) {
            raw_ = member_->raw;
            member_->raw = false;
        }
    }
    ~ContentSource()
    {
        if (member_ && member_->kind == MemberFile::Kind::Reader)
            member_->raw = raw_;
    }
    ContentSource(const ContentSource&) = delete;
    ContentSource& operator=(const ContentSource&) = delete;

    int64_t Size() const
    {
        // The entry gives a reader's content size whatever mode its handle was opened in.
        return member_ && member_->kind == MemberFile::Kind::Reader ? int64_t(member_->entry.fileSize)
                                                                    : IOUnit::GetSize(file_);
    }
    bool Read(void* buffer, int64_t position, uint32_t length)
    {
        uint32_t count = 0;
        // A short read counts as a failure, so a truncated source cannot pass as a complete copy.
        return IOUnit::ReadAt(file_, buffer, position, length, &count) && count == length;
    }

private:
    HSFile* file_;
    MemberFile* member_;
    bool raw_ = false;
};

// Declared ahead because CopyStored falls back to it when the stored bytes cannot be checked.
bool CopyContent(HSFile* source, uint64_t target, const char* name, uint32_t flags);

// Copies the stored bytes as they are; each is checked on the way (chunk digests, unit check
// values, or, for sectors without chunk digests, the sector checksums first).
bool CopyStored(HSFile* source, uint64_t target, const char* name)
{
    // The casts rely on the caller: SFileCopyFile comes here only for members of kind Reader.
    MemberFile* from = AsMember(source);
    auto* reader = static_cast<MemberReader*>(from->handler);
    if (from->entry.Transformed() && from->chunkSize == 0) {
        bool checkable = true;
        // Runs before the target is created, so a damaged source leaves no trace in the target
        // archive.
        if (!reader->VerifySectors(&checkable))
            return Fail(SFILE_ERROR_SOURCE_READ);
        if (!checkable) // sectors without checksums: the content is read and checked by its MD5
            return CopyContent(source, target, name, SFILE_FILE_COMPRESS);
    }
    HSFile* out = nullptr;
    if (!SFileCreateFile(target, name, from->entry.storedSize, SFILE_FILE_RAW, &out))
        return false;
    // The writer takes over the source's entry data before any stored byte arrives, since those
    // bytes can be read back only with the values that describe them.
    bool copied = CopyFileMetadata(out, source);
    std::vector<uint8_t> piece(kCopyPiece);
    uint32_t code = copied ? 0 : SFILE_ERROR_WRITE;
    // A stored size of 2500000 is moved as 1048576, 1048576 and 402848 bytes. A failure clears
    // copied, which ends the loop.
    for (uint64_t at = 0; copied && at < from->entry.storedSize;) {
        const auto count = uint32_t(std::min<uint64_t>(piece.size(), from->entry.storedSize - at));
        if (!reader->ReadStored(at, piece.data(), count)) {
            code = SFILE_ERROR_SOURCE_READ;
            copied = false;
        } else if (!IOUnit::WriteAt(out, piece.data(), int64_t(at), count)) {
            code = SFILE_ERROR_WRITE;
            copied = false;
        }
        at += count;
    }
    // The writer is told to give up, with the reason, before the handle is closed; the close below
    // still runs to free it.
    if (!copied)
        static_cast<SectorReadWriteHandler*>(AsMember(out)->handler)->Abandon(code);
    // The close stands first in the condition so that it runs in either case. Its failure counts
    // only if the copy was good until then, which keeps the earlier error code.
    if (!SFileCloseFile(out) && copied) {
        code = SFILE_ERROR_WRITE;
        copied = false;
    }
    return copied || Fail(code);
}

bool CopyContent(HSFile* source, uint64_t target, const char* name, uint32_t flags)
{
    ContentSource from(source);
    const int64_t size = from.Size();
    if (size < 0)
        return Fail(SFILE_ERROR_SOURCE_READ);
    HSFile* out = nullptr;
    // Only the two storage flags are passed on; any others the caller gave are dropped here.
    if (!SFileCreateFile(target, name, uint64_t(size), flags & (SFILE_FILE_COMPRESS | SFILE_FILE_SINGLE_UNIT), &out))
        return false;
    // Small files get a buffer of their own size, and an empty one gets a single byte that is
    // never used, as the loop does not run.
    std::vector<uint8_t> piece(std::min<uint64_t>(kCopyPiece, uint64_t(size) ? uint64_t(size) : 1));
    bool copied = true;
    uint32_t code = 0;
    for (int64_t at = 0; copied && at < size;) {
        const auto count = uint32_t(std::min<int64_t>(int64_t(piece.size()), size - at));
        if (!from.Read(piece.data(), at, count)) {
            code = SFILE_ERROR_SOURCE_READ;
            copied = false;
        } else if (!IOUnit::Write(out, piece.data(), count)) {
            code = SFILE_ERROR_WRITE;
            copied = false;
        }
        at += count;
    }
    // The content read must be what the source's entry says it holds.
    const uint8_t* expected = SFileGetFileMD5Ptr(source);
    static const uint8_t zeros[16] = {};
    // Compared before the close, while a mismatch can still abandon the entry. A source with an
    // all-zero digest, such as a disk file, has nothing to compare with and passes.
    if (copied && std::memcmp(expected, zeros, 16) != 0 && std::memcmp(expected, SFileGetFileMD5Ptr(out), 16) != 0) {
        code = SFILE_ERROR_SOURCE_READ;
        copied = false;
    }
    if (!copied)
        static_cast<SectorReadWriteHandler*>(AsMember(out)->handler)->Abandon(code);
    // As in CopyStored, the handle is closed in every case, and a failed close spoils an otherwise
    // good copy.
    if (!SFileCloseFile(out) && copied) {
        code = SFILE_ERROR_WRITE;
        copied = false;
    }
    return copied || Fail(code);
}

} // namespace

// Takes the stored bytes when both archives lay files out alike, which avoids compressing again,
// and the content otherwise. On the stored path the caller's compression flags have no effect,
// because the entry keeps the form it had.
bool SFileCopyFile(HSFile* source, uint64_t target, const char* name, uint32_t flags, uint32_t, uint32_t)
{
    if (!source || !source->object || !source->object->unit.IsOpen())
        return Fail(SFILE_ERROR_INVALID_HANDLE);
    size_t length = 0;
    if (!ValidName(name, &length))
        return Fail(SFILE_ERROR_FILE_INVALID);
    MemberFile* from = AsMember(source);
    if (from && from->kind == MemberFile::Kind::Reader && SFileIsSameArchiveFile(source, target, flags, 0, 0))
        return CopyStored(source, target, name);
    return CopyContent(source, target, name, flags);
}

// Without an archive the name is a path on disk and that file is deleted. In an archive the entry
// is freed and no delete marker is left, so a file of the same name in a lower layer can be found
// again.
bool SFileRemoveFile(uint64_t archive, const char* name, uint32_t)
{
    if (!name || !*name)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    if (archive == 0)
        return Vantrell::File::Delete(name) || Fail(SFILE_ERROR_FILE_NOT_FOUND);
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    TsrArchive* a = lock.Get();
    ChangeTarget target(a, name);
    a = target.Tables();
    name = target.Name();
    if (!a->writable)
        return Fail(SFILE_ERROR_ACCESS_DENIED);
    // Looks for the name as it stands in the tables, folder included when a view was given, with
    // locale 0. The index stays valid for FreeEntry because the lock is held across both calls.
    const int64_t index = FindEntry(a, name, std::strlen(name), 0);
    if (index < 0)
        return Fail(SFILE_ERROR_FILE_NOT_FOUND);
    FreeEntry(a, uint32_t(index));
    return true;
}
