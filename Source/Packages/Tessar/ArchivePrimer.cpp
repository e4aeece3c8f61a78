/*
 * Moves selected byte ranges of an archive into a streamed copy of it from a compact primer: a
 * head, a table of ranges, a digest over both, then each range's bytes followed by one MD5 per
 * chunk. Extract drives the reading side: Load fills the primer buffer, ParseHead checks and
 * decodes the table, and Copy writes the ranges at their archive offsets, falling back to
 * CopyRange when a range's own digest fails. Build produces the same layout from an archive in
 * memory. Load and ParseHead must succeed, in that order, before Copy has entries to work on.
 */
#include "Packages/Tessar/ArchivePrimer.h"

#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Tessar/IOStack.h"
#include "Packages/Tessar/TsrFile.h"
#include "System/File.h"
#include "System/Hash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace Vantrell::Tessar {

namespace {

// Stands in when no log function is set, so log_ can be called without a null check.
void Silent(const char*, ...) {}

// Goes from the highest byte down, so the result does not depend on the machine's byte order:
// bytes 01 02 and six zeros give 0x0201, or 513.
uint64_t Le64(const uint8_t* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Hex(const uint8_t digest[16], char out[33])
{
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands at out[32], which is why the buffer needs 33 bytes.
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02X", digest[i]);
}

// [offset, offset + length) lies inside a buffer of `size` bytes (no overflow).
bool Inside(uint64_t offset, uint64_t length, uint64_t size)
{
    // Subtracting after the first test cannot wrap, while offset + length could: offset 10, length
    // 5, size 12 fails because only 2 bytes remain.
    return offset <= size && length <= size - offset;
}

} // namespace

ArchivePrimer::ArchivePrimer() : log_(Silent) {}

ArchivePrimer::~ArchivePrimer() = default;

void ArchivePrimer::SetLogFunction(LogFunction log)
{
    log_ = log ? log : Silent;
}

// Both digests are turned into text only on a mismatch, for the log; callers decide whether a
// mismatch ends the work.
bool ArchivePrimer::VerifyRange(const uint8_t* bytes, uint64_t length, const uint8_t expected[16])
{
    uint8_t digest[16];
    Hash::MD5(digest, bytes, size_t(length));
    if (std::memcmp(digest, expected, 16) == 0)
        return true;
    char data[33], check[33];
    Hex(digest, data);
    Hex(expected, check);
    log_("MD5 mismatch: data %s, check %s.", data, check);
    return false;
}

// A failed open leaves an earlier primer in place, while a failed read clears it. An empty file
// loads successfully and is then refused by ParseHead.
bool ArchivePrimer::Load(const char* path)
{
    HSFile* file = nullptr;
    if (!SFileOpenDiskFile(path, File::kModeReadShared | File::kModeMustExist, 0, 0, &file) || !file) {
        log_("Failed to open primer path \"%s\"\n", path);
        return false;
    }
    const int64_t size = System_Tessar::IOUnit::GetSize(file);
    // The read below takes a 32-bit length. The limit also keeps the narrowing of lengths to
    // uint32_t in Copy and CopyRange lossless.
    bool ok = size >= 0 && uint64_t(size) <= UINT32_MAX;
    if (ok) {
        primer.assign(size_t(size), 0);
        ok = size == 0 || SFileReadFile(file, primer.data(), uint32_t(size), nullptr, 0);
    }
    SFileCloseFile(file);
    if (!ok) {
        primer.clear();
        log_("Failed to read file \"%s\"\n", path);
    }
    return ok;
}

bool ArchivePrimer::ParseHead()
{
    entries.clear();
    const uint64_t size = primer.size();
    bool ok = size >= kHeadSize + kDigestSize;
    uint64_t count = 0;
    if (ok) {
        headerWord = Le32(primer.data());
        version = Le32(primer.data() + 4);
        count = Le32(primer.data() + 8);
        // Dividing the room left bounds the count before anything is allocated; the size test
        // above keeps the subtraction from wrapping.
        ok = count <= (size - kHeadSize - kDigestSize) / kEntrySize;
    }
    if (ok) {
        const uint8_t* at = primer.data() + kHeadSize;
        entries.resize(size_t(count));
        for (Entry& entry : entries) {
            entry.primerOffset = Le64(at);
            entry.amount = Le64(at + 8);
            std::memcpy(entry.md5, at + 16, 16);
            entry.archiveOffset = Le64(at + 32);
            at += kEntrySize;
        }
        std::memcpy(headerDigest, at, 16);
        // The digest sits directly behind the last entry and covers the head and the whole table.
        // On a mismatch the decoded entries are dropped, so Copy cannot use them.
        ok = VerifyRange(primer.data(), kHeadSize + count * kEntrySize, headerDigest);
    }
    if (!ok) {
        entries.clear();
        log_(" Failed to parse primer header\n");
    }
    return ok;
}

// Salvages a range whose overall MD5 failed by checking it chunk by chunk. Damaged chunks are
// logged and skipped; false means that the store refused a write, so true does not promise a
// complete range.
bool ArchivePrimer::CopyRange(Streaming::StorageFile* store, const Entry& entry)
{
    // The range and its digest list must both lie inside the primer.
    const uint64_t chunks = entry.amount / chunkSize + (entry.amount % chunkSize != 0);
    const uint64_t size = primer.size();
    // Inside must be tested first: it guarantees that the subtraction for the digest list's room
    // does not wrap.
    if (!Inside(entry.primerOffset, entry.amount, size) ||
        chunks > (size - entry.primerOffset - entry.amount) / kDigestSize) {
        log_("Missing data for entry. ArchiveOffest %lld, amount %lld\n", (long long)entry.archiveOffset,
             (long long)entry.amount);
        return true;
    }
    const uint8_t* digests = primer.data() + entry.primerOffset + entry.amount;
    // With 16384-byte chunks, an amount of 40000 runs as 16384, 16384 and 7232 bytes, checked
    // against digests 0, 1 and 2.
    for (uint64_t done = 0, k = 0; done < entry.amount; ++k) {
        const uint64_t length = std::min<uint64_t>(entry.amount - done, chunkSize);
        const uint8_t* bytes = primer.data() + entry.primerOffset + done;
        if (!VerifyRange(bytes, length, digests + k * kDigestSize)) {
            log_(" Failed at PrimerOffset %lld, ArchiveOffset %lld, amount %lld\n",
                 (long long)(entry.primerOffset + done), (long long)(entry.archiveOffset + done), (long long)length);
        } else if (!store->WriteBlocks(bytes, int64_t(entry.archiveOffset + done), uint32_t(length))) {
            return false;
        }
        done += length;
    }
    return true;
}

// Stops at the first refused write; ranges written before it stay in the store.
bool ArchivePrimer::Copy(Streaming::StorageFile* store)
{
    if (!store)
        return false;
    // Checked before any write, so a primer made for another version leaves the store unchanged.
    if (!store->HasId(int32_t(version))) {
        log_("Failed to validate streamed file version #%d\n", int(version));
        return false;
    }
    for (const Entry& entry : entries) {
        // The bounds test comes first because VerifyRange reads the bytes without checking them
        // against the primer's size.
        if (Inside(entry.primerOffset, entry.amount, primer.size()) &&
            VerifyRange(primer.data() + entry.primerOffset, entry.amount, entry.md5)) {
            if (!store->WriteBlocks(primer.data() + entry.primerOffset, int64_t(entry.archiveOffset),
                                    uint32_t(entry.amount)))
                return false;
            continue;
        }
        log_(" Failed at PrimerOffset %lld, ArchiveOffset %lld, Amount %lld\n", (long long)entry.primerOffset,
             (long long)entry.archiveOffset, (long long)entry.amount);
        if (!CopyRange(store, entry))
            return false;
    }
    return true;
}

// Ranges are byte pairs [first, end) within the archive. *out is assigned only on success, so a
// refused range leaves it as it was.
bool ArchivePrimer::Build(const std::vector<uint8_t>& archive, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                          uint32_t version, std::vector<uint8_t>* out)
{
    constexpr uint64_t kBlock = 16384;
    // Writes little-endian, the inverse of Le32 and Le64. It takes an index instead of a pointer
    // because the vector reallocates as ranges are appended.
    auto put = [](std::vector<uint8_t>& to, size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to[at + size_t(i)] = uint8_t(value >> (8 * i));
    };
    const size_t head = kHeadSize + ranges.size() * kEntrySize;
    std::vector<uint8_t> primer(head + kDigestSize, 0);
    put(primer, 0, kBuiltHeaderWord, 4);
    put(primer, 4, version, 4);
    put(primer, 8, ranges.size(), 4);
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Partial files take whole blocks: widen the range to blocks (the last one cut at the
        // archive's end).
        auto [first, end] = ranges[i];
        if (first > end || end > archive.size())
            return false;
        // For a 45000-byte archive, the range 20000 to 40000 becomes 16384 to 45000: the end
        // rounds up to 49152 and is then cut. The amount is 28616, giving two chunk digests.
        first = first / kBlock * kBlock;
        end = std::min<uint64_t>((end + kBlock - 1) / kBlock * kBlock, archive.size());
        const uint64_t amount = end - first;
        // Range data starts on a block boundary of the primer, with zeros filling the gap.
        const uint64_t at = (primer.size() + kBlock - 1) / kBlock * kBlock;
        primer.resize(size_t(at), 0);
        primer.insert(primer.end(), archive.begin() + ptrdiff_t(first), archive.begin() + ptrdiff_t(end));
        // The digests follow the data directly, where CopyRange looks for them; kBlock must equal
        // chunkSize for them to match its chunks.
        for (uint64_t done = 0; done < amount; done += kBlock) {
            uint8_t digest[16];
            Hash::MD5(digest, archive.data() + first + done, size_t(std::min(kBlock, amount - done)));
            primer.insert(primer.end(), digest, digest + 16);
        }
        const size_t entry = kHeadSize + i * kEntrySize;
        put(primer, entry, at, 8);
        put(primer, entry + 8, amount, 8);
        Hash::MD5(primer.data() + entry + 16, archive.data() + first, size_t(amount));
        put(primer, entry + 32, first, 8);
    }
    // Must come last, since it covers the entries filled in by the loop.
    Hash::MD5(primer.data() + head, primer.data(), head);
    *out = std::move(primer);
    return true;
}

// Without a destination, the target is the primer path minus its last extension. The target must
// already exist as a streamed file with a backing store.
bool ArchivePrimer::Extract(const char* primerPath, const char* destination)
{
    if (!primerPath)
        return false;
    log_("Extracting archive metadata from primer (%s)\n", primerPath);
    if (!Load(primerPath) || !ParseHead())
        return false;
    std::string target;
    if (destination) {
        target = destination;
    } else {
        target = primerPath;
        const size_t slash = target.find_last_of('/');
        const size_t dot = target.find_last_of('.');
        // Only a dot behind the last slash counts: "a/b.tsr.primer" becomes "a/b.tsr", while
        // "a.d/b" keeps its name.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            target.erase(dot);
        if (target.size() > 1023)
            target.resize(1023);
    }
    File::Handle* handle = nullptr;
    const uint32_t mode = File::kModeRead | File::kModeWrite | File::kModeReadShared | File::kModeWriteRefresh |
                          File::kModeMustExist;
    bool ok = false;
    if (!File::Open(target.c_str(), mode, &handle) || !Streaming::IsStreamedHandle(handle) ||
        !Streaming::StorageOfHandle(handle)->backingStore) {
        log_("Destination archive \"%s\" can't be opened as a streamed file\n", target.c_str());
    } else {
        const Streaming::StorageFileRef store = Streaming::StorageOfHandle(handle);
        ok = Copy(store.Get());
        if (!ok)
            log_("Failed to write to destination archive\n");
    }
    // The open can succeed on a file that is not streamed, so the handle is closed on the failure
    // path too.
    if (handle)
        File::Close(handle);
    if (!ok)
        log_("Failed to extract primer %s to archive file\n", primerPath);
    return ok;
}

} // namespace Vantrell::Tessar
