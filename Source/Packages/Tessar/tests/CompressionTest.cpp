// Sector codecs: round trips of every method, the raw-sector rule, bounded destinations, damaged
// and truncated input, and the PKWARE DCL expander.
#include "Packages/Tessar/Compression.h"

#include "Packages/Tessar/SFileErrors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace System_SComp;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kSectorSizes[] = {1, 4095, 4096, 16384};
constexpr uint16_t kWritable[] = {kMethodZlib, kMethodBzip2, kMethodLzma};

Bytes Compressible(size_t size, uint32_t seed = 1)
{
    static const char* const words[] = {"sector ", "archive ", "table ", "hash ", "block ", "name\n", "0x1A "};
    std::mt19937 random(seed);
    Bytes data;
    while (data.size() < size) {
        const char* word = words[random() % 7];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    data.resize(size);
    return data;
}

Bytes Random(size_t size, uint32_t seed = 2)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(random());
    return data;
}

// Compresses one sector with a method list; the result is exactly the stored bytes.
Bytes Sector(std::span<const uint16_t> methods, const Bytes& data, int level = -1)
{
    Bytes out(data.size());
    size_t written = 0;
    EXPECT_EQ(CompressSector(methods, data.data(), data.size(), out.data(), out.size(), &written, level),
              CodecStatus::Ok);
    out.resize(written);
    return out;
}

// Decodes a stored sector into a heap block of exactly `expected` bytes, so that any write past
// it is caught by the address sanitizer.
CodecStatus Unsector(bool imploded, const Bytes& stored, size_t expected, Bytes* result = nullptr,
                     bool verified = false)
{
    std::unique_ptr<unsigned char[]> out(new unsigned char[std::max<size_t>(expected, 1)]);
    const CodecStatus status =
        DecompressSector(imploded, stored.data(), stored.size(), out.get(), expected, verified);
    if (result)
        result->assign(out.get(), out.get() + expected);
    return status;
}

CodecStatus Unpayload(uint16_t method, const Bytes& payload, size_t expected, Bytes* result = nullptr)
{
    std::unique_ptr<unsigned char[]> out(new unsigned char[std::max<size_t>(expected, 1)]);
    const CodecStatus status = DecompressPayload(method, payload.data(), payload.size(), out.get(), expected);
    if (result)
        result->assign(out.get(), out.get() + expected);
    return status;
}

Bytes Payload(uint16_t method, const Bytes& data)
{
    Bytes out(PayloadBound(method, data.size()));
    size_t written = 0;
    EXPECT_EQ(CompressPayload(method, data.data(), data.size(), out.data(), out.size(), &written), CodecStatus::Ok);
    out.resize(written);
    return out;
}

std::string Name(uint16_t method)
{
    switch (method) {
    case kMethodZlib: return "zlib";
    case kMethodBzip2: return "bzip2";
    case kMethodLzma: return "lzma";
    default: return "method " + std::to_string(method);
    }
}

// PKWARE DCL streams with plain literals, written from the format's description: a header of
// {literal coding 0, dictionary bits 4..6}, then bits from the low end of each byte: 0 + eight
// bits for a literal, 1 + length code + extra bits + distance code + low distance bits for a
// back reference, and the length 519 as the end code. The Huffman codes are canonical (shorter
// codes first, symbols in order within a length), sent from their top bit down and inverted.
struct Op {
    unsigned length = 0; // 0: a literal
    unsigned distanceOrByte = 0;
};

class DclWriter {
public:
    explicit DclWriter(unsigned dictionaryBits) : dictionaryBits_(dictionaryBits)
    {
        out_ = {0, static_cast<unsigned char>(dictionaryBits)};
    }

    void Literal(unsigned char byte)
    {
        Bits(0, 1);
        Bits(byte, 8);
    }

