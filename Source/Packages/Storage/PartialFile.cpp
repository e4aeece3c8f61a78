/*
 * Keeps a partly filled file on disk together with a record of which blocks are present: the data
 * bytes, then the bitfield, then a 24-byte trailer. Open takes the lock file, and Initialize
 * either adopts a matching trailer with its bits or builds a new bitfield and header. Writes store
 * the data first, then set bits in memory and widen a dirty range, which FlushBitfield or Close
 * later saves. Only a holder of the lock writes bits to disk. The mutex guards bitfield, tracker
 * and dirty range, and is recursive so that locked methods can call one another.
 */
#include "Packages/Storage/PartialFile.h"
#include "Packages/Storage/PartialFileInternal.h"

#include "System/Hash.h"
#include "System/Platform/FileSync.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace Vantrell::Storage {

using namespace Internal;

uint32_t GetChunkSize() { return kBlockSize; }

namespace {

constexpr uint32_t kOpenMode = 0x620F;
constexpr int32_t kKindDisk = 22;

void DigestOf(const Bitfield* field, uint8_t* digest)
{
    std::vector<uint8_t> copy(field ? field->bytes : 0);
    if (field)
        CopyOutOfField(field, copy.data(), field->bytes);
    Hash::MD5(digest, copy.data(), copy.size());
}

} // namespace

// ---- Trailer

void EncodeTrailer(uint8_t* out, uint32_t id, int64_t size, uint32_t blockSize)
{
    // Fixed layout of 24 bytes: magic at 0, kind at 4, id at 8, size at 12, block size at 20.
    // DecodeTrailer reads the same offsets.
    std::memcpy(out, "ptv3", 4);
    Put32(out + 4, 3);
    Put32(out + 8, id);
    Put64(out + 12, uint64_t(size));
    Put32(out + 20, blockSize);
}

// All members are filled whatever the magic says, but only the magic decides the result; callers
// that rely on kind, size or block size must test them.
bool DecodeTrailer(const uint8_t* in, PartialTrailer* trailer)
{
    std::memcpy(trailer->magic, in, 4);
    trailer->kind = Get32(in + 4);
    trailer->id = Get32(in + 8);
    trailer->size = int64_t(Get64(in + 12));
    trailer->blockSize = Get32(in + 20);
    return std::memcmp(trailer->magic, "ptv3", 4) == 0;
}

bool HasVersionTag(const PartialTrailer& trailer, int64_t size)
{
    return trailer.blockSize != 0 && std::memcmp(trailer.magic, "ptv3", 4) == 0 && trailer.kind == 3 &&
           trailer.size == size;
}

namespace {
bool ReadLastTrailer(File::Handle* handle, int64_t fileSize, PartialTrailer* trailer)
{
    if (fileSize <= int64_t(kTrailerSize))
        return false;
    uint8_t raw[kTrailerSize];
    if (!File::ReadExactEx(handle, raw, fileSize - kTrailerSize, kTrailerSize))
        return false;
    return DecodeTrailer(raw, trailer);
}
} // namespace

// Each output may be null. With a bitfield requested, the file length must also equal data plus
// bits plus trailer, and the bytes behind the data are loaded; without one, only the trailer is
// checked. The returned field comes from the current factory and the caller must destroy it.
bool ReadPartialTrailer(File::Handle* handle, Bitfield** bitfield, uint32_t* blockSize, int64_t* size, int32_t* id)
{
    if (bitfield)
        *bitfield = nullptr;
    const int64_t fileSize = HandleSize(handle);
    PartialTrailer trailer;
    if (!ReadLastTrailer(handle, fileSize, &trailer) || trailer.kind != 3 || trailer.blockSize == 0 ||
        trailer.size < 0)
        return false;
    if (bitfield) {
        const uint64_t bits = (uint64_t(trailer.size) + trailer.blockSize - 1) / trailer.blockSize;
        const uint64_t bytes = (bits + 7) / 8;
        // Size 40000 in 16384-byte blocks gives 3 bits in 1 byte, so the file must be exactly
        // 40000 + 1 + 24 bytes long.
        if (bits > 0xFFFFFFF8u || uint64_t(trailer.size) + bytes != uint64_t(fileSize - kTrailerSize))
            return false;
        Bitfield* field = GetBitfieldFactory()->Create(bits);
        if (!field)
            return false;
        std::vector<uint8_t> raw(bytes);
        if (bytes && !File::ReadExactEx(handle, raw.data(), trailer.size, uint32_t(bytes))) {
            GetBitfieldFactory()->Destroy(field);
            return false;
        }
        CopyIntoField(field, raw.data(), uint32_t(bytes));
        *bitfield = field;
    }
    if (blockSize)
        *blockSize = trailer.blockSize;
    if (size)
        *size = trailer.size;
    if (id)
        *id = int32_t(trailer.id);
    return true;
}

