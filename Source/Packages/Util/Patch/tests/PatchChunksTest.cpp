// The chunk finder and readers, and which images the factory takes.
#include "Packages/Util/Patch/Patch.h"
#include "PatchTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace Vantrell::Patch;
using PatchTest::Bytes;

namespace {

// The lowest byte goes first, whatever the host's order: 0x50544348 comes out as 48 43 54 50,
// which reads "HCTP".
void Put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// size is what the chunk claims, its 8-byte header included, and bodyBytes is what really follows
// the header. They are separate so that a test can make the two disagree: 40 with 32 agrees, while
// 40 with 20 claims 40 bytes and has 28.
Bytes Chunk(uint32_t tag, uint32_t size, size_t bodyBytes)
{
    Bytes out;
    Put32(out, tag);
    Put32(out, size);
    out.resize(out.size() + bodyBytes, 0xAB);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// size counts the whole container, this 16-byte header included: 56 stands for the header and one
// MD5_ chunk of 40.
Bytes PtchHeader(uint32_t size, uint32_t sourceSize = 0, uint32_t targetSize = 0)
{
    Bytes out;
    Put32(out, kTagPTCH);
    Put32(out, size);
    Put32(out, sourceSize);
    Put32(out, targetSize);
    return out;
}

TEST(PatchChunks, TagsAreStoredLastCharacterFirst)
{
    EXPECT_EQ(kTagPTCH, 0x50544348u);
    const Bytes header = PtchHeader(16);
    EXPECT_EQ(0, std::memcmp(header.data(), "HCTP", 4));
}

TEST(PatchChunks, FindPatchChunk)
{
    const Bytes md5 = Chunk(kTagMD5, 40, 32);
    // The cases probe how the search steps from chunk to chunk by size. XFRM lies at 16 + 40 = 56.
    // A size of 0 would not move the search on, so it has to give up. 0xFFFFFFF0 at offset 16 sums
    // to 2^32, which is 0 in 32 bits, so a wrapped sum would lead back to the start.
    struct Case {
        const char* name;
        Bytes image;
        uint32_t tag;
        bool found;
        uint32_t offset;
    } cases[] = {
        {"MD5_ behind the container header", Cat({PtchHeader(56), md5}), kTagMD5, true, 16},
        {"PTCH at offset 0", Cat({PtchHeader(56), md5}), kTagPTCH, true, 0},
        {"XFRM stepped to over MD5_", Cat({PtchHeader(68), md5, Chunk(kTagXFRM, 12, 4)}), kTagXFRM, true, 56},
        {"size 0 chunk before the wanted one", Cat({PtchHeader(64), Chunk(MakeTag("JUNK"), 0, 0), md5}), kTagMD5,
         false, 0},
        {"shorter than 8 bytes", Bytes{0x48, 0x43, 0x54, 0x50, 1, 2, 3}, kTagPTCH, false, 0},
        {"empty", Bytes{}, kTagMD5, false, 0},
        {"chunk size runs past the end", Cat({PtchHeader(56), Chunk(MakeTag("JUNK"), 0xFFFFFFF0u, 0)}), kTagMD5,
         false, 0},
        {"tag missing", Cat({PtchHeader(56), md5}), kTagXFRM, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PatchImage image{c.image.data(), uint32_t(c.image.size())};
        uint32_t offset = 0;
        PatchChunkHeader header{};
        EXPECT_EQ(FindPatchChunk(&image, c.tag, &offset, &header), c.found);
        if (c.found) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(header.tag, c.tag);
        }
    }
}

TEST(PatchChunks, ReadersFillTheirRecords)
{
    // The body counts from 0 to 31, so the source digest gets 0 to 15 and the target digest 16 to
    // 31; swapped or shifted fields would show at the two ends tested below.
    Bytes md5 = Chunk(kTagMD5, 40, 0);
    for (int i = 0; i < 32; ++i)
        md5.push_back(uint8_t(i));
    const Bytes image = Cat({PtchHeader(56, 1234, 5678), md5});
    const PatchImage view{image.data(), uint32_t(image.size())};
    PatchHeader header{};
    ASSERT_TRUE(ReadPatchHeader(&view, &header));
    EXPECT_EQ(header.tag, kTagPTCH);
    EXPECT_EQ(header.size, 56u);
    EXPECT_EQ(header.sourceSize, 1234u);
    EXPECT_EQ(header.targetSize, 5678u);
    PatchMD5Chunk chunk{};
    ASSERT_TRUE(ReadPatchMD5Chunk(&view, &chunk));
    EXPECT_EQ(chunk.size, 40u);
    EXPECT_EQ(chunk.sourceMD5[0], 0);
    EXPECT_EQ(chunk.targetMD5[15], 31);
}

TEST(PatchChunks, TruncatedChunksLeaveTheRestOfTheOutput)
{
    Bytes ptch = PtchHeader(56);
    // Twelve bytes hold tag, size and sourceSize, yet sourceSize must keep its 0xEE filler: past
    // the first 8 bytes the reader fills in the rest as a whole or not at all.
    ptch.resize(12);
    PatchHeader header;
    std::memset(&header, 0xEE, sizeof header);
    const PatchImage shortHeader{ptch.data(), uint32_t(ptch.size())};
    EXPECT_FALSE(ReadPatchHeader(&shortHeader, &header));
    EXPECT_EQ(header.tag, kTagPTCH);
    EXPECT_EQ(header.sourceSize, 0xEEEEEEEEu);
    EXPECT_EQ(header.targetSize, 0xEEEEEEEEu);

    // The chunk has 20 of its 32 digest bytes, enough for the whole source digest, and even so
    // none of it may be written.
    const Bytes image = Cat({PtchHeader(56), Chunk(kTagMD5, 40, 20)});
    PatchMD5Chunk chunk;
    std::memset(&chunk, 0xEE, sizeof chunk);
    const PatchImage shortMD5{image.data(), uint32_t(image.size())};
    EXPECT_FALSE(ReadPatchMD5Chunk(&shortMD5, &chunk));
    EXPECT_EQ(chunk.tag, kTagMD5);
    for (uint8_t b : chunk.sourceMD5)
        EXPECT_EQ(b, 0xEE);
}

TEST(PatchChunks, FactoryRefusesImagesThatAreNotWellFormed)
{
    const Bytes md5 = Chunk(kTagMD5, 40, 32);
    // Size 16 is the 8-byte header, the 4-byte tag COPY stored last character first, and 4 bytes
    // of payload. The digests in md5 are filler, so opening does not compare them with the
    // payload.
    const Bytes xfrm = Cat({Chunk(kTagXFRM, 16, 0), Bytes{'Y', 'P', 'O', 'C'}, Bytes{1, 2, 3, 4}});
    const Bytes good = Cat({PtchHeader(16 + 40 + 16, 0, 4), md5, xfrm});
    {
        std::unique_ptr<Patch> patch(OpenPatchFile(good.data(), uint32_t(good.size())));
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->GetTransformType(), kTransformCOPY);
        EXPECT_EQ(patch->GetTargetSize(), 4u);
        const uint8_t* payload;
        uint32_t size;
        patch->GetPayload(&payload, &size);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(payload[3], 4);
    }
    Bytes trailing = good;
    trailing.push_back(0);
    // In "chunk past the container" the last chunk starts at 56 and claims 17 bytes, so it ends at
    // 73, one beyond the container's 72. In "bytes after the container" the container is sound but
    // the image has 73 bytes.
    struct Case {
        const char* name;
        Bytes image;
    } cases[] = {
        {"empty", {}},
        {"seven bytes", Bytes{'H', 'C', 'T', 'P', 0, 0, 0}},
        {"plain data", Bytes(100, 'x')},
        {"size larger than the image", Cat({PtchHeader(200, 0, 4), md5, xfrm})},
        {"bytes after the container", trailing},
        {"no MD5_", Cat({PtchHeader(32), xfrm})},
        {"no XFRM", Cat({PtchHeader(56), md5})},
        {"two XFRM", Cat({PtchHeader(16 + 40 + 32), md5, xfrm, xfrm})},
        {"MD5_ of the wrong size", Cat({PtchHeader(16 + 44 + 16), Chunk(kTagMD5, 44, 36), xfrm})},
        {"unknown chunk", Cat({PtchHeader(16 + 40 + 16 + 8), md5, xfrm, Chunk(MakeTag("JUNK"), 8, 0)})},
        {"chunk size below its header", Cat({PtchHeader(16 + 40 + 16 + 8), md5, xfrm, Chunk(kTagXFRM, 4, 0)})},
        {"chunk past the container", Cat({PtchHeader(16 + 40 + 16), md5, Chunk(kTagXFRM, 17, 8)})},
        {"legacy header cut short", Bytes{'C', 'T', 'P', 'L', 1, 0, 0, 0, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenPatchFile(c.image.data(), uint32_t(c.image.size())), nullptr);
    }
    std::string error;
    EXPECT_EQ(Create(nullptr, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

// A buffer over a stream is loaded by the factory; a stream that delivers less is refused.
TEST(PatchChunks, FactoryLoadsAStreamBackedBuffer)
{
    class VectorStream : public Vantrell::Util::ReadStream {
    public:
        VectorStream(Bytes data, size_t deliver) : data_(std::move(data)), deliver_(deliver) {}
        uint64_t GetSize() override { return data_.size(); }
        size_t Read(uint64_t position, void* destination, size_t count) override
        {
            // Testing position first keeps the unsigned subtraction from wrapping. With 71 bytes
            // to deliver, a read of 100 at 64 gets 7, although GetSize still says 72.
            const size_t n = position >= deliver_ ? 0 : std::min(count, deliver_ - size_t(position));
            std::memcpy(destination, data_.data() + position, n);
            return n;
        }

    private:
        Bytes data_;
        size_t deliver_;
    };
    const Bytes image = Cat({PtchHeader(16 + 40 + 16, 0, 4), Chunk(kTagMD5, 40, 32),
                             Cat({Chunk(kTagXFRM, 16, 0), Bytes{'Y', 'P', 'O', 'C'}, Bytes{1, 2, 3, 4}})});
    for (size_t deliver : {image.size(), image.size() - 1}) {
        VectorStream stream(image, deliver);
        // The test gives the raw buffer to Create and does not delete it. The stream is declared
        // before patch, so it is destroyed after it.
        auto* buffer = new Vantrell::Util::GrowableBuffer;
        ASSERT_TRUE(buffer->Init(&stream));
        std::string error;
        std::unique_ptr<Patch> patch(Create(buffer, &error));
        EXPECT_EQ(patch != nullptr, deliver == image.size()) << error;
    }
}

} // namespace
