/*
 * Checks the low-level read path with memory in place of files: how a sector is verified or
 * decrypted before it is handed on, and how a byte range is widened to whole chunks. The sector
 * tests set up a SectorReader whose callback records what arrives, so they see both the bytes and
 * whether a delivery took place. The stream tests first let Plan choose a mode for a range and
 * then pass that mode to ReadOrigin, which fills the destination and a work buffer with the chunks
 * that the range covers only in part. A source over a vector stands in for the origin and answers
 * reads past its data with a short count.
 */
#include "Packages/Tessar/IOStack.h"
#include "Packages/Tessar/SectorReader.h"
#include "Packages/Tessar/StreamReader.h"

#include "TestLayers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

using namespace System_Tessar;
using TessarTest::Pattern;

namespace {

struct Delivered {
    std::vector<uint8_t> bytes;
    int calls = 0;
    uint32_t take = UINT32_MAX; // how many bytes the delivery takes (all when UINT32_MAX)
};

// Returns true even when it takes less than it was given; the shortfall shows only in *count. A
// caller that looks at the return value alone would miss it.
bool Deliver(void* context, int64_t, uint32_t* count, void* buffer, uint32_t)
{
    auto* out = static_cast<Delivered*>(context);
    ++out->calls;
    if (out->take != UINT32_MAX)
        *count = out->take;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    out->bytes.assign(bytes, bytes + *count);
    return true;
}

// XOR undoes itself, so the same function encrypts the test data and decrypts it in the reader.
// Only the low byte of the key counts.
void XorCipher(void* buffer, uint32_t length, uint32_t key)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] ^= uint8_t(key);
}

} // namespace

TEST(TessarSectorReader, ChecksumStartsFromZeroAndNeverStoresZero)
{
    const auto data = Pattern(777, 1);
    EXPECT_EQ(SectorChecksum(data.data(), 777), uint32_t(adler32_z(0, data.data(), 777)));
    // The usual Adler-32 start value is 1. This line makes sure the test data tells the two starts
    // apart, so the check above can't pass with the wrong one.
    EXPECT_NE(uint32_t(adler32_z(0, data.data(), 777)), uint32_t(adler32_z(1, data.data(), 777)));
    // A stored 0 means that the sector has no checksum, so a computed 0 has to be replaced by
    // another value.
    EXPECT_EQ(SectorChecksum(data.data(), 0), 0xFFFFFFFFu); // Adler-32 of nothing from 0 is 0
}

TEST(TessarSectorReader, VerifiedDeliveryChecksOnlyNonZeroEntries)
{
    auto sector = Pattern(512, 2);
    // Entry 0 means unchecked, entry 1 matches the sector and entry 2 doesn't. Index 7 lies beyond
    // the three entries and is delivered without a check.
    const uint32_t checksums[3] = {0, SectorChecksum(sector.data(), 512), 12345};
    Delivered out;
    SectorReader reader;
    reader.deliver = Deliver;
    reader.deliverContext = &out;
    reader.sectorChecksums = checksums;
    reader.sectorChecksumCount = 3;

    struct Case {
        uint32_t index;
        bool delivered;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{7, true}}) {
        // The object is reset in place, so the pointer in deliverContext stays valid. The count is
        // set anew in each round because the callback may change it.
        out = Delivered{};
        reader.sectorIndex = c.index;
        uint32_t count = 512;
        EXPECT_EQ(DeliverVerifiedSector(&reader, 0, &count, sector.data(), 512), c.delivered) << c.index;
        // A sector that fails its checksum must not reach the callback at all.
        EXPECT_EQ(out.calls, c.delivered ? 1 : 0) << c.index;
    }

    // A delivery that takes less than it was given fails.
    out = Delivered{};
    out.take = 100;
    reader.sectorIndex = 1;
    uint32_t count = 512;
    EXPECT_FALSE(DeliverPlainSector(&reader, 0, &count, sector.data(), 512));
}

TEST(TessarSectorReader, DecryptedDeliveryKeysByFileKeyPlusSectorIndex)
{
    const auto plain = Pattern(64, 3);
    auto sector = plain;
    // The key is 0x10 + 5 = 0x15, the file key plus the sector index set below. Any other sum
    // would leave the bytes scrambled.
    XorCipher(sector.data(), 64, 0x10 + 5);
    Delivered out;
    SectorReader reader;
    reader.deliver = Deliver;
    reader.deliverContext = &out;
    reader.cipher = XorCipher;
    reader.fileKey = 0x10;
    reader.sectorIndex = 5;
    uint32_t count = 64;
    ASSERT_TRUE(DeliverDecryptedSector(&reader, 0, &count, sector.data(), 64));
    EXPECT_EQ(out.bytes, plain);
}

TEST(TessarSectorReader, CallbacksReachTheHandler)
{
    // Each override counts in its own slot, and the incremented value is nonzero and so returns
    // true. Fetch is called twice, so the counts 1, 2, 1 reveal a callback that reaches the wrong
    // method.
    struct Handler : IOHandler {
        int seen[3] = {};
        bool Read(IOUnit&, void*, int64_t, uint32_t, uint32_t*) override { return false; }
        bool Write(IOUnit&, const void*, int64_t, uint32_t) override { return false; }
        bool DeliverSector(int64_t, uint32_t*, void*, uint32_t) override { return ++seen[0]; }
        bool FetchStored(int64_t, uint32_t*, void*, uint32_t) override { return ++seen[1]; }
        bool StoreSector(int64_t, uint32_t*, void*, uint32_t) override { return ++seen[2]; }
    } handler;
    uint32_t count = 0;
    EXPECT_TRUE(CallHandlerDeliver(&handler, 0, &count, nullptr, 0));
    EXPECT_TRUE(CallHandlerFetch(&handler, 0, &count, nullptr, 0));
    EXPECT_TRUE(CallHandlerFetch(&handler, 0, &count, nullptr, 0));
    EXPECT_TRUE(CallHandlerStore(&handler, 0, &count, nullptr, 0));
    EXPECT_EQ(handler.seen[0], 1);
    EXPECT_EQ(handler.seen[1], 2);
    EXPECT_EQ(handler.seen[2], 1);
}