bool HasPartialTrailer(File::Handle* handle)
{
    PartialTrailer trailer;
    return ReadLastTrailer(handle, HandleSize(handle), &trailer);
}

bool IsPartialTrailerFile(const char* path)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path, File::kModeReadExisting, &handle))
        return false;
    const bool result = ReadPartialTrailer(handle, nullptr, nullptr, nullptr, nullptr);
    File::Close(handle);
    return result;
}

bool CheckPartialTrailer(File::Handle* handle, int64_t size, int32_t id)
{
    PartialTrailer trailer;
    return ReadLastTrailer(handle, HandleSize(handle), &trailer) && trailer.size == size &&
           int32_t(trailer.id) == id;
}

// Looks for a trailer that finishes at the end offset. If its recorded size equals that offset,
// this suffices; otherwise the bit of every block must be set in the bitfield found in the region.
bool IsPartialFileComplete(File::Handle* handle, int64_t start, int64_t end)
{
    if (end <= start || end - start < int64_t(kTrailerSize))
        return false;
    uint8_t raw[kTrailerSize];
    PartialTrailer trailer;
    if (!File::ReadExactEx(handle, raw, end - kTrailerSize, kTrailerSize) || !DecodeTrailer(raw, &trailer) ||
        trailer.kind != 3)
        return false;
    if (trailer.size == end)
        return true;
    if (trailer.size > end || trailer.size < 0 || trailer.blockSize == 0)
        return false;
    const uint64_t bits = (uint64_t(trailer.size) + trailer.blockSize - 1) / trailer.blockSize;
    const uint64_t bytes = (bits + 7) / 8;
    const int64_t region = end - start;
    // The bits begin 260 bytes into the region when it has room for that, else at its start. With
    // 1 bitfield byte the switch comes at a region of 285 bytes.
    const int64_t at = region >= int64_t(260 + bytes + kTrailerSize) ? 260 : 0;
    if (at + int64_t(bytes) > region)
        return false;
    std::vector<uint8_t> field(bytes);
    if (bytes && !File::ReadExactEx(handle, field.data(), start + at, uint32_t(bytes)))
        return false;
    for (uint64_t i = 0; i < bits / 8; ++i)
        if (field[i] != 0xFF)
            return false;
    if (bits % 8) {
        // Spare bits of the last byte are ignored: 3 blocks give mask 0x07, so 0x07 and 0xFF both
        // pass.
        const uint8_t mask = uint8_t((1u << (bits % 8)) - 1);
        if ((field[bytes - 1] & mask) != mask)
            return false;
    }
    return true;
}

// ---- Lock file

File::Handle* CreateLockFileAt(const char* path)
{
    if (IsLink(path))
        return nullptr;
    return ::CreateLockFile(path);
}

void LockFile::Release()
{
    // The handle is closed before the file is deleted, and only a holder deletes it. The path
    // stays set, so RetakeStaleLock can still use it.
    if (handle) {
        File::Close(handle);
        handle = nullptr;
        File::Delete(path.c_str());
    }
}

// ---- Base

PartialFileBase::PartialFileBase(int64_t size, int32_t id, uint32_t blockSize)
    : size_(size), blockSize_(blockSize ? blockSize : kBlockSize), id_(id)
{
}

PartialFileBase::~PartialFileBase()
{
    // Deleting the tracker saves its unfinished intervals for the next tracker of this path in the
    // process.
    delete tracker_;
    if (bitfield_)
        GetBitfieldFactory()->Destroy(bitfield_);
    lock_.Release();
}