    void Copy(unsigned length, unsigned distance)
    {
        static const unsigned base[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
        static const unsigned extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
        unsigned symbol = 0;
        while (!(length >= base[symbol] && length < base[symbol] + (1u << extra[symbol])))
            ++symbol;
        Bits(1, 1);
        Code(LengthCodes()[symbol]);
        Bits(length - base[symbol], extra[symbol]);
        if (length == 519)
            return;
        const unsigned low = length == 2 ? 2 : dictionaryBits_;
        Code(DistanceCodes()[(distance - 1) >> low]);
        Bits((distance - 1) & ((1u << low) - 1), low);
    }

    Bytes Finish(bool endCode = true)
    {
        if (endCode)
            Copy(519, 0);
        if (count_)
            out_.push_back(static_cast<unsigned char>(buffer_));
        buffer_ = count_ = 0;
        return out_;
    }

    unsigned MaxDistance(unsigned length) const { return 64u << (length == 2 ? 2 : dictionaryBits_); }

private:
    struct HuffCode {
        unsigned code, bits;
    };

    // Code lengths as {count - 1, length} nibbles, expanded into canonical codes.
    static std::vector<HuffCode> Canonical(std::initializer_list<unsigned char> compact)
    {
        std::vector<unsigned> lengths;
        for (unsigned char entry : compact)
            lengths.insert(lengths.end(), (entry >> 4) + 1, entry & 15);
        std::vector<HuffCode> codes(lengths.size());
        unsigned code = 0;
        for (unsigned bits = 1; bits <= 8; ++bits, code <<= 1)
            for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
                if (lengths[symbol] == bits)
                    codes[symbol] = {code++, bits};
        return codes;
    }
    static const std::vector<HuffCode>& LengthCodes()
    {
        static const auto codes = Canonical({2, 35, 36, 53, 38, 23});
        return codes;
    }
    static const std::vector<HuffCode>& DistanceCodes()
    {
        static const auto codes = Canonical({2, 20, 53, 230, 247, 151, 248});
        return codes;
    }

    void Bits(unsigned value, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            Bit((value >> i) & 1);
    }
    void Code(HuffCode c)
    {
        for (unsigned i = c.bits; i-- > 0;)
            Bit(((c.code >> i) & 1) ^ 1);
    }
    void Bit(unsigned bit)
    {
        buffer_ |= bit << count_;
        if (++count_ == 8) {
            out_.push_back(static_cast<unsigned char>(buffer_));
            buffer_ = count_ = 0;
        }
    }

    unsigned dictionaryBits_;
    Bytes out_;
    unsigned buffer_ = 0, count_ = 0;
};

// A random imploded stream of exactly `size` bytes and the bytes it expands to.
std::pair<Bytes, Bytes> RandomImploded(size_t size, unsigned dictionaryBits, uint32_t seed)
{
    std::mt19937 random(seed);
    DclWriter writer(dictionaryBits);
    Bytes expanded;
    while (expanded.size() < size) {
        const size_t left = size - expanded.size();
        if (expanded.empty() || left < 2 || random() % 3 == 0) {
            const auto byte = static_cast<unsigned char>("dcl stream "[random() % 11]);
            writer.Literal(byte);
            expanded.push_back(byte);
            continue;
        }
        const unsigned length = 2 + random() % std::min<size_t>(left - 1, 517);
        const unsigned reach = std::min<size_t>(expanded.size(), writer.MaxDistance(length));
        const unsigned distance = 1 + random() % reach;
        writer.Copy(length, distance);
        for (unsigned i = 0; i < length; ++i)
            expanded.push_back(expanded[expanded.size() - distance]);
    }
    return {writer.Finish(), expanded};
}

// Written by hand from the format's description: "Tessar: " as literals, 18 bytes from 2 back,
// "!", then 2 bytes from 1 back, and the end code; dictionary bits 4.
const Bytes kImplodedFixture = {0x00, 0x04, 0xa8, 0x94, 0x99, 0x33, 0x27, 0x8c, 0x1c,
                                0x1d, 0x20, 0x91, 0x0e, 0x21, 0x3b, 0x01, 0xff};
const std::string kImplodedExpanded = "Tessar: : : : : : : : : : !!!";

Bytes FixtureExpanded()
{
    return Bytes(kImplodedExpanded.begin(), kImplodedExpanded.end());
}

} // namespace

