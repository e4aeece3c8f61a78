// Finding and opening files of archives (one archive, or every open archive in priority
// order), whole-file loads, and the getters of open files.
#include "Packages/Tessar/SFile.h"

#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/Locality.h"
#include "Packages/Tessar/ScopedLock.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/File.h"
#include "System/Log.h"
#include "System/Memory.h"
#include "System/Strings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

using namespace Vantrell::Tessar;

namespace {

// Ends a failing bool function in one expression: the code is stored for SFileGetLastError and the
// false result goes straight back to the caller.
bool Fail(uint32_t code)
{
    SFileSetLastError(code);
    return false;
}

// Sixteen zero bytes stand for "no digest" throughout: HasDigest compares with them, and
// SFileGetFileMD5Ptr hands them out for handles that are not archive members.
const uint8_t kZeroDigest[16] = {};

// A null selector and an all-zero one mean the same, so callers can pass either to get a lookup by
// name alone.
bool HasDigest(const uint8_t* selector)
{
    return selector && std::memcmp(selector, kZeroDigest, 16) != 0;
}

// Every open archive, one reference each, highest priority first and the newest first among
// equal priorities.
class Layers {
public:
    // Takes a snapshot of the open archives. The references keep each one alive while it is
    // searched, but no archive mutex is held here; LookInLayer takes it one layer at a time.
    Layers()
    {
        uint64_t handles[kHandleSlotCount];
        const uint32_t count = SFileGetOpenArchiveHandles(handles, kHandleSlotCount);
        // A handle that gives no archive is skipped, so count_ can end below count; begin and end
        // cover just the filled slots.
        for (uint32_t i = 0; i < count; ++i)
            if (TsrArchive* archive = GetArchivePtr(handles[i], true))
                archives_[count_++] = archive;
        // Higher priority sorts first, and the larger handle wins a tie. Handle 7 at priority 5,
        // handle 9 at priority 5 and handle 3 at priority 8 come out as 3, 9, 7.
        // BuildPatchedContent and ListFilePieces use the same two keys to tell which layers lie
        // below an entry.
        std::sort(archives_, archives_ + count_, [](const TsrArchive* a, const TsrArchive* b) {
            return a->priority != b->priority ? a->priority > b->priority : a->handle > b->handle;
        });
    }
    // Gives back the reference each stored archive was taken with, including on an early return
    // out of a search loop.
    ~Layers()
    {
        for (uint32_t i = 0; i < count_; ++i)
            ReleaseArchivePtr(archives_[i]);
    }
    // A copy would release every reference a second time.
    Layers(const Layers&) = delete;
    Layers& operator=(const Layers&) = delete;