uint32_t PartialFileBase::BlockCount() const { return BlocksFor(size_, blockSize_); }

bool PartialFileBase::BlockPresentLocked(uint32_t block) const
{
    return bitfield_ && block < bitfield_->bits && TestBit(bitfield_, block);
}

bool PartialFileBase::IsBlockPresent(uint32_t block)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return complete_ || BlockPresentLocked(block);
}

void PartialFileBase::MarkBlockPresent(uint32_t block)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!bitfield_ || block >= bitfield_->bits)
        return;
    SetBit(bitfield_, block);
    if (tracker_)
        tracker_->Forget(block);
    MarkDirty(int32_t(block), int32_t(block));
}

void PartialFileBase::MarkBlockMissing(uint32_t block)
{
    MarkRangeMissing(int64_t(block) * blockSize_, blockSize_);
}

void PartialFileBase::RetakeStaleLock()
{
    // A held lock is kept, and an object without a lock path stays as it is. CreateLockFileAt may
    // still return null, so callers check IsReadOnly again afterwards.
    if (lock_.handle || lock_.path.empty())
        return;
    if (File::IsOlderThan(nullptr, lock_.path.c_str(), 50))
        lock_.handle = CreateLockFileAt(lock_.path.c_str());
}

bool PartialFileBase::Read(void* buffer, int64_t offset, int64_t length)
{
    if (offset < 0 || length < 0 || offset + length > size_)
        return false;
    if (!IsComplete() && !IsRangePresent(offset, length))
        return false;
    // ReadExactEx is given a 32-bit count, and a larger length would be cut off by the cast.
    if (length > 0xFFFFFFFFll)
        return false;
    return File::ReadExactEx(DataHandle(), buffer, offset, uint32_t(length));
}

bool PartialFileBase::IsComplete()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return complete_;
}

bool PartialFileBase::IsRangePresent(int64_t offset, int64_t length)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (complete_)
        return true;
    // An empty range is present at a block boundary; elsewhere the block that holds the offset
    // decides, so offset 20000 tests block 1.
    if (length <= 0) {
        if (offset % blockSize_ == 0)
            return true;
        length = 1;
    }
    if (offset < 0)
        return false;
    const uint64_t first = uint64_t(offset) / blockSize_;
    const uint64_t last = uint64_t(offset + length - 1) / blockSize_;
    for (uint64_t n = first; n <= last; ++n)
        if (n > 0xFFFFFFFFu || !BlockPresentLocked(uint32_t(n)))
            return false;
    return true;
}

int64_t PartialFileBase::GetPresentBytes()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (complete_)
        return size_;
    if (!bitfield_)
        return 0;
    // Whole blocks are counted, so a short last block can push the sum past the file: 3 blocks of
    // a 40000-byte file make 49152, cut to 40000.
    const int64_t bytes = int64_t(CountBits(bitfield_)) * blockSize_;
    return bytes < size_ ? bytes : size_;
}

int64_t PartialFileBase::GetPresentBytesInRange(int64_t offset, int64_t length)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (complete_)
        return length;
    if (length <= 0 || offset < 0)
        return 0;
    const uint32_t first = uint32_t(offset / blockSize_);
    const uint32_t last = uint32_t((offset + length - 1) / blockSize_);
    int64_t present = 0;
    // Offset 10000 and length 30000 touch blocks 0 to 2: 6384 bytes of block 0, 16384 of block 1
    // and 7232 of block 2 add up to 30000.
    if (BlockPresentLocked(first))
        present += first == last ? length : blockSize_ - offset % blockSize_;
    for (uint32_t n = first + 1; n < last; ++n)
        if (BlockPresentLocked(n))
            present += blockSize_;
    if (last > first && BlockPresentLocked(last))
        present += (offset + length - 1) % blockSize_ + 1;
    return present;
}

