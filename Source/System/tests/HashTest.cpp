/*
 * Checks MD5, SHA-1, the lookup3 hash and the combined file checksum against published results and
 * against OpenSSL and zlib. Random buffers come from fixed seeds, and the incremental interfaces
 * are fed the same data in many different cuts, which must not change the digest. The SHA-1 cases
 * run once per implementation: the fixture forces one for the length of a test and returns the
 * choice to automatic afterwards. A separate test compares the two block transforms directly.
 */
#include "System/Hash.h"
#include "System/HashDetail.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Vantrell;

namespace {

std::string Hex(const uint8_t* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    // The C++ standard fixes the output of mt19937 for a given seed, so a failing case meets the
    // same bytes on the next run.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

// EVP_Digest reports the size it wrote, 16 bytes for MD5 and 20 for SHA-1, so one helper serves
// both.
std::string ReferenceDigest(const EVP_MD* md, const uint8_t* data, size_t size)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EXPECT_EQ(1, EVP_Digest(data, size, digest, &digestSize, md, nullptr));
    return Hex(digest, digestSize);
}

std::string OurMD5(const void* data, size_t size)
{
    uint8_t digest[16];
    Hash::MD5(digest, data, size);
    return Hex(digest, 16);
}

std::string OurSHA1(const void* data, size_t size)
{
    uint8_t digest[20];
    Hash::SHA1(digest, data, size);
    return Hex(digest, 20);
}

// Feeds the data in pieces whose sizes cycle through `pieces`.
template <typename Context, typename Update>
void UpdateInPieces(Context* context, Update update, const std::vector<uint8_t>& data,
                    const std::vector<size_t>& pieces)
{
    size_t done = 0;
    for (size_t i = 0; done < data.size(); ++i) {
        // The last piece is cut to what is left: 3001 bytes in pieces of 1000 go in as 1000, 1000,
        // 1000 and 1. A list needs at least one size above zero, or the loop would not end.
        const size_t n = std::min(pieces[i % pieces.size()], data.size() - done);
        update(context, data.data() + done, n);
        done += n;
    }
}

// Both digests work on 64-byte blocks, so 63, 64 and 65 stop just before, on and just after a
// block end. In {1, 63, ...} the second piece exactly completes the first block. The zeros send
// empty updates in the middle of the data.
const std::vector<std::vector<size_t>> kSplits = {
    {1}, {63}, {64}, {65}, {1000}, {1, 63, 64, 65, 1000}, {65, 1, 1000, 63, 64}, {0, 7, 0, 129},
};

// These leave 0, 1 and 13 bytes after the last whole block. The largest equals the size of the
// random buffers it is used with, so a larger entry needs larger buffers there.
const std::vector<size_t> kLargeSizes = {4096, 65536 + 1, (1u << 20) + 13};

} // namespace

TEST(HashMD5, ReproducesTheTestSuiteOfTheStandard)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The 62-character text needs a second block for its padding, and the 80-character one fills a
    // block and starts another. The string entry point must agree with the call that takes a
    // length.
    for (const auto& c : cases) {
        EXPECT_EQ(c.digest, OurMD5(c.text, std::strlen(c.text))) << c.text;
        uint8_t digest[16];
        MD5OfString(digest, c.text);
        EXPECT_EQ(c.digest, Hex(digest, 16)) << c.text;
    }
}

TEST(HashMD5, OfNullStringIsDigestOfNothing)
{
    uint8_t digest[16];
    MD5OfString(digest, nullptr);
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(digest, 16));
}

TEST(HashMD5, MatchesReferenceOnEveryShortLengthAndLargeBuffers)
{
    const auto data = RandomBytes((1u << 20) + 13, 1321);
    // Covers the ways the padding can fall. At 55 bytes the marker byte and the 8-byte length
    // still fit the block; at 56 they take one more.
    for (size_t n = 0; n <= 200; ++n)
        ASSERT_EQ(ReferenceDigest(EVP_md5(), data.data(), n), OurMD5(data.data(), n)) << "length " << n;
    for (size_t n : kLargeSizes)
        EXPECT_EQ(ReferenceDigest(EVP_md5(), data.data(), n), OurMD5(data.data(), n)) << "length " << n;
    // Whole blocks taken straight from an unaligned caller buffer.
    EXPECT_EQ(ReferenceDigest(EVP_md5(), data.data() + 3, 4096), OurMD5(data.data() + 3, 4096));
}

TEST(HashMD5, SplitUpdatesGiveTheOneShotDigest)
{
    // 3001 bytes are 46 blocks and 57 bytes, so the final call has to add an extra block for the
    // padding.
    const auto data = RandomBytes(3001, 5);
    const std::string whole = OurMD5(data.data(), data.size());
    for (const auto& pieces : kSplits) {
        Hash::MD5Context context;
        Hash::MD5Init(&context);
        UpdateInPieces(&context, Hash::MD5Update, data, pieces);
        uint8_t digest[16];
        Hash::MD5Final(&context, digest);
        EXPECT_EQ(whole, Hex(digest, 16)) << "first piece " << pieces[0];
    }
}

