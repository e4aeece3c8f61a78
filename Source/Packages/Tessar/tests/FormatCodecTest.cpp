/*
 * Checks in memory, without archive files, that headers, block entries, hash tables and sector
 * tables survive encoding and that damaged ones are refused. The tests start from a sound value
 * that must be accepted, then change a fresh copy for each case and expect a given error code,
 * with 0 meaning success. The header from ValidHeader also serves the block entry and hash table
 * tests, because those checks depend on its limits, version and data end.
 */
#include "Packages/Tessar/SFileErrors.h"
#include "Packages/Tessar/TsrFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace Vantrell::Tessar;

namespace {

// A small, valid layout: 3 entries in a 512-aligned archive with the tables after the data.
ArchiveHeader ValidHeader()
{
    // Fields not set here keep their defaults. The default flags include kArchiveNames, which the
    // name table needs: one case below clears it and expects a refusal.
    ArchiveHeader h;
    h.version = 2;
    h.alignment = 512;
    h.headerSize = 512;
    h.dataEnd = 512 + 3000;
    h.fileLimit = 16;
    h.blockCount = 3;
    const uint64_t tables = 4096; // E rounded up to A
    // A limit of 16 files needs 5 index bits: 16 possible indexes and the empty value make 17
    // values, one more than 4 bits can hold.
    const uint64_t hashSize = HashTable::StoredSize(16, 5);
    h.tables[kTableHash] = {tables, hashSize, hashSize, kTableStored, 0, {}};
    h.tables[kTableBlock] = {tables + hashSize, 3 * kBlockEntrySize, 3 * kBlockEntrySize, kTableStored, 0, {}};
    // The 240 bytes are the room for the three block entries, 80 for each. The name table is the
    // compressed one, with 40 bytes stored for 60 expanded.
    h.tables[kTableName] = {tables + hashSize + 240, 40, 60, kTableZlib, 0, {}};
    h.archiveSize = tables + hashSize + 240 + 40;
    return h;
}

// Encoding the changed header anew gives it a matching MD5, so a bad field reaches its own check
// instead of failing the digest first. The default file size is 1 MiB, far more than the layout
// needs.
uint32_t Decode(const ArchiveHeader& h, uint64_t fileBytes = 1 << 20)
{
    uint8_t record[kHeaderRecordSize];
    EncodeHeader(h, record);
    ArchiveHeader out;
    return DecodeHeader(record, sizeof record, fileBytes, &out);
}

} // namespace