// Sets the bits of blocks the range covers fully, and leaves pieces of blocks to the tracker until
// they add up. True means the range was recorded, not that any bit was set.
bool PartialFileBase::MarkRangePresent(int64_t offset, uint32_t length)
{
    if (offset < 0 || length == 0 || offset + length > size_)
        return false;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!bitfield_)
        return false;
    if (!tracker_)
        tracker_ = new PartialBlockTracker(DataHandle() ? DataHandle()->name : "", size_, blockSize_);
    int32_t firstSet = -1;
    int32_t lastSet = -1;
    const int64_t end = offset + length;
    for (int64_t position = offset; position < end;) {
        const uint32_t block = uint32_t(position / blockSize_);
        const int64_t blockStart = int64_t(block) * blockSize_;
        const int64_t blockEnd = blockStart + blockSize_ < size_ ? blockStart + blockSize_ : size_;
        const int64_t pieceEnd = end < blockEnd ? end : blockEnd;
        bool whole;
        // Marking 20000 bytes at 16384 in a 40000-byte file sets block 1 at once; block 2 gets
        // only 3616 of its 7232 bytes and waits in the tracker. A block already present is not
        // tracked again.
        if (position == blockStart && pieceEnd == blockEnd)
            whole = true;
        else
            whole = !TestBit(bitfield_, block) &&
                    tracker_->AddBytes(block, uint32_t(position - blockStart), uint32_t(pieceEnd - position));
        if (whole) {
            if (!TestBit(bitfield_, block)) {
                SetBit(bitfield_, block);
                if (firstSet < 0)
                    firstSet = int32_t(block);
                lastSet = int32_t(block);
            }
            tracker_->Forget(block);
        }
        position = pieceEnd;
    }
    if (firstSet >= 0)
        MarkDirty(firstSet, lastSet);
    return true;
}

// A block touched by even one byte of the range is cleared whole. The change is marked dirty so
// that the disk copy loses the bits too, and complete_ must fall, because it overrides the
// bitfield in the presence checks.
bool PartialFileBase::MarkRangeMissing(int64_t offset, int64_t length)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!bitfield_ || length <= 0 || offset < 0 || offset >= size_)
        return true;
    const uint32_t first = uint32_t(offset / blockSize_);
    uint32_t last = uint32_t((offset + length - 1) / blockSize_);
    if (last >= bitfield_->bits)
        last = bitfield_->bits - 1;
    for (uint32_t n = first; n <= last; ++n) {
        ClearBit(bitfield_, n);
        if (tracker_)
            tracker_->Forget(n);
    }
    MarkDirty(int32_t(first), int32_t(last));
    complete_ = false;
    return true;
}

// Finds the first run of missing blocks in the range. Returns true when the search passed the
// range's last block, with run.length 0 if nothing is missing; false means a present block follows
// the run. Example: with only blocks 1 and 2 of 0 to 3 missing, the run is offset 16384, length
// 32768, 2 blocks, and the result is false.
bool PartialFileBase::FindMissingRun(int64_t offset, int64_t length, StorageRange& run)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    run = StorageRange{};
    if (length <= 0 || offset < 0)
        return true;
    const uint32_t last = uint32_t((offset + length - 1) / blockSize_);
    uint32_t block = uint32_t(offset / blockSize_);
    const auto missing = [&](uint32_t n) { return !complete_ && !BlockPresentLocked(n); };
    while (block <= last && !missing(block))
        ++block;
    if (block > last)
        return true;
    run.offset = int64_t(block) * blockSize_;
    while (block <= last && missing(block)) {
        ++run.blocks;
        run.length += blockSize_;
        ++block;
    }
    if (run.offset + run.length > size_)
        run.length = size_ - run.offset;
    return block > last;
}

// Moves the start of the range to its first missing block. False means there is none; the offset
// may then lie past the old end and the length may be negative.
bool PartialFileBase::SkipPresentPrefix(StorageRange& range)
{
    const int64_t end = range.offset + range.length;
    bool first = true;
    while (range.offset < end) {
        if (!IsBlockPresent(uint32_t(range.offset / blockSize_)))
            return true;
        // From offset 20000 the first step is 12768, up to 32768; later steps are whole blocks.
        const int64_t step = first ? blockSize_ - range.offset % blockSize_ : blockSize_;
        first = false;
        range.offset += step;
        range.length -= step;
    }
    return false;
}

