// Damaged and hostile archives: flipped bytes caught by the sector, chunk and table checks;
// truncated and garbage files refused; archives whose checksums were made to fit their damage
// fail with a clear error and never read outside a buffer (run under the sanitizers).
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/SFile.h"
#include "System/Memory.h"
#include "Packages/Tessar/TsrFormat.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Fixture for the damage tests. The usual path is to write a sound archive and close it, load its
// bytes, change a few, write them back under the same path and open again. PositionOf turns a
// member name into a file offset so that a test can aim at that member's data, and Exercise reads
// through whatever still opens.
class TessarDamage : public ArchiveTest {
protected:
    // text.txt: compressed, 3 sectors; plain.bin: stored; marker: a delete marker.
    std::string MakeSample(uint32_t chunkSize = 0)
    {
        // With 4096-byte sectors the 10000 bytes of text make sectors of 4096, 4096 and 1808
        // bytes. A chunkSize of 0 leaves the chunk digests out; the streamed test passes 512 to
        // get them. EXPECT is used rather than ASSERT because a function that returns a value
        // cannot use ASSERT.
        const std::string path = dir_ / "sample.tsr";
        const uint64_t archive = CreateArchive(path, {.chunkSize = chunkSize, .unit = 4096});
        EXPECT_TRUE(AddFile(archive, "text.txt", Text(10000, 1), SFILE_FILE_COMPRESS));
        EXPECT_TRUE(AddFile(archive, "dir\\plain.bin", Pattern(3000, 2), 0));
        EXPECT_TRUE(SFileCreateFileReplace(archive, "marker"));
        EXPECT_TRUE(SFileCloseArchive(archive));
        return path;
    }

    // Answers 0 on failure, with the reason left in the last error. On success the caller owns the
    // handle and has to close it.
    uint64_t Open(const std::string& path, uint32_t flags = 0)
    {
        uint64_t archive = 0;
        // Cleared first, so that a code found after a failed open was set by that open and not by
        // an earlier call.
        SFileSetLastError(0);
        if (!SFileOpenArchive(path.c_str(), 0, flags, &archive))
            return 0;
        return archive;
    }

    // Position of the member's stored data in the file, and the stored bytes.
    uint64_t PositionOf(const std::string& path, const char* name)
    {
        // Must run while the archive is still sound, since it opens the member normally. Both
        // handles are closed again before it returns, so the caller is free to rewrite the file.
        const uint64_t archive = Open(path);
        HSFile* file = nullptr;
        EXPECT_TRUE(SFileOpenFile(archive, name, 0, &file));
        const uint64_t position = SFileGetFilePosition(file);
        SFileCloseFile(file);
        SFileCloseArchive(archive);
        return position;
    }

    // Opens the archive if it opens and reads everything it lists; returns whether it opened.
    bool Exercise(const std::string& path)
    {
        const uint64_t archive = Open(path);
        if (!archive) {
            // Open cleared the last error, so a refusal that sets no code shows up here as 0.
            EXPECT_NE(SFileGetLastError(), 0u);
            return false;
        }
        Enumerator* e = nullptr;
        // Folders and deleted entries are requested too, so that the listing has to walk them in a
        // damaged archive, although the loop below goes on to read plain files alone.
        if (SFileOpenArchiveEnumerator(archive, "", kEnumFiles | kEnumRecurse | kEnumFolders | kEnumDeleted, &e)) {
            char name[1025];
            for (int kind; (kind = e->Next(name, sizeof name)) != kEnumEnd;) {
                if (kind != kEnumFile)
                    continue;
                void* data = nullptr;
                uint32_t size = 0;
                // Either outcome is accepted for a damaged member: a loaded buffer, which is this
                // code's to free, or a failure that carries an error code.
                if (SFileLoadFile(archive, name, &data, &size, 1, 0))
                    Vantrell::Memory::FreeChecked(data);
                else
                    EXPECT_NE(SFileGetLastError(), 0u);
                // The second pass takes the stored bytes through SFILE_OPEN_RAW. Its result is not
                // compared with anything; the point is that the read returns.
                Bytes raw;
                HSFile* file = nullptr;
                if (SFileOpenFile(archive, name, SFILE_OPEN_RAW, &file))
                    ReadAll(file, &raw);
                SFileCloseFile(file);
            }
            Enumerator::Release(e);
        }
        // Closing has to succeed even after reads of this archive have failed.
        EXPECT_TRUE(SFileCloseArchive(archive));
        return true;
    }
};

