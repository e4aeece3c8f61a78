/*
 * Checks the hash table's sizing and packed indexes, the name hash and some small archive helpers,
 * directly in memory. Init sets up sizes, masks and slot bytes, AllocateIndexes must follow before
 * indexes are used, and Release ends each table's use. The name hash is held to fixed values
 * because stored tables depend on it.
 */
#include "Packages/Tessar/ArchiveSupport.h"
#include "Packages/Tessar/TsrFormat.h"
#include "System/Buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Vantrell::Tessar;

TEST(TessarHashTable, InitSizesTheTableAndItsMasks)
{
    HashTable table;
    HashTable::Init(&table, 1000, 64);
    EXPECT_EQ(table.capacity, 1000u);
    // The table has a third more slots than its capacity, rounded down: 1000 * 4 / 3 = 1333. Ten
    // index bits hold 1024 values, enough for 1000 indexes and the empty one.
    EXPECT_EQ(table.slotCount, 1333u);
    EXPECT_EQ(table.indexBits, 10u);
    EXPECT_EQ(table.totalIndexBits, 10u);
    EXPECT_EQ(table.extraBits, 0u);
    EXPECT_EQ(table.andMask, ~uint64_t(0));
    EXPECT_EQ(table.orMask, uint64_t(1) << 63);
    ASSERT_NE(table.nameHashBytes, nullptr);
    EXPECT_EQ(table.indexes, nullptr);
    for (uint32_t i = 0; i < table.slotCount; ++i)
        ASSERT_EQ(table.nameHashBytes[i], 0);
    HashTable::Release(&table);

    HashTable::Init(&table, 0, 64);
    EXPECT_EQ(table.slotCount, 0u);
    EXPECT_EQ(table.indexBits, 0u);
    EXPECT_EQ(table.nameHashBytes, nullptr);
    HashTable::Release(&table);

    // The width is the bit length of the capacity itself, not of its highest index. A capacity of
    // 4 needs 3 bits, because indexes 0 to 3 and the empty value make five.
    const std::pair<uint32_t, uint32_t> bitLengths[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {100000, 17}};
    for (auto [capacity, bits] : bitLengths) {
        HashTable::Init(&table, capacity, 40);
        EXPECT_EQ(table.indexBits, bits) << capacity;
        EXPECT_EQ(table.andMask, (uint64_t(1) << 40) - 1);
        EXPECT_EQ(table.orMask, uint64_t(1) << 39);
        HashTable::Release(&table);
    }
}

TEST(TessarHashTable, PackedIndexesKeepTheirNeighbours)
{
    // These capacities give widths of 2, 10, 17 and 25 bits, so entries share bytes and cross
    // their borders.
    for (uint32_t capacity : {3u, 1000u, 100000u, 16777216u}) {
        HashTable table;
        HashTable::Init(&table, capacity, 64);
        ASSERT_TRUE(table.AllocateIndexes());
        const uint32_t slots = std::min(table.slotCount, 5000u);
        for (uint32_t slot = 0; slot < slots; ++slot)
            ASSERT_EQ(table.GetIndex(slot), table.EmptyIndex()) << "every slot starts empty";
        // Only even slots are written, so a write that spills over shows up in an odd slot, which
        // must stay empty. The modulo keeps each index below the capacity.
        for (uint32_t slot = 0; slot < slots; slot += 2)
            table.SetIndex(slot, (slot * 7919u) % capacity);
        for (uint32_t slot = 0; slot < slots; ++slot) {
            const uint32_t expected = slot % 2 ? table.EmptyIndex() : (slot * 7919u) % capacity;
            ASSERT_EQ(table.GetIndex(slot), expected) << capacity << " slot " << slot;
        }
        HashTable::Release(&table);
    }
}

TEST(TessarNameHash, IgnoresCaseAndSeparatorKind)
{
    const char* a = "Data/Sound/Music.OGG";
    const char* b = "data\\sound\\music.ogg";
    EXPECT_EQ(NameHash(a, std::strlen(a)), NameHash(b, std::strlen(b)));
    EXPECT_TRUE(NamesEqual(a, std::strlen(a), b, std::strlen(b)));
    EXPECT_FALSE(NamesEqual(a, std::strlen(a), "data\\sound\\music.og", 19));
    EXPECT_NE(NameHash("a", 1), NameHash("b", 1));

    for (uint32_t bits : {8u, 40u, 64u}) {
        const uint64_t hash = NameHash(a, std::strlen(a), bits);
        EXPECT_NE(hash & (uint64_t(1) << (bits - 1)), 0u) << "top bit set";
        // Shifting a 64-bit value by 64 is undefined in C++, so the full width is left out.
        if (bits < 64) {
            EXPECT_EQ(hash >> bits, 0u);
        }
        // A used slot's byte is at least 0x80, which tells it from the zero that Init writes.
        EXPECT_GE(NameHashSlotByte(hash, bits), 0x80);
    }
}

TEST(TessarNameHash, StaysTheSameAcrossVersions)
{
    // Stored tables depend on these values; a change here breaks every archive.
    EXPECT_EQ(NameHash("", 0), 0xDEADBEEFDEADBEEFull | (uint64_t(1) << 63));
    const char* name = "Interface/Glue/MainMenu.XML";
    EXPECT_EQ(NameHash(name, std::strlen(name)), 0xAFC80C54E87C295Dull);
    EXPECT_EQ(NameHashSlotByte(0xAFC80C54E87C295Dull), 0xAF);
}

TEST(TessarSupport, BackupPathAndAppendUnique)
{
    std::string path;
    EXPECT_EQ(GetWriteCacheBackupPath(path, "base.tsr"), "base.tsr.writeCacheBackup");
    std::vector<uint32_t> values;
    AppendUnique(values, 3);
    AppendUnique(values, 5);
    // The repeated 3 is dropped and the first order stays.
    AppendUnique(values, 3);
    EXPECT_EQ(values, (std::vector<uint32_t>{3, 5}));

    auto* first = new ChunkBuffer;
    ASSERT_TRUE(ByteBuffer::Allocate(*first, 100));
    first->next = new ChunkBuffer;
    ASSERT_TRUE(ByteBuffer::Allocate(*first->next, 10));
    ReleaseChunkList(first); // ASan checks that nodes and arrays are freed
    // Releasing an empty list must do nothing.
    ReleaseChunkList(nullptr);
}
