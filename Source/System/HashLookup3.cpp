// lookup3's hashlittle2: two 32-bit results from one pass over the key, as its public-domain
// description of 2006 gives them. The key is read as little-endian words whatever its address.
#include "System/Hash.h"

#include <bit>
#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= Rotl(c, 4);  c += b;
    b -= a; b ^= Rotl(a, 6);  a += c;
    c -= b; c ^= Rotl(b, 8);  b += a;
    a -= c; a ^= Rotl(c, 16); c += b;
    b -= a; b ^= Rotl(a, 19); a += c;
    c -= b; c ^= Rotl(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= Rotl(b, 14);
    a ^= c; a -= Rotl(c, 11);
    b ^= a; b -= Rotl(a, 25);
    c ^= b; c -= Rotl(b, 16);
    a ^= c; a -= Rotl(c, 4);
    b ^= a; b -= Rotl(a, 14);
    c ^= b; c -= Rotl(b, 24);
}

// Loads through memcpy: the compiler emits one plain load, with no aliasing or alignment
// assumption about the caller's bytes.
inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

inline uint32_t Load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap16(v);
    return v;
}

inline uint32_t LoadBytes(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

void Lookup3Hash(const void* key, size_t length, uint32_t* primary, uint32_t* secondary)
{
    const auto* k = static_cast<const uint8_t*>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + *primary;
    c += *secondary;

    // All blocks but the last: 12 bytes as three words, read in the widest units the key's
    // alignment allows.
    const auto address = reinterpret_cast<uintptr_t>(key);
    if ((address & 3) == 0) {
        for (; length > 12; length -= 12, k += 12) {
            a += Load32(k);
            b += Load32(k + 4);
            c += Load32(k + 8);
            Mix(a, b, c);
        }
    } else if ((address & 1) == 0) {
        for (; length > 12; length -= 12, k += 12) {
            a += Load16(k) + (Load16(k + 2) << 16);
            b += Load16(k + 4) + (Load16(k + 6) << 16);
            c += Load16(k + 8) + (Load16(k + 10) << 16);
            Mix(a, b, c);
        }
    } else {
        for (; length > 12; length -= 12, k += 12) {
            a += LoadBytes(k);
            b += LoadBytes(k + 4);
            c += LoadBytes(k + 8);
            Mix(a, b, c);
        }
    }

    // The last 1-12 bytes count as three words padded with zero bytes; the key itself is never
    // read past its end. A key of zero bytes skips the final mix.
    if (length == 0) {
        *primary = c;
        *secondary = b;
        return;
    }
    uint8_t tail[12] = {};
    std::memcpy(tail, k, length);
    a += Load32(tail);
    b += Load32(tail + 4);
    c += Load32(tail + 8);
    Final(a, b, c);
    *primary = c;
    *secondary = b;
}
