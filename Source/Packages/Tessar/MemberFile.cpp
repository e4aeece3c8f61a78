// Open files of archive members: the reader (stored bytes, sector tables and checks,
// decompression, chunk digests), the sector packer, the entry writer and the compressor stream.
#include "Packages/Tessar/ArchiveInternal.h"

#include "Packages/Tessar/ArchiveCipher.h"
#include "Packages/Tessar/Compression.h"
#include "Packages/Tessar/DecodePool.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/RepairOnDemand.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/SFileErrors.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/Time.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace System_Tessar;

namespace Vantrell::Tessar {

namespace {

// The piece size, 1 MiB, for copying stored bytes. Cutting a size_t length into such pieces also
// lets each one travel as the 32-bit count that ReadAt, WriteAt and ReadChecked take.
constexpr size_t kCopyPiece = 1 << 20;

// Sets the last error and returns false, so that a failing check can report and leave in one
// statement. SectorReadWriteHandler has a Fail member that hides this one, so its methods name it
// as Tessar::Fail when the failure should not stick to the writer.
bool Fail(uint32_t code)
{
    SFileSetLastError(code);
    return false;
}

// Rounds up, so a short last chunk has a digest of its own: with chunks of 16384 bytes, 40000
// stored bytes give (40000 + 16383) / 16384 = 3 digests. An archive without chunk digests and an
// empty file both give 0.
uint64_t DigestBytes(uint32_t chunkSize, uint64_t storedSize)
{
    return chunkSize == 0 || storedSize == 0 ? 0 : (storedSize + chunkSize - 1) / chunkSize * kChunkDigestSize;
}

// A single-unit file is one sector as long as its content, so its unit comes from the entry and
// not from the archive. An empty one gives 1, which keeps the divisions by the unit defined.
uint32_t UnitOf(const BlockEntry& entry, uint32_t archiveUnit)
{
    if (entry.flags & kFileSingleUnit)
        return entry.fileSize == 0 ? 1 : uint32_t(std::min<uint64_t>(entry.fileSize, kSectorSizeMax));
    return archiveUnit;
}

} // namespace

// ---- File objects

MemberFile::~MemberFile()
{
    // The last reference finishes an entry being written: the writer's destructor does.
    if (kind == Kind::Writer && handler) {
        // Deleting the writer runs its Finish, which still uses this object's entry, name, unit
        // and archive, so it has to happen before any of them is given up. The unit lets go of the
        // handler first, so that it holds no pointer to an object being destroyed.
        unit.handler = nullptr;
        delete handler;
        handler = nullptr;
    }
    unit.Release();
    unit.handler = nullptr;
    delete handler;
    handler = nullptr;
    // The archive reference goes last, because finishing a writer writes through the archive's
    // storage and takes its mutex.
    if (archive)
        ReleaseArchivePtr(archive);
    archive = nullptr;
}

// Finishes a writer and tells how that went; for other files there is nothing to finish and the
// answer is true. The object stays alive, and the Finish that its destructor runs later just
// returns the stored result.
bool MemberFile::Close()
{
    return kind != Kind::Writer || !handler || static_cast<SectorReadWriteHandler*>(handler)->Finish();
}

// Gives up a reader's reference on its archive while the file stays open. Reads go on working
// because MemberReader holds its own reference on the storage and this object has copies of the
// entry, the base and the sizes.
void MemberFile::DropArchive()
{
    if (kind == Kind::Writer)
        return; // a writer needs its archive until it is finished
    if (archive)
        ReleaseArchivePtr(archive);
    archive = nullptr;
    archiveHandle = 0;
}

// The object behind a handle may be of another type, for which the cast gives null, as it does for
// a null handle. Callers have to expect null.
MemberFile* AsMember(HSFile* file)
{
    return file ? dynamic_cast<MemberFile*>(file->object) : nullptr;
}

// ---- Reader

MemberReader::MemberReader(MemberFile* owner, ArchiveStorage* storage, bool checkChunks)
    : owner_(owner), storage_(storage), checkChunks_(checkChunks && owner->chunkSize != 0),
      checkUnits_(!checkChunks_ && (owner->unitCheckError != 0 || !owner->unitChecks.empty()))
{
    // A reference of the reader's own, so that the storage outlives the owner's archive reference
    // (see DropArchive).
    storage_->AddRef();
    // An archive with a parent takes the streamed flag from the parent's open flags, not from its
    // own. The flag is handed on in repair requests.
    if (const TsrArchive* archive = owner->archive)
        streamed_ = ((archive->parent ? archive->parent : archive)->openFlags & SFILE_OPEN_STREAMED) != 0;
    // StreamReader fetches its bytes through this callback, which leads back to ReadRawStored;
    // limits and an attached source therefore hold for chunk reads too.
    stream_.read = SourceRead;
    stream_.context = this;
}

MemberReader::~MemberReader()
{
    storage_->Release();
}

// From storedOffset on, the stored bytes then come from the other file, starting at otherOffset;
// the bytes before it still come from the archive. A second call replaces the first. The sector
// table and the decoded sector are dropped because they were read from the previous source.
bool MemberReader::AttachSource(TsrFile* other, int64_t otherOffset, int64_t storedOffset)
{
    if (!other || otherOffset < 0 || storedOffset < 0)
        return false;
    // The new reference is taken before the old one is released: attaching the file that is
    // already held could otherwise destroy it in between.
    other->AddRef();
    if (heldFile)
        ReleaseFileObject(heldFile);
    heldFile = other;
    sourceOffset_ = otherOffset;
    sourceStart_ = storedOffset;
    hasSource_ = true;
    tableLoaded_ = false;
    decodedIndex_ = -1;
    return true;
}

// Reads stored bytes without checking them; positions count from the start of the entry's data.
// With sourceStart_ 1000 and sourceOffset_ 200, a read of 300 bytes at 900 takes its last 200
// bytes from position 200 of the attached file and its first 100 from the archive.
bool MemberReader::ReadRawStored(uint64_t offset, void* buffer, size_t length)
{
    const BlockEntry& e = owner_->entry;
    // The chunk digests lie directly behind the stored bytes and are read through here as well, so
    // they count towards the limit. The test below subtracts instead of adding, so that a huge
    // offset or length cannot wrap past it.
    const uint64_t limit = e.storedSize + DigestBytes(owner_->chunkSize, e.storedSize);
    if (offset > limit || length > limit - offset)
        return Fail(SFILE_ERROR_FILE_CORRUPT);
    auto* out = static_cast<uint8_t*>(buffer);
    if (hasSource_ && offset + length > uint64_t(sourceStart_)) {
        // The part from the attached file.
        const uint64_t from = std::max<uint64_t>(offset, uint64_t(sourceStart_));
        size_t done = 0;
        const size_t skip = size_t(from - offset);
        while (done < length - skip) {
            const auto piece = uint32_t(std::min(length - skip - done, kCopyPiece));
            uint32_t count = 0;
            // A read that succeeds with fewer bytes than asked counts as failed, since the rest of
            // the piece would hold whatever the buffer held before.
            if (!heldFile->unit.ReadAt(out + skip + done, sourceOffset_ + int64_t(from - uint64_t(sourceStart_) + done),
                                       piece, &count) ||
                count != piece)
                return Fail(SFILE_ERROR_MEDIA_READ);
            done += piece;
        }
        // What is left is the part in front of the attached range, which the archive's storage
        // supplies.
        length = skip;
        if (length == 0)
            return true;
    }
    if (!storage_->Read(owner_->base + int64_t(e.position + offset), out, length))
        return Fail(SFILE_ERROR_MEDIA_READ);
    return true;
}

// Positions are relative to the entry's stored data. A negative one is refused before the cast
// would turn it into a huge offset. The count is left as it is: the read gives all of it or fails.
bool MemberReader::SourceRead(void* context, void* buffer, int64_t position, uint32_t* count)
{
    auto* self = static_cast<MemberReader*>(context);
    return position >= 0 && self->ReadRawStored(uint64_t(position), buffer, *count);
}

// Compares a whole chunk with its stored digest. On a mismatch it notes the chunk's index in
// mismatch_, by which ReadChecked tells damage that may be repaired from other failures. A chunk
// without a digest counts as a mismatch.
bool MemberReader::CheckChunk(uint64_t index, const uint8_t* data, size_t length)
{
    uint8_t digest[16];
    Hash::MD5(digest, data, length);
    if (index * 16 + 16 <= digests_.size() && std::memcmp(digest, digests_.data() + index * 16, 16) == 0)
        return true;
    mismatch_ = index;
    return Fail(SFILE_ERROR_CHECKSUM_MISMATCH);
}

// Asks the file's error handler to have a damaged chunk fetched again; true means that another
// read is worth trying. Without a handler of the right type there is no repair and the mismatch
// stands.
bool MemberReader::RepairChunk(uint64_t k, uint32_t attempt)
{
    auto* handler = dynamic_cast<TsrErrorHandler*>(owner_->unit.file.errorHandler);
    if (!handler)
        return false;
    const BlockEntry& e = owner_->entry;
    const uint64_t q = owner_->chunkSize;
    // For chunk 2 of 40000 stored bytes in chunks of 16384, the data range starts at 32768 and is
    // 7232 bytes long, and its digest lies at 40000 + 2 * 16 = 40032, both counted from the start
    // of the stored data.
    const uint64_t start = k * q;
    const int64_t at = owner_->base + int64_t(e.position);
    RepairRequest request;
    request.what = "chunk";
    request.index = k;
    request.name = owner_->name.c_str();
    request.streamed = streamed_;
    request.container = storage_->file ? storage_->file->unit.file.handle : nullptr;
    // The chunk and the digest that covers it: either may be the damaged one.
    request.ranges[0] = {at + int64_t(start), int64_t(std::min(q, e.storedSize - start))};
    request.ranges[1] = {at + int64_t(e.storedSize + k * 16), 16};
    request.rangeCount = 2;
    if (!handler->OnChecksumMismatch(request, attempt))
        return false;
    // The digests may have been fetched again too, so the copy in memory is dropped and the next
    // attempt loads them anew.
    digestsLoaded_ = false;
    return true;
}

// Picks the check for a range of stored bytes: chunk digests with repair, unit checks, or none.
// The constructor turns unit checks off when chunk digests are checked, so a read goes through one
// of them at most.
bool MemberReader::ReadChecked(uint64_t offset, void* buffer, uint32_t length)
{
    if (length == 0)
        return true;
    // Bytes of a file with an attached source are read without digest or unit checks, those in
    // front of the attached range included. Sector checksums are still applied when its sectors
    // are decoded.
    if (hasSource_)
        return ReadRawStored(offset, buffer, length);
    if (!checkChunks_)
        return checkUnits_ ? ReadUnitChecked(offset, static_cast<uint8_t*>(buffer), length)
                           : ReadRawStored(offset, buffer, length);
    // A chunk that fails its digest is read and checked again for as long as the error
    // handler has it fetched again; its refusal leaves the mismatch as the error.
    for (uint32_t attempt = 1;; ++attempt) {
        // Cleared for each attempt: an index left from the one before would make a plain read
        // error look like a damaged chunk and ask for another repair.
        mismatch_ = kNoMismatch;
        if (ReadChunksChecked(offset, buffer, length))
            return true;
        if (mismatch_ == kNoMismatch || !RepairChunk(mismatch_, attempt))
            return false;
    }
}

// Checks each chunk that the range touches as a whole, though the caller may want just part of it.
// The length must not be zero, as the index of the last chunk comes from offset + length - 1;
// ReadChecked sees to that.
bool MemberReader::ReadChunksChecked(uint64_t offset, void* buffer, uint32_t length)
{
    const BlockEntry& e = owner_->entry;
    if (offset + length > e.storedSize)
        return Fail(SFILE_ERROR_FILE_CORRUPT);
    // The digests of the whole entry are loaded once, on the first checked read, and kept until a
    // repair discards them. They are marked as loaded after the read succeeded, so a failed one is
    // tried again.
    if (!digestsLoaded_) {
        try {
            digests_.resize(size_t(DigestBytes(owner_->chunkSize, e.storedSize)));
        } catch (const std::bad_alloc&) {
            return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        }
        if (!ReadRawStored(e.storedSize, digests_.data(), digests_.size()))
            return false;
        digestsLoaded_ = true;
    }
    const uint64_t q = owner_->chunkSize;
    stream_.destination = static_cast<uint8_t*>(buffer);
    stream_.length = length;
    stream_.chunkSize = uint32_t(q);
    stream_.totalSize = int64_t(e.storedSize);
    const int mode = StreamReader::Plan(&stream_, int64_t(offset));
    if (!StreamReader::ReadOrigin(&stream_, int64_t(offset), mode))
        return SFileGetLastError() ? false : Fail(SFILE_ERROR_MEDIA_READ);
    const uint64_t first = offset / q;
    const uint64_t last = (offset + length - 1) / q;
    // In this mode the range lies within one chunk and the whole chunk sits in the work buffer. It
    // is checked there, and the wanted part is copied out afterwards.
    if (mode == 1) {
        const uint64_t start = first * q;
        if (!CheckChunk(first, stream_.work.data, size_t(std::min(q, e.storedSize - start))))
            return false;
        std::memcpy(buffer, stream_.work.data + (offset - start), length);
        return true;
    }
    // Whole chunks were read into the caller's buffer, partly wanted ones at either end into the
    // work buffer. With chunks of 16384 and 40000 stored bytes, reading 25000 bytes at 10000
    // touches chunks 0 to 2: chunk 0 is checked in the work buffer, chunk 1 at buffer + 6384, and
    // chunk 2 in the work buffer behind chunk 0.
    for (uint64_t k = first; k <= last; ++k) {
        const uint64_t start = k * q;
        const uint64_t end = std::min(start + q, e.storedSize);
        const uint8_t* data = nullptr;
        if (start >= offset && end <= offset + length)
            data = static_cast<const uint8_t*>(buffer) + (start - offset);
        else if (k == first && stream_.before)
            data = stream_.work.data;
        else if (k == last && stream_.after)
            data = stream_.work.data + (stream_.before ? q : 0);
        if (!data || !CheckChunk(k, data, size_t(end - start))) {
            std::memset(buffer, 0, length); // no unchecked byte stays in the caller's buffer
            return data ? false : Fail(SFILE_ERROR_FILE_CORRUPT);
        }
    }
    return true;
}

// Reads stored bytes of an untransformed entry unit by unit: whole units straight into the
// buffer, parts of units through a one-unit buffer; each unit's CRC-32 is checked before any
// of its bytes is handed out.
bool MemberReader::ReadUnitChecked(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    // Set at opening when the check values could not be loaded or did not fit the entry. The file
    // opens all the same, but reads that would need the values fail with this code.
    if (owner_->unitCheckError)
        return Fail(owner_->unitCheckError);
    const BlockEntry& e = owner_->entry;
    const uint64_t u = owner_->unitSize;
    const uint64_t end = offset + length;
    if (end > e.storedSize || u == 0)
        return Fail(SFILE_ERROR_FILE_CORRUPT);
    // A unit without a check value fails like a damaged one.
    const auto check = [&](uint64_t k, const uint8_t* data, size_t count) {
        return k < owner_->unitChecks.size() && UnitCheck(data, count) == owner_->unitChecks[size_t(k)];
    };
    uint64_t k = offset / u;
    while (k * u < end) {
        const uint64_t start = k * u;
        const uint64_t unitEnd = std::min(start + u, e.storedSize);
        if (start >= offset && unitEnd <= end) {
            // A run of whole units.
            uint64_t last = k;
            // Extends the run while the next unit is wanted in full, counting a short last unit as
            // whole. With units of 4096 and 10000 stored bytes, reading 9000 bytes at 1000 takes
            // unit 0 through the one-unit buffer, then units 1 and 2 as one read of 5904 bytes at
            // 4096.
            while ((last + 1) * u < end && std::min((last + 2) * u, e.storedSize) <= end)
                ++last;
            const uint64_t runEnd = std::min((last + 1) * u, e.storedSize);
            uint8_t* out = buffer + (start - offset);
            if (!ReadRawStored(start, out, size_t(runEnd - start)))
                return false;
            for (uint64_t i = k; i <= last; ++i) {
                const uint64_t from = i * u;
                if (!check(i, out + (from - start), size_t(std::min(from + u, runEnd) - from))) {
                    std::memset(out, 0, size_t(runEnd - start)); // nothing unchecked is left behind
                    return Fail(SFILE_ERROR_CHECKSUM_MISMATCH);
                }
            }
            k = last + 1;
            continue;
        }
        // The last partly read unit stays in unit_, so that small reads in a row fetch and check
        // it once. The index is set to -1 before the buffer is overwritten; otherwise a failed
        // read would leave it claiming a unit that is not there.
        if (unitIndex_ != int64_t(k)) {
            try {
                unit_.resize(size_t(unitEnd - start));
            } catch (const std::bad_alloc&) {
                return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
            }
            unitIndex_ = -1;
            if (!ReadRawStored(start, unit_.data(), unit_.size()))
                return false;
            if (!check(k, unit_.data(), unit_.size()))
                return Fail(SFILE_ERROR_CHECKSUM_MISMATCH);
            unitIndex_ = int64_t(k);
        }
        const uint64_t from = std::max(offset, start);
        const uint64_t to = std::min(end, unitEnd);
        std::memcpy(buffer + (from - offset), unit_.data() + (from - start), size_t(to - from));
        ++k;
    }
    return true;
}

// Cuts a length of any size into pieces for ReadChecked. A failure part way leaves the earlier
// pieces in the buffer, so callers must not use it when this returns false.
bool MemberReader::ReadStored(uint64_t offset, void* buffer, size_t length)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (length) {
        const auto piece = uint32_t(std::min(length, kCopyPiece));
        if (!ReadChecked(offset, out, piece))
            return false;
        out += piece;
        offset += piece;
        length -= piece;
    }
    return true;
}

