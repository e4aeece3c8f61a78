/*
 * Stores a partly filled file as two: the data at the given path, and beside it a .meta file with
 * a 24-byte header and one bit per block. Create opens both, checks that the header fits this size
 * and id, and loads or resets the bits. The write methods put data down first and set bits
 * afterwards, and FlushBitfield carries the bits to disk. Header and bits are written only while
 * the .lock file is held; other openers still write data.
 */
#include "Packages/Storage/PartialFile.h"
#include "Packages/Storage/PartialFileInternal.h"

#include "System/Time.h"

#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace Vantrell::Storage {

using namespace Internal;

namespace {

constexpr uint32_t kDataMode = 0x620F;
constexpr uint32_t kMetaMode = 0x020F;
constexpr uint32_t kHeaderSize = 24;
// Bytes 0-7 hold the magic, 8-15 the size, 16-19 the id and 20-23 the block size. DecodeHeader
// relies on the same offsets.
void EncodeHeader(uint8_t* out, int64_t size, int32_t id, uint32_t blockSize)
{
    std::memcpy(out, "PARTIAL1", 8);
    Put64(out + 8, uint64_t(size));
    Put32(out + 16, uint32_t(id));
    Put32(out + 20, blockSize);
}

bool DecodeHeader(const uint8_t* in, int64_t* size, int32_t* id, uint32_t* blockSize)
{
    if (std::memcmp(in, "PARTIAL1", 8) != 0)
        return false;
    *size = int64_t(Get64(in + 8));
    *id = int32_t(Get32(in + 16));
    *blockSize = Get32(in + 20);
    return true;
}

} // namespace

SplitPartialFile::SplitPartialFile(int64_t size, int32_t id, uint32_t blockSize)
    : PartialFileBase(size, id, blockSize)
{
}

SplitPartialFile::~SplitPartialFile() { Close(); }

SplitPartialFile* SplitPartialFile::Create(const File::LayerRef& stack, const char* path, int64_t size, int32_t id,
                                           File::ProgressParams* options)
{
    // The upper limit keeps bits + 7 further down within 32 bits: 0xFFFFFFF8 + 7 is exactly
    // 0xFFFFFFFF.
    if (!path || size < 0 || BlocksFor(size, kBlockSize) > 0xFFFFFFF8u)
        return nullptr;
    const std::string metaPath = std::string(path) + ".meta";
    LockFile lock;
    lock.path = std::string(path) + ".lock";
    if (IsLink(path) || IsLink(metaPath) || IsLink(lock.path))
        return nullptr;
    if (!File::CreateParentDirectories(path))
        return nullptr;
    // A null handle is no failure: Create goes on without the right to write the header, and
    // WriteHeader may still obtain the lock later.
    lock.handle = CreateLockFileAt(lock.path.c_str());
    const uint32_t bits = BlocksFor(size, kBlockSize);

    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0)
            Thread::Sleep(kRetrySleeps[attempt - 1]);
        if (options && options->status == File::ProgressParams::kStatusCanceled)
            break;
        File::Handle* data = nullptr;
        if (!File::StackOpen(stack, path, kDataMode, &data))
            continue;
        const bool metaExists = File::StackGetFileType(stack, metaPath.c_str()) == File::kTypeFile;
        bool writeHeader = !metaExists;
        if (HandleSize(data) != size) {
            // Only the lock holder may shape the data file.
            if (lock.handle && !File::SetEndOfFile(data, size)) {
                File::Close(data);
                continue;
            }
            // Bits recorded for another data size no longer describe this file, so they are reset
            // even if the header itself matches.
            writeHeader = true;
        }
        File::Handle* meta = nullptr;
        if (!File::StackOpen(stack, metaPath.c_str(), kMetaMode, &meta)) {
            File::Close(data);
            continue;
        }
        // A header of another file (other size or id) starts over with every block missing.
        uint8_t raw[kHeaderSize];
        int64_t recordedSize = 0;
        int32_t recordedId = 0;
        uint32_t recordedBlock = 0;
        // For nine blocks the meta file must have 24 + 2 = 26 bytes. The order counts, as the
        // recorded values mean nothing until DecodeHeader has succeeded.
        if (HandleSize(meta) != int64_t(kHeaderSize + (bits + 7) / 8) ||
            !File::ReadExactEx(meta, raw, 0, kHeaderSize) ||
            !DecodeHeader(raw, &recordedSize, &recordedId, &recordedBlock) || recordedSize != size ||
            AbsoluteId(recordedId) != AbsoluteId(id) ||
            recordedBlock != kBlockSize)
            writeHeader = true;
        if (writeHeader) {
            Bitfield* empty = GetBitfieldFactory()->Create(bits);
            const bool ok = empty && WriteHeader(meta, lock, size, kBlockSize, id, empty);
            GetBitfieldFactory()->Destroy(empty);
            if (!ok) {
                File::Close(meta);
                File::Close(data);
                continue;
            }
        }
        auto* file = new SplitPartialFile(size, id, kBlockSize);
        file->data_ = data;
        file->meta_ = meta;
        // Copied after WriteHeader, which may have filled in the handle. From here on Close
        // releases the lock, so this path skips lock.Release().
        file->lock_ = lock;
        IBitfieldFactory* factory = GetBitfieldFactory();
        Bitfield* field = factory->Create(bits);
        // The local field seeds the shared one and doubles as the fallback: it is destroyed only
        // when a different object comes back.
        if (Bitfield* shared = factory->CreateForFile(metaPath.c_str(), bits, field); shared && shared != field) {
            factory->Destroy(field);
            field = shared;
        }
        if (!field)
            field = factory->Create(bits);
        file->bitfield_ = field;
        // Bits of a shared object that a live opener keeps are newer than the disk's.
        ReadHeader(meta, &file->size_, &file->blockSize_, &file->id_, field, field && !field->joined);
        file->complete_ = file->IsRangePresent(0, file->size_);
        return file;
    }
    lock.Release();
    return nullptr;
}