// Shortens the range to the missing blocks at its front; false leaves a length of 0. The length
// grows block by block up to a boundary, so it can end past the range passed in: offset 20000 with
// length 1000 becomes length 12768.
bool PartialFileBase::TrimToMissingPrefix(StorageRange& range)
{
    const int64_t end = range.offset + range.length;
    range.length = 0;
    bool first = true;
    while (range.offset + range.length < end && range.offset + range.length < size_ &&
           !IsBlockPresent(uint32_t((range.offset + range.length) / blockSize_))) {
        range.length += first ? blockSize_ - range.offset % blockSize_ : blockSize_;
        first = false;
    }
    return range.length > 0;
}

// Widens to block boundaries but not past the file's end. In a 40000-byte file, offset 33000 with
// length 100 becomes offset 32768, length 7232, 1 block.
void PartialFileBase::AlignRange(StorageRange& range)
{
    if (range.length <= 0) {
        range.blocks = 0;
        return;
    }
    int64_t end = (range.offset + range.length + blockSize_ - 1) / blockSize_ * blockSize_;
    if (end > size_)
        end = size_;
    range.offset = range.offset / blockSize_ * blockSize_;
    range.length = end - range.offset;
    range.blocks = uint32_t((range.length + blockSize_ - 1) / blockSize_);
}

bool PartialFileBase::MatchesFile(const char* path, int64_t size, int32_t id)
{
    if (!path || id != id_ || size != size_ || !DataHandle())
        return false;
    char forward[1024];
    String::CopyPathForward(path, forward, sizeof forward);
    return String::EqualI(forward, DataHandle()->name);
}

// ---- Single-file layout

PartialFile::PartialFile(int64_t size, int32_t id, uint32_t blockSize)
    : PartialFileBase(size, id, blockSize), lastFlushTick_(Time::GetTickCount())
{
}

PartialFile::~PartialFile()
{
    // Close runs while the base class still holds the lock, which writing the bits needs. A handle
    // this object does not own is left alone, and pending bits then need a flush beforehand.
    if (ownsHandle_)
        Close();
}

PartialFile* PartialFile::OpenBelowStreaming(const char* path, int64_t size, int32_t id,
                                             File::ProgressParams* options)
{
    return Open(GetLocalFileStack(), path, size, id, options);
}

// Returns a ready file or null. Without the lock the file can still open, but only if a matching
// trailer exists; the retries give the lock's holder time to write one. A successful open passes
// the lock and handle to the new object.
PartialFile* PartialFile::Open(const File::LayerRef& stack, const char* path, int64_t size, int32_t id,
                               File::ProgressParams* options)
{
    if (!path || size < 0 || BlocksFor(size, kBlockSize) > 0xFFFFFFF8u)
        return nullptr;
    const std::string lockPath = std::string(path) + ".lock";
    if (IsLink(path) || IsLink(lockPath))
        return nullptr;
    if (!File::CreateParentDirectories(path))
        return nullptr;
    LockFile lock;
    lock.path = lockPath;
    lock.handle = CreateLockFileAt(lockPath.c_str());

    for (int attempt = 0; attempt < 11; ++attempt) {
        if (options && options->status == File::ProgressParams::kStatusCanceled)
            break;
        File::Handle* handle = nullptr;
        if (File::StackOpen(stack, path, kOpenMode, &handle)) {
            auto* file = new PartialFile(size, id, kBlockSize);
            file->ownsHandle_ = true;
            file->handle_ = handle;
            if (options)
                file->options_ = *options;
            file->options_.targetSize = uint64_t(size) + kTrailerSize + (BlocksFor(size, kBlockSize) + 7) / 8;
            file->lock_ = lock;
            if (file->options_.flag && HandleSize(handle) == 0 && lock.handle)
                File::Op104(handle, true);
            if (file->Initialize()) {
                file->open_ = true;
                if (options)
                    *options = file->options_;
                if (file->options_.flag && lock.handle)
                    file->AnnounceMissingRanges();
                return file;
            }
            if (options)
                options->status = file->options_.status;
            // The lock is taken back from the failed object, whose destructor would otherwise
            // delete the lock file between attempts; the loop still holds it in the local copy.
            file->lock_ = LockFile{};
            file->ownsHandle_ = false;
            File::Close(handle);
            file->handle_ = nullptr;
            const bool diskError = file->diskFailure_;
            delete file;
            if (diskError)
                break;
        }
        Thread::Sleep(kRetrySleeps[attempt]);
    }
    // Every way out of the loop without a file passes here, so the lock file does not outlive a
    // failed open.
    lock.Release();
    return nullptr;
}