TEST(TessarCompression, SectorRoundTripsOfEveryMethodAndSize)
{
    for (uint16_t method : kWritable) {
        const uint16_t list[] = {method};
        for (size_t size : kSectorSizes) {
            for (bool compressible : {true, false}) {
                SCOPED_TRACE(Name(method) + " size " + std::to_string(size) + (compressible ? " text" : " random"));
                const Bytes data = compressible ? Compressible(size) : Random(size);
                const Bytes stored = Sector(list, data);
                if (compressible && size > 1) {
                    ASSERT_LT(stored.size(), size);
                    EXPECT_EQ(stored[0], method);
                } else {
                    // Nothing to gain: the sector is stored as it is.
                    ASSERT_EQ(stored, data);
                }
                Bytes back;
                ASSERT_EQ(Unsector(false, stored, size, &back), CodecStatus::Ok);
                EXPECT_EQ(back, data);
            }
        }
    }
}

TEST(TessarCompression, MethodListKeepsTheShortestAndNoneStaysRaw)
{
    const Bytes data = Compressible(16384, 7);
    size_t shortest = data.size();
    uint16_t winner = 0;
    for (uint16_t method : kWritable) {
        const uint16_t one[] = {method};
        const size_t size = Sector(one, data).size();
        if (size < shortest)
            shortest = size, winner = method;
    }
    const uint16_t all[] = {kMethodZlib, kMethodNone, kMethodBzip2, kMethodLzma, kMethodZlib};
    const Bytes stored = Sector(all, data);
    EXPECT_EQ(stored.size(), shortest);
    EXPECT_EQ(stored[0], winner);
    Bytes back;
    ASSERT_EQ(Unsector(false, stored, data.size(), &back), CodecStatus::Ok);
    EXPECT_EQ(back, data);

    // An empty list is the default method; "none" alone keeps every sector raw.
    EXPECT_EQ(Sector({}, data)[0], kMethodDefault);
    const uint16_t none[] = {kMethodNone};
    EXPECT_EQ(Sector(none, data), data);
}

TEST(TessarCompression, WritableMethodsAndBadArguments)
{
    EXPECT_TRUE(IsValidMethodList({}));
    const uint16_t good[] = {kMethodNone, kMethodZlib, kMethodBzip2, kMethodLzma};
    EXPECT_TRUE(IsValidMethodList(good));
    for (uint16_t bad : {kMethodImplode, uint16_t(0), uint16_t(3), uint16_t(0x11), uint16_t(0x102)}) {
        const uint16_t list[] = {kMethodZlib, bad};
        EXPECT_FALSE(IsValidMethodList(list)) << bad;
        const Bytes data = Compressible(100);
        Bytes out(100);
        size_t written = 0;
        EXPECT_EQ(CompressSector(list, data.data(), 100, out.data(), 100, &written), CodecStatus::Unsupported);
    }
    EXPECT_TRUE(IsKnownMethod(kMethodImplode));
    EXPECT_FALSE(IsKnownMethod(3));

    const Bytes data = Compressible(100);
    Bytes out(200);
    size_t written = 0;
    // A destination smaller than the raw sector, an empty sector, overlapping buffers, a bad level.
    EXPECT_EQ(CompressSector({}, data.data(), 100, out.data(), 99, &written), CodecStatus::BadArgument);
    EXPECT_EQ(CompressSector({}, data.data(), 0, out.data(), 99, &written), CodecStatus::BadArgument);
    EXPECT_EQ(CompressSector({}, out.data(), 100, out.data() + 50, 100, &written), CodecStatus::BadArgument);
    EXPECT_EQ(CompressPayload(kMethodZlib, data.data(), 100, out.data(), 200, &written, 10), CodecStatus::BadArgument);
    EXPECT_EQ(CompressPayload(kMethodImplode, data.data(), 100, out.data(), 200, &written), CodecStatus::Unsupported);
    EXPECT_EQ(SFileErrorOf(CodecStatus::Damaged), SFILE_ERROR_FILE_CORRUPT);
    EXPECT_EQ(SFileErrorOf(CodecStatus::Unsupported), SFILE_ERROR_NOT_SUPPORTED);
}