bool MemberReader::VerifySectors(bool* checkable)
{
    *checkable = true;
    if (!tableLoaded_ && !LoadSectorTable())
        return false;
    const uint64_t n = offsets_.size() - 2;
    // A check value of 0 stands for a sector without a checksum. One such sector, or no check
    // values at all, makes the file not checkable: the result is then true with the flag cleared,
    // and the caller has to look at both.
    if (checks_.size() != n || std::find(checks_.begin(), checks_.end(), 0u) != checks_.end()) {
        *checkable = false;
        return true;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t length = offsets_[i + 1] - offsets_[i];
        try {
            stored_.resize(length);
        } catch (const std::bad_alloc&) {
            return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        }
        if (!ReadRawStored(offsets_[i], stored_.data(), length))
            return false;
        if (System_Tessar::SectorChecksum(stored_.data(), length) != checks_[i])
            return Fail(SFILE_ERROR_CHECKSUM_MISMATCH);
    }
    return true;
}

// Loads the table in front of a transformed file's sectors: n sector starts, the end of the last
// sector and the end of the check values, 32 bits each. Three sectors thus have a table of 4 * (3
// + 2) = 20 bytes. An entry with no sectors is refused; the writer stores empty content
// untransformed.
bool MemberReader::LoadSectorTable()
{
    const BlockEntry& e = owner_->entry;
    const uint32_t unit = UnitOf(e, owner_->unitSize);
    const uint64_t n = SectorCount(e.fileSize, unit);
    const uint64_t tableBytes = 4 * (n + 2);
    if (n == 0 || tableBytes > e.storedSize)
        return Fail(SFILE_ERROR_FILE_CORRUPT);
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(tableBytes));
        offsets_.resize(size_t(n + 2));
    } catch (const std::bad_alloc&) {
        return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!ReadStored(0, bytes.data(), bytes.size()))
        return false;
    for (size_t i = 0; i < offsets_.size(); ++i)
        offsets_[i] = GetLE32(bytes.data() + 4 * i);
    // Must pass before an offset is used: decoding takes sector lengths as differences of
    // neighbours and sizes its buffers by them, so a descending pair would wrap to a huge length.
    if (const uint32_t code = CheckSectorTable(offsets_.data(), e.storedSize, e.fileSize, unit))
        return Fail(code);
    checks_.clear();
    // The last two offsets are equal when no check values were stored; checks_ then stays empty
    // and sectors are decoded without a checksum.
    if (offsets_[n + 1] != offsets_[n]) {
        std::vector<uint8_t> sums(size_t(4 * n));
        if (!ReadStored(offsets_[n], sums.data(), sums.size()))
            return false;
        checks_.resize(size_t(n));
        for (size_t i = 0; i < n; ++i)
            checks_[i] = GetLE32(sums.data() + 4 * i);
    }
    try {
        stored_.reserve(unit);
    } catch (const std::bad_alloc&) {
        return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    }
    // Set at the very end, so that a load that failed anywhere is done again by the next read.
    tableLoaded_ = true;
    return true;
}

