// Reads that cover several whole sectors: their stored bytes are read in one piece and the
// sectors decoded on the decode pool's threads too. They must give what sector-by-sector reads
// give, bytes and errors alike, and hand out nothing unchecked.
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/DecodePool.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

constexpr uint32_t kUnit = 4096;
constexpr size_t kSectors = 12;

// Sectors that compress and sectors kept as they were, alternating, and a short last sector.
Bytes Mixed(uint32_t seed)
{
    Bytes content;
    for (size_t i = 0; i < kSectors; ++i) {
        const Bytes part = i % 3 == 2 ? Pattern(kUnit, seed + uint32_t(i)) : Text(kUnit, seed + uint32_t(i));
        content.insert(content.end(), part.begin(), part.end());
    }
    const Bytes tail = Text(1000, seed);
    content.insert(content.end(), tail.begin(), tail.end());
    return content;
}

class TessarSectorRuns : public ArchiveTest {
protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        const char* old = std::getenv("VANTRELL_ARCHIVE_KEY");
        hadKey_ = old != nullptr;
        savedKey_ = old ? old : "";
        setenv("VANTRELL_ARCHIVE_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 1);
    }
    void TearDown() override
    {
        if (hadKey_)
            setenv("VANTRELL_ARCHIVE_KEY", savedKey_.c_str(), 1);
        else
            unsetenv("VANTRELL_ARCHIVE_KEY");
        ArchiveTest::TearDown();
    }

    // An archive of 4 KiB sectors holding the members under the method, closed.
    std::string Make(const std::vector<std::pair<std::string, Bytes>>& members, uint16_t method, uint32_t flags)
    {
        const std::string path = dir_ / "runs.tsr";
        std::filesystem::remove(path);
        const uint64_t archive = CreateArchive(path, {.unit = kUnit});
        EXPECT_TRUE(SFileSetCompressionMethods(archive, 1, &method));
        for (const auto& [name, content] : members)
            EXPECT_TRUE(AddFile(archive, name, content, flags)) << SFileGetLastError();
        EXPECT_TRUE(SFileCloseArchive(archive));
        return path;
    }

    static uint64_t Open(const std::string& path)
    {
        uint64_t archive = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive)) << SFileGetLastError();
        return archive;
    }

    // Reads [at, at + length) in one call: true, or false with the error in *error.
    static bool ReadRange(HSFile* file, Bytes* out, uint64_t at, uint32_t length, uint32_t* error)
    {
        uint32_t count = 0;
        SFileSetLastError(0);
        const bool done = IOUnit::ReadAt(file, out->data(), int64_t(at), length, &count) && count == length;
        *error = done ? 0 : SFileGetLastError();
        return done;
    }

    bool hadKey_ = false;
    std::string savedKey_;
};

TEST_F(TessarSectorRuns, RunsReadLikeSingleSectors)
{
    struct Case {
        const char* what;
        uint16_t method;
        uint32_t flags;
    };
    const Case cases[] = {
        {"zlib", kMethodZlib, SFILE_FILE_COMPRESS},
        {"bzip2", kMethodBzip2, SFILE_FILE_COMPRESS},
        {"zlib, ciphered", kMethodZlib, SFILE_FILE_COMPRESS | kFileEncrypted},
    };
    const Bytes content = Mixed(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t archive = Open(Make({{"mixed.bin", content}}, c.method, c.flags));
        HSFile* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive, "mixed.bin", 0, &file));
        ASSERT_EQ(bool(SFileGetFlags(file) & kFileEncrypted), bool(c.flags & kFileEncrypted));
        uint32_t error = 0;
        // One sector a read.
        Bytes single(content.size());
        for (uint64_t at = 0; at < content.size(); at += kUnit) {
            Bytes piece(kUnit);
            const auto length = uint32_t(std::min<uint64_t>(kUnit, content.size() - at));
            ASSERT_TRUE(ReadRange(file, &piece, at, length, &error)) << error;
            std::copy(piece.begin(), piece.begin() + length, single.begin() + ptrdiff_t(at));
        }
        EXPECT_EQ(single, content);
        // The whole file, and a read that starts and ends inside sectors with whole ones between.
        Bytes whole(content.size(), 0xAA);
        ASSERT_TRUE(ReadRange(file, &whole, 0, uint32_t(content.size()), &error)) << error;
        EXPECT_EQ(whole, content);
        const uint64_t from = kUnit + 100, length = 7 * kUnit;
        Bytes middle(length, 0xAA);
        ASSERT_TRUE(ReadRange(file, &middle, from, uint32_t(length), &error)) << error;
        EXPECT_EQ(middle, Bytes(content.begin() + ptrdiff_t(from), content.begin() + ptrdiff_t(from + length)));
        SFileCloseFile(file);
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