namespace {

struct Source {
    std::vector<uint8_t> bytes;
    int reads = 0;
    static bool Read(void* context, void* buffer, int64_t position, uint32_t* count)
    {
        auto* source = static_cast<Source*>(context);
        ++source->reads;
        // The sign is tested first, because a negative position cast to size_t would become huge.
        // A position exactly at the end passes and gives a count of 0 with a true result, so
        // callers have to compare the count.
        if (position < 0 || size_t(position) > source->bytes.size())
            return false;
        const size_t n = std::min<size_t>(*count, source->bytes.size() - size_t(position));
        std::memcpy(buffer, source->bytes.data() + position, n);
        *count = uint32_t(n);
        return true;
    }
};

} // namespace

TEST(TessarStreamReader, ReadsRangesAndCompletesTheirChunks)
{
    const uint32_t q = 16;
    Source source{Pattern(100, 4)}; // six whole chunks and a partial one of 4 bytes
    struct Case {
        int64_t position;
        uint32_t length;
        int mode;
    };
    // Mode 0 reads straight into the destination, mode 2 also completes chunks at the edges, and
    // mode 1 reads the single chunk around the range. With chunks of 16, {5, 40} covers bytes 5 to
    // 44 and so cuts the chunks at 0 and 32. {90, 10} cuts only the chunk at 80, because it ends
    // where the stream ends.
    const Case cases[] = {
        {16, 32, 0},  // whole chunks
        {5, 40, 2},   // partial at both ends
        {16, 20, 2},  // partial at the end only
        {90, 10, 2},  // reaches the end of the stream inside the last chunk
        {84, 14, 2},  // ends inside the last, partial chunk
        {3, 5, 1},    // inside one chunk
        {97, 2, 1},   // inside the last, partial chunk
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> destination(c.length);
        StreamReader reader;
        reader.destination = destination.data();
        reader.length = c.length;
        reader.chunkSize = q;
        reader.totalSize = 100;
        reader.read = Source::Read;
        reader.context = &source;
        const int mode = StreamReader::Plan(&reader, c.position);
        EXPECT_EQ(mode, c.mode) << c.position;
        ASSERT_TRUE(StreamReader::ReadOrigin(&reader, c.position, mode)) << c.position;
        const auto* bytes = source.bytes.data();
        if (mode == 1) {
            // In mode 1 the chunk is left in the work buffer, so that is what gets compared. For
            // position 97 the chunk starts at 97 / 16 * 16 = 96 and has min(16, 100 - 96) = 4
            // bytes.
            const int64_t start = c.position / q * q;
            const size_t chunk = std::min<size_t>(q, 100 - size_t(start));
            EXPECT_EQ(0, std::memcmp(reader.work.data, bytes + start, chunk)) << c.position;
            continue;
        }
        EXPECT_EQ(0, std::memcmp(destination.data(), bytes + c.position, c.length)) << c.position;
        const int64_t first = c.position / q * q;
        // Start of the chunk in which the range ends: for {84, 14} it is 98 / 16 * 16 = 96, again
        // with 4 bytes.
        const int64_t lastStart = (c.position + c.length) / q * q;
        if (reader.before) {
            EXPECT_EQ(0, std::memcmp(reader.work.data, bytes + first, q)) << c.position;
        }
        if (reader.after) {
            const size_t lastLength = std::min<size_t>(q, 100 - size_t(lastStart));
            // The completed chunks lie one behind the other in the work buffer. For {5, 40} the
            // chunk at 32 follows the one at 0 and starts at offset 16; for {16, 20} there is no
            // chunk before it, so it starts at offset 0.
            EXPECT_EQ(0, std::memcmp(reader.work.data + (reader.before ? q : 0), bytes + lastStart, lastLength))
                << c.position;
        }
    }
}

TEST(TessarStreamReader, RefusesWhatWouldReadBeyondTheDestination)
{
    Source source{Pattern(64, 5)};
    std::vector<uint8_t> destination(3);
    StreamReader reader;
    reader.destination = destination.data();
    reader.length = 3;
    reader.chunkSize = 16;
    reader.totalSize = 64;
    reader.read = Source::Read;
    reader.context = &source;
    reader.before = true; // a range inside one chunk cannot complete it from the destination
    EXPECT_FALSE(StreamReader::ReadAligned(&reader, 5));
    reader.before = false;
    reader.after = true;
    EXPECT_FALSE(StreamReader::ReadAligned(&reader, 5));
    // Plan gives 0, 1 or 2 in the cases above; a mode outside these must be refused.
    EXPECT_FALSE(StreamReader::ReadOrigin(&reader, 5, 3));

    // A short source fails the fill.
    reader.totalSize = 80;
    reader.after = false;
    reader.partialEnd = false;
    EXPECT_FALSE(StreamReader::FillChunk(&reader, 70)) << "the chunk at 64 is not whole in the source";
    reader.totalSize = 64;
    // Position 54 lies in the chunk from 48 to 64, which the source holds whole.
    EXPECT_TRUE(StreamReader::FillChunk(&reader, 70 - 16));
}