namespace {

// Carries one sector's decoding parameters into the delivery callback and its outcome back out.
// The callback returns a mere bool; delivered and status let TransformSector tell a failed
// checksum from a failed decoding.
struct SectorTarget {
    uint8_t* destination;
    uint32_t expected;
    bool imploded;
    bool verified; // the sector has a checksum, checked before delivery
    bool delivered = false;
    System_SComp::CodecStatus status = System_SComp::CodecStatus::Ok;
};

// Runs when DeliverVerifiedSector hands the sector on, that is, after its checksum passed or when
// it has none. A sector whose checksum fails does not get here, which leaves delivered false.
bool DecodeDelivered(void* context, int64_t, uint32_t* count, void* buffer, uint32_t)
{
    auto* target = static_cast<SectorTarget*>(context);
    target->delivered = true;

    target->status = System_SComp::DecompressSector(target->imploded, buffer, *count, target->destination,
                                                    target->expected, target->verified);
    return target->status == System_SComp::CodecStatus::Ok;
}

} // namespace

// Full sectors have the unit's length and the last one what remains: with units of 4096, sector 2
// of a 10000-byte file has 10000 - 8192 = 1808 bytes. The index must be below the sector count, or
// the subtraction wraps.
uint32_t MemberReader::LogicalSize(uint64_t index) const
{
    const BlockEntry& e = owner_->entry;
    const uint32_t unit = UnitOf(e, owner_->unitSize);
    return uint32_t(std::min<uint64_t>(unit, e.fileSize - index * unit));
}

// Deciphers, checks and decodes one stored sector and returns 0 or an error code. It changes no
// member and leaves setting the error for the result to its caller, which is what lets DecodeSlice
// run it on several threads. The input is changed by deciphering, and for a sector kept as it was
// it may be the destination itself.
uint32_t MemberReader::TransformSector(uint64_t index, uint8_t* in, uint8_t* destination) const
{
    const BlockEntry& e = owner_->entry;
    const uint32_t start = offsets_[index];
    const uint32_t length = offsets_[index + 1] - start;
    const uint32_t logical = LogicalSize(index);
    // A sector kept as it was (no gain from compressing it) leaves zeros when it fails, never
    // unchecked bytes; a decoded one leaves what decoding wrote.
    const auto failed = [&](uint32_t code) {
        if (length == logical)
            std::memset(destination, 0, logical);
        return code;
    };
    SectorTarget target{destination, logical, (e.flags & kFileImploded) != 0, false};
    // The sector's index is added to the file key, so each sector has a key stream of its own and
    // can be deciphered without those before it. SectorPacker::StoreSector derives it the same
    // way, and the two must stay in step.
    if (owner_->ciphered) // deciphered before its checksum is checked
        Salsa20Xor(owner_->cipherKey, uint32_t(owner_->fileKey + uint32_t(index)), 0, in, length);
    SectorReader reader;
    reader.sectorOffsets = offsets_.data();
    reader.sectorIndex = uint32_t(index);
    reader.base = owner_->base + int64_t(e.position);
    reader.file = owner_;
    reader.checksumBlockSize = owner_->chunkSize;
    reader.deliver = DecodeDelivered;
    reader.deliverContext = &target;
    reader.sectorChecksums = checks_.empty() ? nullptr : checks_.data();
    reader.sectorChecksumCount = uint32_t(checks_.size());
    target.verified = ExpectedSectorChecksum(reader) != 0;
    uint32_t count = length;
    if (DeliverVerifiedSector(&reader, start, &count, in, length))
        return 0;
    if (!target.delivered)
        return failed(SFILE_ERROR_CHECKSUM_MISMATCH);
    const uint32_t code = System_SComp::SFileErrorOf(target.status);
    return failed(code ? code : SFILE_ERROR_FILE_CORRUPT);
}

// Reads and decodes a single sector. A stored length equal to the logical one marks a sector that
// was not compressed; other sectors are staged in stored_, which is a member, so this method must
// not run on two threads at once.
bool MemberReader::DecodeSector(uint64_t index, uint8_t* destination)
{
    const uint32_t start = offsets_[index];
    const uint32_t length = offsets_[index + 1] - start;
    const uint32_t logical = LogicalSize(index);
    // A sector kept as it was (no gain from compressing it) is read straight into place and
    // checked there; whatever fails leaves zeros, never unchecked bytes, behind.
    const bool inPlace = length == logical;
    uint8_t* in = destination;
    if (!inPlace) {
        try {
            stored_.resize(length);
        } catch (const std::bad_alloc&) {
            return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        }
        in = stored_.data();
    }
    if (!ReadChecked(start, in, length)) {
        if (inPlace)
            std::memset(destination, 0, logical);
        return false;
    }
    if (const uint32_t code = TransformSector(index, in, destination))
        return Fail(code);
    return true;
}

namespace {

// A slice of whole sectors is read in one piece and decoded on several threads when at least
// this many of its sectors need work (decoding, deciphering or a checksum); it ends after this
// many sectors or stored bytes, which bounds its staging buffer.
constexpr uint32_t kParallelSectors = 2;
constexpr uint64_t kSliceSectors = 64;
constexpr uint64_t kSliceStored = uint64_t(4) << 20;

// What the threads of one slice share. Each item writes its own code and its own part of the
// output and reads its own part of the staging buffer, so no lock is needed.
struct SliceJob {
    const MemberReader* reader;
    uint64_t first;
    uint32_t unit;
    uint8_t* staging; // the stored bytes from offsets[first] on
    uint8_t* out;
    uint32_t* codes;
    const uint32_t* offsets;
};

} // namespace

// Decodes a run of whole sectors in parallel. Done and Failed are final, the latter with the error
// set. Sequential means that nothing was decided and the caller must decode the sectors one by
// one; besides small slices, a lack of memory or a failed read ends that way.
MemberReader::SliceResult MemberReader::DecodeSlice(uint64_t first, uint64_t last, uint8_t* out)
{
    const BlockEntry& e = owner_->entry;
    const uint32_t unit = UnitOf(e, owner_->unitSize);
    // Chunk digests are checked and repaired chunk by chunk as the sectors are read: those
    // reads stay one sector at a time.
    if (checkChunks_ && !hasSource_)
        return SliceResult::Sequential;
    // Counts the sectors that need more than a copy: enciphered, compressed or carrying a
    // checksum. Counting stops at the threshold, as more makes no difference.
    uint32_t busy = 0;
    for (uint64_t i = first; i <= last && busy < kParallelSectors; ++i)
        busy += owner_->ciphered || offsets_[i + 1] - offsets_[i] != LogicalSize(i) ||
                (i < checks_.size() && checks_[i]);
    if (busy < kParallelSectors || DecodePool::HelperCount() == 0)
        return SliceResult::Sequential;
    const uint32_t base = offsets_[first];
    const uint32_t storedBytes = offsets_[last + 1] - base;
    const auto count = uint32_t(last - first + 1);
    std::unique_ptr<uint8_t[]> staging(new (std::nothrow) uint8_t[storedBytes]);
    std::unique_ptr<uint32_t[]> codes(new (std::nothrow) uint32_t[count]);
    if (!staging || !codes)
        return SliceResult::Sequential;
    // A failed read is left to the sector-by-sector path, which fails at the same sector.
    if (!ReadChecked(base, staging.get(), storedBytes))
        return SliceResult::Sequential;
    SliceJob job{this, first, unit, staging.get(), out, codes.get(), offsets_.data()};
    DecodePool::Run(
        count,
        [](void* context, uint32_t item) {
            const auto& j = *static_cast<const SliceJob*>(context);
            const uint64_t index = j.first + item;
            uint8_t* destination = j.out + uint64_t(item) * j.unit;
            try { // nothing may leave a helper thread
                j.codes[item] =
                    j.reader->TransformSector(index, j.staging + (j.offsets[index] - j.offsets[j.first]), destination);
            } catch (const std::bad_alloc&) {
                j.codes[item] = SFILE_ERROR_NOT_ENOUGH_MEMORY;
            }
        },
        &job);
    // The codes are looked at after the whole slice has run, so the error reported does not depend
    // on which thread failed first.
    for (uint32_t i = 0; i < count; ++i) {
        if (codes[i]) {
            Fail(codes[i]); // the first failing sector in file order
            return SliceResult::Failed;
        }
    }
    return SliceResult::Done;
}

