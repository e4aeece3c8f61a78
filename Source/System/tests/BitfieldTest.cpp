/*
 * Checks bit addressing, runs of bits and byte appending against hand-worked values. Bits count
 * from the low bit of byte 0 upwards, and a run may cross byte borders. The writer and reader are
 * first tested separately on fixed cases, including runs that must be refused, and then against
 * each other at many offsets and lengths.
 */
#include "System/Bitfield.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Vantrell::Util::Bitfield;
namespace BitReader = Vantrell::Util::BitReader;
namespace BitWriter = Vantrell::Util::BitWriter;

TEST(BitfieldBits, SetTestAndClearAddressBitNOfByteNDiv8)
{
    uint8_t bytes[2] = {0, 0};
    Bitfield bits(bytes);
    // Bit 9 is bit 1 of byte 1, hence the value 2.
    bits.Set(9);
    EXPECT_EQ(0, bytes[0]);
    EXPECT_EQ(2, bytes[1]);
    EXPECT_EQ(1, bits.Test(9));
    EXPECT_EQ(0, bits.Test(8));
    bits.Set(0);
    bits.Clear(9);
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(0, bytes[1]);
}

TEST(BitfieldBits, AllSetCoversEveryBitUpToLast)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t last;
        bool expected;
    };
    const std::vector<uint8_t> ff8(8, 0xFF);
    // Takes the vector by value, so ff8 stays unchanged for the other cases; a position past the
    // end grows the copy with zeros.
    auto with = [&](std::vector<uint8_t> v, size_t at, uint8_t value) {
        if (v.size() <= at)
            v.resize(at + 1, 0);
        v[at] = value;
        return v;
    };
    // The last bit is included. Cases at 62, 63 and 64 sit around the border of a 64-bit group.
    // Bit 131 is bit 3 of byte 16, and 0x0B there lacks bit 130.
    const Case cases[] = {
        {ff8, 63, true},
        {with(ff8, 8, 0x00), 64, false},
        {with(ff8, 8, 0x01), 64, true},
        {with(ff8, 7, 0x7F), 63, false},
        {with(ff8, 7, 0x7F), 62, true},
        {with(ff8, 3, 0xBF), 63, false}, // a miss inside the first 64-bit group
        {{0x01}, 0, true},
        {{0xFE}, 0, false},
        {{0xFF, 0x07}, 10, true},
        {{0xFF, 0x03}, 10, false},
        {with(std::vector<uint8_t>(16, 0xFF), 16, 0x0F), 131, true},
        {with(std::vector<uint8_t>(16, 0xFF), 16, 0x0B), 131, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        EXPECT_EQ(c.expected, Bitfield(bytes.data()).AllSet(c.last)) << "last " << c.last;
    }
}

TEST(BitfieldArray, InitZeroFillsAndCopyingFormCopiesTheBytes)
{
    BitArray a;
    ASSERT_TRUE(a.Init(21));
    EXPECT_EQ(21u, a.bitCount);
    // 21 bits round up to 3 bytes.
    EXPECT_EQ(3u, a.byteCount);
    EXPECT_EQ(a.data, a.cursor);
    EXPECT_NE(nullptr, a.freeData);
    for (uint32_t i = 0; i < a.byteCount; ++i)
        EXPECT_EQ(0, a.data[i]);

    const uint8_t source[2] = {0x12, 0x34};
    BitArray b;
    ASSERT_TRUE(b.Init(source, 16));
    EXPECT_EQ(0, std::memcmp(source, b.data, 2));

    // b is read after the move on purpose: it must be left without data.
    BitArray moved(std::move(b));
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(16u, moved.bitCount);
    EXPECT_EQ(0x34, moved.data[1]);
}

