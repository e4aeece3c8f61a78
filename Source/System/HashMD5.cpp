// MD5 as RFC 1321 defines it.
#include "System/Hash.h"
#include "System/HashDetail.h"

#include <bit>
#include <cstring>

namespace Vantrell::Hash {

namespace {

inline uint32_t Load32LE(const uint8_t* p) { return Detail::Load32<std::endian::little>(p); }
inline void Store32LE(uint8_t* p, uint32_t v) { Detail::Store32<std::endian::little>(p, v); }

} // namespace

namespace Detail {

// One step: a = b + rotl(a + f(b, c, d) + x + t, s). The message word and constant are added
// to a first so that only f and the rotate wait for b, the value the previous step produced.
// F and G are rewritten so that b enters them as late as possible; in G the two terms never
// share a set bit, so the or becomes an add that folds into the sum.
#define MD5_ROTL(v, s) (((v) << (s)) | ((v) >> (32 - (s))))
// F takes the bit of c where b is set and the bit of d where it is clear, written with a single
// use of b.
#define MD5_STEP_F(a, b, c, d, x, t, s) \
    a += (x) + (t);                      \
    a += (((c) ^ (d)) & (b)) ^ (d);      \
    a = MD5_ROTL(a, s) + (b)
#define MD5_STEP_G(a, b, c, d, x, t, s) \
    a += (x) + (t);                      \
    a += ~(d) & (c);                     \
    a += (d) & (b);                      \
    a = MD5_ROTL(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, x, t, s) \
    a += (x) + (t);                      \
    a += (b) ^ (c) ^ (d);                \
    a = MD5_ROTL(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, x, t, s) \
    a += (x) + (t);                      \
    a += (c) ^ ((b) | ~(d));             \
    a = MD5_ROTL(a, s) + (b)

// The chaining values stay in locals across all blocks and reach `state` once at the end; with
// zero blocks they are written back unchanged.
void MD5Blocks(uint32_t state[4], const uint8_t* data, size_t blocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks != 0; --blocks, data += 64) {
        // The words are loaded byte-wise through memcpy, so the data may start at any address.
        const uint32_t x0 = Load32LE(data + 0), x1 = Load32LE(data + 4), x2 = Load32LE(data + 8),
                       x3 = Load32LE(data + 12), x4 = Load32LE(data + 16), x5 = Load32LE(data + 20),
                       x6 = Load32LE(data + 24), x7 = Load32LE(data + 28), x8 = Load32LE(data + 32),
                       x9 = Load32LE(data + 36), x10 = Load32LE(data + 40), x11 = Load32LE(data + 44),
                       x12 = Load32LE(data + 48), x13 = Load32LE(data + 52), x14 = Load32LE(data + 56),
                       x15 = Load32LE(data + 60);
        // The values from before the block are kept because they are added back after the 64
        // steps.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // The registers change roles from step to step: a is written first, then d, c and b, so
        // after four steps the names line up again. Each step reads what the previous one wrote,
        // so the order is fixed. This round takes the words in sequence.
        MD5_STEP_F(a, b, c, d, x0, 0xd76aa478u, 7);
        MD5_STEP_F(d, a, b, c, x1, 0xe8c7b756u, 12);
        MD5_STEP_F(c, d, a, b, x2, 0x242070dbu, 17);
        MD5_STEP_F(b, c, d, a, x3, 0xc1bdceeeu, 22);
        MD5_STEP_F(a, b, c, d, x4, 0xf57c0fafu, 7);
        MD5_STEP_F(d, a, b, c, x5, 0x4787c62au, 12);
        MD5_STEP_F(c, d, a, b, x6, 0xa8304613u, 17);
        MD5_STEP_F(b, c, d, a, x7, 0xfd469501u, 22);
        MD5_STEP_F(a, b, c, d, x8, 0x698098d8u, 7);
        MD5_STEP_F(d, a, b, c, x9, 0x8b44f7afu, 12);
        MD5_STEP_F(c, d, a, b, x10, 0xffff5bb1u, 17);
        MD5_STEP_F(b, c, d, a, x11, 0x895cd7beu, 22);
        MD5_STEP_F(a, b, c, d, x12, 0x6b901122u, 7);
        MD5_STEP_F(d, a, b, c, x13, 0xfd987193u, 12);
        MD5_STEP_F(c, d, a, b, x14, 0xa679438eu, 17);
        MD5_STEP_F(b, c, d, a, x15, 0x49b40821u, 22);

        // Here the word index grows by 5 modulo 16, starting at 1: 1, 6, 11, then 16, which wraps
        // to 0.
        MD5_STEP_G(a, b, c, d, x1, 0xf61e2562u, 5);
        MD5_STEP_G(d, a, b, c, x6, 0xc040b340u, 9);
        MD5_STEP_G(c, d, a, b, x11, 0x265e5a51u, 14);
        MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aau, 20);
        MD5_STEP_G(a, b, c, d, x5, 0xd62f105du, 5);
        MD5_STEP_G(d, a, b, c, x10, 0x02441453u, 9);
        MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681u, 14);
        MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8u, 20);
        MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6u, 5);
        MD5_STEP_G(d, a, b, c, x14, 0xc33707d6u, 9);
        MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87u, 14);
        MD5_STEP_G(b, c, d, a, x8, 0x455a14edu, 20);
        MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905u, 5);
        MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8u, 9);
        MD5_STEP_G(c, d, a, b, x7, 0x676f02d9u, 14);
        MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8au, 20);

        // The word index now grows by 3 from 5: 5, 8, 11, 14, then 17, which wraps to 1.
        MD5_STEP_H(a, b, c, d, x5, 0xfffa3942u, 4);
        MD5_STEP_H(d, a, b, c, x8, 0x8771f681u, 11);
        MD5_STEP_H(c, d, a, b, x11, 0x6d9d6122u, 16);
        MD5_STEP_H(b, c, d, a, x14, 0xfde5380cu, 23);
        MD5_STEP_H(a, b, c, d, x1, 0xa4beea44u, 4);
        MD5_STEP_H(d, a, b, c, x4, 0x4bdecfa9u, 11);
        MD5_STEP_H(c, d, a, b, x7, 0xf6bb4b60u, 16);
        MD5_STEP_H(b, c, d, a, x10, 0xbebfbc70u, 23);
        MD5_STEP_H(a, b, c, d, x13, 0x289b7ec6u, 4);
        MD5_STEP_H(d, a, b, c, x0, 0xeaa127fau, 11);
        MD5_STEP_H(c, d, a, b, x3, 0xd4ef3085u, 16);
        MD5_STEP_H(b, c, d, a, x6, 0x04881d05u, 23);
        MD5_STEP_H(a, b, c, d, x9, 0xd9d4d039u, 4);
        MD5_STEP_H(d, a, b, c, x12, 0xe6db99e5u, 11);
        MD5_STEP_H(c, d, a, b, x15, 0x1fa27cf8u, 16);
        MD5_STEP_H(b, c, d, a, x2, 0xc4ac5665u, 23);

        // The word index now grows by 7 from 0: 0, 7, 14, then 21, which wraps to 5.
        MD5_STEP_I(a, b, c, d, x0, 0xf4292244u, 6);
        MD5_STEP_I(d, a, b, c, x7, 0x432aff97u, 10);
        MD5_STEP_I(c, d, a, b, x14, 0xab9423a7u, 15);
        MD5_STEP_I(b, c, d, a, x5, 0xfc93a039u, 21);
        MD5_STEP_I(a, b, c, d, x12, 0x655b59c3u, 6);
        MD5_STEP_I(d, a, b, c, x3, 0x8f0ccc92u, 10);
        MD5_STEP_I(c, d, a, b, x10, 0xffeff47du, 15);
        MD5_STEP_I(b, c, d, a, x1, 0x85845dd1u, 21);
        MD5_STEP_I(a, b, c, d, x8, 0x6fa87e4fu, 6);
        MD5_STEP_I(d, a, b, c, x15, 0xfe2ce6e0u, 10);
        MD5_STEP_I(c, d, a, b, x6, 0xa3014314u, 15);
        MD5_STEP_I(b, c, d, a, x13, 0x4e0811a1u, 21);
        MD5_STEP_I(a, b, c, d, x4, 0xf7537e82u, 6);
        MD5_STEP_I(d, a, b, c, x11, 0xbd3af235u, 10);
        MD5_STEP_I(c, d, a, b, x2, 0x2ad7d2bbu, 15);
        MD5_STEP_I(b, c, d, a, x9, 0xeb86d391u, 21);

        // Adding the saved values chains this block to the ones before it; the sums are the
        // starting values of the next block.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP_I