// Cuts a run of whole sectors into slices, tries each in parallel and falls back to DecodeSector.
// Sector i lands at (i - first) * unit in the output. A short last sector fits because nothing
// follows it.
bool MemberReader::DecodeWholeSectors(uint64_t first, uint64_t last, uint8_t* out)
{
    const uint32_t unit = UnitOf(owner_->entry, owner_->unitSize);
    for (uint64_t index = first; index <= last;) {
        uint64_t end = index;
        // The stored size tested includes sector end + 1, the one about to be added; end < last
        // keeps end + 2 within the table. A run of 100 small sectors becomes the slices 0 to 63
        // and 64 to 99. A slice has at least one sector even if that sector alone passes the byte
        // limit.
        while (end < last && end - index + 1 < kSliceSectors && offsets_[end + 2] - offsets_[index] <= kSliceStored)
            ++end;
        uint8_t* at = out + (index - first) * unit;
        SliceResult result = end > index ? DecodeSlice(index, end, at) : SliceResult::Sequential;
        if (result == SliceResult::Failed)
            return false;
        for (uint64_t i = index; result == SliceResult::Sequential && i <= end; ++i, at += unit) {
            if (!DecodeSector(i, at))
                return false;
        }
        index = end + 1;
    }
    return true;
}

// Reads logical content of a transformed file: runs of whole sectors are decoded straight into the
// buffer, partly wanted ones through decoded_. The range must end within the file, which Read
// ensures by cutting the length.
bool MemberReader::ReadContent(uint8_t* buffer, uint64_t position, uint32_t length)
{
    const BlockEntry& e = owner_->entry;
    if (!tableLoaded_ && !LoadSectorTable())
        return false;
    const uint32_t unit = UnitOf(e, owner_->unitSize);
    const uint64_t end = position + length;
    for (uint64_t index = position / unit; index * unit < end; ++index) {
        const uint64_t start = index * unit;
        const uint64_t logical = std::min<uint64_t>(unit, e.fileSize - start);
        const uint64_t from = std::max(position, start);
        const uint64_t to = std::min(end, start + logical);
        uint8_t* out = buffer + (from - position);
        if (from == start && to == start + logical) {
            // The run of whole sectors from here.
            uint64_t last = index;
            // The second condition takes in a short last sector when the read reaches the end of
            // the file. With units of 4096 and a 10000-byte file, reading 5904 bytes at 4096
            // starts at sector 1; sector 2 would end at 12288, past the read, yet joins the run
            // because the file ends at 10000.
            while ((last + 2) * unit <= end || ((last + 1) * unit < end && e.fileSize <= end))
                ++last;
            if (!DecodeWholeSectors(index, last, out))
                return false;
            index = last;
            continue;
        }
        // The sector decoded last is kept, so that small reads in a row decode it once. Its index
        // is cleared first, because a failed decoding leaves the buffer without valid content.
        if (decodedIndex_ != int64_t(index)) {
            try {
                decoded_.resize(unit);
            } catch (const std::bad_alloc&) {
                return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
            }
            decodedIndex_ = -1;
            if (!DecodeSector(index, decoded_.data()))
                return false;
            decodedIndex_ = int64_t(index);
        }
        std::memcpy(out, decoded_.data() + (from - start), size_t(to - from));
    }
    return true;
}

// The patched result, built on the first read; a failed build fails every read alike, so no
// part of a result is ever handed out.
bool MemberReader::ReadPatched(uint8_t* buffer, uint64_t position, uint32_t length)
{
    MemberFile::PatchChain& chain = *owner_->chain;
    if (!chain.built && !chain.error) {
        const BlockEntry& e = owner_->entry;
        std::vector<uint8_t> image;
        try {
            image.resize(size_t(e.storedSize));
        } catch (const std::bad_alloc&) {
            return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        }
        // A failure to read the patch image is not recorded in the chain, so a later read tries
        // again. An error from building the result is recorded and stays.
        if (!image.empty() && !ReadChecked(0, image.data(), uint32_t(image.size())))
            return false;
        chain.error = BuildPatchedContent(owner_, image, &chain.text);
        chain.built = chain.error == 0;
    }
    if (chain.error)
        return Fail(chain.error);
    std::memcpy(buffer, chain.content.data() + position, length);
    return true;
}

// Reading at or behind the end succeeds with a count of 0, and a range across the end is cut
// there. On failure the count stays 0, even if some bytes have reached the buffer.
bool MemberReader::Read(IOUnit&, void* buffer, int64_t position, uint32_t length, uint32_t* count)
{
    if (count)
        *count = 0;
    const BlockEntry& e = owner_->entry;
    if (owner_->chain) {
        if (position < 0 || (length && !buffer))
            return Fail(SFILE_ERROR_INVALID_PARAMETER);
        if (uint64_t(position) >= e.fileSize)
            return true;
        const auto n = uint32_t(std::min<uint64_t>(length, e.fileSize - uint64_t(position)));
        const bool done = ReadPatched(static_cast<uint8_t*>(buffer), uint64_t(position), n);
        if (done && count)
            *count = n;
        return done;
    }
    // Raw and untransformed files give their stored bytes and end at the stored size; decoded
    // content ends at the logical size. Either way the bytes go through ReadChecked.
    const bool asStored = owner_->raw || !e.Transformed();
    const uint64_t size = asStored ? e.storedSize : e.fileSize;
    if (position < 0 || (length && !buffer))
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    if (uint64_t(position) >= size)
        return true;
    const auto n = uint32_t(std::min<uint64_t>(length, size - uint64_t(position)));
    const bool done = asStored ? ReadChecked(uint64_t(position), buffer, n)
                               : ReadContent(static_cast<uint8_t*>(buffer), uint64_t(position), n);
    if (done && count)
        *count = n;
    return done;
}

bool MemberReader::Write(IOUnit&, const void*, int64_t, uint32_t)
{
    return Fail(SFILE_ERROR_ACCESS_DENIED);
}

// ---- Sector packer

void SectorPacker::Begin(uint32_t unit, uint64_t plannedSize, const std::vector<uint16_t>& methods,
                         StoreFunction store, void* context)
{
    unit_ = unit;
    plannedSectors_ = SectorCount(plannedSize, unit);
    methods_ = methods;
    store_ = store;
    context_ = context;
    pending_.clear();
    packed_.clear();
    offsets_.clear();
    checks_.clear();
    content_ = 0;
    // Sectors are stored from behind the space for the planned table, which is written last, once
    // the offsets are known. All progress is reset here so that a writer can plan again before any
    // content; a cipher set by SetCipher stays.
    storedEnd_ = 4 * (plannedSectors_ + 2);
    error_ = 0;
}

// Compresses, checksums, enciphers and stores one sector at storedEnd_. checks_ and offsets_ grow
// together, one element per stored sector.
bool SectorPacker::StoreSector(const uint8_t* data, size_t length)
{
    if (packed_.size() < unit_)
        packed_.resize(unit_);
    size_t written = 0;
    const auto status = System_SComp::CompressSector(methods_, data, length, packed_.data(), packed_.size(), &written);
    if (status != System_SComp::CodecStatus::Ok) {
        error_ = System_SComp::SFileErrorOf(status) ? System_SComp::SFileErrorOf(status) : SFILE_ERROR_WRITE;
        return false;
    }
    // A transformed file's stored data, table and checks included, stays below 4 GiB.
    const uint64_t sectors = offsets_.size() + 1;
    // Offsets are 32 bits wide. The margin of 8 * (sectors + 2) is enough for a table of 4 * (n +
    // 2) bytes and check values of 4 * n bytes, so Finish can still write both after the last
    // sector.
    if (storedEnd_ + written + 8 * (sectors + 2) > 0xFFFFFFFFu) {
        error_ = SFILE_ERROR_NOT_SUPPORTED;
        return false;
    }
    // An encrypted sector's checksum covers it deciphered, so that a wrong key fails the check
    // as damage does.
    checks_.push_back(SectorChecksum(packed_.data(), uint32_t(written)));
    if (cipher_)
        Salsa20Xor(key_, uint32_t(fileKey_ + uint32_t(offsets_.size())), 0, packed_.data(), written);
    if (!store_(context_, storedEnd_, packed_.data(), written)) {
        // The check value was added before the store, so it is taken back to keep both lists the
        // same length.
        checks_.pop_back();
        error_ = SFILE_ERROR_WRITE;
        return false;
    }
    offsets_.push_back(uint32_t(storedEnd_));
    storedEnd_ += written;
    return true;
}

void SectorPacker::SetCipher(const uint8_t* key, uint32_t fileKey)
{
    cipher_ = true;
    std::memcpy(key_, key, sizeof key_);
    fileKey_ = fileKey;
}

