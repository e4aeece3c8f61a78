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