// Re-encodes the header (its MD5 included) and the MD5s of the first tables, so that the
// damage is met by the structural checks.
void FitChecksums(Bytes& bytes, ArchiveHeader& h)
{
    // Works on the descriptors in h, not on those in the bytes, so header fields a test has
    // changed decide which range is hashed. A table that is absent or reaches past the end of the
    // file keeps its old MD5. The new MD5s are written into h, which is why callers pass a copy
    // and keep the sound header for the next case.
    for (uint32_t i = 0; i < kTableCount; ++i) {
        TableDescriptor& t = h.tables[i];
        if (t.Present() && t.position + t.storedSize <= bytes.size())
            Vantrell::Hash::MD5(t.md5, bytes.data() + t.position, t.storedSize);
    }
    // Has to follow the loop: the table MD5s are part of the header, so encoding earlier would
    // store the old ones under the header's own digest.
    EncodeHeader(h, bytes.data());
}

} // namespace

// A sector check covers one sector, so damage in sector 0 must fail a read that touches it and
// leave the other sectors and the other member readable.
TEST_F(TessarDamage, FlippedSectorByteIsCaughtBySectorCheck)
{
    const std::string path = MakeSample();
    const uint64_t position = PositionOf(path, "text.txt");
    Bytes bytes = FileBytes(path);
    // A compressed member's stored data begins with a table of 32-bit offsets, counted from the
    // start of that data. Entry 0 is where sector 0 begins, so position + table + 7 is the eighth
    // byte of sector 0.
    const uint32_t table = GetLE32(bytes.data() + position);
    bytes[position + table + 7] ^= 0x10;
    WriteBytes(path, bytes);

    const uint64_t archive = Open(path);
    ASSERT_NE(archive, 0u);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "text.txt", 0, &file));
    Bytes out(10000);
    EXPECT_FALSE(SFileReadFile(file, out.data(), 10000, nullptr, 0));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CHECKSUM_MISMATCH);
    // The other sectors still read.
    uint32_t count = 0;
    // Bytes 4096 to 9095 lie in sectors 1 and 2, so this read never needs the damaged sector 0.
    EXPECT_TRUE(IOUnit::ReadAt(file, out.data(), 4096, 5000, &count));
    EXPECT_EQ(count, 5000u);
    SFileCloseFile(file);
    EXPECT_EQ(ReadMember(archive, "dir\\plain.bin"), Pattern(3000, 2));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// A compressed entry whose sectors gained nothing keeps them as they were; they are read