TEST(TessarCompression, PayloadsStayInsideTheirDestination)
{
    constexpr unsigned char kGuard = 0xA5;
    for (uint16_t method : {kMethodNone, kMethodZlib, kMethodBzip2, kMethodLzma}) {
        for (bool compressible : {true, false}) {
            SCOPED_TRACE(Name(method) + (compressible ? " text" : " random"));
            const Bytes data = compressible ? Compressible(16384, 3) : Random(16384, 3);
            // The bound is enough even for data that does not compress, at every level.
            for (int level : {-1, 1, 9}) {
                Bytes out(PayloadBound(method, data.size()));
                size_t written = 0;
                ASSERT_EQ(CompressPayload(method, data.data(), data.size(), out.data(), out.size(), &written, level),
                          CodecStatus::Ok);
                ASSERT_LE(written, out.size());
                out.resize(written);
                Bytes back;
                ASSERT_EQ(Unpayload(method, out, data.size(), &back), CodecStatus::Ok);
                ASSERT_EQ(back, data);
            }
            // Too small a destination: NoGain, and not one byte written past it.
            const size_t needed = Payload(method, data).size();
            for (size_t capacity : {size_t(0), size_t(4), needed / 2, needed - 1}) {
                Bytes out(capacity + 64, kGuard);
                size_t written = 12345;
                ASSERT_EQ(CompressPayload(method, data.data(), data.size(), out.data(), capacity, &written),
                          CodecStatus::NoGain)
                    << capacity;
                EXPECT_TRUE(std::all_of(out.begin() + capacity, out.end(), [](unsigned char b) { return b == kGuard; }))
                    << capacity;
            }
        }
    }
}

TEST(TessarCompression, DamagedPayloadsFailCleanly)
{
    for (uint16_t method : kWritable) {
        SCOPED_TRACE(Name(method));
        const Bytes data = Compressible(16384, 5);
        const Bytes payload = Payload(method, data);

        // Every truncation, the wrong expected size either way, and a byte left over.
        for (size_t cut = 0; cut < payload.size(); ++cut)
            ASSERT_EQ(Unpayload(method, Bytes(payload.begin(), payload.begin() + cut), data.size()),
                      CodecStatus::Damaged)
                << cut;
        EXPECT_EQ(Unpayload(method, payload, data.size() - 1), CodecStatus::Damaged);
        EXPECT_EQ(Unpayload(method, payload, data.size() + 1), CodecStatus::Damaged);
        Bytes longer = payload;
        longer.push_back(0);
        EXPECT_EQ(Unpayload(method, longer, data.size()), CodecStatus::Damaged);

        // Flipped bytes: zlib and bzip2 carry checks of their own; raw LZMA1 has none, so a flip
        // may decode to other bytes of the right size (the sector checksum catches those).
        std::mt19937 random(9);
        for (int i = 0; i < 300; ++i) {
            Bytes bad = payload;
            bad[random() % bad.size()] ^= static_cast<unsigned char>(1 + random() % 255);
            const CodecStatus status = Unpayload(method, bad, data.size());
            if (method != kMethodLzma) {
                ASSERT_NE(status, CodecStatus::Ok) << i;
            }
        }
        // Garbage of every small length.
        for (size_t size = 0; size < 64; ++size)
            ASSERT_NE(Unpayload(method, Random(size, uint32_t(size)), 4096), CodecStatus::Ok);
    }
}