// Damaged sectors in the middle of a whole-file read: the error is the one a sector-by-sector
// read meets first, a damaged sector kept as it was leaves zeros, and every other byte handed
// out is the content.
TEST_F(TessarSectorRuns, DamagedSectorsFailLikeSingleSectorReads)
{
    const Bytes content = Mixed(2);
    struct Damage {
        size_t sector;
        bool uncheck; // its checksum set to 0, so that decoding meets the damage
    };
    struct Case {
        const char* what;
        std::vector<Damage> damage;
        bool checksumFirst; // the first failure is a checksum mismatch
    };
    // Sectors 2, 5, 8 and 11 are kept as they were; the others are compressed.
    const Case cases[] = {
        {"a kept sector", {{5, false}}, true},
        {"a compressed sector", {{4, false}}, true},
        {"an undecodable sector before a mismatch", {{3, true}, {8, false}}, false},
        {"a mismatch before an undecodable sector", {{2, false}, {7, true}}, true},
    };
    const std::string path = Make({{"mixed.bin", content}}, kMethodZlib, SFILE_FILE_COMPRESS);
    uint64_t position = 0;
    {
        const uint64_t archive = Open(path);
        HSFile* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive, "mixed.bin", 0, &file));
        position = SFileGetFilePosition(file);
        SFileCloseFile(file);
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
    const Bytes sound = FileBytes(path);
    const auto offset = [&](size_t i) { return GetLE32(sound.data() + position + 4 * i); };
    const size_t n = kSectors + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = sound;
        for (const Damage& d : c.damage) {
            ASSERT_EQ(offset(d.sector + 1) - offset(d.sector) == kUnit, d.sector % 3 == 2);
            bytes[position + offset(d.sector) + 200] ^= 0x21;
            if (d.uncheck)
                std::fill_n(bytes.begin() + ptrdiff_t(position + offset(n) + 4 * d.sector), 4, 0);
        }
        WriteBytes(path, bytes);

        const uint64_t archive = Open(path);
        HSFile* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive, "mixed.bin", 0, &file));
        uint32_t expected = 0;
        for (uint64_t at = 0; at < content.size() && !expected; at += kUnit) {
            Bytes piece(kUnit);
            ReadRange(file, &piece, at, uint32_t(std::min<uint64_t>(kUnit, content.size() - at)), &expected);
        }
        ASSERT_NE(expected, 0u);
        EXPECT_EQ(expected == SFILE_ERROR_CHECKSUM_MISMATCH, c.checksumFirst) << expected;

        Bytes out(content.size(), 0xAA);
        uint32_t error = 0;
        EXPECT_FALSE(ReadRange(file, &out, 0, uint32_t(content.size()), &error));
        EXPECT_EQ(error, expected);
        for (size_t i = 0; i < n; ++i) {
            const auto begin = out.begin() + ptrdiff_t(i * kUnit);
            const auto end = out.begin() + ptrdiff_t(std::min(content.size(), (i + 1) * kUnit));
            const bool damaged = std::any_of(c.damage.begin(), c.damage.end(), [&](const Damage& d) { return d.sector == i; });
            if (damaged && i % 3 == 2) {
                EXPECT_TRUE(std::all_of(begin, end, [](uint8_t b) { return b == 0; })) << "sector " << i;
            } else if (!damaged) {
                const bool untouched = std::all_of(begin, end, [](uint8_t b) { return b == 0xAA; });
                EXPECT_TRUE(untouched || std::equal(begin, end, content.begin() + ptrdiff_t(i * kUnit))) << "sector " << i;
            }
        }
        SFileCloseFile(file);
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

// Two handles of one archive read their members on two threads at once, sharing the decode pool.
TEST_F(TessarSectorRuns, TwoThreadsReadMembersAtOnce)
{
    const Bytes first = Mixed(3), second = Mixed(4);
    const uint64_t archive =
        Open(Make({{"first.bin", first}, {"second.bin", second}}, kMethodZlib, SFILE_FILE_COMPRESS));
    std::atomic<int> wrong{0};
    const auto reader = [&](const char* name, const Bytes& content) {
        HSFile* file = nullptr;
        if (!SFileOpenFile(archive, name, 0, &file)) {
            ++wrong;
            return;
        }
        Bytes out(content.size());
        for (int round = 0; round < 30; ++round) {
            uint32_t count = 0;
            if (!IOUnit::ReadAt(file, out.data(), 0, uint32_t(out.size()), &count) || out != content)
                ++wrong;
        }
        SFileCloseFile(file);
    };
    std::thread one(reader, "first.bin", std::cref(first));
    std::thread two(reader, "second.bin", std::cref(second));
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Batches of every size from several callers at once: each item runs once, and the batch's
// results are all there when Run returns.
TEST(TessarDecodePool, EveryItemRunsOnceBeforeRunReturns)
{
    struct Items {
        std::vector<std::atomic<int>> runs;
        explicit Items(size_t n) : runs(n) {}
    };
    std::atomic<int> wrong{0};
    const auto caller = [&](uint32_t seed) {
        for (uint32_t round = 0; round < 200; ++round) {
            const uint32_t count = (round * 7 + seed) % 40;
            Items items(count);
            Vantrell::Tessar::DecodePool::Run(
                count, [](void* context, uint32_t i) { ++static_cast<Items*>(context)->runs[i]; }, &items);
            for (const auto& runs : items.runs)
                wrong += runs.load() != 1;
        }
    };
    std::vector<std::thread> callers;
    for (uint32_t i = 0; i < 4; ++i)
        callers.emplace_back(caller, i);
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