// straight into the caller's buffer, so a damaged one must leave zeros there, not its bytes.
TEST_F(TessarDamage, FlippedByteOfUncompressedSectorLeavesNoUncheckedByte)
{
    const std::string path = dir_ / "random.tsr";
    const Bytes content = Pattern(10000, 3); // random bytes: no sector compresses
    {
        const uint64_t archive = CreateArchive(path, {.unit = 4096});
        ASSERT_TRUE(AddFile(archive, "random.bin", content, SFILE_FILE_COMPRESS));
        ASSERT_TRUE(SFileCloseArchive(archive));
    }
    const uint64_t position = PositionOf(path, "random.bin");
    Bytes bytes = FileBytes(path);
    // Entry 2 minus entry 1 is the stored length of sector 1. A length of 4096, the full sector
    // size, proves that it was kept uncompressed; otherwise the test would not reach the direct
    // read into the caller's buffer.
    ASSERT_EQ(GetLE32(bytes.data() + position + 8) - GetLE32(bytes.data() + position + 4), 4096u); // kept as it was
    bytes[position + GetLE32(bytes.data() + position + 4) + 100] ^= 0x04; // in sector 1
    WriteBytes(path, bytes);

    const uint64_t archive = Open(path);
    ASSERT_NE(archive, 0u);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "random.bin", 0, &file));
    // Filled with 0xAA so that the zeros expected in sector 1 can only come from the read clearing
    // them, not from a buffer that was zero to begin with.
    Bytes out(10000, 0xAA);
    EXPECT_FALSE(SFileReadFile(file, out.data(), 10000, nullptr, 0));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CHECKSUM_MISMATCH);
    EXPECT_EQ(Bytes(out.begin() + 4096, out.begin() + 8192), Bytes(4096, 0));
    // The sound sectors read, whole and in part.
    uint32_t count = 0;
    ASSERT_TRUE(IOUnit::ReadAt(file, out.data(), 0, 4096, &count));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4096), Bytes(content.begin(), content.begin() + 4096));
    // Starts 8 bytes into sector 2, which begins at 8192, and ends at 10000, the end of the file.
    // This takes the path for part of a sector, while the read before it took a whole one.
    ASSERT_TRUE(IOUnit::ReadAt(file, out.data(), 8200, 1800, &count));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 1800), Bytes(content.begin() + 8200, content.end()));
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// In a streamed archive the digest covers a chunk of 512 bytes, so the chunk is the unit that
// passes or fails. Byte 1500 lies in chunk 2, as 1500 / 512 is 2 with 476 left over.
TEST_F(TessarDamage, FlippedStoredByteIsCaughtByChunkDigestOfStreamedArchive)
{
    const std::string path = MakeSample(512);
    const uint64_t position = PositionOf(path, "dir\\plain.bin");
    Bytes bytes = FileBytes(path);
    bytes[position + 1500] ^= 0x01;
    WriteBytes(path, bytes);

    const uint64_t archive = Open(path, SFILE_OPEN_STREAMED);
    ASSERT_NE(archive, 0u);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "dir\\plain.bin", 0, &file));
    Bytes out(3000);
    uint32_t count = 0;
    // Chunks 0 and 1 are sound, chunk 2 (1024..1535) is not, also for a read inside it.
    EXPECT_TRUE(IOUnit::ReadAt(file, out.data(), 0, 1024, &count));
    // Bytes 1400 to 1409 are themselves unchanged, but they share chunk 2 with byte 1500, and a
    // digest can only vouch for the chunk as a whole.
    EXPECT_FALSE(IOUnit::ReadAt(file, out.data(), 1400, 10, &count));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CHECKSUM_MISMATCH);
    // Runs from 1000 to 2999 and so starts in sound chunk 1 and crosses chunk 2; one bad chunk
    // fails the whole read.
    EXPECT_FALSE(IOUnit::ReadAt(file, out.data(), 1000, 2000, &count));
    // Chunks 3 to 5, up to the end of the file. The last one holds just 440 bytes (2560 to 2999),
    // so the digest of a short final chunk is checked as well.
    EXPECT_TRUE(IOUnit::ReadAt(file, out.data(), 1536, 1464, &count));
    EXPECT_EQ(count, 1464u);
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Table damage and header damage give different codes: a table that misses its MD5 is a checksum
// mismatch, while a header that cannot be accepted means the file is not taken for an archive at
// all.
TEST_F(TessarDamage, FlippedTableOrHeaderByteFailsTheOpen)
{
    const std::string path = MakeSample();
    const Bytes sound = FileBytes(path);
    ArchiveHeader h;
    ASSERT_EQ(DecodeHeader(sound.data(), sound.size(), sound.size(), &h), 0u);
    // Offsets are counted from the start of the file. The table positions come from the decoded
    // header, so they follow the layout the writer chose.
    const struct {
        uint64_t at;
        uint32_t code;
    } cases[] = {
        {h.tables[kTableHash].position + 30, SFILE_ERROR_CHECKSUM_MISMATCH},
        {h.tables[kTableBlock].position + 3, SFILE_ERROR_CHECKSUM_MISMATCH},
        {h.tables[kTableName].position + 1, SFILE_ERROR_CHECKSUM_MISMATCH},
        {17, SFILE_ERROR_NOT_ARCHIVE},  // header size
        {500, SFILE_ERROR_NOT_ARCHIVE}, // header MD5
        {0, SFILE_ERROR_NOT_ARCHIVE},   // magic
    };
    for (const auto& c : cases) {
        Bytes bytes = sound;
        bytes[c.at] ^= 0x40;
        // A header byte is damaged in both copies: one copy alone stands in for the other.
        if (c.at < kHeaderRecordSize) {
            WriteBytes(path, bytes);
            const uint64_t archive = Open(path);
            // With the first header copy damaged alone the open must still succeed. Only after the
            // same bit is flipped one slot further on, in the second copy, is a refusal expected.
            EXPECT_NE(archive, 0u) << c.at;
            SFileCloseArchive(archive);
            bytes[c.at + kHeaderSlotStride] ^= 0x40;
        }
        WriteBytes(path, bytes);
        const uint64_t archive = Open(path);
        EXPECT_EQ(archive, 0u) << c.at;
        EXPECT_EQ(SFileGetLastError(), c.code) << c.at;
        SFileCloseArchive(archive);
    }
}