// Wraps a handle the caller opened. A fresh file takes the handle's current length as data size,
// with id 0 and no block present; otherwise size, id and block size come from the trailer, and
// null is returned without one. Failing to get the lock does not fail the call.
PartialFile* OpenPartialFile(File::Handle* handle, bool fresh, bool withLock)
{
    if (!handle)
        return nullptr;
    PartialFile* file;
    if (fresh) {
        file = new PartialFile(HandleSize(handle), 0, kBlockSize);
        file->handle_ = handle;
        file->bitfield_ = GetBitfieldFactory()->Create(BlocksFor(file->size_, kBlockSize));
    } else {
        Bitfield* field = nullptr;
        uint32_t blockSize = 0;
        int64_t size = 0;
        int32_t id = 0;
        if (!ReadPartialTrailer(handle, &field, &blockSize, &size, &id))
            return nullptr;
        file = new PartialFile(size, id, blockSize);
        file->handle_ = handle;
        file->bitfield_ = field;
        file->open_ = true;
    }
    if (withLock) {
        file->lock_.path = std::string(handle->name) + ".lock";
        file->lock_.handle = CreateLockFileAt(file->lock_.path.c_str());
    }
    return file;
}

bool PartialFile::CreateBitfield(bool allPresent)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    IBitfieldFactory* factory = GetBitfieldFactory();
    const uint32_t bits = BlocksFor(size_, blockSize_);
    Bitfield* field = factory->Create(bits);
    if (!field)
        return false;
    if (allPresent) {
        // Filled before CreateForFile, which copies these bits when this process is the first
        // user.
        SetAllBits(field);
        complete_ = completeAtOpen_ = true;
    }
    // Null means no sharing and the private field stays; the local factory returns the field
    // itself, which must not be destroyed here.
    if (Bitfield* shared = factory->CreateForFile(handle_->name, bits, field); shared && shared != field) {
        factory->Destroy(field);
        field = shared;
    }
    if (bitfield_)
        factory->Destroy(bitfield_);
    bitfield_ = field;
    return true;
}

// Decides between two starts: a trailer whose size, id and block size all match is adopted with
// its bits, anything else gets an empty bitfield and a new header, for which the lock is required.
bool PartialFile::Initialize()
{
    if (open_)
        return false;
    const int64_t fileSize = HandleSize(handle_);
    if (fileSize < 0)
        return false;
    Bitfield* field = nullptr;
    uint32_t blockSize = 0;
    int64_t recordedSize = 0;
    int32_t recordedId = 0;
    if (ReadPartialTrailer(handle_, &field, &blockSize, &recordedSize, &recordedId) && recordedSize == size_ &&
        AbsoluteId(recordedId) == AbsoluteId(id_) && blockSize == kBlockSize) {
        IBitfieldFactory* factory = GetBitfieldFactory();
        // The bits on disk are shared with the other openers; a live opener's bits are newer.
        if (Bitfield* shared = factory->CreateForFile(handle_->name, field->bits, field); shared && shared != field) {
            factory->Destroy(field);
            field = shared;
        }
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        bitfield_ = field;
        blockSize_ = blockSize;
        DigestOf(bitfield_, openDigest_);
        const uint32_t bits = BlocksFor(size_, blockSize_);
        // With no blocks, bits - 1 would wrap around, so an empty file counts as complete without
        // a test.
        complete_ = bits == 0 || AllBitsSet(bitfield_, 0, bits - 1);
        completeAtOpen_ = complete_;
        return true;
    }
    if (field)
        GetBitfieldFactory()->Destroy(field);
    // No trailer, a trailer of another file, or a file exactly as long as the data (which
    // may be a split-layout data file or a foreign file): every block counts as missing
    // and is fetched again when read.
    if (!CreateBitfield(false) || IsReadOnly())
        return false;
    options_.targetSize = uint64_t(size_) + kTrailerSize + bitfield_->bytes;
    // Reserving the full length now makes a full disk show up at open, not in a later write.
    // EOPNOTSUPP does not stop the open: the file goes on without a reservation.
    if (!options_.flag && uint64_t(fileSize) < options_.targetSize) {
        const int error = Platform::ReserveSpace(handle_->descriptor, options_.targetSize);
        if (error != 0 && error != EOPNOTSUPP) {
            File::ReportError(error == ENOSPC ? File::kErrorNoSpace : File::kErrorSystemBase + error,
                              "Storage::PartialFile::Initialize - preallocation failed", kKindDisk);
            diskFailure_ = true;
            options_.status = File::ProgressParams::kStatusNotDone;
            return false;
        }
        options_.status = error == 0 ? File::ProgressParams::kStatusPreallocated : File::ProgressParams::kStatusCreated;
        handle_->infoValid = 0;
    }
    return RebuildHeader();
}