TEST(TessarCompression, VerifiedZlibSectorsStillCheckEverythingButTheTrailer)
{
    const uint16_t zlib[] = {kMethodZlib};
    const Bytes data = Compressible(16384, 6);
    const Bytes stored = Sector(zlib, data);
    ASSERT_EQ(stored[0], kMethodZlib);
    Bytes back;
    ASSERT_EQ(Unsector(false, stored, data.size(), &back, true), CodecStatus::Ok);
    EXPECT_EQ(back, data);

    // Lengths: every truncation (into the trailer too), a byte left over, the wrong size.
    for (size_t cut = 1; cut < stored.size(); ++cut)
        ASSERT_NE(Unsector(false, Bytes(stored.begin(), stored.begin() + cut), data.size(), nullptr, true),
                  CodecStatus::Ok)
            << cut;
    Bytes longer = stored;
    longer.push_back(0);
    EXPECT_EQ(Unsector(false, longer, data.size(), nullptr, true), CodecStatus::Damaged);
    EXPECT_EQ(Unsector(false, stored, data.size() - 1, nullptr, true), CodecStatus::Damaged);
    EXPECT_EQ(Unsector(false, stored, data.size() + 1, nullptr, true), CodecStatus::Damaged);

    // The zlib header: method, window, check bits and the preset-dictionary flag.
    for (auto [at, value] : {std::pair{1, 0x79}, {1, 0x88}, {2, 0x9D}, {2, 0xBB}}) {
        Bytes bad = stored;
        bad[size_t(at)] = static_cast<unsigned char>(value);
        EXPECT_EQ(Unsector(false, bad, data.size(), nullptr, true), CodecStatus::Damaged) << at << " " << value;
    }

    // The Adler-32 trailer is what the sector checksum already stands for.
    Bytes trailer = stored;
    trailer.back() ^= 0x5A;
    EXPECT_EQ(Unsector(false, trailer, data.size(), nullptr, true), CodecStatus::Ok);
    EXPECT_EQ(Unsector(false, trailer, data.size()), CodecStatus::Damaged);
}

TEST(TessarCompression, LzmaPropertiesAreChecked)
{
    const Bytes data = Compressible(4096, 11);
    const Bytes payload = Payload(kMethodLzma, data);
    Bytes bad = payload;
    bad[0] = 225; // past the last pb/lp/lc combination
    EXPECT_EQ(Unpayload(kMethodLzma, bad, data.size()), CodecStatus::Damaged);
    bad[0] = (0 * 5 + 4) * 9 + 3; // lc + lp above 4
    EXPECT_EQ(Unpayload(kMethodLzma, bad, data.size()), CodecStatus::Damaged);
    // A stored dictionary far larger than the sector decodes with one of the sector's size.
    bad = payload;
    bad[1] = bad[2] = bad[3] = bad[4] = 0xFF;
    Bytes back;
    ASSERT_EQ(Unpayload(kMethodLzma, bad, data.size(), &back), CodecStatus::Ok);
    EXPECT_EQ(back, data);
}

TEST(TessarCompression, StoredSectorRules)
{
    const Bytes data = Compressible(4096, 13);
    const uint16_t zlib[] = {kMethodZlib};
    const Bytes stored = Sector(zlib, data);
    EXPECT_EQ(Unsector(false, Bytes(), data.size()), CodecStatus::Damaged);
    Bytes tooLong = data;
    tooLong.push_back(0);
    EXPECT_EQ(Unsector(false, tooLong, data.size()), CodecStatus::Damaged);

    Bytes unknown = stored;
    unknown[0] = 0x40;
    EXPECT_EQ(Unsector(false, unknown, data.size()), CodecStatus::Unsupported);
    Bytes none = stored;
    none[0] = kMethodNone; // "none" never has a payload shorter than its sector
    EXPECT_EQ(Unsector(false, none, data.size()), CodecStatus::Damaged);
    for (uint16_t method : {kMethodBzip2, kMethodLzma}) {
        Bytes other = stored;
        other[0] = static_cast<unsigned char>(method);
        EXPECT_EQ(Unsector(false, other, data.size()), CodecStatus::Damaged) << Name(method);
    }

    // A raw sector decodes in place; a compressed one refuses to overlap its output.
    Bytes inPlace = data;
    EXPECT_EQ(DecompressSector(false, inPlace.data(), inPlace.size(), inPlace.data(), inPlace.size()),
              CodecStatus::Ok);
    EXPECT_EQ(inPlace, data);
    Bytes shared(data.size());
    std::copy(stored.begin(), stored.end(), shared.begin());
    EXPECT_EQ(DecompressSector(false, shared.data(), stored.size(), shared.data(), shared.size()),
              CodecStatus::BadArgument);
}