TEST_F(TessarDamage, RepairOffAndStandaloneModeFailOnTableMismatchToo)
{
    const std::string path = MakeSample();
    Bytes bytes = FileBytes(path);
    ArchiveHeader h;
    ASSERT_EQ(DecodeHeader(bytes.data(), bytes.size(), bytes.size(), &h), 0u);
    bytes[h.tables[kTableBlock].position] ^= 1;
    WriteBytes(path, bytes);
    // Mode 0 leaves both settings off, mode 1 disables repair and mode 2 turns standalone mode on.
    // Both are set in each round, so the two are never on together.
    for (int mode = 0; mode < 3; ++mode) {
        SFileSetRepairDisabled(mode == 1);
        SetStandaloneMode(mode == 2);
        EXPECT_EQ(Open(path, SFILE_OPEN_STREAMED), 0u);
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CHECKSUM_MISMATCH);
    }
    // Neither call names an archive, so the settings would outlast this test if they were not
    // switched off again here.
    SFileSetRepairDisabled(0);
    SetStandaloneMode(false);
}

TEST_F(TessarDamage, TruncatedAndGarbageFilesAreRefused)
{
    const std::string path = MakeSample();
    const Bytes sound = FileBytes(path);
    const std::string cut = dir_ / "cut.tsr";
    // Goes byte by byte through the first 600 lengths, which takes in each cut inside the first
    // 512 bytes and the ones just after, then in steps of 37 to keep the number of opens down. The
    // full length is never tried, since that file is sound.
    for (size_t length = 0; length < sound.size(); length += (length < 600 ? 1 : 37)) {
        WriteBytes(cut, Bytes(sound.begin(), sound.begin() + long(length)));
        ASSERT_EQ(Open(cut), 0u) << length;
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE) << length;
    }
    std::mt19937 random(5);
    // The sizes sit around the limits: empty, shorter than the 4-byte magic, exactly 512 bytes,
    // one more, and a larger file. The fixed seed gives the same garbage in each run.
    for (size_t size : {size_t(0), size_t(3), size_t(512), size_t(513), size_t(70000)}) {
        Bytes garbage(size);
        for (uint8_t& b : garbage)
            b = uint8_t(random());
        // With the magic in place the file gets past the first comparison, so the refusal has to
        // come from the checks behind it. The 3-byte file has no room for it.
        if (size >= 4)
            std::memcpy(garbage.data(), kMagic, 4);
        WriteBytes(cut, garbage);
        EXPECT_EQ(Open(cut), 0u);
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE) << size;
        EXPECT_EQ(Open(cut, SFILE_OPEN_SEARCH), 0u);
    }
}