TEST(HashMD5, BitCountCarriesIntoTheHighWord)
{
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    // The count is in bits: 4 bytes add 0x20, and 0xfffffff0 + 0x20 = 0x100000010, which leaves
    // 0x10 in the low word and carries 1 into the high one.
    context.count[0] = 0xfffffff0u;
    Hash::MD5Update(&context, "abcd", 4);
    EXPECT_EQ(0x10u, context.count[0]);
    EXPECT_EQ(1u, context.count[1]);
    // A zero-length update changes nothing.
    Hash::MD5Update(&context, nullptr, 0);
    EXPECT_EQ(0x10u, context.count[0]);
    EXPECT_EQ(1u, context.count[1]);
}

// The selected implementation is shared state outside the fixture, so TearDown puts it back to
// automatic even after a skipped test. SetUp skips before selecting the hardware path on a
// processor without it, and then checks that the selection took effect, since otherwise both
// parameters might test the same code.
class HashSHA1 : public testing::TestWithParam<Hash::Detail::SHA1Implementation> {
protected:
    void SetUp() override
    {
        if (GetParam() == Hash::Detail::SHA1Implementation::Hardware && !Hash::Detail::SHA1HardwareAvailable())
            GTEST_SKIP() << "processor has no SHA extensions";
        ASSERT_EQ(GetParam(), Hash::Detail::SelectSHA1Implementation(GetParam()));
    }
    void TearDown() override { Hash::Detail::SelectSHA1Implementation(Hash::Detail::SHA1Implementation::Automatic); }
};

TEST_P(HashSHA1, ReproducesTheExamplesOfTheStandard)
{
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", OurSHA1("abc", 3));
    // 56 characters are the shortest length whose padding spills into a second block. The million
    // bytes below are exactly 15625 blocks, so there the padding forms a block of its own.
    const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1", OurSHA1(twoBlocks, std::strlen(twoBlocks)));
    const std::string million(1000000, 'a');
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", OurSHA1(million.data(), million.size()));
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", OurSHA1(nullptr, 0));
}

TEST_P(HashSHA1, MatchesReferenceOnEveryShortLengthAndLargeBuffers)
{
    const auto data = RandomBytes((1u << 20) + 13, 1801);
    for (size_t n = 0; n <= 200; ++n)
        ASSERT_EQ(ReferenceDigest(EVP_sha1(), data.data(), n), OurSHA1(data.data(), n)) << "length " << n;
    for (size_t n : kLargeSizes)
        EXPECT_EQ(ReferenceDigest(EVP_sha1(), data.data(), n), OurSHA1(data.data(), n)) << "length " << n;
    EXPECT_EQ(ReferenceDigest(EVP_sha1(), data.data() + 3, 4096), OurSHA1(data.data() + 3, 4096));
}

TEST_P(HashSHA1, SplitUpdatesGiveTheOneShotDigest)
{
    const auto data = RandomBytes(3001, 6);
    // The expected value comes from OpenSSL here, so the split digest is checked without relying
    // on the one-shot call.
    const std::string whole = ReferenceDigest(EVP_sha1(), data.data(), data.size());
    for (const auto& pieces : kSplits) {
        Hash::SHA1Context context;
        Hash::SHA1Init(&context);
        UpdateInPieces(&context, Hash::SHA1Update, data, pieces);
        uint8_t digest[20];
        Hash::SHA1Final(&context, digest);
        EXPECT_EQ(whole, Hex(digest, 20)) << "first piece " << pieces[0];
    }
}

INSTANTIATE_TEST_SUITE_P(HashSHA1Paths, HashSHA1,
                         testing::Values(Hash::Detail::SHA1Implementation::Portable,
                                         Hash::Detail::SHA1Implementation::Hardware),
                         [](const auto& info) {
                             return info.param == Hash::Detail::SHA1Implementation::Portable ? "Portable"
                                                                                             : "Hardware";
                         });