// Collects content into sectors of exactly one unit; whole units are taken from the caller's data
// without a copy. With units of 4096, appending 5000 bytes stores one sector and keeps 904;
// appending 4000 more fills that up with 3192, stores it and keeps 808.
bool SectorPacker::Append(const uint8_t* data, size_t length)
{
    try {
        while (length) {
            if (pending_.empty() && length >= unit_) {
                if (!StoreSector(data, unit_))
                    return false;
                data += unit_;
                length -= unit_;
                content_ += unit_;
                continue;
            }
            const size_t take = std::min<size_t>(length, unit_ - pending_.size());
            pending_.insert(pending_.end(), data, data + take);
            data += take;
            length -= take;
            content_ += take;
            if (pending_.size() == unit_) {
                if (!StoreSector(pending_.data(), pending_.size()))
                    return false;
                pending_.clear();
            }
        }
    } catch (const std::bad_alloc&) {
        error_ = SFILE_ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    return true;
}

// Stores the short last sector, then the table and the check values, and gives the total stored
// size. Without content it stores nothing and gives 0, which the caller must turn into an
// untransformed empty entry.
bool SectorPacker::Finish(uint64_t* storedSize, bool (*move)(void*, uint64_t, uint64_t, uint64_t))
{
    *storedSize = 0;
    if (!pending_.empty()) {
        if (!StoreSector(pending_.data(), pending_.size()))
            return false;
        pending_.clear();
    }
    const uint64_t n = offsets_.size();
    if (n == 0)
        return true;
    const uint64_t planned = 4 * (plannedSectors_ + 2);
    const uint64_t table = 4 * (n + 2);
    // With 3 sectors planned and 4 written, the table grows from 20 to 24 bytes, so all sectors
    // and their offsets move up by 4. A caller that passes no move function has to hit the planned
    // count exactly.
    if (table != planned) {
        // The content came out longer or shorter than planned: the sectors move behind a
        // table of the right length.
        if (!move || !move(context_, planned, table, storedEnd_ - planned)) {
            error_ = SFILE_ERROR_WRITE;
            return false;
        }
        for (uint32_t& offset : offsets_)
            offset = uint32_t(offset - planned + table);
        storedEnd_ = storedEnd_ - planned + table;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(table));
    for (size_t i = 0; i < n; ++i)
        PutLE32(bytes.data() + 4 * i, offsets_[i]);
    // The two closing entries: where the last sector ends, which is also where the check values
    // begin, and where those end.
    PutLE32(bytes.data() + 4 * n, uint32_t(storedEnd_));
    PutLE32(bytes.data() + 4 * (n + 1), uint32_t(storedEnd_ + 4 * n));
    std::vector<uint8_t> sums(size_t(4 * n));
    for (size_t i = 0; i < n; ++i)
        PutLE32(sums.data() + 4 * i, checks_[i]);
    if (!store_(context_, 0, bytes.data(), bytes.size()) || !store_(context_, storedEnd_, sums.data(), sums.size())) {
        error_ = SFILE_ERROR_WRITE;
        return false;
    }
    *storedSize = storedEnd_ + 4 * n;
    return true;
}

// ---- Writer

namespace {

uint32_t BaseFlags(uint16_t version)
{
    return kFileExists | (version >= 2 ? kFileComplete : 0);
}

} // namespace

// Decides how the content will be stored, before any of it arrives. Raw files and patch images are
// kept as they are whatever the flags ask, and the single-unit flag survives only together with
// compression and for a planned size from 1 to kSectorSizeMax.
SectorReadWriteHandler::SectorReadWriteHandler(MemberFile* owner, TsrArchive* archive, uint32_t createFlags, uint64_t plannedSize)
    : owner_(owner), archive_(archive)
{
    const ArchiveHeader& h = archive->header;
    owner->raw = (createFlags & 0x400) != 0;
    patch_ = (createFlags & kFilePatch) != 0;
    // A patch image is stored as it is: its entry's file size is the patched result's.
    compress_ = (createFlags & kFileCompressed) && !owner->raw && !patch_;
    uint32_t unit = h.logicalSectorSize;
    BlockEntry& e = owner->entry;
    e.flags = BaseFlags(h.version);
    e.marker = h.version >= 2 ? kExtendedFlagsMarker : 0;
    if (compress_ && (createFlags & kFileSingleUnit) && plannedSize > 0 && plannedSize <= kSectorSizeMax) {
        unit = uint32_t(plannedSize);
        e.flags |= kFileSingleUnit;
    }
    // A file whose stored form could pass 4 GiB is stored as it is.
    if (compress_ && plannedSize + 8 * SectorCount(plannedSize, unit) + 8 >= 0xFFFFFFFFu)
        compress_ = false;
    if (compress_)
        e.flags |= kFileCompressed;
    else
        e.flags &= ~kFileSingleUnit;
    if (h.flags & kArchiveKeepTimes)
        e.time = Time::GetTimestamp();
    owner->unitSize = unit;
    sum_.sum.crc = 0;
    Hash::MD5Init(&sum_.sum.md5);
    sum_.sum.count = 0;
    // The running checksum covers the content as it is written; at this count HashInOrder makes
    // the digest available without waiting for Finish.
    sum_.end = plannedSize;
    sum_.update = Hash::FileChecksum::Update;
    sum_.finish = FinishChecksumCrcMd5;
    owner->unit.file.onAttributes = OnChecksum;
    owner->unit.file.attributesContext = this;
    if (compress_)
        packer_.Begin(unit, plannedSize, archive->methods, StoreThunk, this);
}

SectorReadWriteHandler::~SectorReadWriteHandler()
{
    Finish(); // nothing when finished already
}

// Called with finished checksums in the file record: copies them to the entry and sets
// digestReady_, which spares Finish from computing them.
bool SectorReadWriteHandler::OnChecksum(void* context, FileRecord* file)
{
    auto* self = static_cast<SectorReadWriteHandler*>(context);
    std::memcpy(self->owner_->entry.md5, file->md5, 16);
    self->owner_->entry.crc = file->crc;
    self->digestReady_ = true;
    return true;
}

// The first failure is kept and makes later writes fail with it; the last error follows the latest
// one. A writer that has failed adds no entry to the archive.
void SectorReadWriteHandler::Fail(uint32_t code)
{
    if (!failure_)
        failure_ = code;
    SFileSetLastError(code);
}

bool SectorReadWriteHandler::StoreThunk(void* context, uint64_t offset, const void* data, size_t length)
{
    return static_cast<SectorReadWriteHandler*>(context)->WriteStored(offset, data, length);
}

bool SectorReadWriteHandler::MoveThunk(void* context, uint64_t from, uint64_t to, uint64_t length)
{
    return static_cast<SectorReadWriteHandler*>(context)->MoveStored(from, to, length);
}

// Stores bytes at an offset within the entry's data. The writer at the archive's tail writes
// straight to disk; others collect in memory until Register finds them a place. storedWritten is
// the highest end reached, not a sum, so rewriting earlier bytes does not raise it.
bool SectorReadWriteHandler::WriteStored(uint64_t offset, const void* data, size_t length)
{
    if (length == 0)
        return true;
    if (atTail) {
        if (!archive_->storage->Write(archive_->base + position + int64_t(offset), data, length)) {
            Fail(SFILE_ERROR_WRITE);
            return false;
        }
    } else {
        try {
            if (memory.size() < offset + length)
                memory.resize(size_t(offset + length));
        } catch (const std::bad_alloc&) {
            Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        std::memcpy(memory.data() + offset, data, length);
    }
    storedWritten = std::max(storedWritten, offset + length);
    return true;
}

// The counterpart of WriteStored, for what can be computed only once all bytes are stored. It sets
// no error code on failure; its callers do.
bool SectorReadWriteHandler::ReadStoredBack(uint64_t offset, void* data, size_t length)
{
    if (!atTail) {
        if (offset + length > memory.size())
            return false;
        std::memcpy(data, memory.data() + offset, length);
        return true;
    }
    return archive_->storage->Read(archive_->base + position + int64_t(offset), data, length);
}

bool SectorReadWriteHandler::MoveStored(uint64_t from, uint64_t to, uint64_t length)
{
    if (!atTail) {
        try {
            if (memory.size() < to + length)
                memory.resize(size_t(to + length));
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::memmove(memory.data() + to, memory.data() + from, size_t(length));
        return true;
    }
    // Piece by piece, from the end when the bytes move up so that none is overwritten before
    // it has been read.
    std::vector<uint8_t> piece(std::min<uint64_t>(length, kCopyPiece));
    for (uint64_t done = 0; done < length;) {
        const uint64_t count = std::min<uint64_t>(piece.size(), length - done);
        // Moving 3 MiB up by 4 bytes copies the last MiB first, then the middle one, then the
        // first. Each piece is read in full before it is written, so an overlap within a piece
        // does no harm.
        const uint64_t at = to > from ? length - done - count : done;
        if (!ReadStoredBack(from + at, piece.data(), size_t(count)) || !WriteStored(to + at, piece.data(), size_t(count)))
            return false;
        done += count;
    }
    return true;
}

// Feeds the running checksum for as long as content arrives in order. A write elsewhere ends that
// for good, and Finish then reads untransformed content back to compute the digest.
bool SectorReadWriteHandler::HashInOrder(uint64_t offset, const uint8_t* data, size_t length)
{
    if (!inOrder_ || length == 0)
        return true;
    if (digestReady_) {
        // More than planned: the digest shown so far no longer holds.
        std::memset(owner_->entry.md5, 0, 16);
        digestReady_ = false;
    }
    if (offset != sum_.sum.count) {
        // Out of order: the digest is computed again at the finish.
        inOrder_ = false;
        return true;
    }
    sum_.update(&sum_.sum, data, length);
    sum_.sum.count += length;
    // At the planned end the digest is ready; the running checksum goes on in case more comes.
    if (sum_.sum.count == sum_.end) {
        // Finishing changes the checksum's state, so it is done on a copy and the original can
        // take further bytes.
        ChecksumState copy = sum_;
        return sum_.finish(&owner_->unit.file, &copy);
    }
    return true;
}

// Takes content in one of three ways: compressed, strictly in order; stored bytes that belong to
// adopted metadata; or plain data at any offset. Once finished or failed, the writer refuses all
// further data.
bool SectorReadWriteHandler::Write(IOUnit&, const void* buffer, int64_t at, uint32_t length)
{
    if (finished_)
        return Tessar::Fail(SFILE_ERROR_ACCESS_DENIED);
    if (failure_)
        return Tessar::Fail(failure_);
    if (at < 0 || (length && !buffer))
        return Tessar::Fail(SFILE_ERROR_INVALID_PARAMETER);
    const auto offset = uint64_t(at);
    const auto* data = static_cast<const uint8_t*>(buffer);
    if (compress_) {
        if (offset != packer_.ContentSize())
            return Tessar::Fail(SFILE_ERROR_INVALID_PARAMETER); // compressed content is written in order
        if ((owner_->entry.flags & kFileSingleUnit) && offset + length > owner_->unitSize)
            return Tessar::Fail(SFILE_ERROR_INVALID_PARAMETER); // one sector holds it all
        HashInOrder(offset, data, length);
        if (!packer_.Append(data, length)) {
            Fail(packer_.LastError());
            return false;
        }
        contentWritten_ = true;
        return true;
    }
    // With adopted metadata the caller supplies bytes that are already in stored form. They must
    // fit the entry's extent, and they are not hashed because the content's digest came with the
    // metadata.
    if (metadata_) {
        const BlockEntry& e = owner_->entry;
        if (offset + length > ExtentBytes(archive_->header, e))
            return Tessar::Fail(SFILE_ERROR_INVALID_PARAMETER);
    }
    // Bytes skipped by a write further on are zero.
    static const uint8_t zeros[4096] = {};
    // With 100 bytes stored, a write at 10000 first stores 9900 zeros as 4096 + 4096 + 1708. They
    // are hashed as well, so a gap of this kind does not break the order of the checksum.
    for (uint64_t gap = storedWritten; gap < offset;) {
        const auto count = size_t(std::min<uint64_t>(sizeof zeros, offset - gap));
        if (!WriteStored(gap, zeros, count))
            return false;
        if (!metadata_)
            HashInOrder(gap, zeros, count);
        gap += count;
    }
    if (!WriteStored(offset, data, length))
        return false;
    if (!metadata_)
        HashInOrder(offset, data, length);
    contentWritten_ = true;
    return true;
}

bool SectorReadWriteHandler::Read(IOUnit&, void*, int64_t, uint32_t, uint32_t* count)
{
    if (count)
        *count = 0;
    return Tessar::Fail(SFILE_ERROR_ACCESS_DENIED);
}

// Turns a position in the entry's data into one on disk. A writer that collects in memory has no
// place on disk yet and answers false.
bool SectorReadWriteHandler::QueryRange(int64_t* at, uint32_t*, bool)
{
    if (!atTail)
        return false;
    *at += archive_->base + position;
    return true;
}

bool SectorReadWriteHandler::Close()
{
    return Finish();
}

// Plans again for a new size, as long as no content has been written; later calls, and negative
// sizes, change nothing and still succeed. The unit of a single-unit file follows the new size,
// and a size that does not fit in one sector turns it into an ordinary sectored file.
bool SectorReadWriteHandler::Grow(FileRecord*, int64_t newSize)
{
    if (!contentWritten_ && newSize >= 0) {
        sum_.end = uint64_t(newSize);
        if (owner_->entry.flags & kFileSingleUnit) {
            if (newSize > 0 && newSize <= int64_t(kSectorSizeMax)) {
                owner_->unitSize = uint32_t(newSize);
            } else {
                owner_->entry.flags &= ~kFileSingleUnit;
                owner_->unitSize = archive_->header.logicalSectorSize;
            }
        }
        if (compress_)
            packer_.Begin(owner_->unitSize, uint64_t(newSize), archive_->methods, StoreThunk, this);
    }
    return true;
}

// Adopts the entry of data that is already in stored form, so that the caller can copy its bytes
// without decoding them. The tests come first, so a refusal leaves the entry as it was, and the
// caller can still write the content in the usual way.
bool SectorReadWriteHandler::TakeMetadata(const BlockEntry& source, uint32_t sourceUnit)
{
    if (contentWritten_ || finished_)
        return false;
    const ArchiveHeader& h = archive_->header;
    const bool transformed = source.Transformed();
    // Readers split a file by their archive's sector size, so a table made for another size would
    // not fit. A single-unit file carries its unit in its own size and can be taken over from any
    // archive.
    if (transformed && !(source.flags & kFileSingleUnit) && sourceUnit != h.logicalSectorSize)
        return false;
    // Delete markers, patches and files with any key flag are refused; a file key may depend on
    // the position, which changes with the copy.
    if (source.flags & (kFileKeyMask | kFileDeleteMarker | kFilePatch))
        return false;
    if (transformed ? source.storedSize > 0xFFFFFFFFu : source.storedSize != source.fileSize)
        return false;
    BlockEntry& e = owner_->entry;
    e.fileSize = source.fileSize;
    e.storedSize = source.storedSize;
    e.flags = BaseFlags(h.version) | (source.flags & (kFileTransformMask | kFileSingleUnit));
    std::memcpy(e.md5, source.md5, 16);
    e.crc = source.crc;
    if (source.time)
        e.time = source.time;
    owner_->raw = true;
    owner_->unit.file.size = int64_t(source.fileSize);
    metadata_ = true;
    compress_ = false;
    digestReady_ = true;
    return true;
}

// Reads the stored bytes back and hashes them. That gives the content's digest only for
// untransformed entries, where both are the same bytes, and Finish calls it for no others.
bool SectorReadWriteHandler::RecomputeContentDigest()
{
    Hash::FileChecksum sum{};
    Hash::MD5Init(&sum.md5);
    std::vector<uint8_t> piece(kCopyPiece);
    const uint64_t size = owner_->entry.storedSize;
    for (uint64_t at = 0; at < size;) {
        const auto count = size_t(std::min<uint64_t>(piece.size(), size - at));
        if (!ReadStoredBack(at, piece.data(), count))
            return false;
        Hash::FileChecksum::Update(&sum, piece.data(), count);
        at += count;
    }
    Hash::MD5Final(&sum.md5, owner_->entry.md5);
    owner_->entry.crc = sum.crc;
    return true;
}

// Writes one digest for each chunk of stored bytes directly behind them, where MemberReader looks
// for them. 40000 stored bytes in chunks of 16384 give three digests, 48 bytes at 40000, the last
// covering 7232 bytes. Table and check values must be in place before, as the digests cover them
// too.
bool SectorReadWriteHandler::WriteChunkDigests(uint64_t storedSize)
{
    const uint32_t q = archive_->header.chunkSize;
    if (q == 0 || storedSize == 0)
        return true;
    std::vector<uint8_t> chunk(q);
    std::vector<uint8_t> digests;
    for (uint64_t at = 0; at < storedSize; at += q) {
        const auto count = size_t(std::min<uint64_t>(q, storedSize - at));
        if (!ReadStoredBack(at, chunk.data(), count))
            return false;
        uint8_t digest[16];
        Hash::MD5(digest, chunk.data(), count);
        digests.insert(digests.end(), digest, digest + 16);
    }
    return WriteStored(storedSize, digests.data(), digests.size());
}

// Has to come before the first content, since sectors are enciphered as they are stored, and needs
// compression, since only files with a sector table can be enciphered. Other key flags than the
// two named are refused.
bool SectorReadWriteHandler::EnableCipher(const uint8_t* key, uint32_t keyFlags)
{
    if (!compress_ || contentWritten_ || !(keyFlags & kFileEncrypted) || (keyFlags & ~(kFileEncrypted | kFileKeyByPosition)))
        return false;
    // The position is only known up front for the writer that appends in place.
    if ((keyFlags & kFileKeyByPosition) && !atTail)
        return false;
    BlockEntry& e = owner_->entry;
    e.flags |= keyFlags;
    // OpenMemberLocked derives the same key from the entry's name hash, position and flags. A
    // writer that keyed by a position and then landed elsewhere would leave a file that no longer
    // deciphers.
    const uint32_t fileKey =
        EntryFileKey(NameHash(owner_->name.data(), owner_->name.size()), uint64_t(position), keyFlags);
    packer_.SetCipher(key, fileKey);
    return true;
}

// Computes the check values of the units from the stored bytes. An entry for which none are due
// succeeds with an empty list. The count must come out exact, because opening compares it and a
// difference makes the file unreadable.
bool SectorReadWriteHandler::ComputeUnitChecks()
{
    owner_->unitChecks.clear();
    const uint64_t n = UnitCheckCount(archive_->header, owner_->entry);
    if (n == 0)
        return true;
    const uint64_t u = archive_->header.logicalSectorSize;
    const uint64_t size = owner_->entry.storedSize;
    // A multiple of the unit, so that units do not straddle two pieces: at most 1 MiB for small
    // units, or a single unit when it is larger than that and the division gives 0.
    std::vector<uint8_t> piece(size_t(std::max<uint64_t>(u, kCopyPiece / u * u)));
    try {
        owner_->unitChecks.reserve(size_t(n));
        for (uint64_t at = 0; at < size;) {
            const auto count = size_t(std::min<uint64_t>(piece.size(), size - at));
            if (!ReadStoredBack(at, piece.data(), count))
                return false;
            const std::vector<uint32_t> values = UnitChecks(piece.data(), count, uint32_t(u));
            owner_->unitChecks.insert(owner_->unitChecks.end(), values.begin(), values.end());
            at += count;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return owner_->unitChecks.size() == n;
}

// A patch entry gives the patched result: the image must parse and carry the target's digest,
// and the entry takes the target's size and MD5, with the patch flag and the complete bit clear.
bool SectorReadWriteHandler::TakePatchImage()
{
    BlockEntry& e = owner_->entry;
    if (e.storedSize > UINT32_MAX)
        return false;
    std::vector<uint8_t> image;
    try {
        image.resize(size_t(e.storedSize));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!image.empty() && !ReadStoredBack(0, image.data(), image.size()))
        return false;
    // Opened just to learn the target's size and digest; nothing is patched here. From then on the
    // entry's file size differs from its stored size, which stays that of the image.
    std::unique_ptr<Vantrell::Patch::Patch> patch(Vantrell::Patch::OpenPatchFile(image.data(), uint32_t(image.size())));
    if (!patch || !patch->GetTargetDigest())
        return false;
    e.flags = (e.flags | kFilePatch) & ~kFileComplete;
    e.fileSize = patch->GetTargetSize();
    std::memcpy(e.md5, patch->GetTargetDigest(), 16);
    // A CRC taken while writing covers the image and not the patched result, so it is cleared.
    // Marking the digest as ready keeps Finish from replacing the target's MD5 with one of the
    // image.
    e.crc = 0;
    digestReady_ = true;
    return true;
}

// Writes a collected entry behind the archive's data and adds it to the archive. The archive's
// mutex must be held, as Register does, so that no other writer claims the same place.
bool SectorReadWriteHandler::PlaceFromMemory()
{
    TsrArchive* a = archive_;
    const uint64_t extent = ExtentBytes(a->header, owner_->entry);
    position = int64_t(AppendPosition(a));
    if (extent) {
        if (!a->storage->Write(a->base + position, memory.data(), size_t(extent))) {
            Fail(SFILE_ERROR_WRITE);
            return false;
        }
    }
    owner_->entry.position = uint64_t(position);
    uint32_t index = 0;
    if (!AddEntry(a, owner_->entry, owner_->name.data(), owner_->name.size(), &index)) {
        Fail(SFILE_ERROR_FILE_INVALID);
        return false;
    }
    SetEntryCheckValues(a, index, std::move(owner_->unitChecks));
    owner_->blockIndex = index;
    // The end of the data moves on only after both the bytes and the entry are in, so a failed
    // entry claims no space.
    a->header.dataEnd = uint64_t(position) + extent;
    return true;
}

// Ends this writer's part in the archive, successful or not. One writer at a time stores directly
// at the tail; one that finishes in memory meanwhile has to wait, because the tail entry's final
// length is not known yet.
bool SectorReadWriteHandler::Register()
{
    TsrArchive* a = archive_;
    Lock::MutexLock(&a->mutex);
    bool placed = true;
    if (atTail) {
        const uint64_t extent = ExtentBytes(a->header, owner_->entry);
        owner_->entry.position = uint64_t(position);
        uint32_t index = 0;
        if (failure_ || !AddEntry(a, owner_->entry, owner_->name.data(), owner_->name.size(), &index)) {
            if (!failure_)
                Fail(SFILE_ERROR_FILE_INVALID);
            placed = false;
        } else {
            SetEntryCheckValues(a, index, std::move(owner_->unitChecks));
            owner_->blockIndex = index;
            a->header.dataEnd = uint64_t(position) + extent;
        }
        // Done after a failure too: otherwise later writers would go on waiting for a tail that
        // nobody finishes.
        a->tailWriter = nullptr;
        // Entries finished in memory meanwhile go behind this one.
        std::vector<SectorReadWriteHandler*> waiting;
        waiting.swap(a->waitingWriters);
        for (SectorReadWriteHandler* writer : waiting) {
            // Each waiting writer takes its place in the order of finishing. Releasing its owner
            // gives back the reference taken when it was queued and may destroy the writer, so
            // that comes last and the writer is not touched afterwards.
            writer->PlaceFromMemory();
            writer->memory = std::vector<uint8_t>();
            writer->owner_->Release();
        }
    } else if (!failure_) {
        if (!a->tailWriter) {
            placed = PlaceFromMemory();
            memory = std::vector<uint8_t>();
        } else {
            // Placed by the tail writer's finish; the owner lives until then.
            a->waitingWriters.push_back(this);
            owner_->AddRef();
        }
    } else {
        placed = false;
    }
    a->openWriters--;
    Lock::MutexUnlock(&a->mutex);
    return placed;
}

// Gives the entry up without storing its final form. Setting finished_ and the failure first makes
// later calls of Finish, the destructor's included, return false at once. Register then adds no
// entry but still frees the tail and places the waiting writers.
void SectorReadWriteHandler::Abandon(uint32_t code)
{
    if (finished_)
        return;
    finished_ = true;
    failure_ = code ? code : SFILE_ERROR_FILE_INVALID;
    result_ = false;
    Register();
}

// Completes the entry once; further calls return the first result. The order matters: sizes first,
// then the patch target, the content digests, the chunk digests and unit checks that read the
// stored bytes back, and last the registration, which makes the entry part of the archive. A
// failure skips the steps after it except the registration.
bool SectorReadWriteHandler::Finish()
{
    if (finished_)
        return result_;
    finished_ = true;
    BlockEntry& e = owner_->entry;
    if (!failure_) {
        if (metadata_) {
            if (storedWritten < e.storedSize)
                Fail(SFILE_ERROR_FILE_INVALID);
        } else if (compress_) {
            uint64_t stored = 0;
            if (!packer_.Finish(&stored, MoveThunk)) {
                Fail(packer_.LastError());
            } else if (packer_.ContentSize() == 0) {
                e.flags &= ~(kFileCompressed | kFileSingleUnit | kFileKeyMask);
                e.fileSize = e.storedSize = 0;
            } else {
                e.fileSize = packer_.ContentSize();
                e.storedSize = stored;
            }
        } else {
            e.flags &= ~(kFileTransformMask | kFileSingleUnit);
            e.fileSize = e.storedSize = storedWritten;
        }
    }
    if (!failure_ && patch_ && !TakePatchImage())
        Fail(SFILE_ERROR_FILE_INVALID);
    if (!failure_ && !metadata_ && !digestReady_) {
        // The running checksum counts only if it has seen exactly the final content. That also
        // covers content that ended before the planned size, where HashInOrder had no occasion to
        // finish it.
        if (inOrder_ && sum_.sum.count == e.fileSize) {
            ChecksumState copy = sum_;
            sum_.finish(&owner_->unit.file, &copy);
        } else if (!e.Transformed()) {
            if (!RecomputeContentDigest())
                Fail(SFILE_ERROR_WRITE);
        }
    }
    // An archive that does not keep these digests gets zeros. This comes after the steps that
    // compute them, or they would be filled in again.
    if (!failure_ && !(archive_->header.flags & kArchiveKeepMD5))
        std::memset(e.md5, 0, 16);
    if (!failure_ && !(archive_->header.flags & kArchiveKeepCrc))
        e.crc = 0;
    if (!failure_ && !WriteChunkDigests(e.storedSize))
        Fail(SFILE_ERROR_WRITE);
    if (!failure_ && !ComputeUnitChecks())
        Fail(SFILE_ERROR_WRITE);
    std::memcpy(owner_->unit.file.md5, e.md5, 16);
    owner_->unit.file.crc = e.crc;
    owner_->unit.file.size = int64_t(e.fileSize);
    // Register stands first in the expression because it must run after a failure as well, to free
    // the tail and count this writer off.
    result_ = Register() && !failure_;
    return result_;
}

// ---- Compressor

namespace {

// Takes the requested size as the size of the input and sets the file's size to the upper bound of
// the output, which is what a size query returns then. It fails without a compressor, for a
// negative size and once input has been written.
bool CompressorSetSize(const IOLayer*, IORequest& request)
{
    auto* compressor = static_cast<Compressor*>(request.file->sinkContext);
    const int64_t bound = compressor ? compressor->PlanInput(request.position) : -1;
    if (bound < 0)
        return false;
    request.file->size = bound;
    return true;
}

bool CompressorGetSize(const IOLayer*, IORequest& request)
{
    request.position = request.file->size;
    return true;
}

IOLayer MakeCompressorLayer()
{
    IOLayer layer{0, nullptr, {}};
    layer.entries[EntryIndex(kRequestSetSize)] = CompressorSetSize;
    layer.entries[EntryIndex(kRequestGetSize)] = CompressorGetSize;
    return layer;
}

} // namespace

// The extern gives the constant external linkage; a const object at namespace scope would
// otherwise be visible in this file alone.
extern const IOLayer kCompressorLayer = MakeCompressorLayer();

Compressor::Compressor(MemberFile* owner, uint32_t flags, uint32_t unit, std::vector<uint16_t> methods)
    : owner_(owner), requested_((flags & kFileCompressed) != 0), compress_(requested_), unit_(unit),
      methods_(std::move(methods))
{
}

// Starts a new plan and returns the most bytes its output can take, or -1. The bound adds 4 * n +
// 8 bytes of table and 4 * n of check values to the input: 10000 bytes in 3 sectors give 10032. If
// that would reach the 32-bit limit, the input is stored uncompressed and the bound is its own
// size.
int64_t Compressor::PlanInput(int64_t size)
{
    if (size < 0 || written_ > 0)
        return -1;
    finished_ = false;
    input_ = size;
    const uint64_t n = SectorCount(uint64_t(size), unit_);
    uint64_t bound = uint64_t(size) + 8 * n + 8;
    compress_ = requested_ && bound < 0xFFFFFFFFu;
    if (!compress_)
        bound = uint64_t(size);
    sum_ = Hash::FileChecksum{};
    Hash::MD5Init(&sum_.md5);
    if (compress_)
        packer_.Begin(unit_, uint64_t(size), methods_, StoreThunk, this);
    // An empty input brings no write that would complete it, so it is finished here, or in
    // AttachOutput when the output is attached after the plan.
    if (size == 0 && heldFile)
        Finish();
    return int64_t(bound);
}

// Sends stored bytes from storedOffset on to the other file, starting at otherOffset. The output
// may be replaced until the first input has been written. The new reference is taken before the
// old one goes, in case both are the same file.
bool Compressor::AttachOutput(TsrFile* other, int64_t otherOffset, int64_t storedOffset)
{
    if (!other || otherOffset < 0 || storedOffset < 0 || written_ > 0)
        return false;
    other->AddRef();
    if (heldFile)
        ReleaseFileObject(heldFile);
    heldFile = other;
    outputOffset_ = otherOffset;
    outputStart_ = storedOffset;
    if (input_ == 0 && !finished_)
        Finish();
    return true;
}

bool Compressor::StoreThunk(void* context, uint64_t offset, const void* data, size_t length)
{
    auto* self = static_cast<Compressor*>(context);
    if (!self->heldFile || offset < uint64_t(self->outputStart_))
        return false;
    const auto* in = static_cast<const uint8_t*>(data);
    // With outputStart_ 100 and outputOffset_ 500, stored offset 150 goes to position 550 of the
    // output. Offsets below outputStart_ have no place there and were refused above.
    int64_t at = self->outputOffset_ + int64_t(offset) - self->outputStart_;
    while (length) {
        const auto piece = uint32_t(std::min(length, kCopyPiece));
        if (!self->heldFile->unit.WriteAt(in, at, piece))
            return false;
        in += piece;
        at += piece;
        length -= piece;
    }
    return true;
}

// Takes input strictly in order and no more than was planned; the write that reaches the planned
// size also finishes the output. An empty write is accepted once there is a plan, even after the
// finish.
bool Compressor::Write(IOUnit&, const void* buffer, int64_t position, uint32_t length)
{
    if (length == 0 && input_ >= 0)
        return true;
    if (input_ < 0 || finished_ || !heldFile || position < 0 || uint64_t(position) != written_ ||
        written_ + length > uint64_t(input_) || (length && !buffer))
        return Tessar::Fail(finished_ ? SFILE_ERROR_ACCESS_DENIED : SFILE_ERROR_INVALID_PARAMETER);
    const auto* data = static_cast<const uint8_t*>(buffer);
    Hash::FileChecksum::Update(&sum_, data, length);
    const bool stored = compress_ ? packer_.Append(data, length) : StoreThunk(this, written_, data, length);
    if (!stored)
        return Tessar::Fail(compress_ && packer_.LastError() ? packer_.LastError() : SFILE_ERROR_WRITE);
    written_ += length;
    if (written_ == uint64_t(input_))
        return Finish();
    return true;
}

bool Compressor::Read(IOUnit&, void*, int64_t, uint32_t, uint32_t* count)
{
    if (count)
        *count = 0;
    return Tessar::Fail(SFILE_ERROR_ACCESS_DENIED);
}

// No move function is passed: this runs when exactly the planned input has been written, so the
// number of sectors matches the table reserved for it. The compression flag is set only after the
// packer succeeded, and input stored as it was loses it.
bool Compressor::Finish()
{
    finished_ = true;
    BlockEntry& e = owner_->entry;
    e.fileSize = uint64_t(input_);
    if (compress_ && input_ > 0) {
        if (!packer_.Finish(&stored_, nullptr))
            return Tessar::Fail(packer_.LastError() ? packer_.LastError() : SFILE_ERROR_WRITE);
        e.flags |= kFileCompressed;
    } else {
        stored_ = uint64_t(input_);
        e.flags &= ~(kFileCompressed | kFileSingleUnit);
    }
    e.storedSize = stored_;
    Hash::MD5Final(&sum_.md5, e.md5);
    e.crc = sum_.crc;
    std::memcpy(owner_->unit.file.md5, e.md5, 16);
    owner_->unit.file.crc = e.crc;
    return true;
}

// ---- Opening a reader

HSFile* OpenMemberLocked(TsrArchive* archive, uint32_t index, uint32_t flags)
{
    if (index >= archive->entries.size() || !archive->entries[index].InUse()) {
        SFileSetLastError(SFILE_ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const BlockEntry& e = archive->entries[index];
    if (e.flags & kFileDeleteMarker) {
        SFileSetLastError(SFILE_ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Any key flag besides these two means a scheme that the reader cannot decipher, so opening
    // fails here instead of giving wrong bytes later.
    if (e.flags & kFileKeyMask & ~(kFileEncrypted | kFileKeyByPosition)) {
        SFileSetLastError(SFILE_ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Encrypted sectors: only files with a sector table carry them, and the key must be set.
    uint8_t cipherKey[kCipherKeyBytes] = {};
    const bool ciphered = (e.flags & kFileKeyMask) != 0;
    if (ciphered && !e.Transformed()) {
        SFileSetLastError(SFILE_ERROR_FILE_CORRUPT);
        return nullptr;
    }
    // The key is fetched at opening and copied into the file, so a missing key shows here and not
    // at the first read.
    if (ciphered && !ArchiveCipherKey(cipherKey)) {
        SFileSetLastError(SFILE_ERROR_NO_KEY);
        return nullptr;
    }
    // The unit of a single-unit file is capped at this size, so a longer one could not be the one
    // sector it claims to be.
    if (e.Transformed() && (e.flags & kFileSingleUnit) && e.fileSize > kSectorSizeMax) {
        SFileSetLastError(SFILE_ERROR_FILE_CORRUPT);
        return nullptr;
    }
    auto* file = new (std::nothrow) MemberFile(MemberFile::Kind::Reader);
    if (!file) {
        SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // This function's own reference, given back at the end. If no handle was made, that release
    // destroys the file together with its reader and its archive reference.
    file->AddRef();
    file->archive = GetArchivePtr(archive->handle, true);
    HSFile* cell = nullptr;
    if (file->archive) {
        file->archiveHandle = file->metadataArchive = archive->handle;
        file->name = EntryName(archive, e);
        file->blockIndex = index;
        // A copy, so that later changes to the archive's entry list do not reach a file that is
        // already open.
        file->entry = e;
        file->base = archive->base;
        file->version = archive->header.version;
        file->unitSize = archive->header.logicalSectorSize;
        file->chunkSize = archive->header.chunkSize;
        file->raw = (flags & 0x400) != 0;
        // Raw reads of a patch entry give its image; others its patched result.
        if ((e.flags & kFilePatch) && !file->raw)
            file->chain.reset(new (std::nothrow) MemberFile::PatchChain);
        if (ciphered) {
            file->ciphered = true;
            std::memcpy(file->cipherKey, cipherKey, sizeof cipherKey);
            file->fileKey = EntryFileKey(e.nameHash, e.position, e.flags);
        }
        // No stored byte is handed out before a checksum over it passed: format 3 checks its
        // chunk digests on every read, formats 1 and 2 the check values of untransformed data
        // (transformed data has its sector checksums).
        if (const uint64_t units = UnitCheckCount(archive->header, e)) {
            // A failure is noted in the file and does not stop it from opening; reads then report
            // it. A list of the wrong length counts as corrupt, since units without a value could
            // not be checked.
            if (const uint32_t code = LoadCheckValues(archive))
                file->unitCheckError = code;
            else if (index < archive->checkValues.size() && archive->checkValues[index].size() == units)
                file->unitChecks = archive->checkValues[index];
            else
                file->unitCheckError = SFILE_ERROR_FILE_CORRUPT;
        }
        const bool chunks = archive->header.version == kFormatChunkDigests;
        file->handler = new (std::nothrow) MemberReader(file, archive->storage, chunks);
        // The size that reads will end at, chosen as MemberReader::Read chooses it: the stored
        // size for raw and plain files, the logical size for transformed and patched ones.
        file->unit.file.size = int64_t(file->raw || (!e.Transformed() && !file->chain) ? e.storedSize : e.fileSize);
        // Tells a patch entry whose chain could not be allocated from one that needs none. Opening
        // it anyway would hand out the patch image as if it were the patched content.
        const bool chainReady = !(e.flags & kFilePatch) || file->raw || file->chain;
        if (chainReady && file->handler && file->unit.Open(kLayerRepair | kLayerNoShifter)) {
            file->unit.handler = file->handler;
            file->unit.file.errorHandler = SelectErrorHandler();
            cell = HSFile::Wrap(file);
        }
        if (!cell)
            SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    }
    file->Release();
    return cell;
}

} // namespace Vantrell::Tessar
