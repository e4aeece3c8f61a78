/*
 * Answers three questions about a byte range of a file: whether its stored bytes are present, how
 * many of them are, and how to fetch the missing ones. A Source locates the file, by name or from
 * an open handle, and LocalityHelper::Run turns the logical range into a stored range and picks a
 * handler, which the three derived helpers implement. Asynchronous fetches report through
 * reference-counted completions: each part holds its group, and the last release reports one
 * outcome to the outer completion. When the sector table needed to map a range is missing, the
 * source moves into a callback that maps and fetches the range after the table has arrived.
 */
#include "Packages/Tessar/LocalityHelper.h"

#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/TsrArchive.h"

#include <algorithm>
#include <limits>
#include <new>

using Vantrell::Streaming::CompletionCallback;
using Vantrell::Streaming::FetchResult;

namespace Vantrell::Tessar {

namespace {

// One fetch's completion: reports its request's outcome to the group.
class FetchPart : public CompletionCallback {
public:
    // Takes no reference itself: NewPart adds the group reference that OnComplete gives back, so a
    // part made elsewhere would release one too many.
    explicit FetchPart(FetchGroup* group) : group_(group) {}
    void OnComplete() override
    {
        // The failure has to be stored before the release, because the release may be the last one
        // and then the group reports its outcome and deletes itself.
        if (!success.load())
            group_->failed.store(true);
        group_->Release();
        delete this;
    }

private:
    FetchGroup* group_;
};

// Stored bytes [offset, offset + length) widened to whole chunks (a chunk is checked whole), cut
// at the stored size.
void WidenToChunks(const LocalityFileRecord& file, int64_t* offset, int64_t* length)
{
    // With chunks of 100 and 250 stored bytes, offset 120 and length 50 become offset 100 and
    // length 100, while offset 210 and length 10 become offset 200 and length 50, cut at the
    // stored end. A chunk size of 0 leaves just the clamping.
    const auto s = int64_t(file.chunkSize);
    const auto stored = int64_t(file.storedSize);
    int64_t start = std::clamp<int64_t>(*offset, 0, stored);
    // The lower bound is the clamped start, so the resulting length cannot be negative even when
    // the range begins past the stored data.
    int64_t end = std::clamp<int64_t>(*offset + *length, start, stored);
    if (s > 0) {
        start = start / s * s;
        end = std::min(stored, (end + s - 1) / s * s);
    }
    *offset = start;
    *length = end - start;
}

// The digest range of stored bytes [offset, offset + length): every chunk the range touches.
void DigestRange(const LocalityFileRecord& file, int64_t offset, int64_t length, int64_t* start, int64_t* size)
{
    // The digests start right behind the stored bytes, one per chunk in chunk order. With chunks
    // of 100, position 1000 and 250 stored bytes, the range at offset 100 with length 150 touches
    // chunks 1 and 2, so it starts one digest after 1250 and is two digests long. Without chunks,
    // or for an empty range, the size is 0.
    const auto s = int64_t(file.chunkSize);
    *start = file.position + int64_t(file.storedSize);
    *size = 0;
    if (s <= 0 || length <= 0)
        return;
    const int64_t first = offset / s;
    // The last byte of the range decides the last chunk; without the -1, a range ending exactly on
    // a chunk boundary would also claim the next chunk's digest.
    const int64_t last = (offset + length - 1) / s;
    *start += first * int64_t(kChunkDigestSize);
    *size = (last - first + 1) * int64_t(kChunkDigestSize);
}

// Length of the data and all its digests as one contiguous run from the file's position.
int64_t ExtentOf(const LocalityFileRecord& file)
{
    return int64_t(file.storedSize + ChunkDigestBytes(file.chunkSize, int64_t(file.storedSize)));
}

// Chunk size of the archive that holds a layer, or 0 (treated as no chunks) when the handle does
// not resolve. The value is copied out before the archive pointer is released.
uint32_t ChunkSizeOf(uint64_t layer)
{
    TsrArchive* archive = GetArchivePtr(layer, true);
    if (!archive)
        return 0;
    // A view has its tables in its parent, so the parent's header is the one to read.
    const TsrArchive* tables = archive->parent ? archive->parent : archive;
    const uint32_t size = tables->header.chunkSize;
    ReleaseArchivePtr(archive);
    return size;
}

// The range query on an open file; the answer made relative to the file's stored data.
bool MapStored(HSFile* file, int64_t storedStart, uint32_t option, int64_t* offset, int64_t* length)
{
    // The query works on copies, so a failed mapping leaves the caller's logical range as it was;
    // Run and the unmapped handlers rely on that.
    int64_t position = *offset;
    // The query takes a 32-bit size, so a longer request is cut to the largest such value instead
    // of wrapping.
    auto size = uint32_t(std::min<int64_t>(*length, std::numeric_limits<uint32_t>::max()));
    if (!IOUnit::QueryRange(file, &position, &size, option))
        return false;
    *offset = position - storedStart;
    *length = size;
    return true;
}

} // namespace

// ---- Sources

// Over a file found by name: located at creation, opened only when a range must be mapped.
class LocalityHelper::PathSource : public LocalityHelper::Source {
public:
    // Sets valid_ as soon as one piece is known, even if the rest of a patch chain is missing.
    // Otherwise the source stays invalid and Run returns false.
    PathSource(uint64_t archive, const char* name, const SFileOpenOptions* options)
        : archive_(archive), name_(name ? name : "")
    {
        if (options)
            options_ = *options;
        std::vector<FilePiece> pieces;
        // A patch entry is known even while its chain is incomplete.
        if (!name || (!ListFilePieces(archive, name, options_.locale, &pieces) && pieces.empty()) || pieces.empty())
            return;
        // The list begins with the entry the name resolves to, so the front piece supplies the
        // location and decides whether this is a patch.
        const FilePiece& top = pieces.front();
        valid_ = true;
        if (top.folder) {
            // A folder archive's file on disk: never streamed, so its size is all that matters.
            HSFile* file = nullptr;
            // Opened just to learn the size, then closed again. If the open fails, the sizes stay
            // 0 but the source remains valid.
            if (SFileOpenFileEx(archive, name, options_, &file)) {
                const int64_t size = IOUnit::GetSize(file);
                file_.storedSize = file_.fileSize = uint64_t(std::max<int64_t>(size, 0));
                SFileCloseFile(file);
            }
            return;
        }
        entry_ = LocationOf(top);
        file_.position = entry_.position;
        file_.storedSize = entry_.storedSize;
        file_.fileSize = entry_.fileSize;
        file_.flags = entry_.flags;
        file_.chain = entry_.patch;
        // The chunk size comes from the layer where the name was found, which may differ from the
        // archive passed in, for example when that is 0.
        file_.chunkSize = ChunkSizeOf(top.layer);
    }
    ~PathSource() override
    {
        if (opened_)
            SFileCloseFile(opened_);
    }