bool PartialFile::RebuildHeader()
{
    if (IsReadOnly())
        return false;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The length must be exact, because readers look for the trailer at the very end and
    // ReadPartialTrailer compares the total.
    const int64_t wanted = size_ + kTrailerSize + (bitfield_ ? bitfield_->bytes : 0);
    bool ok = true;
    if (HandleSize(handle_) != wanted)
        ok = File::SetEndOfFile(handle_, wanted);
    if (ok) {
        const uint32_t bits = BlocksFor(size_, blockSize_);
        ok = (bits == 0 || WriteBitfieldRange(0, bits - 1)) && WriteTrailer(false) && File::Flush(handle_);
    }
    if (ok)
        return true;
    if (File::GetLastError() == File::kErrorNoSpace || File::GetSystemError() == ENOSPC)
        File::ReportError(File::kErrorNoSpace, "Failed to create data archive - Insufficient disk space", kKindDisk);
    // Open reads this flag and gives up instead of trying again.
    diskFailure_ = true;
    File::ReportError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", kKindDisk);
    return false;
}

bool PartialFile::WriteTrailer(bool flush)
{
    uint8_t raw[kTrailerSize];
    EncodeTrailer(raw, uint32_t(id_), size_, blockSize_);
    const bool ok = File::WriteExBuffer(handle_, raw, size_ + (bitfield_ ? bitfield_->bytes : 0), kTrailerSize);
    return ok && (!flush || File::Flush(handle_));
}

// Saves the bytes that hold the bits from the first block to the last. Returns true without
// writing when there is no lock, so a caller that clears state on success must check IsReadOnly
// itself, as FlushBitfield does.
bool PartialFile::WriteBitfieldRange(uint32_t firstBlock, uint32_t lastBlock)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (IsReadOnly())
        RetakeStaleLock();
    if (IsReadOnly() || !bitfield_ || bitfield_->bytes == 0)
        return true;
    // The data must be on disk before the bits that say it is there.
    if (!File::Flush(handle_))
        return false;
    // Whole bytes are written: blocks 9 to 20 save bytes 1 and 2, that is the bits of blocks 8 to
    // 23.
    const uint32_t firstByte = firstBlock / 8;
    uint32_t lastByte = lastBlock / 8;
    if (lastByte >= bitfield_->bytes)
        lastByte = bitfield_->bytes - 1;
    if (firstByte > lastByte)
        return true;
    std::vector<uint8_t> bytes(lastByte - firstByte + 1);
    for (uint32_t i = firstByte; i <= lastByte; ++i)
        bytes[i - firstByte] = std::atomic_ref<uint8_t>(bitfield_->data[i]).load(std::memory_order_relaxed);
    const bool ok = File::WriteExBuffer(handle_, bytes.data(), size_ + firstByte, uint32_t(bytes.size()));
    // Refreshes the lock file's age, so that RetakeStaleLock in another opener does not take it
    // for abandoned.
    File::Touch(lock_.handle);
    return ok;
}

