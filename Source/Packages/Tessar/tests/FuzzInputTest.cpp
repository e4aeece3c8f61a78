// The fuzz target's body: refitted checksums let mutated tables reach their parsers. With
// TESSAR_WRITE_SEEDS=<folder> the test also writes the target's seed archives there.
#include "Packages/Tessar/fuzz/ArchiveFuzzInput.h"
#include "Packages/Tessar/ArchiveInternal.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

class TessarFuzzInput : public ArchiveTest {
protected:
    Bytes Sample(uint16_t method, uint32_t chunkSize, bool marker)
    {
        const std::string path = dir_ / "seed.tsr";
        std::remove(path.c_str());
        const uint64_t archive = CreateArchive(path, {.chunkSize = chunkSize, .unit = 512});
        EXPECT_TRUE(SFileSetCompressionMethods(archive, 1, &method));
        EXPECT_TRUE(AddFile(archive, "dir\\text.txt", Text(1500, 1), SFILE_FILE_COMPRESS));
        EXPECT_TRUE(AddFile(archive, "plain.bin", Pattern(300, 2), 0));
        if (marker) {
            EXPECT_TRUE(SFileCreateFileReplace(archive, "gone"));
        }
        EXPECT_TRUE(SFileCloseArchive(archive));
        return FileBytes(path);
    }

    static uint32_t Run(uint8_t selector, const Bytes& archive)
    {
        Bytes input{selector};
        input.insert(input.end(), archive.begin(), archive.end());
        return TessarFuzz::RunInput(input.data(), input.size());
    }
};

TEST_F(TessarFuzzInput, RefittedRunsReachTheTableParsers)
{
    const Bytes sound = Sample(kMethodZlib, 0, true);
    EXPECT_EQ(Run(0, sound), 0u);
    EXPECT_EQ(Run(1, sound), 0u);
    ArchiveHeader h;
    ASSERT_EQ(DecodeHeader(sound.data(), sound.size(), sound.size(), &h), 0u);
    // An unknown file flag in the first block entry: a raw run stops at the table's MD5, a
    // refitted one at the entry check.
    Bytes bad = sound;
    bad[h.tables[kTableBlock].position + 63] = 0x40;
    EXPECT_EQ(Run(1, bad), SFILE_ERROR_CHECKSUM_MISMATCH);
    EXPECT_EQ(Run(0, bad), SFILE_ERROR_NOT_ARCHIVE);
    // A hash table slot naming an entry past the block table.
    bad = sound;
    bad[h.tables[kTableHash].position + 24 + h.fileLimit * 100 / 75 + 1] = 0x7F;
    EXPECT_EQ(Run(1, bad), SFILE_ERROR_CHECKSUM_MISMATCH);
    EXPECT_EQ(Run(0, bad), SFILE_ERROR_NOT_ARCHIVE);

    if (const char* folder = std::getenv("TESSAR_WRITE_SEEDS")) {
        const struct {
            const char* name;
            uint16_t method;
            uint32_t chunkSize;
            bool marker;
        } seeds[] = {{"seed-zlib.tsr", kMethodZlib, 0, false},   {"seed-none.tsr", kMethodNone, 0, false},
                     {"seed-lzma.tsr", kMethodLzma, 0, false},   {"seed-bzip2-v3.tsr", kMethodBzip2, 512, false},
                     {"seed-marker.tsr", kMethodZlib, 0, true}};
        for (const auto& seed : seeds) {
            Bytes input{0}; // a refitted run
            const Bytes archive = Sample(seed.method, seed.chunkSize, seed.marker);
            input.insert(input.end(), archive.begin(), archive.end());
            WriteBytes(std::string(folder) + "/" + seed.name, input);
        }
    }
}

} // namespace

namespace {

// The check value of a unit as the format description gives it, written from the description.
uint32_t DescribedUnitCheck(const uint8_t* data, size_t length)
{
    const auto crc32c = [](uint32_t crc, uint8_t byte) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        return crc;
    };
    uint32_t lanes[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const size_t words = length / 8;
    for (size_t i = 0; i < words; ++i)
        for (size_t b = 0; b < 8; ++b)
            lanes[i % 3] = crc32c(lanes[i % 3], data[8 * i + b]);
    for (size_t i = words * 8; i < length; ++i)
        lanes[0] = crc32c(lanes[0], data[i]);
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint32_t lane : lanes)
        for (int k = 0; k < 4; ++k)
            crc = crc32c(crc, uint8_t(lane >> (8 * k)));
    return ~crc;
}

TEST(TessarUnitCheck, MatchesTheDescription)
{
    const Bytes data = Pattern(70000, 9);
    for (const size_t length : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(23), size_t(24), size_t(25),
                                size_t(47), size_t(48), size_t(49), size_t(191), size_t(192), size_t(193), size_t(392),
                                size_t(4096), size_t(65536), size_t(69991)})
        for (const size_t shift : {size_t(0), size_t(1), size_t(3), size_t(8)}) // the machine paths load unaligned words
            EXPECT_EQ(UnitCheck(data.data() + shift, length), DescribedUnitCheck(data.data() + shift, length))
                << length << " at " << shift;
    EXPECT_NE(UnitCheck(data.data(), 100), UnitCheck(data.data() + 1, 100));
}

} // namespace
