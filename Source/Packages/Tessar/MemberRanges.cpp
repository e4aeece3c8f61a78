// The range query (request 48) of archive members: which bytes of the archive's file a range
// of a member needs. Stored bytes map one to one; a transformed file's logical range maps to
// the sectors it touches, taken from its sector table.
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/Locality.h"
#include "Packages/Tessar/SFileErrors.h"
#include "System/Hash.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Vantrell::Tessar {

namespace {

bool Fail(uint32_t code)
{
    SFileSetLastError(code);
    return false;
}

} // namespace

bool MemberReader::MapRange(IOUnit&, int64_t* position, uint32_t* length, uint32_t flag)
{
    if (!position || !length || *position < 0)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    // A patched result is built from several entries; it has no single range to map to.
    if (owner_->chain)
        return Fail(SFILE_ERROR_NOT_SUPPORTED);
    const BlockEntry& e = owner_->entry;
    const int64_t start = owner_->base + int64_t(e.position);
    const auto offset = uint64_t(*position);
    if (owner_->raw || !e.Transformed()) {
        const uint64_t from = std::min(offset, e.storedSize);
        *position = start + int64_t(from);
        *length = uint32_t(std::min<uint64_t>(*length, e.storedSize - from));
        return true;
    }

    const uint32_t unit = (e.flags & kFileSingleUnit)
                              ? uint32_t(std::clamp<uint64_t>(e.fileSize, 1, kSectorSizeMax))
                              : owner_->unitSize;
    const uint64_t n = SectorCount(e.fileSize, unit);
    const uint64_t tableBytes = 4 * (n + 2);
    if (n == 0 || tableBytes > e.storedSize)
        return Fail(SFILE_ERROR_FILE_CORRUPT);
    std::vector<uint32_t> table;
    const std::vector<uint32_t>* offsets = &offsets_;
    if (!tableLoaded_) {
        // The table is checked by whole chunks when the archive has chunk digests.
        const uint64_t chunk = owner_->chunkSize;
        const uint64_t span = chunk ? std::min(e.storedSize, (tableBytes + chunk - 1) / chunk * chunk) : tableBytes;
        const uint64_t chunks = chunk ? (span + chunk - 1) / chunk : 0;
        if (flag & kMapOnlyWhenLocal) {
            Vantrell::File::Handle* container = owner_->archive ? ArchiveContainer(owner_->archive) : nullptr;
            if (!IsFileRangeLocal(container, start, int64_t(span)) ||
                !IsFileRangeLocal(container, start + int64_t(e.storedSize), int64_t(chunks * kChunkDigestSize)))
                return false; // not present yet: the caller fetches the table first
        }
        std::vector<uint8_t> bytes;
        try {
            bytes.resize(size_t(span + chunks * kChunkDigestSize));
            table.resize(size_t(n + 2));
        } catch (const std::bad_alloc&) {
            return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        }
        if (!ReadRawStored(0, bytes.data(), size_t(span)) ||
            (chunks && !ReadRawStored(e.storedSize, bytes.data() + span, size_t(chunks * kChunkDigestSize))))
            return false;
        for (uint64_t k = 0; k < chunks; ++k) {
            uint8_t digest[16];
            const uint64_t from = k * chunk;
            Hash::MD5(digest, bytes.data() + from, size_t(std::min(chunk, span - from)));
            if (std::memcmp(digest, bytes.data() + span + k * kChunkDigestSize, 16) != 0)
                return Fail(SFILE_ERROR_CHECKSUM_MISMATCH);
        }
        for (size_t i = 0; i < table.size(); ++i)
            table[i] = GetLE32(bytes.data() + 4 * i);
        if (const uint32_t code = CheckSectorTable(table.data(), e.storedSize, e.fileSize, unit))
            return Fail(code);
        offsets = &table;
    }
    const std::vector<uint32_t>& sectors = *offsets;
    if (offset >= e.fileSize || *length == 0) {
        const uint64_t at = offset >= e.fileSize ? n : offset / unit;
        *position = start + sectors[size_t(at)];
        *length = 0;
        return true;
    }
    const uint64_t first = offset / unit;
    const uint64_t last = (std::min<uint64_t>(offset + *length, e.fileSize) - 1) / unit;
    // The last sector's range runs on over the sector checksums, which every read needs.
    const uint32_t to = last + 1 == n ? sectors[size_t(n + 1)] : sectors[size_t(last + 1)];
    *position = start + sectors[size_t(first)];
    *length = to - sectors[size_t(first)];
    return true;
}

} // namespace Vantrell::Tessar