    // Uses the option that refuses to fetch a missing sector table, so a false result can mean
    // that the table has to be fetched first; MakeLogicalLocalHelper::HandleUnmappedRange handles
    // that case.
    bool MapRange(int64_t* offset, int64_t* length) override
    {
        return PrepareMapping() && MapStored(opened_, file_.position, rangeQuery_, offset, length);
    }
    // Opens the file once and keeps it for later mappings; the destructor closes it.
    bool PrepareMapping() override
    {
        return opened_ || SFileOpenFileEx(archive_, name_.c_str(), options_, &opened_);
    }
    const char* GetName() override { return name_.c_str(); }
    // Prefers the layer in which the name was found. A folder's file has no location, so the
    // caller's archive is returned for it.
    uint64_t GetArchiveHandle() override { return entry_.archive ? entry_.archive : archive_; }
    const LocalityFileRecord& GetFile() override { return file_; }
    const ArchiveFileLocation& GetFileEntry() override { return entry_; }
    Vantrell::File::Handle* GetContainerHandle() override { return entry_.container; }
    // A file found by name has no disk handle here. Together with the null container of a folder's
    // file, this makes the handlers treat such a file as local.
    Vantrell::File::Handle* GetFileHandle() override { return nullptr; }
    bool IsValid() override { return valid_; }

private:
    ArchiveFileLocation entry_;
    LocalityFileRecord file_;
    HSFile* opened_ = nullptr;
    uint32_t rangeQuery_ = kMapOnlyWhenLocal;
    uint64_t archive_;
    std::string name_;
    SFileOpenOptions options_;
    bool valid_ = false;
};

// Over an open file: a member of an archive, or a plain file of the archive I/O stack.
class LocalityHelper::HSFileSource : public LocalityHelper::Source {
public:
    // Holds its own copy of the handle, closed in the destructor, so the source can outlive the
    // caller's handle when it moves into an asynchronous callback.
    explicit HSFileSource(HSFile* file)
    {
        if (!file || !file->object || !HSFileRef::Copy(&file_, file))
            return;
        if (MemberFile* member = AsMember(file_)) {
            name_ = member->name;
            archive_ = member->archiveHandle ? member->archiveHandle : member->metadataArchive;
            // The entry's position is relative to the archive's base in the container; adding the
            // base gives the disk file offset that presence checks and fetches use.
            record_.position = member->base + int64_t(member->entry.position);
            record_.storedSize = member->entry.storedSize;
            // For a raw member, logical and stored offsets are the same, so its size is the stored
            // size and the 0xFF00 flag bits are dropped from the record. The entry below keeps the
            // original size and flags.
            record_.fileSize = member->raw ? member->entry.storedSize : member->entry.fileSize;
            record_.flags = member->raw ? member->entry.flags & ~0xFF00u : member->entry.flags;
            record_.chunkSize = member->chunkSize;
            record_.chain = member->chain != nullptr;
            entry_.position = record_.position;
            entry_.storedSize = record_.storedSize;
            entry_.digestBytes = ChunkDigestBytes(member->chunkSize, int64_t(member->entry.storedSize));
            entry_.fileSize = member->entry.fileSize;
            entry_.flags = member->entry.flags;
            entry_.patch = record_.chain;
            entry_.archive = archive_;
            entry_.container = member->archive ? ArchiveContainer(member->archive) : LayerContainer(archive_);
        } else {
            // For a plain file the position and chunk size stay 0, so offsets apply directly to
            // its disk handle and no digests are looked for.
            const int64_t size = IOUnit::GetSize(file_);
            record_.storedSize = record_.fileSize = uint64_t(std::max<int64_t>(size, 0));
            handle_ = file_->object->unit.file.handle;
        }
    }
    ~HSFileSource() override
    {
        if (file_)
            SFileCloseFile(file_);
    }