TEST(TessarCompression, ImplodedFixtureExpands)
{
    Bytes back;
    ASSERT_EQ(Unsector(true, kImplodedFixture, kImplodedExpanded.size(), &back), CodecStatus::Ok);
    EXPECT_EQ(back, FixtureExpanded());
    // Method byte 8 names the same data inside a compressed file.
    Bytes withMethod = {kMethodImplode};
    withMethod.insert(withMethod.end(), kImplodedFixture.begin(), kImplodedFixture.end());
    ASSERT_EQ(Unsector(false, withMethod, kImplodedExpanded.size(), &back), CodecStatus::Ok);
    EXPECT_EQ(back, FixtureExpanded());

    // The expander reports the count it wrote and takes no more room than it needs.
    Bytes out(100, 0);
    uint32_t length = 100;
    ASSERT_TRUE(ExpandImplodedSector(out.data(), &length, kImplodedFixture.data(), uint32_t(kImplodedFixture.size())));
    EXPECT_EQ(length, kImplodedExpanded.size());
    EXPECT_TRUE(std::all_of(out.begin() + length, out.end(), [](unsigned char b) { return b == 0; }));
}

TEST(TessarCompression, ImplodedSectorsOfEverySizeAndDictionary)
{
    for (unsigned dictionaryBits : {4u, 5u, 6u}) {
        for (size_t size : kSectorSizes) {
            SCOPED_TRACE("dictionary bits " + std::to_string(dictionaryBits) + " size " + std::to_string(size));
            const auto [stream, expanded] = RandomImploded(size, dictionaryBits, uint32_t(size + dictionaryBits));
            if (stream.size() >= size)
                continue; // would be stored raw
            Bytes back;
            ASSERT_EQ(Unsector(true, stream, size, &back), CodecStatus::Ok);
            ASSERT_EQ(back, expanded);
        }
    }
}

TEST(TessarCompression, ImplodedDamageFailsWithoutOverrun)
{
    const auto [stream, expanded] = RandomImploded(4096, 6, 21);
    // Every truncation: the expander never finishes on input that ran out, it never re-reads it.
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        uint32_t length = 4096;
        std::unique_ptr<unsigned char[]> out(new unsigned char[4096]);
        ASSERT_FALSE(System_SComp::Explode(out.get(), &length, stream.data(), uint32_t(cut))) << cut;
        ASSERT_EQ(length, 4096u);
    }
    // No end code: the input runs out.
    DclWriter open(4);
    open.Literal('A');
    const Bytes endless = open.Finish(false);
    EXPECT_EQ(Unsector(true, endless, 100), CodecStatus::Damaged);
    // One byte short of room.
    uint32_t length = uint32_t(expanded.size() - 1);
    std::unique_ptr<unsigned char[]> out(new unsigned char[length]);
    EXPECT_FALSE(ExpandImplodedSector(out.get(), &length, stream.data(), uint32_t(stream.size())));
    EXPECT_EQ(length, expanded.size() - 1);
    // A longer expansion than the sector, or a shorter one, is damage.
    EXPECT_EQ(Unsector(true, stream, expanded.size() - 1), CodecStatus::Damaged);
    EXPECT_EQ(Unsector(true, stream, expanded.size() + 1), CodecStatus::Damaged);
    // Bad dictionary sizes; coded literals, which the expander cannot read.
    for (unsigned char bits : {0, 3, 7, 255}) {
        Bytes bad = stream;
        bad[1] = bits;
        EXPECT_EQ(Unsector(true, bad, 4096), CodecStatus::Damaged) << int(bits);
    }
    Bytes coded = stream;
    coded[0] = 1;
    EXPECT_EQ(Unsector(true, coded, 4096), CodecStatus::Unsupported);
    coded[0] = 2;
    EXPECT_EQ(Unsector(true, coded, 4096), CodecStatus::Damaged);
    // Flipped bytes and garbage behind a valid header.
    std::mt19937 random(23);
    for (int i = 0; i < 300; ++i) {
        Bytes bad = stream;
        bad[2 + random() % (bad.size() - 2)] ^= static_cast<unsigned char>(1 + random() % 255);
        Unsector(true, bad, 4096);
        Bytes garbage = Random(2 + random() % 200, uint32_t(i));
        garbage[0] = 0;
        garbage[1] = static_cast<unsigned char>(4 + random() % 3);
        Unsector(true, garbage, 4096);
    }
}