TEST(TessarFormatCodec, HeaderRoundTrips)
{
    ArchiveHeader h = ValidHeader();
    // An arbitrary digest byte shows that the tables' MD5 values are carried through the record.
    h.tables[kTableName].md5[3] = 0x5C;
    uint8_t record[kHeaderRecordSize];
    EncodeHeader(h, record);
    EXPECT_EQ(0, std::memcmp(record, "TSR\x1A", 4));
    ArchiveHeader out;
    ASSERT_EQ(DecodeHeader(record, sizeof record, 1 << 20, &out), 0u);
    EXPECT_EQ(out.dataEnd, h.dataEnd);
    EXPECT_EQ(out.archiveSize, h.archiveSize);
    EXPECT_EQ(out.tables[kTableName].method, kTableZlib);
    EXPECT_EQ(out.tables[kTableName].md5[3], 0x5C);
    EXPECT_EQ(out.tables[kTableBlock].position, h.tables[kTableBlock].position);

    record[100] ^= 1; // any flipped byte fails the header MD5
    EXPECT_EQ(DecodeHeader(record, sizeof record, 1 << 20, &out), SFILE_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(DecodeHeader(record, 100, 1 << 20, &out), SFILE_ERROR_NOT_ARCHIVE);
}

// Each case breaks one rule of the header. A version above those known or an unknown flag gives
// "not supported", while values that contradict each other or the file give "not an archive".
TEST(TessarFormatCodec, HeaderFieldsAreChecked)
{
    struct Case {
        const char* what;
        std::function<void(ArchiveHeader&)> change;
        uint32_t code;
    };
    const uint32_t bad = SFILE_ERROR_NOT_ARCHIVE;
    // Some values sit just past a limit. The overflowing position is 2^64 - 11, and adding the 40
    // stored bytes wraps to 29, which a plain comparison with the archive size would accept. The
    // zlib case claims 41345 bytes from 40 stored, beyond deflate's ratio of about 1032 to 1. The
    // table between files starts at 1000, inside the data from 512 to 3512.
    const Case cases[] = {
        {"version 0", [](ArchiveHeader& h) { h.version = 0; }, bad},
        {"newer version", [](ArchiveHeader& h) { h.version = 4; }, SFILE_ERROR_NOT_SUPPORTED},
        {"unknown flag", [](ArchiveHeader& h) { h.flags |= 0x10000; }, SFILE_ERROR_NOT_SUPPORTED},
        {"former changing bit", [](ArchiveHeader& h) { h.flags |= 0x80000000u; }, SFILE_ERROR_NOT_SUPPORTED},
        {"no such header slot", [](ArchiveHeader& h) { h.slot = 2; }, bad},
        {"second copy without room", [](ArchiveHeader& h) { h.slot = 1; }, bad},
        {"alignment not a power of two", [](ArchiveHeader& h) { h.alignment = 768; }, bad},
        {"alignment too small", [](ArchiveHeader& h) { h.alignment = 256; }, bad},
        {"header size not aligned", [](ArchiveHeader& h) { h.alignment = 1024; }, bad},
        {"data end before the header size", [](ArchiveHeader& h) { h.dataEnd = 100; }, bad},
        {"archive beyond the file", [](ArchiveHeader& h) { h.archiveSize = (1 << 20) + 1; }, bad},
        {"chunk size in format 2", [](ArchiveHeader& h) { h.chunkSize = 16384; }, bad},
        {"no chunk size in format 3", [](ArchiveHeader& h) { h.version = 3; }, bad},
        {"sector size not a power of two", [](ArchiveHeader& h) { h.logicalSectorSize = 3000; }, bad},
        {"more blocks than the limit", [](ArchiveHeader& h) { h.blockCount = 17; }, bad},
        {"file limit too large", [](ArchiveHeader& h) { h.fileLimit = kFileLimitMax + 1; }, bad},
        {"table between files", [](ArchiveHeader& h) { h.tables[kTableName].position = 1000; }, bad},
        {"table over the header", [](ArchiveHeader& h) { h.tables[kTableName].position = 100; }, bad},
        {"table past the end", [](ArchiveHeader& h) { h.tables[kTableName].storedSize = 1 << 20; }, bad},
        {"table position overflows",
         [](ArchiveHeader& h) { h.tables[kTableName].position = ~uint64_t(0) - 10; }, bad},
        {"unknown method", [](ArchiveHeader& h) { h.tables[kTableName].method = 3; }, bad},
        {"compressed block table", [](ArchiveHeader& h) { h.tables[kTableBlock].method = kTableZlib; }, bad},
        {"block table of the wrong size", [](ArchiveHeader& h) { h.blockCount = 2; }, bad},
        {"expands beyond what zlib can", [](ArchiveHeader& h) { h.tables[kTableName].size = 40 * 1032 + 65; }, bad},
        {"names without the flag", [](ArchiveHeader& h) { h.flags &= ~kArchiveNames; }, bad},
        {"absent table with a position", [](ArchiveHeader& h) { h.tables[kTableUserData].position = 4; }, bad},
        {"reserved table", [](ArchiveHeader& h) { h.tables[7] = h.tables[kTableName]; }, bad},
        {"patch metadata in format 1", [](ArchiveHeader& h) {
             h.version = 1;
             h.tables[kTablePatchMetadata] = h.tables[kTableName];
         }, bad},
        {"signature not last", [](ArchiveHeader& h) { h.tables[kTableSignature] = h.tables[kTableBlock]; }, bad},
    };
    // The unchanged header must pass, or the refusals below would prove nothing about the changes.
    ASSERT_EQ(Decode(ValidHeader()), 0u);
    for (const Case& c : cases) {
        ArchiveHeader h = ValidHeader();
        c.change(h);
        EXPECT_EQ(Decode(h), c.code) << c.what;
    }
    // Tables before the header size are fine too.
    ArchiveHeader before = ValidHeader();
    // With the header size and data end both at 16384 there is no file data, and the tables sit in
    // the gap after the header record. The name table moves to 1024, ahead of the hash table at
    // 4096, so the tables need not follow their index order.
    before.alignment = 16384;
    before.headerSize = 16384;
    before.dataEnd = 16384;
    before.archiveSize = 16384;
    before.tables[kTableName].position = 1024;
    EXPECT_EQ(Decode(before), 0u) << "every table inside [R, H)";
}

TEST(TessarFormatCodec, BlockEntriesRoundTripAndAreChecked)
{
    const ArchiveHeader h = ValidHeader();
    // The array has 14 bytes with the literal's own closing zero, and sizeof names - 1 passes 13.
    // "second" starts at 6 and its terminator is byte 12, the last one passed.
    const char names[] = "first\0second\0";
    BlockEntry e;
    e.position = 600;
    e.storedSize = 100;
    e.fileSize = 300;
    // A negative time shows that the sign survives the encoding.
    e.time = -5;
    e.nameHash = NameHash("second", 6);
    e.md5[0] = 0xAB;
    e.crc = 0x12345678;
    e.flags = kFileExists | kFileCompressed | kFileComplete;
    e.nameOffset = 6;
    e.nameLength = 6;
    e.locale = 0x409;
    e.marker = kExtendedFlagsMarker;
    uint8_t bytes[kBlockEntrySize];
    EncodeBlockEntry(e, bytes);
    BlockEntry back;
    DecodeBlockEntry(bytes, &back);
    EXPECT_EQ(back.position, 600u);
    EXPECT_EQ(back.time, -5);
    EXPECT_EQ(back.nameHash, e.nameHash);
    EXPECT_EQ(back.locale, 0x409);
    EXPECT_EQ(back.marker, kExtendedFlagsMarker);
    const auto* nameBytes = reinterpret_cast<const uint8_t*>(names);
    ASSERT_EQ(CheckBlockEntry(h, back, nameBytes, sizeof names - 1), 0u);

    struct Case {
        const char* what;
        std::function<void(BlockEntry&)> change;
    };
    // The bad data end case ends at 3462 + 100 = 3562, past 3512. In the overflow case 600 + (2^64
    // - 101) wraps to 499, which would look like a valid end. A name offset of 10 runs to 16 in a
    // table of 13 bytes, and a length of 5 puts the 'd' of "second" where the terminator belongs.
    const Case cases[] = {
        {"no exists bit", [](BlockEntry& x) { x.flags &= ~kFileExists; }},
        {"reserved transform bit", [](BlockEntry& x) { x.flags |= 0x400; }},
        {"imploded and compressed", [](BlockEntry& x) { x.flags |= kFileImploded; }},
        {"unknown bit", [](BlockEntry& x) { x.flags |= 0x40000000; }},
        {"bad marker", [](BlockEntry& x) { x.marker = 1; }},
        {"before the header size", [](BlockEntry& x) { x.position = 100; }},
        {"beyond the data end", [](BlockEntry& x) { x.position = 512 + 2950; }},
        {"extent overflows", [](BlockEntry& x) { x.storedSize = ~uint64_t(0) - 100; }},
        {"stored plain but sizes differ", [](BlockEntry& x) { x.flags &= ~kFileCompressed; }},
        {"delete marker with data", [](BlockEntry& x) { x.flags |= kFileDeleteMarker; }},
        {"name hash without its top bit", [](BlockEntry& x) { x.nameHash >>= 1; }},
        {"name past the table", [](BlockEntry& x) { x.nameOffset = 10; }},
        {"name not terminated", [](BlockEntry& x) { x.nameLength = 5; }},
        {"name holding a zero", [](BlockEntry& x) {
             // The range covers both names and is followed by a zero at byte 12, so its terminator
             // is in order and the zero at byte 5, inside it, is at fault.
             x.nameOffset = 0;
             x.nameLength = 12;
         }},
        {"empty name", [](BlockEntry& x) { x.nameLength = 0; }},
    };
    for (const Case& c : cases) {
        BlockEntry x = back;
        c.change(x);
        EXPECT_EQ(CheckBlockEntry(h, x, nameBytes, sizeof names - 1), SFILE_ERROR_NOT_ARCHIVE) << c.what;
    }
    // The same entry passed under format 2 above, so only the version makes the difference.
    BlockEntry v1 = back;
    ArchiveHeader h1 = h;
    h1.version = 1;
    EXPECT_EQ(CheckBlockEntry(h1, v1, nameBytes, sizeof names - 1), SFILE_ERROR_NOT_ARCHIVE) << "extended flags in format 1";

    // Format 3: the chunk digests count towards the extent.
    ArchiveHeader h3 = h;
    h3.version = 3;
    h3.chunkSize = 512;
    BlockEntry last = back;
    // The data now ends exactly at 3512, which format 2 accepts. Format 3 adds 16 digest bytes for
    // its single chunk, making 3528, so the same entry no longer fits.
    last.position = h.dataEnd - 100;
    EXPECT_EQ(CheckBlockEntry(h, last, nameBytes, sizeof names - 1), 0u);
    EXPECT_EQ(ChunkDigestBytes(h3, 100), 16u);
    // A chunk that is only begun counts in full: 513 bytes make two chunks of 512, so two digests
    // of 16 bytes.
    EXPECT_EQ(ChunkDigestBytes(h3, 513), 32u);
    EXPECT_EQ(CheckBlockEntry(h3, last, nameBytes, sizeof names - 1), SFILE_ERROR_NOT_ARCHIVE);
}

// Fills a table by hand, as the format lays it out, then checks that Decode gives the same slots
// and refuses tables at odds with the header or the block entries.
TEST(TessarFormatCodec, HashTableRoundTripsAndChecksItsSlots)
{
    ArchiveHeader h = ValidHeader();
    std::vector<BlockEntry> entries(3);
    const char* names[] = {"a.txt", "b\\c.bin", "Sound/D.ogg"};
    HashTable table;
    HashTable::Init(&table, h.fileLimit, 64);
    ASSERT_TRUE(table.AllocateIndexes());
    for (uint32_t i = 0; i < 3; ++i) {
        entries[i].flags = kFileExists;
        entries[i].nameHash = NameHash(names[i], std::strlen(names[i]));
        // A name goes to the slot given by its hash modulo the slot count, or to the next free one
        // after it, wrapping at the end. The index and the hash byte must be set together, since
        // Decode compares both with the entry.
        uint32_t slot = uint32_t(entries[i].nameHash % table.slotCount);
        while (table.GetIndex(slot) != table.EmptyIndex())
            slot = (slot + 1) % table.slotCount;
        table.SetIndex(slot, i);
        table.nameHashBytes[slot] = NameHashSlotByte(entries[i].nameHash);
    }
    std::vector<uint8_t> stored(HashTable::StoredSize(table.capacity, table.totalIndexBits));
    ASSERT_TRUE(table.Encode(stored.data(), stored.size()));

    HashTable loaded;
    ASSERT_EQ(HashTable::Decode(stored.data(), stored.size(), h, entries.data(), &loaded), 0u);
    for (uint32_t slot = 0; slot < table.slotCount; ++slot)
        EXPECT_EQ(loaded.GetIndex(slot), table.GetIndex(slot));
    HashTable::Release(&loaded);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, ArchiveHeader&, std::vector<BlockEntry>&)> change;
    };
    // The cases change the stored bytes, the header or the entries, as Decode checks them against
    // each other. The slot byte case flips bit 62 of the hash, which lies in the top byte but
    // leaves the top bit set.
    const Case cases[] = {
        {"capacity differs", [](auto& s, auto&, auto&) { s[0] = 17; }},
        {"slot count", [](auto& s, auto&, auto&) { s[4] += 1; }},
        {"hash bits", [](auto& s, auto&, auto&) { s[8] = 65; }},
        {"widths disagree", [](auto& s, auto&, auto&) { s[16] = 1; }},
        {"index too narrow", [](auto& s, auto&, auto&) {
             // Both widths change together so that they still agree, and the fault left is that 4
             // bits are too few for a capacity of 16.
             s[12] = 4;
             s[20] = 4;
         }},
        {"truncated", [](auto& s, auto&, auto&) { s.pop_back(); }},
        {"slot names a free entry", [](auto&, auto&, auto& e) { e[1].flags = 0; }},
        {"slot names an entry beyond B", [](auto&, auto& hh, auto&) { hh.blockCount = 1; }},
        {"slot byte disagrees", [](auto&, auto&, auto& e) { e[2].nameHash ^= uint64_t(0x40) << 56; }},
        {"empty slot with a byte", [&table](auto& s, auto&, auto&) {
             for (uint32_t slot = 0; slot < table.slotCount; ++slot)
                 if (table.GetIndex(slot) == table.EmptyIndex()) {
                     // The slot bytes start at offset 24 of the stored table. 0x90 looks like the
                     // byte of a used slot, but the slot's index is empty.
                     s[24 + slot] = 0x90;
                     break;
                 }
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> s = stored;
        ArchiveHeader hh = h;
        std::vector<BlockEntry> e = entries;
        c.change(s, hh, e);
        HashTable out;
        EXPECT_EQ(HashTable::Decode(s.data(), s.size(), hh, e.data(), &out), SFILE_ERROR_NOT_ARCHIVE) << c.what;
    }
    // The last case's lambda reads this table by reference, so it must live until the loop is
    // done.
    HashTable::Release(&table);
}

TEST(TessarFormatCodec, SectorTablesAreChecked)
{
    // 2.5 sectors of 512: n = 3, e[0] = 20.
    const uint64_t size = 1280;
    // The table holds n + 2 offsets of 4 bytes, hence 20 for three sectors. The sectors store 100,
    // 200 and 100 bytes, and the last 12 bytes are one 4-byte checksum for each.
    std::vector<uint32_t> good = {20, 20 + 100, 20 + 300, 20 + 400, 20 + 400 + 12};
    const uint64_t stored = good.back();
    EXPECT_EQ(SectorCount(size, 512), 3u);
    EXPECT_EQ(CheckSectorTable(good.data(), stored, size, 512), 0u);
    std::vector<uint32_t> unchecked = good;
    // Two equal offsets at the end mean an empty checksum block, which is allowed.
    unchecked[4] = unchecked[3];
    EXPECT_EQ(CheckSectorTable(unchecked.data(), unchecked.back(), size, 512), 0u) << "no sector checksums";

    struct Case {
        const char* what;
        size_t index;
        uint32_t value;
    };
    // Sector 1 would take 513 bytes for 512 of data, and the last one 257 for its remaining 256.
    // Eight checksum bytes are neither none nor the full 12.
    const Case cases[] = {
        {"table length", 0, 24},
        {"empty sector", 1, 20},
        {"sector longer than its data", 2, 20 + 100 + 513},
        {"last sector longer than its data", 3, 20 + 300 + 257},
        {"checksums of the wrong size", 4, 20 + 400 + 8},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> t = good;
        t[c.index] = c.value;
        EXPECT_EQ(CheckSectorTable(t.data(), t.back(), size, 512), SFILE_ERROR_FILE_CORRUPT) << c.what;
    }
    EXPECT_EQ(CheckSectorTable(good.data(), stored + 1, size, 512), SFILE_ERROR_FILE_CORRUPT) << "end is not Q";
    // Ten stored bytes can't even hold the 20-byte table.
    EXPECT_EQ(CheckSectorTable(good.data(), 10, size, 512), SFILE_ERROR_FILE_CORRUPT) << "table beyond Q";
    // Single unit: one sector of the whole size.
    const std::vector<uint32_t> single = {12, 12 + 900, 12 + 904};
    // One sector needs three offsets, so the table is 12 bytes long, followed by 900 bytes of data
    // and a 4-byte checksum.
    EXPECT_EQ(CheckSectorTable(single.data(), single.back(), size, uint32_t(size)), 0u);
}