    bool MapRange(int64_t* offset, int64_t* length) override
    {
        return MapStored(file_, record_.position, option_, offset, length);
    }
    const char* GetName() override { return name_.c_str(); }
    uint64_t GetArchiveHandle() override { return archive_; }
    const LocalityFileRecord& GetFile() override { return record_; }
    const ArchiveFileLocation& GetFileEntry() override { return entry_; }
    Vantrell::File::Handle* GetContainerHandle() override { return entry_.container; }
    Vantrell::File::Handle* GetFileHandle() override { return handle_; }
    bool IsValid() override { return file_ != nullptr; }

    // Public so that LocalityHelper::SetMappingOption can change it before Run; 0 lets the mapping
    // read a sector table that is not present yet.
    uint32_t option_ = kMapOnlyWhenLocal;

private:
    HSFile* file_ = nullptr;
    std::string name_;
    uint64_t archive_ = 0;
    LocalityFileRecord record_;
    ArchiveFileLocation entry_;
    Vantrell::File::Handle* handle_ = nullptr;
};

// ---- Completions

FetchGroup::FetchGroup(CompletionCallback* outer) : outer_(outer)
{
    // This reference keeps the outer completion from finishing until the group has stored its
    // outcome and released it in OnComplete.
    if (outer_)
        outer_->AddRef();
}

// Creates a part for one fetch and adds the group reference that the part gives back on
// completion. The caller releases its own reference to the part after handing it on. Returns null
// when memory runs out, and the group then counts as failed.
CompletionCallback* FetchGroup::NewPart()
{
    auto* part = new (std::nothrow) FetchPart(this);
    if (part)
        AddRef();
    else
        failed.store(true);
    return part;
}

// Runs when the last part and the creator have let go. The outcome must be stored before the outer
// release, since that release may itself complete the outer object.
void FetchGroup::OnComplete()
{
    if (outer_) {
        outer_->success.store(!failed.load());
        outer_->Release();
    }
    delete this;
}

MakeLogicalLocalCallback::MakeLogicalLocalCallback(CompletionCallback* outer,
                                                   std::unique_ptr<MakeLogicalLocalHelper> step)
    : FetchGroup(outer), step_(std::move(step))
{
}

// Second stage of an unmapped fetch, run once the table and its digests have arrived. It maps the
// original logical range again and lets the saved helper fetch the result, adding those parts to
// the run's first group. That group is still alive because this callback holds one of its parts as
// outer completion until FetchGroup::OnComplete below.
void MakeLogicalLocalCallback::OnComplete()
{
    if (!failed.load()) {
        bool ok = false;
        if (step_ && step_->source_) {
            int64_t offset = step_->offset_;
            int64_t length = step_->length_;
            if (step_->source_->MapRange(&offset, &length)) {
                step_->offset_ = offset;
                step_->length_ = length;
                ok = step_->HandleRange();
            }
        }
        if (!ok)
            failed.store(true);
    }
    // Destroys the saved helper, and with it the file it keeps open, before the outer completion
    // is told. The base call deletes this object, so nothing may follow it.
    step_.reset();
    FetchGroup::OnComplete();
}

// ---- The walk

LocalityHelper::LocalityHelper(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                               int64_t length)
    : source_(new (std::nothrow) PathSource(archive, name, options)), offset_(offset), length_(length)
{
    // The record is copied, so file_ stays usable after the source has moved to another helper. A
    // null source, from a failed allocation, makes Run return false.
    if (source_)
        file_ = source_->GetFile();
}

LocalityHelper::LocalityHelper(HSFile* file, int64_t offset, int64_t length)
    : source_(new (std::nothrow) HSFileSource(file)), offset_(offset), length_(length)
{
    if (source_)
        file_ = source_->GetFile();
}

LocalityHelper::LocalityHelper(std::unique_ptr<Source> source, int64_t offset, int64_t length)
    : source_(std::move(source)), offset_(offset), length_(length)
{
    if (source_)
        file_ = source_->GetFile();
}

LocalityHelper::~LocalityHelper() = default;

// Affects open files alone; a source found by name keeps mapping without fetching.
void LocalityHelper::SetMappingOption(uint32_t option)
{
    if (auto* source = dynamic_cast<HSFileSource*>(source_.get()))
        source->option_ = option;
}

// Checks the cases from cheapest to most demanding: a patch chain has no single stored range, a
// whole file needs no sector table, and only a partial range of a transformed file must be mapped.
// By the time HandleRange is called, offset_ and length_ are relative to the stored data.
bool LocalityHelper::Run()
{
    if (!source_ || !source_->IsValid() || offset_ < 0 || length_ < 0)
        return false;
    if (file_.chain)
        return HandleSpecialFile();
    if (offset_ == 0 && uint64_t(length_) == file_.fileSize)
        return HandleWholeFile();
    // Nothing lies at or after the end, for transformed files too (no table is needed for it).
    if (uint64_t(offset_) >= file_.fileSize)
        return HandleBeyondEnd();
    if (!file_.Transformed()) {
        // Cuts the range at the end of the file: size 1000, offset 900 and length 500 give length
        // 100. The check above guarantees that the remainder is positive.
        length_ = std::min<int64_t>(length_, int64_t(file_.fileSize) - offset_);
        return HandleRange();
    }
    int64_t offset = offset_;
    int64_t length = length_;
    // On failure offset_ and length_ still hold the logical request, which the unmapped handlers
    // count or map again later.
    if (!source_->MapRange(&offset, &length))
        return HandleUnmappedRange();
    offset_ = offset;
    length_ = length;
    return HandleRange();
}

// ---- Is local

bool IsLogicalLocalHelper::HandleSpecialFile()
{
    // Both 0 (bytes missing) and -1 (not located) give false, so an incomplete chain is reported
    // as not local.
    return GetFileLocalAmountInternal(source_->GetArchiveHandle(), source_->GetName()) == 1;
}

bool IsLogicalLocalHelper::HandleWholeFile()
{
    if (source_->GetContainerHandle())
        return GetFileLocalAmountInternal(source_->GetArchiveHandle(), source_->GetName()) == 1;
    if (Vantrell::File::Handle* handle = source_->GetFileHandle())
        return IsFileRangeLocal(handle, offset_, length_);
    // Neither: a file that is not streamed (a folder archive's, for example).
    return true;
}

bool IsLogicalLocalHelper::HandleRange()
{
    Vantrell::File::Handle* container = source_->GetContainerHandle();
    if (!container) {
        Vantrell::File::Handle* handle = source_->GetFileHandle();
        return !handle || IsFileRangeLocal(handle, file_.position + offset_, length_);
    }
    int64_t offset = offset_;
    int64_t length = length_;
    WidenToChunks(file_, &offset, &length);
    // A range reaching the stored end is checked in one query that runs on through the digest
    // area. With chunks of 100 and 250 stored bytes, the range from 200 covers 50 data bytes plus
    // the digests of all three chunks.
    if (uint64_t(offset + length) == file_.storedSize)
        length += int64_t(ChunkDigestBytes(file_.chunkSize, offset + length));
    else {
        // Elsewhere data and digests lie apart, so both are checked: data without its digests
        // could not be verified and does not count as local.
        int64_t start = 0;
        int64_t size = 0;
        DigestRange(file_, offset, length, &start, &size);
        if (!IsFileRangeLocal(container, start, size))
            return false;
    }
    return IsFileRangeLocal(container, file_.position + offset, length);
}

// ---- Amount

GetIsLogicalLocalAmountHelper::GetIsLogicalLocalAmountHelper(HSFile* file, int64_t offset, int64_t length,
                                                             uint64_t* present, uint64_t* total)
    : LocalityHelper(file, offset, length), present_(present), total_(total)
{
}

GetIsLogicalLocalAmountHelper::GetIsLogicalLocalAmountHelper(uint64_t archive, const char* name,
                                                             const SFileOpenOptions* options, int64_t offset,
                                                             int64_t length, uint64_t* present, uint64_t* total)
    : LocalityHelper(archive, name, options, offset, length), present_(present), total_(total)
{
}

// Adds to the caller's counters without resetting them, so one pair can sum several pieces, and
// either pointer may be null. Bytes without a streaming record count as present.
void GetIsLogicalLocalAmountHelper::Add(Vantrell::File::Handle* handle, int64_t start, int64_t length)
{
    if (length <= 0)
        return;
    int64_t here = length;
    if (IsStreamingEnabled() && handle) {
        const Vantrell::Streaming::StorageFileRef record = Vantrell::Streaming::StorageOfHandle(handle);
        if (record)
            here = std::clamp<int64_t>(record->GetPresentBytesInRange(start, length), 0, length);
    }
    if (present_)
        *present_ += uint64_t(here);
    if (total_)
        *total_ += uint64_t(length);
}

bool GetIsLogicalLocalAmountHelper::HandleRange()
{
    // Counts exactly the mapped bytes, without widening to chunks or adding digests, unlike the
    // checks and fetches in the other helpers.
    if (Vantrell::File::Handle* container = source_->GetContainerHandle())
        Add(container, file_.position + offset_, length_);
    else
        Add(source_->GetFileHandle(), offset_, length_);
    return true;
}

bool GetIsLogicalLocalAmountHelper::HandleWholeFile()
{
    offset_ = 0;
    // In a container the digests count as part of the whole file; a file outside one has none.
    length_ = source_->GetContainerHandle() ? ExtentOf(file_) : int64_t(file_.storedSize);
    return HandleRange();
}

bool GetIsLogicalLocalAmountHelper::HandleSpecialFile()
{
    std::vector<FilePiece> pieces;
    // An incomplete chain returns false before anything is added, so the counters stay as they
    // were.
    if (!ListFilePieces(source_->GetArchiveHandle(), source_->GetName(), 0, &pieces))
        return false;
    for (const FilePiece& piece : pieces) {
        const ArchiveFileLocation at = LocationOf(piece);
        Add(at.container, at.position, int64_t(at.storedSize + at.digestBytes));
    }
    return true;
}

// Without the sector table the stored size of the range is unknown, so the logical length goes
// into the total and nothing is counted as present.
bool GetIsLogicalLocalAmountHelper::HandleUnmappedRange()
{
    if (total_)
        *total_ += uint64_t(length_);
    return true;
}

// ---- Make local

MakeLogicalLocalHelper::MakeLogicalLocalHelper(HSFile* file, int64_t offset, int64_t length, bool wait,
                                               FetchResult* result, CompletionCallback* completion, int32_t priority)
    : LocalityHelper(file, offset, length), wait_(wait), result_(result), completion_(completion), priority_(priority)
{
}

MakeLogicalLocalHelper::MakeLogicalLocalHelper(uint64_t archive, const char* name, const SFileOpenOptions* options,
                                               int64_t offset, int64_t length, bool wait, FetchResult* result,
                                               CompletionCallback* completion, int32_t priority)
    : LocalityHelper(archive, name, options, offset, length), wait_(wait), result_(result), completion_(completion),
      priority_(priority)
{
}

// Takes over the source and copies the request and the group pointer. The helper it is built from
// has no source afterwards, and the group pointer stays valid just as long as someone holds a part
// of that group.
MakeLogicalLocalHelper::MakeLogicalLocalHelper(MakeLogicalLocalHelper* from)
    : LocalityHelper(std::move(from->source_), from->offset_, from->length_), wait_(from->wait_),
      result_(from->result_), completion_(from->completion_), priority_(from->priority_), group_(from->group_)
{
}

// A call that does not wait creates a group and holds its first reference until all fetches have
// been started, so one that finishes early cannot complete the request too soon. After the release
// the group may be gone, which is why group_ is cleared first.
bool MakeLogicalLocalHelper::Run()
{
    FetchGroup* group = nullptr;
    if (!wait_) {
        group = new (std::nothrow) FetchGroup(completion_);
        if (!group)
            return false;
    }
    group_ = group;
    const bool ok = LocalityHelper::Run();
    group_ = nullptr;
    if (group) {
        if (!ok)
            group->failed.store(true);
        group->Release();
    }
    return ok;
}

// Fetches one range, blocking or as a new part of the group. A range already present needs no
// part: the group then completes through its remaining references.
bool MakeLogicalLocalHelper::Fetch(Vantrell::File::Handle* handle, int64_t offset, int64_t length)
{
    if (IsFileRangeLocal(handle, offset, length)) {
        if (result_)
            result_->code = 0;
        return true;
    }
    if (wait_)
        return Vantrell::Streaming::FetchRangeAndWait(handle, offset, length, result_, priority_);
    CompletionCallback* part = group_ ? group_->NewPart() : nullptr;
    if (group_ && !part)
        return false;
    const bool ok = Vantrell::Streaming::FetchRangeAsync(handle, offset, length, part, priority_);
    if (part)
        part->Release();
    return ok;
}

bool MakeLogicalLocalHelper::HandleRange()
{
    if (!source_)
        return true;
    Vantrell::File::Handle* container = source_->GetContainerHandle();
    if (!container)
        return Fetch(source_->GetFileHandle(), file_.position + offset_, length_);
    int64_t offset = offset_;
    int64_t length = length_;
    WidenToChunks(file_, &offset, &length);
    if (uint64_t(offset + length) == file_.storedSize) {
        // The digests follow the data: one range covers both.
        length += int64_t(ChunkDigestBytes(file_.chunkSize, offset + length));
    } else {
        // The digests are requested before the data, and if that request fails the data is not
        // requested at all.
        int64_t start = 0;
        int64_t size = 0;
        DigestRange(file_, offset, length, &start, &size);
        if (size > 0 && !Fetch(container, start, size))
            return false;
    }
    return Fetch(container, file_.position + offset, length);
}

// Widening keeps this range at the full stored size, so HandleRange fetches data and digests as
// one range.
bool MakeLogicalLocalHelper::HandleWholeFile()
{
    offset_ = 0;
    length_ = int64_t(file_.storedSize);
    return HandleRange();
}

bool MakeLogicalLocalHelper::HandleBeyondEnd()
{
    // Nothing to fetch: the run's group completes with success once the run lets it go.
    if (result_ && wait_)
        result_->code = 0;
    return true;
}

// FetchRange builds a group of its own for the chain. Passing it a part as outer completion keeps
// this run's group open until all pieces are done.
bool MakeLogicalLocalHelper::HandleSpecialFile()
{
    CompletionCallback* part = group_ ? group_->NewPart() : nullptr;
    if (group_ && !part)
        return false;
    const bool ok = FetchRange(wait_, source_->GetFileEntry(), source_->GetName(), result_, part, priority_);
    if (part)
        part->Release();
    return ok;
}

// First of two stages: fetch the sector table and its digests, then let a callback map and fetch
// the real range. A waiting call has no group to attach the second stage to, so it returns false.
bool MakeLogicalLocalHelper::HandleUnmappedRange()
{
    if (wait_ || !group_)
        return false;
    // Read now because the source moves into the callback's helper further down, after which
    // source_ is null here.
    Vantrell::File::Handle* container = source_->GetContainerHandle();
    TsrArchive* archive = GetArchivePtr(source_->GetArchiveHandle(), true);
    if (!archive)
        return false;
    const TsrArchive* tables = archive->parent ? archive->parent : archive;
    const uint32_t unit = tables->header.logicalSectorSize;
    ReleaseArchivePtr(archive);
    if (!container || unit == 0 || !source_->PrepareMapping())
        return false;
    // The sector offset table: floor(L / U) x 4 + 12 bytes at the data's start, which is 4
    // bytes more than the table when U divides L, so the fetch is cut at the stored size.
    int64_t table = (file_.flags & kFileSingleUnit) ? 12 : int64_t(file_.fileSize / unit) * 4 + 12;
    int64_t from = 0;
    WidenToChunks(file_, &from, &table);
    // This part becomes the callback's outer completion and keeps the run's group alive across
    // both stages.
    CompletionCallback* part = group_->NewPart();
    if (!part)
        return false;
    auto* callback = new (std::nothrow) MakeLogicalLocalCallback(part, std::unique_ptr<MakeLogicalLocalHelper>(
                                                                           new (std::nothrow) MakeLogicalLocalHelper(this)));
    // The callback has taken its own reference; without a callback, this release ends the part.
    part->Release();
    if (!callback)
        return false;
    int64_t start = 0;
    int64_t size = 0;
    DigestRange(file_, 0, table, &start, &size);
    bool ok = true;
    // Step 0 requests the digests and step 1 the table. Each has its own part of the callback's
    // group, so the second stage waits for both. Without chunks the digest size is 0 and step 0 is
    // skipped.
    for (int step = 0; step < 2 && ok; ++step) {
        const int64_t at = step == 0 ? start : file_.position;
        const int64_t length = step == 0 ? size : table;
        if (length <= 0)
            continue;
        CompletionCallback* fetch = callback->NewPart();
        ok = fetch && Vantrell::Streaming::FetchRangeAsync(container, at, length, fetch, priority_);
        if (fetch)
            fetch->Release();
    }
    // Marking the callback as failed keeps it from mapping with a table that may be incomplete.
    if (!ok)
        callback->failed.store(true);
    // Drops the creator's reference. If both fetches are already done, the second stage runs
    // inside this call, and the callback must not be used afterwards.
    callback->Release();
    return ok;
}

// Fetches all missing pieces of a patch chain, grouped by layer. The entry supplies just the
// archive to search; the pieces come from a new listing of the name.
bool MakeLogicalLocalHelper::FetchRange(bool wait, const ArchiveFileLocation& entry, const char* name,
                                        FetchResult* result, CompletionCallback* completion, int32_t priority)
{
    std::vector<FilePiece> pieces;
    if (!name || !ListFilePieces(entry.archive, name, 0, &pieces))
        return false;
    // One record per piece: its whole extent (stored bytes, digests and table), tagged with the
    // layer that holds it, so that a layer whose pieces are all present is passed over at once.
    std::vector<ArchiveFileLocation> at;
    std::vector<RangeRecord> records;
    for (uint32_t i = 0; i < pieces.size(); ++i) {
        at.push_back(LocationOf(pieces[i]));
        const ArchiveFileLocation& piece = at.back();
        records.push_back(RangeRecord::Make(piece.position, piece.position + int64_t(piece.storedSize + piece.digestBytes),
                                            i, piece.flags, uint32_t(piece.archive)));
    }
    std::vector<uint32_t> tags;
    // This pass collects the distinct tags; the covered range is worked out per layer below.
    ComputeCoveredRange(nullptr, &tags, records);
    DeltaCompletionCallback* delta = wait ? nullptr : new (std::nothrow) DeltaCompletionCallback(completion);
    if (!wait && !delta)
        return false;
    bool ok = true;
    for (uint32_t tag : tags) {
        std::vector<RangeRecord> layer;
        Vantrell::File::Handle* container = nullptr;
        for (const RangeRecord& record : records)
            if (record.tag == tag) {
                layer.push_back(record);
                container = at[record.index].container;
            }
        CoveredRange covered;
        // Pieces at [100, 200) and [500, 600) give [100, 600). If all of that is present the layer
        // is skipped with one query; otherwise each piece is tested alone, so missing bytes in the
        // gap cause no fetch.
        ComputeCoveredRange(&covered, nullptr, layer);
        if (IsFileRangeLocal(container, covered.start, covered.end - covered.start))
            continue;
        for (const RangeRecord& record : layer) {
            const int64_t length = record.End() - record.Start();
            // After the first failure the remaining pieces are passed over, but the loop still
            // ends normally so that the group below is marked and released.
            if (!ok || IsFileRangeLocal(container, record.Start(), length))
                continue;
            if (wait) {
                ok = Vantrell::Streaming::FetchRangeAndWait(container, record.Start(), length, result, priority);
                continue;
            }
            CompletionCallback* part = delta->NewPart();
            ok = part && Vantrell::Streaming::FetchRangeAsync(container, record.Start(), length, part, priority);
            if (part)
                part->Release();
        }
    }
    if (delta) {
        if (!ok)
            delta->failed.store(true);
        // Releases the creator's reference after all requests are started; the outer completion
        // then follows the last part, or comes at once when nothing had to be fetched.
        delta->Release();
    }
    return ok;
}

} // namespace Vantrell::Tessar

