/*
 * Keeps packed bit tables and copies runs of bits that may start in the middle of a byte. A table
 * either owns its bytes or borrows them, and freeData tells which: it is null for borrowed bytes,
 * so Release and the move operations can treat both kinds alike. BitReader and BitWriter test the
 * run against bitCount before they touch a byte, then shift each piece across two neighbouring
 * bytes. Bitfield and ByteWriter know no capacity, so their callers must stay within the array.
 */
#include "System/Bitfield.h"

#include "System/Memory.h"

#include <cstring>
#include <utility>

// ---- BitArray ----

BitArray::BitArray(uint8_t* bytes, uint32_t bits)
    : data(bytes), bitCount(bits), byteCount(uint32_t((uint64_t(bits) + 7) / 8)), cursor(bytes)
{
}

// Takes over freeData along with the bytes, so a borrowed table stays borrowed after the move and
// the emptied source frees nothing.
BitArray::BitArray(BitArray&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      bitCount(std::exchange(other.bitCount, 0)),
      byteCount(std::exchange(other.byteCount, 0)),
      cursor(std::exchange(other.cursor, nullptr)),
      freeData(std::exchange(other.freeData, nullptr))
{
}

BitArray& BitArray::operator=(BitArray&& other) noexcept
{
    if (this != &other) {
        Release();
        data = std::exchange(other.data, nullptr);
        bitCount = std::exchange(other.bitCount, 0);
        byteCount = std::exchange(other.byteCount, 0);
        cursor = std::exchange(other.cursor, nullptr);
        freeData = std::exchange(other.freeData, nullptr);
    }
    return *this;
}

void BitArray::Release()
{
    if (freeData)
        freeData(data);
    data = nullptr;
    bitCount = 0;
    byteCount = 0;
    cursor = nullptr;
    freeData = nullptr;
}

bool BitArray::Init(uint32_t bits)
{
    Release();
    // Rounds up in 64 bits, since bits + 7 would wrap in 32 bits near the top of the range; 13
    // bits give 2 bytes.
    const uint32_t bytes = uint32_t((uint64_t(bits) + 7) / 8);
    auto* p = static_cast<uint8_t*>(Vantrell::Memory::Allocate(bytes, Vantrell::Memory::kZeroFill));
    if (!p && bytes)
        return false;
    data = p;
    bitCount = bits;
    byteCount = bytes;
    cursor = p;
    freeData = &Vantrell::Memory::FreeIfSet;
    return true;
}

bool BitArray::Init(const void* source, uint32_t bits)
{
    // The old bytes go before the copy is made, so source must not point into bytes this table
    // owns.
    Release();
    const uint32_t bytes = uint32_t((uint64_t(bits) + 7) / 8);
    auto* p = static_cast<uint8_t*>(Vantrell::Memory::AllocateUninitialized(bytes));
    if (!p && bytes)
        return false;
    Vantrell::Memory::Copy(p, source, bytes);
    data = p;
    bitCount = bits;
    byteCount = bytes;
    cursor = p;
    freeData = &Vantrell::Memory::FreeIfSet;
    return true;
}

namespace Vantrell::Util {

bool Bitfield::AllSet(uint32_t last) const
{
    // Counted in 64 bits because last may be 0xFFFFFFFF. For last = 76 the 77 bits are checked as
    // one 64-bit group, one whole byte and 5 bits under the mask 0x1F.
    const uint64_t count = uint64_t(last) + 1;
    const uint8_t* p = bits_;

    for (uint64_t group = count / 64; group != 0; --group, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word != ~uint64_t(0))
            return false;
    }
    const uint32_t rest = uint32_t(count % 64);
    for (uint32_t i = 0; i < rest / 8; ++i, ++p)
        if (*p != 0xFF)
            return false;
    const uint32_t tail = rest % 8;
    if (tail) {
        const uint8_t mask = uint8_t((1u << tail) - 1);
        if ((*p & mask) != mask)
            return false;
    }
    return true;
}

// ---- Reading and writing runs ----

namespace {

bool RunFits(const BitArray& array, uint32_t first, uint32_t count)
{
    // A 32-bit sum could wrap and let a run through: 0xFFFFFFF0 + 0x20 would come out as 0x10.
    return uint64_t(first) + count <= array.bitCount;
}

} // namespace

bool BitReader::Read(const BitArray& array, uint32_t first, uint32_t count, void* destination)
{
    if (!RunFits(array, first, count))
        return false;

    const uint8_t* src = array.data + first / 8;
    const unsigned s = first % 8;
    auto* dst = static_cast<uint8_t*>(destination);
    const uint32_t whole = count / 8;

    // Byte i of the run takes the high 8 - s bits of source byte i and the low s bits of
    // byte i + 1; that second byte holds bits of the run whenever s is not 0.
    for (uint32_t i = 0; i < whole; ++i)
        dst[i] = s ? uint8_t((src[i] >> s) | (src[i + 1] << (8 - s))) : src[i];

    const unsigned r = count % 8;
    // The last partial byte reads src[whole + 1] just when the run spills into it, so nothing
    // behind the table's end is touched. With first = 5 and count = 6, two bytes give 3 bits each.
    if (r) {
        unsigned v = src[whole] >> s;
        if (r > 8 - s)
            v |= unsigned(src[whole + 1]) << (8 - s);
        dst[whole] = uint8_t(v & ((1u << r) - 1));
    }
    return true;
}

bool BitWriter::Write(BitArray& array, uint32_t first, uint32_t count, const void* source)
{
    if (!RunFits(array, first, count))
        return false;

    uint8_t* dst = array.data + first / 8;
    const unsigned s = first % 8;
    const auto* src = static_cast<const uint8_t*>(source);

    // Puts the low `bits` bits of v over bits s to s + bits - 1 from dst[0] on.
    auto put = [s](uint8_t* at, unsigned v, unsigned bits) {
        const unsigned mask = ((1u << bits) - 1) << s; // up to 15 bits across two bytes
        const unsigned shifted = (v << s) & mask;
        at[0] = uint8_t((at[0] & ~mask) | shifted);
        if (s + bits > 8)
            at[1] = uint8_t((at[1] & ~(mask >> 8)) | (shifted >> 8));
    };

    const uint32_t whole = count / 8;
    for (uint32_t i = 0; i < whole; ++i)
        put(dst + i, src[i], 8);
    if (const unsigned r = count % 8)
        put(dst + whole, src[whole], r);
    return true;
}

int ByteWriter::Append(const void* source, size_t count)
{
    Memory::Copy(data + length, source, count);
    length += count;
    return 0;
}

} // namespace Vantrell::Util