// Checksums prove nothing here, because they are recomputed after the change. The fields
// themselves must be checked against the ranges they may reach, at the open or, where the open
// cannot tell, at the read.
TEST_F(TessarDamage, HostileFieldsWithFittingChecksumsFailCleanly)
{
    const std::string path = MakeSample();
    const Bytes sound = FileBytes(path);
    ArchiveHeader h;
    ASSERT_EQ(DecodeHeader(sound.data(), sound.size(), sound.size(), &h), 0u);
    const uint64_t block = h.tables[kTableBlock].position;

    // Targeted: fields that point outside what they may reach.
    struct Case {
        const char* what;
        uint64_t at; // offset in the file
        uint64_t value;
        int width;
        uint32_t openCode; // 0: the archive opens and the member fails
    };
    // The block offsets address entry 0, which is text.txt: position at 0, stored size at 8, file
    // size at 16, flags at 60, name offset at 64. A file size of 1 << 30 would need 262144 sectors
    // of 4096 bytes where the member has 3; the open lets that through and the read must refuse
    // it.
    const Case cases[] = {
        {"entry position beyond the data end", block + 0, 1 << 20, 8, SFILE_ERROR_NOT_ARCHIVE},
        {"stored size beyond the data end", block + 8, 1 << 20, 8, SFILE_ERROR_NOT_ARCHIVE},
        {"name offset beyond the names", block + 64, 5000, 4, SFILE_ERROR_NOT_ARCHIVE},
        {"unknown file flag", block + 60, 0x80000001u, 4, SFILE_ERROR_NOT_ARCHIVE},
        {"index past the block table", h.tables[kTableHash].position + 24 + 85, 0x05, 1, SFILE_ERROR_NOT_ARCHIVE},
        {"file size larger than its sectors", block + 16, 1 << 30, 8, 0},
    };
    for (const Case& c : cases) {
        Bytes bytes = sound;
        // Writes the value low byte first, as the format stores it: 5000 (0x1388) with width 4
        // becomes 88 13 00 00.
        for (int i = 0; i < c.width; ++i)
            bytes[c.at + i] = uint8_t(c.value >> (8 * i));
        ArchiveHeader copy = h;
        FitChecksums(bytes, copy);
        WriteBytes(path, bytes);
        const uint64_t archive = Open(path);
        if (c.openCode) {
            EXPECT_EQ(archive, 0u) << c.what;
            EXPECT_EQ(SFileGetLastError(), c.openCode) << c.what;
            continue;
        }
        ASSERT_NE(archive, 0u) << c.what;
        bool ok = true;
        ReadMember(archive, "text.txt", 0, &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_CORRUPT) << c.what;
        EXPECT_EQ(ReadMember(archive, "dir\\plain.bin"), Pattern(3000, 2));
        SFileCloseArchive(archive);
    }

    // Random: bytes of the data and the tables changed, checksums made to fit, header fields
    // set to random values. Whatever opens is read through.
    std::mt19937 random(11);
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes bytes = sound;
        ArchiveHeader copy = h;
        const int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i) {
            // Picks an offset from headerSize to the last byte of the file, so these changes leave
            // the header record at the start alone; its fields are varied separately below.
            const uint64_t at = h.headerSize + random() % (bytes.size() - h.headerSize);
            bytes[at] = uint8_t(random());
        }
        // One round in four, 100 in all, also changes a header field. This has to happen before
        // FitChecksums, which hashes the ranges the changed descriptors name and then encodes the
        // header.
        if (round % 4 == 0) {
            switch (random() % 6) {
            case 0: copy.blockCount = random() % 8; break;
            case 1: copy.fileLimit = random() % 100; break;
            case 2: copy.dataEnd = random() % bytes.size(); break;
            case 3: copy.logicalSectorSize = 1u << (random() % 26); break;
            case 4: copy.tables[kTableName].size = random() % 5000; break;
            // Both sizes get the same value, so the table is not refused merely because its stored
            // size and its size disagree.
            default: copy.tables[kTableBlock].storedSize = copy.tables[kTableBlock].size = random() % 1000; break;
            }
        }
        FitChecksums(bytes, copy);
        WriteBytes(path, bytes);
        opened += Exercise(path);
    }
    EXPECT_GT(opened, 0); // some damage lies in file data the open never checks
}