// Returns true without writing while the lock is not held, so success does not prove that the bits
// are on disk. Each such call tries for the lock again once the lock file is old enough, which
// lets a later flush take over.
bool SplitPartialFile::WriteHeader(File::Handle* meta, LockFile& lock, int64_t size, uint32_t blockSize, int32_t id,
                                   const Bitfield* bitfield)
{
    if (!lock.handle && !lock.path.empty() && File::IsOlderThan(nullptr, lock.path.c_str(), 50))
        lock.handle = CreateLockFileAt(lock.path.c_str());
    if (!lock.handle)
        return true;
    std::vector<uint8_t> bytes(kHeaderSize + (bitfield ? bitfield->bytes : 0));
    EncodeHeader(bytes.data(), size, id, blockSize);
    if (bitfield)
        CopyOutOfField(bitfield, bytes.data() + kHeaderSize, bitfield->bytes);
    // All three steps run even if one fails. The truncation drops the tail of a longer earlier
    // file, and the touch keeps the lock file young for the age test above.
    const bool wrote = File::WriteExBuffer(meta, bytes.data(), 0, uint32_t(bytes.size()));
    const bool sized = File::SetEndOfFile(meta, int64_t(bytes.size()));
    const bool touched = File::Touch(lock.handle);
    return wrote && sized && touched;
}

// Sets the outputs once the header has passed its checks, so they are filled even when reading the
// bits then fails. With readBits false the bitfield stays as it is.
bool SplitPartialFile::ReadHeader(File::Handle* meta, int64_t* size, uint32_t* blockSize, int32_t* id,
                                  Bitfield* bitfield, bool readBits)
{
    uint8_t raw[kHeaderSize];
    int64_t s;
    int32_t i;
    uint32_t b;
    if (!File::ReadExactEx(meta, raw, 0, kHeaderSize) || !DecodeHeader(raw, &s, &i, &b))
        return false;
    if (b == 0 || s < 0 || (bitfield && BlocksFor(s, b) != bitfield->bits))
        return false;
    *size = s;
    *blockSize = b;
    *id = i;
    if (bitfield && readBits && bitfield->bytes) {
        std::vector<uint8_t> bytes(bitfield->bytes);
        if (!File::ReadExactEx(meta, bytes.data(), kHeaderSize, bitfield->bytes))
            return false;
        CopyIntoField(bitfield, bytes.data(), bitfield->bytes);
    }
    return true;
}

bool SplitPartialFile::FlushBitfield()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Cleared first so that the scan does not run with the previous flush's answer still in place.
    complete_ = false;
    complete_ = IsRangePresent(0, size_);
    // Data goes out before the bits; the other way round, a crash in between could leave a bit set
    // for a block whose data never arrived.
    if (!data_ || !File::Flush(data_))
        return false;
    return WriteHeader(meta_, lock_, size_, blockSize_, id_, bitfield_);
}

bool SplitPartialFile::WriteBlocks(const void* buffer, int64_t offset, uint32_t length)
{
    if (offset < 0 || offset % blockSize_ != 0 || length == 0 || offset + length > size_)
        return false;
    const int64_t end = offset + length;
    if (!(length % blockSize_ == 0 || end == size_))
        return false;
    if (!File::WriteExBuffer(data_, buffer, offset, length))
        return false;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // end - 1 is the last byte written: a full block at offset 0 ends at 16384, and 16383 / 16384
    // gives block 0, where end itself would add block 1.
    for (uint32_t n = uint32_t(offset / blockSize_); n <= uint32_t((end - 1) / blockSize_); ++n) {
        SetBit(bitfield_, n);
        if (tracker_)
            tracker_->Forget(n);
    }
    return FlushBitfield();
}

// Takes unaligned pieces and leaves it to MarkRangePresent to decide which blocks are now whole.
// Unlike WriteBlocks, it does not call FlushBitfield itself.
bool SplitPartialFile::Write(const void* buffer, int64_t offset, uint32_t length)
{
    if (offset < 0 || offset + length > size_ || !data_)
        return false;
    if (!File::WriteExBuffer(data_, buffer, offset, length))
        return false;
    if (length)
        MarkRangePresent(offset, length);
    return true;
}

// A second call finds null members and skips them, as when the destructor follows an explicit
// Close. The lock goes last so that the final flush still runs under it.
bool SplitPartialFile::Close()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    bool ok = true;
    if (data_) {
        ok = FlushBitfield();
        File::Close(meta_);
        File::Close(data_);
        meta_ = data_ = nullptr;
    }
    if (bitfield_) {
        GetBitfieldFactory()->Destroy(bitfield_);
        bitfield_ = nullptr;
    }
    lock_.Release();
    return ok;
}

} // namespace Vantrell::Storage