    TsrArchive* const* begin() const { return archives_; }
    TsrArchive* const* end() const { return archives_ + count_; }

private:
    TsrArchive* archives_[kHandleSlotCount];
    uint32_t count_ = 0;
};

// Tells a search loop how to go on: Absent moves to the next layer, Deleted hides all layers
// below, Entry ends the search, and Patch ends a lookup but makes a chain walk continue downwards.
enum class Found { Entry, Deleted, Patch, Absent };

// The name's entry in one archive (whose mutex the caller holds).
Found FindByName(TsrArchive* archive, const char* name, size_t length, uint16_t locale, uint64_t sizeLimit,
                 uint32_t* index)
{
    // A negative result is the "not found" answer, so the sign has to be tested before the value
    // becomes an index.
    const int64_t at = FindEntry(archive, name, length, locale);
    if (at < 0)
        return Found::Absent;
    const BlockEntry& e = archive->entries[size_t(at)];
    // The marker is tested before the size limit, so a limit cannot turn a deleted name back into
    // an absent one and let the search fall through to an older file.
    if (e.flags & kFileDeleteMarker)
        return Found::Deleted;
    // A patch entry is reported whatever its stored size: the limit below is not applied to it.
    if (e.flags & kFilePatch) {
        *index = uint32_t(at);
        return Found::Patch;
    }
    // Too large counts as absent, not as an error, so the search moves on to the next layer. With
    // a limit of 1000 an entry storing 1000 bytes is taken and one storing 1001 is passed over.
    if (e.storedSize > sizeLimit)
        return Found::Absent;
    *index = uint32_t(at);
    return Found::Entry;
}

// Holds an archive's mutex for a scope. It takes no reference, so the caller must keep the archive
// alive for longer than the guard, as Layers and ScopedLock do here.
class Locked {
public:
    explicit Locked(TsrArchive* archive) : archive_(archive) { Vantrell::Lock::MutexLock(&archive_->mutex); }
    ~Locked() { Vantrell::Lock::MutexUnlock(&archive_->mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    TsrArchive* archive_;
};

// What a lookup found: the entry's index in the tables it lies in, and the layer (archive or
// view) that answered; a folder archive's file is a path on disk instead.
struct Hit {
    // Differs from layer when a view answered: index counts in the parent's entries, while handle
    // and priority are taken from the view.
    TsrArchive* tables;
    uint32_t index;
    TsrArchive* layer;
    std::string diskPath;
    bool patch = false; // a patch entry: its result needs the layers below
};

// The name's entry in one layer: a view looks below its folder in its parent's tables (whose
// mutex is then held too), a folder archive on disk.
template <typename Use>
bool LookInLayer(TsrArchive* layer, const char* name, size_t length, const uint8_t* selector, uint16_t locale,
                 uint64_t sizeLimit, bool byDigest, Use& use, Found* found)
{
    *found = Found::Absent;
    // A folder archive is answered before any table is touched. Its hit carries an index that fits
    // no table, so a callback must test diskPath before it uses index. The size limit is not
    // applied to these files.
    if (!layer->folderRoot.empty()) {
        // Folder files have no MD5: digest selectors pass them over.
        Hit hit{layer, 0xFFFFFFFFu, layer, {}};
        if (byDigest || !FindInFolder(layer, name, &hit.diskPath))
            return false;
        *found = Found::Entry;
        return use(hit);
    }
    // For a view these are the parent's tables. The mutex taken next stays held while the callback
    // runs, so the entry index cannot go stale between the lookup and its use.
    TsrArchive* tables = TablesOf(layer);
    Locked locked(tables);
    if (byDigest) {
        const int64_t at = FindEntryByDigest(tables, selector, sizeLimit);
        // A view answers for entries below its own folder; a digest match that lies elsewhere in
        // the parent is no hit for it.
        if (at < 0 || (layer->parent && !BelowFolder(EntryName(tables, tables->entries[size_t(at)]), layer->viewFolder)))
            return false;
        *found = Found::Entry;
        return use(Hit{tables, uint32_t(at), layer, {}});
    }
    // For a view the name in the parent's tables is longer than the one asked for, so a name that
    // passed the length check in Resolve can still be too long and is checked again.
    const std::string full = NameInTables(layer, name, length);
    if (full.size() > kNameLengthMax)
        return false;
    uint32_t index = 0;
    *found = FindByName(tables, full.data(), full.size(), locale, sizeLimit, &index);
    // The callback runs for plain and patch entries alike. Because a false result can also mean
    // that the callback failed, callers have to read found to tell that from a missing name.
    return (*found == Found::Entry || *found == Found::Patch) &&
           use(Hit{tables, index, layer, {}, *found == Found::Patch});
}

// Finds the entry and runs `use` on it with the archive's mutex held; `use` answers the result.
// Without an archive every open archive and view is searched: by digest first, then by name,
// where a delete marker ends the search.
template <typename Use>
bool Resolve(uint64_t handle, const char* name, const uint8_t* selector, uint16_t locale, uint64_t sizeLimit,
             Use use)
{
    // A missing, empty or overlong name fails as "not found" even when a digest is given, since
    // this test comes before either kind of search.
    const size_t length = name ? std::strlen(name) : 0;
    if (length == 0 || length > kNameLengthMax)
        return Fail(SFILE_ERROR_FILE_NOT_FOUND);
    Found found = Found::Absent;
    if (handle) {
        // Keeps the archive locked for the whole lookup. When it cannot be locked, the function
        // returns without setting an error code of its own.
        Vantrell::Lock::ScopedLock lock(handle);
        if (!lock)
            return false;
        if (HasDigest(selector)) {
            const bool result = LookInLayer(lock.Get(), name, length, selector, locale, sizeLimit, true, use, &found);
            // Once the digest has matched, the callback's answer is final: a failed open is
            // reported and is not retried by name.
            if (found == Found::Entry)
                return result;
        }
        const bool result = LookInLayer(lock.Get(), name, length, selector, locale, sizeLimit, false, use, &found);
        // With one archive named there is nothing below to hide, so a delete marker and a missing
        // name both end as "not found".
        switch (found) {
        case Found::Entry:
            return result;
        case Found::Patch:
            return result;
        default:
            return Fail(SFILE_ERROR_FILE_NOT_FOUND);
        }
    }
    Layers layers;
    // The digest pass runs over all layers before the name pass begins. A match in the lowest
    // archive therefore wins over an entry of the same name in the highest one, and delete markers
    // play no part in it.
    if (HasDigest(selector)) {
        for (TsrArchive* layer : layers) {
            const bool result = LookInLayer(layer, name, length, selector, locale, sizeLimit, true, use, &found);
            if (found == Found::Entry)
                return result;
        }
    }
    for (TsrArchive* layer : layers) {
        const bool result = LookInLayer(layer, name, length, selector, locale, sizeLimit, false, use, &found);
        // Only Absent lets the loop go on. Entry and Patch return the callback's result, so a file
        // that is found but cannot be opened does not fall back to an older one below.
        switch (found) {
        case Found::Entry:
            return result;
        case Found::Deleted:
            return Fail(SFILE_ERROR_FILE_NOT_FOUND);
        case Found::Patch:
            return result;
        case Found::Absent:
            break;
        }
    }
    return Fail(SFILE_ERROR_FILE_NOT_FOUND);
}

// Opens what a lookup found: a member through the layer that answered, or a folder's file.
HSFile* OpenHit(const Hit& hit, uint32_t flags, const char* name, uint16_t locale)
{
    // A disk path marks a folder archive's file, which has no table entry; the open flags and the
    // locale do not apply to it.
    if (!hit.diskPath.empty()) {
        HSFile* file = nullptr;
        return SFileOpenDiskFile(hit.diskPath.c_str(), Vantrell::File::kModeReadShared | Vantrell::File::kModeMustExist,
                                 0, 0, &file)
                   ? file
                   : nullptr;
    }
    // Reads the entry tables, so it has to run while LookInLayer still holds their mutex; that is
    // why files are opened inside the callback.
    HSFile* file = OpenMemberLocked(hit.tables, hit.index, flags);
    MemberFile* member = file ? AsMember(file) : nullptr;
    if (member && hit.layer != hit.tables) // the file's archive is the view it was opened through
        member->archiveHandle = member->metadataArchive = hit.layer->handle;
    // Notes where the search stood, so that BuildPatchedContent can resume below this layer. The
    // name is kept as it was asked for, not as it stands in the parent, because each view below
    // adds its own folder again.
    if (member && member->chain) {
        member->chain->lookupName = name;
        member->chain->locale = locale;
        member->chain->priority = hit.layer->priority;
        member->chain->layer = hit.layer->handle;
    }
    return file;
}

// Both modes require the file to exist, so an open never creates one; write access is asked for
// without the shared mode.
bool OpenDisk(const char* path, uint32_t flags, HSFile** file)
{
    const uint32_t mode = (flags & SFILE_OPEN_DISK_WRITE)
                              ? (Vantrell::File::kModeRead | Vantrell::File::kModeWrite | Vantrell::File::kModeMustExist)
                              : (Vantrell::File::kModeReadShared | Vantrell::File::kModeMustExist);
    return SFileOpenDiskFile(path, mode, 0, 0, file);
}

// The whole content (or with raw, the stored bytes) of an open file; patch sizes are 32-bit.
uint32_t ReadWhole(HSFile* file, std::vector<uint8_t>* data)
{
    // The result is an error code, 0 for success, which lets the caller pass the cause on to
    // ChainFailure.
    const int64_t length = IOUnit::GetSize(file);
    if (length < 0)
        return SFILE_ERROR_MEDIA_READ;
    if (uint64_t(length) > UINT32_MAX)
        return SFILE_ERROR_PATCH_FAILED;
    try {
        // The size comes from the file, so running out of memory is turned into an error code here
        // instead of leaving as an exception.
        data->resize(size_t(length));
    } catch (const std::bad_alloc&) {
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    }
    // An empty file skips the read. If the read fails without leaving an error code, a media error
    // is returned, because 0 would look like success.
    if (length && !SFileReadFile(file, data->data(), uint32_t(length), nullptr, 0))
        return SFileGetLastError() ? SFileGetLastError() : SFILE_ERROR_MEDIA_READ;
    return 0;
}

// Stores the reason for the caller, logs it with the file's name and returns the code unchanged,
// so each failing step of BuildPatchedContent is a single return statement.
uint32_t ChainFailure(uint32_t code, const std::string& name, std::string why, std::string* text)
{
    *text = std::move(why);
    Vantrell::Log::Printf(0, "Logs/tessar.log", "Patched read of %s failed: %s\n", name.c_str(), text->c_str());
    return code;
}

// One digest for every chunk begun, the last one rounded up: 40000 stored bytes in chunks of 16384
// give (40000 + 16383) / 16384 = 3 digests. A chunk size of 0 means the archive keeps none.
uint64_t DigestBytesOf(uint32_t chunkSize, uint64_t storedSize)
{
    return chunkSize == 0 || storedSize == 0 ? 0 : (storedSize + chunkSize - 1) / chunkSize * kChunkDigestSize;
}

} // namespace

// Clears the result first, so a caller sees a null file after any failure past the first check.
// The other SFileOpenFileEx overloads and SFileOpenFile all end here.
bool SFileOpenFileEx(uint64_t archive, const char* name, const uint8_t* selector, uint16_t locale, uint32_t flags,
                     HSFile** file, uint64_t sizeLimit)
{
    if (!file)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *file = nullptr;
    if (!name)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    // The disk flag counts only without an archive; with one, the name is looked up in that
    // archive as usual.
    if (archive == 0 && (flags & SFILE_OPEN_DISK))
        return OpenDisk(name, flags, file);
    const bool found = Resolve(archive, name, selector, locale, sizeLimit, [&](const Hit& hit) {
        *file = OpenHit(hit, flags, name, locale);
        return *file != nullptr;
    });
    // A name that starts with a separator is tried as a disk path after the archives have failed
    // to give it. The error code is tested so that other failures, such as a found file that
    // cannot be opened, are reported and not covered up by a disk open.
    if (!found && archive == 0 && SFileGetLastError() == SFILE_ERROR_FILE_NOT_FOUND &&
        Vantrell::String::IsSeparator(name[0]))
        return OpenDisk(name, flags, file);
    return found;
}

bool SFileOpenFileEx(uint64_t archive, const char* name, const SFileOpenOptions& options, HSFile** file)
{
    return SFileOpenFileEx(archive, name, options.md5, options.locale, options.flags, file, options.sizeLimit);
}

bool SFileOpenFileEx(uint64_t archive, const char* name, uint32_t flags, HSFile** file)
{
    return SFileOpenFileEx(archive, name, nullptr, 0, flags, file);
}

bool SFileOpenFile(uint64_t archive, const char* name, uint32_t flags, HSFile** file)
{
    return SFileOpenFileEx(archive, name, nullptr, 0, flags, file);
}

// Searches the archives by name with no flags, locale or size limit. Unlike SFileOpenFileEx with
// archive 0, it never turns to the disk for a name that starts with a separator.
bool SFileOpenFileAnyArchive(const char* name, HSFile** file)
{
    if (!file)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *file = nullptr;
    return Resolve(0, name, nullptr, 0, UINT64_MAX, [&](const Hit& hit) {
        *file = OpenHit(hit, 0, name, 0);
        return *file != nullptr;
    });
}

// On success the buffer belongs to the caller; on failure it is null and the size is 0. The
// reported size leaves out the extra bytes: a 10 byte file with extra 2 gives 12 bytes, the last
// two zero, and a size of 10.
bool SFileLoadFile(uint64_t archive, const char* name, void** buffer, uint32_t* size, uint32_t extra, uint32_t flags)
{
    if (!buffer)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *buffer = nullptr;
    if (size)
        *size = 0;
    HSFile* file = nullptr;
    if (!SFileOpenFile(archive, name, flags, &file))
        return false;
    const int64_t length = IOUnit::GetSize(file);
    // The sum is formed in 64 bits, so a large extra cannot wrap round and pass the test. It also
    // keeps the 32-bit casts below exact.
    if (length < 0 || uint64_t(length) + extra > UINT32_MAX) {
        SFileCloseFile(file);
        return Fail(length < 0 ? SFILE_ERROR_MEDIA_READ : SFILE_ERROR_NOT_SUPPORTED);
    }
    const size_t total = size_t(length) + extra;
    // At least one byte is asked for, so an empty file still gives the caller a buffer to free and
    // a null result keeps meaning failure.
    auto* data = static_cast<uint8_t*>(Vantrell::Memory::Allocate(total ? total : 1, 0));
    if (!data) {
        SFileCloseFile(file);
        return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    }
    const bool read = SFileReadFile(file, data, uint32_t(length), nullptr, 0);
    // Closed before the result is looked at, so both outcomes give the handle back.
    SFileCloseFile(file);
    if (!read) {
        Vantrell::Memory::Free(data);
        return false;
    }
    if (extra)
        std::memset(data + length, 0, extra);
    *buffer = data;
    if (size)
        *size = uint32_t(length);
    return true;
}

// Finds an entry without opening it. For a view the archive returned is the view while the index
// counts in its parent's tables; SFileGetFileSizeOnDisk accepts that pair, as it goes from the
// view to the parent itself.
bool SFileGetFileEntryEx(uint64_t archive, const char* name, const uint8_t* selector, uint16_t locale,
                         uint64_t* foundArchive, uint32_t* index, uint64_t sizeLimit)
{
    return Resolve(archive, name, selector, locale, sizeLimit, [&](const Hit& hit) {
        if (hit.patch) // a patch entry is no entry of its own
            return Fail(SFILE_ERROR_NOT_SUPPORTED);
        if (foundArchive)
            *foundArchive = hit.layer->handle;
        // A folder's file has no index, so 0 is returned in place of the filler value in the hit.
        if (index)
            *index = hit.diskPath.empty() ? hit.index : 0;
        return true;
    });
}

// True means a plain entry or a folder's file was found. A name whose first hit is a patch entry
// gives false, because SFileGetFileEntryEx refuses those.
bool SFileHasFile(uint64_t archive, const char* name, uint32_t)
{
    return SFileGetFileEntryEx(archive, name, nullptr, 0, nullptr, nullptr, UINT64_MAX);
}

uint32_t SFileGetFileEntry(uint64_t archive, const char* name, uint32_t, uint32_t)
{
    uint32_t index = 0;
    // Shifted by one so that 0 can mean "not found": the entry at index 0 is returned as 1.
    // Subtract one before using the result as a table index.
    return SFileGetFileEntryEx(archive, name, nullptr, 0, nullptr, &index, UINT64_MAX) ? index + 1 : 0;
}

// ---- Entry information

namespace {

void FillInfo(SFileEntryInfo* info, const BlockEntry& e, int64_t base, uint32_t chunkSize)
{
    // Table positions count from the archive's start, so its base is added to get the place in the
    // containing file: base 512 and position 32 give 544.
    info->position = uint64_t(base) + e.position;
    info->storedSize = e.storedSize;
    info->fileSize = e.fileSize;
    // The space taken in the archive: the stored bytes and the chunk digests that belong to them.
    info->extent = e.storedSize + DigestBytesOf(chunkSize, e.storedSize);
    info->flags = e.flags;
    info->marker = e.marker;
    std::memcpy(info->md5, e.md5, 16);
    info->crc = e.crc;
    info->time = e.time;
    info->locale = e.locale;
    info->present = e.InUse();
    info->patched = (e.flags & kFilePatch) != 0;
    // Entries without the extended marker have no complete bit to consult and count as complete;
    // those with it need the bit. Delete markers and patch entries hold no whole file of their own
    // and are never complete.
    info->complete = e.InUse() && !(e.flags & (kFileDeleteMarker | kFilePatch)) &&
                     (e.marker != kExtendedFlagsMarker || (e.flags & kFileComplete));
}

} // namespace

// The index counts in this archive's own entries. No step from a view to its parent is made here,
// so the caller passes the archive that holds the tables.
bool GetFileEntryInfo(SFileEntryInfo* info, TsrArchive* archive, uint32_t index)
{
    if (!info || !archive)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *info = SFileEntryInfo{};
    Locked locked(archive);
    if (index >= archive->entries.size())
        return Fail(SFILE_ERROR_FILE_NOT_FOUND);
    FillInfo(info, archive->entries[index], archive->base, archive->header.chunkSize);
    return true;
}

// Answers from the copy of the entry that the open file carries, so no archive is locked and later
// changes to the table do not show.
SFileEntryInfo SFileGetFileEntryInfo(HSFile* file)
{
    SFileEntryInfo info;
    if (MemberFile* member = AsMember(file))
        FillInfo(&info, member->entry, member->base, member->chunkSize);
    return info;
}

// ---- Getters

bool SFileGetFileMD5(HSFile* file, uint8_t* md5)
{
    // The digest pointer is never null, so the copy needs no check: a handle that is no member
    // yields 16 zero bytes and a false result.
    const uint8_t* digest = SFileGetFileMD5Ptr(file);
    if (md5)
        std::memcpy(md5, digest, 16);
    return HasDigest(digest);
}

// The pointer leads into the open file object, so it must not be kept after the file is closed.
const uint8_t* SFileGetFileMD5Ptr(HSFile* file)
{
    MemberFile* member = AsMember(file);
    return member ? member->entry.md5 : kZeroDigest;
}

// The name belongs to the member and lasts as long as it does; SFileGetFileNameCopy is for callers
// that need it longer.
const char* SFileGetFileNameConst(HSFile* file)
{
    MemberFile* member = AsMember(file);
    return member ? member->name.c_str() : "";
}

bool SFileGetFileNameCopy(HSFile* file, char* buffer, size_t size)
{
    MemberFile* member = AsMember(file);
    if (!member || !buffer || size == 0)
        return false;
    Vantrell::String::Copy(buffer, member->name.c_str(), size);
    return true;
}

uint64_t SFileGetFilePosition(HSFile* file)
{
    MemberFile* member = AsMember(file);
    // Where the entry's data starts in the containing file, base included. A result of 0 means the
    // handle is not a member.
    return member ? uint64_t(member->base) + member->entry.position : 0;
}

uint64_t SFileGetStoredSize64(HSFile* file)
{
    return SFileGetFilePosition(file);
}

int64_t SFileGetFileStoredSize(HSFile* file)
{
    MemberFile* member = AsMember(file);
    // A file that is no member is stored as it is, so its plain size answers; -1 reports a handle
    // with nothing open behind it.
    if (!member)
        return file && file->object ? IOUnit::GetSize(file) : -1;
    // A compressor's output grows while it is fed, so the handler is asked for the count and not
    // the entry.
    if (member->kind == MemberFile::Kind::Compressor)
        return int64_t(static_cast<Compressor*>(member->handler)->StoredSize());
    return int64_t(member->entry.storedSize);
}

int64_t SFileGetFileStoredSize64(HSFile* file)
{
    return SFileGetFileStoredSize(file);
}

int64_t SFileGetFileSize64(HSFile* file)
{
    MemberFile* member = AsMember(file);
    // A writer's size is asked of the open unit and not of its entry. For other members the entry
    // gives the content size, even when the handle reads stored bytes.
    if (!member || member->kind == MemberFile::Kind::Writer)
        return IOUnit::GetSize(file);
    return int64_t(member->entry.fileSize);
}

uint32_t SFileGetFlags(HSFile* file)
{
    MemberFile* member = AsMember(file);
    return member ? member->entry.flags : 0;
}

uint32_t SFileGetBlockIndex(HSFile* file)
{
    MemberFile* member = AsMember(file);
    // Index 0 is a valid entry, so all bits set is the answer for handles that have no block.
    return member ? member->blockIndex : 0xFFFFFFFFu;
}

bool SFileIsCompressed(HSFile* file)
{
    return (SFileGetFlags(file) & kFileCompressed) != 0;
}

uint64_t SFileGetFileSizeOnDisk(uint64_t archive, uint32_t index)
{
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return 0;
    TsrArchive* tables = TablesOf(lock.Get()); // a view answers with its parent's entries
    Locked locked(tables);
    if (index >= tables->entries.size())
        return 0;
    const BlockEntry& e = tables->entries[index];
    const uint32_t chunk = tables->header.chunkSize;
    if (!e.InUse())
        return 0;
    // Rounds the stored bytes up to whole chunks: 40000 bytes with chunks of 16384 take 3 * 16384
    // = 49152. Without chunks the stored size is the answer.
    return chunk ? (e.storedSize + chunk - 1) / chunk * chunk : e.storedSize;
}

uint64_t SFileGetFileSectorCount(uint64_t archive, const char* name)
{
    uint64_t bytes = 0;
    Resolve(archive, name, nullptr, 0, UINT64_MAX, [&](const Hit& hit) {
        // A folder's file has no table entry to measure, so the total stays 0, the same as for a
        // name that is not found.
        if (hit.diskPath.empty())
            bytes = ExtentBytes(hit.tables->header, hit.tables->entries[hit.index]);
        return true;
    });
    return bytes;
}

uint64_t SFileGetFileArchive(HSFile* file)
{
    MemberFile* member = AsMember(file);
    if (!member)
        return 0;
    // Once archiveHandle is 0, the archive the metadata came from answers in its place.
    return member->archiveHandle ? member->archiveHandle : member->metadataArchive;
}

bool SFileGetFileArchive(HSFile* file, uint64_t* archive)
{
    const uint64_t handle = SFileGetFileArchive(file);
    if (archive)
        *archive = handle;
    return handle != 0;
}

uint64_t SFileGetMetadataArchive(HSFile* file)
{
    MemberFile* member = AsMember(file);
    return member ? member->metadataArchive : 0;
}

// Drops the archive reference held by the open file, without closing the file. Functions that need
// member->archive test it for null, as SFileAccountFileSpace does.
bool SFileReleaseArchiveReferences(HSFile* file)
{
    MemberFile* member = AsMember(file);
    if (!member)
        return false;
    member->DropArchive();
    return true;
}

// The member's kind decides what the other file is: a source for a reader, an output for a
// compressor. The kind must be tested before the cast, since handler has a different type for
// each; plain writers are refused.
bool HSFile::SetPatchRange(HSFile* file, HSFile* other, uint32_t otherOffset, uint32_t storedOffset)
{
    MemberFile* member = AsMember(file);
    if (!member || !other || !other->object || !member->handler)
        return false;
    if (member->kind == MemberFile::Kind::Reader)
        return static_cast<MemberReader*>(member->handler)->AttachSource(other->object, otherOffset, storedOffset);
    if (member->kind == MemberFile::Kind::Compressor)
        return static_cast<Compressor*>(member->handler)->AttachOutput(other->object, otherOffset, storedOffset);
    return false;
}

namespace Vantrell::Tessar {

namespace {
// Sources from this size on are checked while their level applies.
constexpr size_t kParallelCheckSize = size_t(1) << 20;
} // namespace

// Collects the patch images from the entry's layer downwards until a plain file gives the base,
// then applies them from the lowest up. With patches P3 and P2 above base B, levels is {P3, P2};
// P2 is applied to B and P3 to that result. Returns 0 and fills chain.content, or returns an error
// code with the reason in text. The file must have a chain, filled in by OpenHit.
uint32_t BuildPatchedContent(MemberFile* file, const std::vector<uint8_t>& image, std::string* text)
{
    MemberFile::PatchChain& chain = *file->chain;
    const std::string& name = chain.lookupName;
    // The levels from the top down: this entry's image, then the patches below, to the base.
    std::vector<std::vector<uint8_t>> levels;
    levels.push_back(image);
    std::vector<uint8_t> base;
    bool haveBase = false;
    {
        // The scope ends before the patches are applied, so the archive references are not held
        // during the slow part.
        Layers layers;
        for (TsrArchive* layer : layers) {
            // Only the layers below the one the entry was found in, in search order.
            if (layer->priority > chain.priority || (layer->priority == chain.priority && layer->handle >= chain.layer))
                continue;
            Found found = Found::Absent;
            HSFile* below = nullptr;
            auto open = [&](const Hit& hit) {
                // Both kinds are opened here, with the extra flag for patches: a level must yield
                // its own patch image, since OpenPatchFile parses it later, while the base must
                // yield plain content.
                below = OpenHit(hit, hit.patch ? 0x400u : 0u, name.c_str(), chain.locale);
                return below != nullptr;
            };
            const bool opened = LookInLayer(layer, name.c_str(), name.size(), nullptr, chain.locale, UINT64_MAX, false,
                                            open, &found);
            if (found == Found::Absent)
                continue;
            // A delete marker between the patch and its base cuts the chain. Going on would patch
            // a file that this layer declares removed.
            if (found == Found::Deleted)
                return ChainFailure(SFILE_ERROR_PATCH_BASE, name, "(The base is hidden by a delete marker.)", text);
            if (!opened)
                return ChainFailure(SFILE_ERROR_PATCH_FAILED, name, "(A level below cannot be opened.)", text);
            std::vector<uint8_t> data;
            // Read after LookInLayer has let go of the mutex; the open handle is enough to reach
            // the data.
            const uint32_t code = ReadWhole(below, &data);
            // Closed before the code is tested, so a failed read does not leak the handle.
            SFileCloseFile(below);
            if (code)
                return ChainFailure(code, name, "(A level below cannot be read.)", text);
            if (found == Found::Patch) {
                levels.push_back(std::move(data));
                continue;
            }
            // The first entry that is no patch is the base, and a folder's file can serve as well.
            // Nothing below it matters any more.
            base = std::move(data);
            haveBase = true;
            break;
        }
    }
    if (!haveBase)
        return ChainFailure(SFILE_ERROR_PATCH_BASE, name, "(No layer below holds the base.)", text);
    // Apply from the bottom up; each level checks what it is applied to first. A level's result
    // has passed its target digest, so the next level whose source digest is that one needs no
    // second pass over the same bytes, and neither does the final check.
    uint8_t known[16];
    bool haveKnown = false;
    // The test comes before the decrement, so two levels run as i = 1 and then i = 0, lowest patch
    // first.
    for (size_t i = levels.size(); i-- > 0;) {
        const std::vector<uint8_t>& level = levels[i];
        std::unique_ptr<Patch::Patch> patch(Patch::OpenPatchFile(level.data(), uint32_t(level.size())));
        if (!patch)
            return ChainFailure(SFILE_ERROR_PATCH_FAILED, name, "(A level is not a patch image.)", text);
        std::string why;
        const uint8_t* source = patch->GetSourceDigest();
        // True when the level below has just produced exactly the digest this level expects of its
        // source, which makes hashing the same bytes again unnecessary.
        const bool proven = haveKnown && source && std::memcmp(source, known, 16) == 0;
        // The patch calls take 32-bit sizes; a larger base would be cut short by the casts.
        if (base.size() > UINT32_MAX)
            return ChainFailure(SFILE_ERROR_PATCH_FAILED, name, "(The source is too large.)", text);
        std::vector<uint8_t> output;
        try {
            // The patch itself states the size of its result, so the output buffer is given its
            // full length before the level is applied.
            output.resize(patch->GetTargetSize());
        } catch (const std::bad_alloc&) {
            return ChainFailure(SFILE_ERROR_NOT_ENOUGH_MEMORY, name, "(Out of memory.)", text);
        }
        // The source check reads what the apply reads and writes nothing of it, so a large
        // source is checked on a thread of its own while the level applies; the result counts
        // only once both have passed.
        bool verified = proven;
        // Despite its name, VerifyTarget is given the bytes the level is about to be applied to.
        // The lambda writes verified and why by reference, so neither may be read while the
        // checker thread runs.
        auto verify = [&] { verified = patch->VerifyTarget(base.data(), uint32_t(base.size()), &why); };
        std::thread checker;
        if (!proven && base.size() >= kParallelCheckSize) {
            try {
                // If the system gives no thread, the check runs here before the apply: slower,
                // with the same outcome.
                checker = std::thread(verify);
            } catch (const std::system_error&) {
                verify();
            }
        } else if (!proven) {
            verify();
        }
        // A running checker has to be tested for first: the short circuit then keeps this thread
        // from reading verified while the other may write it. When the check was made here and
        // failed, the level is not applied at all.
        const bool applied = (checker.joinable() || verified) &&
                             ::PatchLevel(level.data(), uint32_t(level.size()), base.data(), uint32_t(base.size()),
                                          output.data(), uint32_t(output.size()));
        // Must come before verified is read and before base is replaced, since the checker still
        // reads both. Destroying a joinable std::thread would end the program.
        if (checker.joinable())
            checker.join();
        // Reported ahead of an apply failure, because a wrong source is the more telling cause
        // when both went wrong.
        if (!verified)
            return ChainFailure(SFILE_ERROR_PATCH_FAILED, name, why, text);
        if (!applied) {
            // The hook deletes its patch object; ask this one again for the reason.
            std::vector<uint8_t> scratch(output.size());
            patch->Apply(base.data(), uint32_t(base.size()), scratch.data(), uint32_t(scratch.size()));
            return ChainFailure(SFILE_ERROR_PATCH_FAILED, name,
                                patch->LastError().empty() ? "(The level does not apply.)" : patch->LastError(), text);
        }
        // This result becomes the source of the level above; the former source is freed.
        base = std::move(output);
        // Only the library's own apply is known to check the target digest; a replaced hook is not.
        haveKnown = patch->GetTargetDigest() != nullptr && Patch::ApplyHook == Patch::ApplyFromMemory;
        if (haveKnown)
            std::memcpy(known, patch->GetTargetDigest(), 16);
    }
    // No trusted digest came with the last result, so it is computed here. Otherwise known already
    // holds the digest of these bytes and the hash is saved.
    if (!haveKnown) {
        Hash::MD5Context context;
        Hash::MD5Init(&context);
        Hash::MD5Update(&context, base.data(), base.size());
        Hash::MD5Final(&context, known);
    }
    // Each level was checked against its own patch; this ties the end result to the entry that was
    // asked for, by size and by digest.
    if (base.size() != file->entry.fileSize || std::memcmp(known, file->entry.md5, 16) != 0)
        return ChainFailure(SFILE_ERROR_PATCH_FAILED, name, "(The patched result is not the entry's MD5.)", text);
    chain.content = std::move(base);
    return 0;
}

// Lists the layers that make up a file, from the answering one down to the base. A plain file
// gives one piece. After a failure the pieces gathered so far stay in the vector.
bool ListFilePieces(uint64_t archive, const char* name, uint16_t locale, std::vector<FilePiece>* pieces)
{
    if (!pieces)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    pieces->clear();
    auto take = [&](const Hit& hit) {
        FilePiece piece;
        piece.layer = hit.layer->handle;
        piece.folder = !hit.diskPath.empty();
        // A folder's file has no table entry, so its piece carries the layer and the folder mark
        // but no entry information.
        if (!piece.folder) {
            FillInfo(&piece.info, hit.tables->entries[hit.index], hit.tables->base, hit.tables->header.chunkSize);
            piece.priority = hit.layer->priority;
        }
        try {
            pieces->push_back(piece);
        } catch (const std::bad_alloc&) {
            return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        }
        return true;
    };
    if (!Resolve(archive, name, nullptr, locale, UINT64_MAX, take))
        return false;
    // The vector cannot be empty here: Resolve returned true, so the callback has added a piece.
    if (!pieces->front().info.patched)
        return true;
    // A patch entry: the levels below it, in the order a patched read searches them, down to
    // the base.
    const int32_t priority = pieces->front().priority;
    const uint64_t top = pieces->front().layer;
    const size_t length = std::strlen(name);
    // Even when one archive was named, the levels below are looked for in every open archive, as a
    // patched read does.
    Layers layers;
    for (TsrArchive* layer : layers) {
        // Keeps the layers that sort after the top one. With a top of priority 5 and handle 40,
        // handle 39 at priority 5 is searched and handle 41 is not.
        if (layer->priority > priority || (layer->priority == priority && layer->handle >= top))
            continue;
        Found found = Found::Absent;
        // A false result for a name that was found means the callback ran out of memory and has
        // set the error; absent and deleted names are dealt with below.
        if (!LookInLayer(layer, name, length, nullptr, locale, UINT64_MAX, false, take, &found) &&
            found != Found::Absent && found != Found::Deleted)
            return false;
        if (found == Found::Deleted)
            return Fail(SFILE_ERROR_PATCH_BASE);
        if (found == Found::Entry)
            return true;
    }
    // All lower layers were searched and gave at most further patches, so there is no base to
    // apply them to.
    return Fail(SFILE_ERROR_PATCH_BASE);
}

} // namespace Vantrell::Tessar