#undef MD5_STEP_H
#undef MD5_STEP_G
#undef MD5_STEP_F
#undef MD5_ROTL

} // namespace Detail

// The buffer needs no clearing, since a count of zero marks all of its bytes as unused.
void MD5Init(MD5Context* context)
{
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
}

void MD5Update(MD5Context* context, const void* data, size_t length)
{
    // An empty update returns before the pointer is used, so null data is accepted with length 0;
    // MD5OfString relies on this for a null text.
    if (length == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    // The fill level of the buffer is derived from the bit count and must be read before the count
    // moves on. After 100 bytes the count is 800, and 800 >> 3 = 100, & 63 gives 36 buffered
    // bytes. The low word is enough because a block's 512 bits divide 2^32.
    size_t used = (context->count[0] >> 3) & 63;

    // The 64-bit bit count is kept in two words. The low word takes the low 32 bits of length * 8,
    // the high word takes the bits shifted out plus a carry when the low sum wraps. For 0x20000000
    // bytes the low word gains 0 and the high word gains 1.
    const uint32_t low = context->count[0] + static_cast<uint32_t>(length << 3);
    context->count[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29) + (low < context->count[0] ? 1 : 0);
    // Stored only now, because the carry test above compares against the old low word.
    context->count[0] = low;

    Detail::UpdateBlocks(context->buffer, used, p, length, [context](const uint8_t* bytes, size_t count) {
        Detail::MD5Blocks(context->state, bytes, count);
    });
}

void MD5Final(MD5Context* context, uint8_t* digest)
{
    // With 55 buffered bytes the 0x80 marker ends at byte 56 and the length still fits in the same
    // block; with 56 it does not, so one more block is hashed first. Padding leaves the count
    // alone, so it still gives the message length below.
    Detail::PadLastBlock(context->buffer, (context->count[0] >> 3) & 63, [context](const uint8_t* bytes, size_t count) {
        Detail::MD5Blocks(context->state, bytes, count);
    });
    // The length in bits goes in little-endian, low word first, as the last 8 bytes of the block.
    Store32LE(context->buffer + 56, context->count[0]);
    Store32LE(context->buffer + 60, context->count[1]);
    Detail::MD5Blocks(context->state, context->buffer, 1);
    for (int i = 0; i < 4; ++i)
        Store32LE(digest + 4 * i, context->state[i]);
    // The hashed data leaves no trace behind in the caller's context.
    std::memset(context, 0, sizeof *context);
}

// The digest is written only after all data has been absorbed, so it may overlap the input.
void MD5(uint8_t* digest, const void* data, size_t length)
{
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(&context, digest);
}

} // namespace Vantrell::Hash

void MD5OfString(uint8_t* digest, const char* text)
{
    Vantrell::Hash::MD5(digest, text, text ? std::strlen(text) : 0);
}