TEST(BitfieldWriter, WritesOnlyTheRunAndRefusesRunsBeyondTheArray)
{
    struct Case {
        uint8_t before;   // both bytes of the 16-bit array
        uint32_t first;
        uint32_t count;
        uint8_t source;
        bool ok;
        uint8_t after[2];
    };
    // Bits 6 to 8 are the top two of byte 0 and the lowest of byte 1, so three ones give 0xC0,
    // 0x01. The 0xFF background shows that zeros are written too and the neighbours survive. A run
    // at 14 of length 3 would end at 17, so nothing at all is written.
    const Case cases[] = {
        {0x00, 6, 3, 0x07, true, {0xC0, 0x01}},
        {0xFF, 6, 3, 0x00, true, {0x3F, 0xFE}},
        {0x00, 6, 3, 0xFF, true, {0xC0, 0x01}}, // bits above the run's length stay out
        {0x00, 13, 3, 0x05, true, {0x00, 0xA0}},
        {0x00, 14, 3, 0x07, false, {0x00, 0x00}},
        {0xFF, 16, 1, 0x00, false, {0xFF, 0xFF}},
        {0x00, 0, 16, 0x00, true, {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        BitArray array;
        ASSERT_TRUE(array.Init(16));
        array.data[0] = array.data[1] = c.before;
        const uint8_t source[2] = {c.source, c.source};
        EXPECT_EQ(c.ok, BitWriter::Write(array, c.first, c.count, source)) << c.first;
        EXPECT_EQ(c.after[0], array.data[0]) << c.first;
        EXPECT_EQ(c.after[1], array.data[1]) << c.first;
    }
}

TEST(BitfieldReader, ReadsAWholeByteAndAMaskedRest)
{
    BitArray array;
    const uint8_t source[3] = {0xAB, 0xCD, 0xEF};
    ASSERT_TRUE(array.Init(source, 24));

    uint8_t out[2] = {0xFF, 0xFF};
    // The first two bytes form 0xCDAB; shifted right by 4 that is 0xCDA, returned low byte first.
    // The unused high bits of out[1] must be cleared although it started as 0xFF.
    ASSERT_TRUE(BitReader::Read(array, 4, 12, out));
    EXPECT_EQ(0xDA, out[0]);
    EXPECT_EQ(0x0C, out[1]);

    uint8_t one = 0xFF;
    ASSERT_TRUE(BitReader::Read(array, 7, 3, &one)); // bit 7 of byte 0, bits 0-1 of byte 1
    EXPECT_EQ(0x03, one);
}

TEST(BitfieldReader, RefusesRunsBeyondTheArrayAndReadsNoBytePastIt)
{
    // The array has exactly two bytes on the heap, so a read past them is caught by the
    // address sanitizer.
    BitArray array;
    ASSERT_TRUE(array.Init(16));
    array.data[0] = 0x5A;
    array.data[1] = 0xC3;

    uint8_t out[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(BitReader::Read(array, 14, 4, out));
    EXPECT_FALSE(BitReader::Read(array, 0, 17, out));
    // The 32-bit sum would be 16, which looks like a run that just fits.
    EXPECT_FALSE(BitReader::Read(array, 0xFFFFFFF0u, 0x20, out)); // wraps in 32 bits
    EXPECT_EQ(0xEE, out[0]);

    ASSERT_TRUE(BitReader::Read(array, 12, 4, out));
    EXPECT_EQ(0x0C, out[0]);
    // 0xC35A shifted right by 7 is 0x186. The run ends on the array's last bit, so there is no
    // following byte to fetch.
    ASSERT_TRUE(BitReader::Read(array, 7, 9, out));
    EXPECT_EQ(0x86, out[0]);
    EXPECT_EQ(0x01, out[1]);
    ASSERT_TRUE(BitReader::Read(array, 8, 8, out));
    EXPECT_EQ(0xC3, out[0]);
}

TEST(BitfieldReader, ReadsBackWhatTheWriterWroteAtAnyAlignment)
{
    const uint8_t pattern[5] = {0x9E, 0x37, 0x79, 0xB9, 0x7F};
    for (uint32_t first = 0; first < 16; ++first) {
        for (uint32_t count = 1; count <= 40; ++count) {
            BitArray array;
            ASSERT_TRUE(array.Init(64));
            // Starting from all ones makes any bit cleared outside the run visible in the check
            // below.
            std::memset(array.data, 0xFF, array.byteCount);

            uint8_t run[5];
            std::memcpy(run, pattern, sizeof run);
            // Clears the pattern bits above the run, since the reader returns them as zero and
            // whole bytes are compared. For count 11, run[1] keeps its low 3 bits.
            if (count % 8)
                run[count / 8] &= uint8_t((1u << (count % 8)) - 1);
            ASSERT_TRUE(BitWriter::Write(array, first, count, run));

            uint8_t back[5] = {};
            ASSERT_TRUE(BitReader::Read(array, first, count, back));
            ASSERT_EQ(0, std::memcmp(run, back, (count + 7) / 8)) << first << "/" << count;

            Bitfield bits(array.data);
            for (uint32_t n = 0; n < 64; ++n) {
                if (n < first || n >= first + count) {
                    ASSERT_EQ(1, bits.Test(n)) << first << "/" << count << " bit " << n;
                }
            }
        }
    }
}

TEST(BitfieldByteWriter, AppendsBehindTheLength)
{
    uint8_t room[8] = {};
    Vantrell::Util::ByteWriter writer{room, 0};
    // Append returns 0 on success and moves length on, so the second text lands at offset 3.
    EXPECT_EQ(0, writer.Append("abc", 3));
    EXPECT_EQ(0, writer.Append("de", 2));
    EXPECT_EQ(5u, writer.length);
    EXPECT_EQ(0, std::memcmp(room, "abcde", 5));
}