bool PartialFile::FlushBitfield()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (dirtyFirst_ < 0 || dirtyLast_ < 0)
        return true;
    if (IsReadOnly())
        RetakeStaleLock();
    // Without the lock nothing reaches the disk: the range stays dirty for a later holder.
    if (IsReadOnly())
        return true;
    if (!WriteBitfieldRange(uint32_t(dirtyFirst_), uint32_t(dirtyLast_)))
        return false;
    // Cleared only after a successful write; on failure the range is tried again with the next
    // flush.
    dirtyFirst_ = dirtyLast_ = -1;
    lastFlushTick_ = Time::GetTickCount();
    return true;
}

// Keeps one range that spans all changes, -1 meaning none. Blocks 3 and 900 make 3 to 900, so
// unchanged bits between them are written too.
void PartialFile::MarkDirty(int32_t firstBlock, int32_t lastBlock)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    dirtyFirst_ = dirtyFirst_ < 0 || firstBlock < dirtyFirst_ ? firstBlock : dirtyFirst_;
    dirtyLast_ = dirtyLast_ < 0 || lastBlock > dirtyLast_ ? lastBlock : dirtyLast_;
}

// Takes whole blocks only, except that the last piece may stop at the file's end: in a 40000-byte
// file, 7232 bytes at 32768 pass, 7000 do not.
bool PartialFile::WriteBlocks(const void* buffer, int64_t offset, uint32_t length)
{
    if (offset < 0 || offset % blockSize_ != 0 || length == 0)
        return false;
    const int64_t end = offset + length;
    if (!((length % blockSize_ == 0 && end <= size_) || end == size_))
        return false;
    // Data goes out before any bit is set, so readers do not see a block as present too early.
    if (!File::WriteExBuffer(handle_, buffer, offset, length))
        return false;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!bitfield_)
        return false;
    const uint32_t first = uint32_t(offset / blockSize_);
    const uint32_t last = uint32_t((end - 1) / blockSize_);
    for (uint32_t n = first; n <= last; ++n) {
        SetBit(bitfield_, n);
        if (tracker_)
            tracker_->Forget(n);
    }
    MarkDirty(int32_t(first), int32_t(last));
    if (Time::TickDelta(lastFlushTick_, Time::GetTickCount()) >= uint32_t(offset & 0xFFF) + 28000)
        FlushBitfield();
    return true;
}

// Takes any offset and length inside the file; blocks covered in part go through the tracker.
// MarkRangePresent refuses a length of 0, which is a success here.
bool PartialFile::Write(const void* buffer, int64_t offset, uint32_t length)
{
    if (offset < 0 || offset + length > size_)
        return false;
    if (!File::WriteExBuffer(handle_, buffer, offset, length))
        return false;
    if (length)
        MarkRangePresent(offset, length);
    return true;
}

bool PartialFile::Close()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!open_)
        return true;
    bool ok = true;
    uint8_t digest[16];
    DigestOf(bitfield_, digest);
    // The digest also catches bits set through a shared array by another process, which do not
    // touch this object's dirty range; the whole field is then saved.
    if (bitfield_ && std::memcmp(digest, openDigest_, 16) != 0) {
        MarkDirty(0, int32_t(BlocksFor(size_, blockSize_)) - 1);
        ok = FlushBitfield();
    } else if (dirtyFirst_ >= 0) {
        ok = FlushBitfield();
    }
    if (ownsHandle_ && handle_)
        File::Close(handle_);
    handle_ = nullptr;
    open_ = false;
    return ok;
}

void PartialFile::AnnounceMissingRanges()
{
    const int64_t fileSize = HandleSize(handle_);
    File::FileInfo info;
    if (!File::GetFileInfoByHandle(handle_, &info) || !(fileSize == 0 || uint64_t(fileSize) <= info.secondSize))
        return;
    char directory[1024];
    if (!File::GetWorkingDirectory(directory, sizeof directory))
        return;
    directory[3] = '\0';
    if (!File::Op0(directory))
        return;
    File::Op104(handle_, false);
    int64_t offset = 0;
    StorageRange run;
    while (offset < size_ && !FindMissingRun(offset, size_ - offset, run) && run.length > 0) {
        File::Op108(handle_, run.offset, run.length);
        // FindMissingRun returned false, so the block after the run is present and can be skipped.
        offset = run.offset + run.length + blockSize_;
    }
}

} // namespace Vantrell::Storage