// Entries that contradict each other or their names, with every checksum made to fit: a name
// that is not its hash's, two entries of one name, and extents that overlap (three entries on
// one extent would count its bytes three times).
TEST_F(TessarDamage, ContradictoryEntriesAreRefusedAtOpen)
{
    const std::string path = dir_ / "three.tsr";
    const uint64_t made = CreateArchive(path);
    // The three files have the same length but different content, as the seed is the first letter
    // of the name. The equal lengths let a later case point all entries at one extent without
    // touching their sizes.
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        ASSERT_TRUE(AddFile(made, name, Pattern(872, uint32_t(name[0])), 0));
    ASSERT_TRUE(SFileCloseArchive(made));
    const Bytes sound = FileBytes(path);
    ArchiveHeader h;
    ASSERT_EQ(DecodeHeader(sound.data(), sound.size(), sound.size(), &h), 0u);
    const uint64_t block = h.tables[kTableBlock].position;
    const uint64_t names = h.tables[kTableName].position;
    // The first case overwrites a letter of a name in place, which works only while the name table
    // is stored uncompressed.
    ASSERT_EQ(h.tables[kTableName].method, kTableStored);
    // Hands back a decoded copy, so a change to it reaches the archive only through putEntry. Both
    // use the block table position of the sound header.
    const auto entryAt = [&](const Bytes& bytes, uint32_t i) {
        BlockEntry e;
        DecodeBlockEntry(bytes.data() + block + i * kBlockEntrySize, &e);
        return e;
    };
    const auto putEntry = [&](Bytes& bytes, uint32_t i, const BlockEntry& e) {
        EncodeBlockEntry(e, bytes.data() + block + i * kBlockEntrySize);
    };

    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    const Case cases[] = {
        {"a name that is not its hash's", [&](Bytes& bytes) { bytes[names + entryAt(bytes, 0).nameOffset] = 'z'; }},
        {"a hash that is not its name's (same slot byte)",
         [&](Bytes& bytes) {
             BlockEntry e = entryAt(bytes, 1);
             // Flips the lowest bit alone, which leaves the slot byte as it was. The hash table
             // therefore still agrees with the entry, and only hashing the name again shows the
             // difference.
             e.nameHash ^= 1;
             putEntry(bytes, 1, e);
         }},
        {"two entries of one name",
         [&](Bytes& bytes) {
             const BlockEntry first = entryAt(bytes, 0);
             BlockEntry second = entryAt(bytes, 1);
             second.nameOffset = first.nameOffset;
             second.nameHash = first.nameHash;
             putEntry(bytes, 1, second);
             // The slot of the second entry gets the byte of its new hash.
             HashTable table{};
             // The hash table is decoded from the sound bytes together with the sound entries,
             // because by now entry 1 in the changed bytes no longer matches its slot.
             const BlockEntry before[3] = {first, entryAt(sound, 1), entryAt(sound, 2)};
             ASSERT_EQ(HashTable::Decode(sound.data() + h.tables[kTableHash].position, h.tables[kTableHash].size,
                                         h, before, &table),
                       0u);
             // Finds the slot that points at entry 1 and rewrites its byte, which lies 24 bytes
             // into the table plus the slot number. Without this the open could fail on the slot
             // byte and never get as far as the duplicate name.
             for (uint32_t slot = 0; slot < table.slotCount; ++slot)
                 if (table.GetIndex(slot) == 1)
                     bytes[h.tables[kTableHash].position + 24 + slot] = NameHashSlotByte(first.nameHash);
             HashTable::Release(&table);
         }},
        {"three entries on one extent",
         [&](Bytes& bytes) {
             const BlockEntry first = entryAt(bytes, 0);
             for (uint32_t i = 1; i < 3; ++i) {
                 BlockEntry e = entryAt(bytes, i);
                 e.position = first.position;
                 // The digest and the CRC are copied along with the position, so each entry
                 // correctly describes the bytes it points at and the shared extent is the one
                 // thing wrong.
                 std::memcpy(e.md5, first.md5, 16);
                 e.crc = first.crc;
                 putEntry(bytes, i, e);
             }
         }},
        {"extents overlapping by one byte",
         [&](Bytes& bytes) {
             BlockEntry e = entryAt(bytes, 1);
             // Entry 1 now starts one byte early, on the last byte of the extent before it; the
             // smallest possible overlap must be refused too.
             e.position -= 1;
             putEntry(bytes, 1, e);
         }},
    };
    for (const Case& c : cases) {
        Bytes bytes = sound;
        c.change(bytes);
        ArchiveHeader copy = h;
        FitChecksums(bytes, copy);
        WriteBytes(path, bytes);
        const uint64_t archive = Open(path);
        EXPECT_EQ(archive, 0u) << c.what;
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE) << c.what;
        SFileCloseArchive(archive);
    }
}