using namespace Vantrell::Tessar;

// False also when the name cannot be found or the offset or length is negative, not just when
// bytes are missing.
bool SFileIsLogicalLocal(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                         int64_t length)
{
    IsLogicalLocalHelper helper(archive, name, options, offset, length);
    return helper.Run();
}

// Adds to the counters, so the caller sets their starting values. The result of the run is
// dropped: a name that is not found leaves both unchanged.
void SFileGetIsLogicalLocalAmount(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                                  int64_t length, uint64_t* present, uint64_t* total)
{
    GetIsLogicalLocalAmountHelper helper(archive, name, options, offset, length, present, total);
    helper.Run();
}

// With wait set, the outcome is in the return value and result, and the completion is not used.
// Otherwise true means that the requests were started, and the completion reports how they ended.
bool SFileMakeLogicalLocal(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                           int64_t length, bool wait, FetchResult* result, CompletionCallback* completion,
                           int32_t priority)
{
    MakeLogicalLocalHelper helper(archive, name, options, offset, length, wait, result, completion, priority);
    return helper.Run();
}

bool SFileIsLogicalLocalByHandle(HSFile* file, int64_t offset, int64_t length)
{
    // A null file has nothing to fetch and counts as local, whereas SFileMakeLogicalLocalByHandle
    // returns false for it.
    if (!file)
        return true;
    IsLogicalLocalHelper helper(file, offset, length);
    return helper.Run();
}

void SFileGetIsLogicalLocalAmountByHandle(HSFile* file, int64_t offset, int64_t length, uint64_t* present,
                                          uint64_t* total)
{
    if (!file)
        return;
    GetIsLogicalLocalAmountHelper helper(file, offset, length, present, total);
    helper.Run();
}

// The helper works on its own copy of the handle, and an asynchronous second stage takes that copy
// along, so the helper on the stack may end before the fetches do.
bool SFileMakeLogicalLocalByHandle(HSFile* file, int64_t offset, int64_t length, bool wait, FetchResult* result,
                                   CompletionCallback* completion, int32_t priority)
{
    if (!file)
        return false;
    MakeLogicalLocalHelper helper(file, offset, length, wait, result, completion, priority);
    // A waiting call may read the sector table (fetching it) to map its range.
    if (wait)
        helper.SetMappingOption(0);
    return helper.Run();
}