TEST(HashSHA1Transforms, PortableAndHardwareAgreeBlockForBlock)
{
    if (!Hash::Detail::SHA1HardwareAvailable())
        GTEST_SKIP() << "processor has no SHA extensions";
    const auto data = RandomBytes(64 * 37, 180);
    for (size_t blocks : {1u, 2u, 37u}) {
        // Both transforms update a five-word state in place and add no padding, so they are called
        // on whole blocks with equal starting states. One call over 37 blocks also checks that the
        // state is carried from block to block.
        uint32_t portable[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
        uint32_t hardware[5];
        std::memcpy(hardware, portable, sizeof portable);
        Hash::Detail::SHA1BlocksPortable(portable, data.data(), blocks);
        Hash::Detail::SHA1BlocksHardware(hardware, data.data(), blocks);
        EXPECT_EQ(0, std::memcmp(portable, hardware, sizeof portable)) << blocks << " blocks";
    }
}

TEST(HashLookup3, ReproducesThePublishedSelfTest)
{
    const char* fourScore = "Four score and seven years ago";
    const struct {
        const char* key;
        uint32_t c, b;             // seeds in
        uint32_t wantC, wantB;     // results out
    } cases[] = {
        {"", 0, 0, 0xdeadbeefu, 0xdeadbeefu},
        {"", 0, 0xdeadbeefu, 0xbd5b7ddeu, 0xdeadbeefu},
        {"", 0xdeadbeefu, 0xdeadbeefu, 0x9c093ccdu, 0xbd5b7ddeu},
        {fourScore, 0, 0, 0x17770551u, 0xce7226e6u},
        {fourScore, 0, 1, 0xe3607caeu, 0xbd371de4u},
        {fourScore, 1, 0, 0xcd628161u, 0x6cbea4b3u},
    };
    // The same key at every offset from an aligned start takes each of the three read paths.
    alignas(8) char buffer[64];
    for (const auto& c : cases) {
        const size_t length = std::strlen(c.key);
        for (size_t offset = 0; offset < 4; ++offset) {
            std::memcpy(buffer + offset, c.key, length);
            // Seeds go in and results come out through the same two variables, so they are set
            // again for each offset.
            uint32_t primary = c.c, secondary = c.b;
            Lookup3Hash(buffer + offset, length, &primary, &secondary);
            EXPECT_EQ(c.wantC, primary) << "\"" << c.key << "\" at offset " << offset;
            EXPECT_EQ(c.wantB, secondary) << "\"" << c.key << "\" at offset " << offset;
        }
    }
}

TEST(HashLookup3, KeysHashAlikeAtEveryAlignmentAndLength)
{
    const auto key = RandomBytes(100, 3);
    // Room for the longest key at the largest offset, 100 + 7 bytes. Bytes after a shorter key are
    // left from earlier passes and must not influence the result.
    alignas(8) uint8_t buffer[112];
    for (size_t length = 0; length <= 100; ++length) {
        uint32_t wantC = 7, wantB = 11;
        std::memcpy(buffer, key.data(), length);
        Lookup3Hash(buffer, length, &wantC, &wantB);
        for (size_t offset = 1; offset < 8; ++offset) {
            std::memcpy(buffer + offset, key.data(), length);
            uint32_t c = 7, b = 11;
            Lookup3Hash(buffer + offset, length, &c, &b);
            ASSERT_EQ(wantC, c) << "length " << length << " offset " << offset;
            ASSERT_EQ(wantB, b) << "length " << length << " offset " << offset;
        }
    }
    // A change in the last byte of a key with a partial final block changes the result.
    uint32_t c1 = 0, b1 = 0, c2 = 0, b2 = 0;
    // lookup3 takes 12 bytes at a time, so 13 characters leave a single byte, the one that
    // differs, for the final step.
    Lookup3Hash("abcdefghijklm", 13, &c1, &b1);
    Lookup3Hash("abcdefghijkln", 13, &c2, &b2);
    EXPECT_NE(c1, c2);
}

TEST(HashFileChecksum, SplitUpdatesEqualZlibCrcAndMD5OfTheWhole)
{
    const auto data = RandomBytes(5000, 32);
    const uint32_t wantCrc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    const std::string wantMD5 = OurMD5(data.data(), data.size());

    for (const auto& pieces : kSplits) {
        Hash::FileChecksum both{};
        both.crc = 0;
        Hash::MD5Init(&both.md5);
        UpdateInPieces(&both, Hash::FileChecksum::Update, data, pieces);
        uint8_t digest[16];
        Hash::MD5Final(&both.md5, digest);
        EXPECT_EQ(wantCrc, both.crc);
        EXPECT_EQ(wantMD5, Hex(digest, 16));
        EXPECT_EQ(0u, both.count) << "the count belongs to the owner";

        // Value initialisation already sets the CRC to 0, the start value also given to zlib
        // above. Had the MD5 been fed too, its bit count would read 40000.
        Hash::FileChecksum crcOnly{};
        Hash::MD5Init(&crcOnly.md5);
        UpdateInPieces(&crcOnly, Hash::FileChecksum::UpdateCRC, data, pieces);
        EXPECT_EQ(wantCrc, crcOnly.crc);
        EXPECT_EQ(0u, crcOnly.md5.count[0]) << "the CRC-only update leaves the MD5 alone";
    }
}