// One flipped stored byte, wherever it lies, fails the read without handing the bad bytes out,
// and a stored copy of the member fails with SFILE_ERROR_SOURCE_READ and enters nothing.
TEST_F(TessarDamage, EveryStoredByteIsCheckedBeforeItIsHandedOut)
{
    const Bytes plain = Pattern(40000, 3);
    const Bytes text = Text(40000, 4);
    struct Case {
        const char* what;
        uint32_t chunkSize;
        const char* member;
        // The offset to flip, from the member's stored data (P) and its sector table.
        std::function<uint64_t(uint64_t position, const Bytes& bytes, const ArchiveHeader& h)> at;
    };
    // Reads entry i of the offset table at the start of the packed member. The 40000 bytes make 10
    // sectors, so entries 0 to 9 are the sector starts and entry 10 is the end of the last sector,
    // where the sector checksums begin.
    const auto sectorTable = [](const Bytes& bytes, uint64_t position, uint32_t i) {
        return GetLE32(bytes.data() + position + 4 * i);
    };
    // Byte 20001 of the plain member lies in its unit 4 (16384 to 20479). For the packed member
    // the flips hit the third byte of sector 3, the low byte of table entry 2 and the second byte
    // of the third checksum. The last case leaves the data sound and damages a value it is checked
    // against.
    const Case cases[] = {
        {"uncompressed, format 2", 0, "plain", [](uint64_t p, const Bytes&, const ArchiveHeader&) { return p + 20001; }},
        {"uncompressed, format 3", 4096, "plain", [](uint64_t p, const Bytes&, const ArchiveHeader&) { return p + 20001; }},
        {"a sector", 0, "packed",
         [&](uint64_t p, const Bytes& b, const ArchiveHeader&) { return p + sectorTable(b, p, 3) + 2; }},
        {"the sector table", 0, "packed", [](uint64_t p, const Bytes&, const ArchiveHeader&) { return p + 4 * 2; }},
        {"a sector checksum", 0, "packed",
         [&](uint64_t p, const Bytes& b, const ArchiveHeader&) { return p + sectorTable(b, p, 10) + 4 * 2 + 1; }},
        {"a unit check value", 0, "plain",
         [](uint64_t, const Bytes&, const ArchiveHeader& h) { return h.tables[kTableCheckValues].position + 9; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / "checked.tsr";
        std::filesystem::remove(path);
        uint64_t archive = CreateArchive(path, {.chunkSize = c.chunkSize, .unit = 4096});
        ASSERT_TRUE(AddFile(archive, "plain", plain, 0));
        ASSERT_TRUE(AddFile(archive, "packed", text, SFILE_FILE_COMPRESS));
        ASSERT_TRUE(SFileCloseArchive(archive));
        const uint64_t position = PositionOf(path, c.member);
        Bytes bytes = FileBytes(path);
        ArchiveHeader h;
        ASSERT_EQ(DecodeHeader(bytes.data(), bytes.size(), bytes.size(), &h), 0u);
        bytes[c.at(position, bytes, h)] ^= 0x08;
        WriteBytes(path, bytes);

        archive = Open(path);
        // The open is expected to succeed in each case, including the one with the damaged check
        // value, so the damage has to be found by the read.
        ASSERT_NE(archive, 0u);
        HSFile* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive, c.member, 0, &file));
        Bytes out(40000, 0xAA);
        SFileSetLastError(0);
        EXPECT_FALSE(SFileReadFile(file, out.data(), uint32_t(out.size()), nullptr, 0));
        EXPECT_TRUE(SFileGetLastError() == SFILE_ERROR_CHECKSUM_MISMATCH ||
                    SFileGetLastError() == SFILE_ERROR_FILE_CORRUPT)
            << SFileGetLastError();
        if (std::string(c.member) == "plain") {
            // The range takes in the unit that holds byte 20001 and the one after it. A byte there
            // may be untouched (0xAA) or cleared (0); other values would mean that unchecked
            // content reached the caller.
            EXPECT_TRUE(std::all_of(out.begin() + 16384, out.begin() + 24576, [](uint8_t b) { return b == 0xAA || b == 0; }))
                << "the damaged unit was handed out";
        }

        // A stored copy checks what it copies.
        const std::string copyPath = dir_ / "copy.tsr";
        std::filesystem::remove(copyPath);
        const uint64_t target = CreateArchive(copyPath, {.chunkSize = c.chunkSize, .unit = 4096});
        // The target was created with the chunk size and unit of the source, and this confirms the
        // match before the copy, so that the failure below comes from the damaged source and not
        // from differing layouts.
        ASSERT_TRUE(SFileIsSameArchiveFile(file, target, 0, 0, 0));
        SFileSetLastError(0);
        EXPECT_FALSE(SFileCopyFile(file, target, "copied", 0, 0, 0));
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_SOURCE_READ);
        // The failed copy must leave no entry behind in the target, which then still has to close
        // properly.
        EXPECT_FALSE(SFileHasFile(target, "copied", 0));
        SFileCloseFile(file);
        EXPECT_TRUE(SFileCloseArchive(target));
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}