TEST(TessarCompression, ImplodedSectorOfEqualLengthsIsCopied)
{
    // Not DCL data at all: with equal lengths the expander must not look at it.
    const Bytes plain = Random(64, 31);
    Bytes out(64);
    uint32_t length = 64;
    ASSERT_TRUE(ExpandImplodedSector(out.data(), &length, plain.data(), 64));
    EXPECT_EQ(out, plain);
    EXPECT_EQ(length, 64u);
    Bytes same = plain;
    ASSERT_TRUE(ExpandImplodedSector(same.data(), &length, same.data(), 64));
    EXPECT_EQ(same, plain);
}

namespace {

struct PieceSource {
    const Bytes* data;
    size_t at = 0;
    size_t piece;
};

unsigned PieceInput(void* how, const unsigned char** buffer)
{
    auto* source = static_cast<PieceSource*>(how);
    const size_t count = std::min(source->piece, source->data->size() - source->at);
    *buffer = source->data->data() + source->at;
    source->at += count;
    return static_cast<unsigned>(count);
}

struct Collector {
    Bytes bytes;
    size_t limit = SIZE_MAX;
};

int CollectOutput(void* how, unsigned char* buffer, unsigned length)
{
    auto* collector = static_cast<Collector*>(how);
    if (collector->bytes.size() + length > collector->limit)
        return 1;
    collector->bytes.insert(collector->bytes.end(), buffer, buffer + length);
    return 0;
}

} // namespace

TEST(TessarCompression, BlastCallbacks)
{
    for (size_t piece : {size_t(1), size_t(3), kImplodedFixture.size()}) {
        PieceSource source{&kImplodedFixture, 0, piece};
        Collector collector;
        ASSERT_EQ(blast(PieceInput, &source, CollectOutput, &collector), 0) << piece;
        EXPECT_EQ(collector.bytes, FixtureExpanded());
    }
    PieceSource source{&kImplodedFixture, 0, 4};
    Collector refusing;
    refusing.limit = 10;
    EXPECT_EQ(blast(PieceInput, &source, CollectOutput, &refusing), BLAST_OUTPUT_REFUSED);
    EXPECT_EQ(refusing.bytes.size(), 10u);

    const Bytes cut(kImplodedFixture.begin(), kImplodedFixture.end() - 1);
    PieceSource shortSource{&cut, 0, 5};
    Collector collector;
    EXPECT_EQ(blast(PieceInput, &shortSource, CollectOutput, &collector), BLAST_INPUT_ENDED);
}

TEST(TessarCompression, ThreadsCodeAtOnce)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            const uint16_t method = kWritable[t % 3];
            const uint16_t list[] = {method};
            for (int i = 0; i < 40; ++i) {
                const Bytes data = Compressible(4096 + size_t(i) * 97, uint32_t(t * 100 + i));
                Bytes stored(data.size());
                size_t written = 0;
                // Levels change from call to call, so each thread's reused streams are rebuilt.
                if (CompressSector(list, data.data(), data.size(), stored.data(), stored.size(), &written,
                                   1 + (i % 9)) != CodecStatus::Ok) {
                    ++failures[size_t(t)];
                    continue;
                }
                Bytes back(data.size());
                if (DecompressSector(false, stored.data(), written, back.data(), back.size()) != CodecStatus::Ok ||
                    back != data)
                    ++failures[size_t(t)];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(6, 0));
}
