// SHA-1 as FIPS 180-1 defines it, with a portable transform and one on the processor's SHA
// extensions; the faster one available is chosen on first use.
#include "System/Hash.h"
#include "System/HashDetail.h"
#include "System/Platform/CpuFeatures.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only where the x86 intrinsics exist; elsewhere the hardware entry points below fall back to
// the portable transform.
#define VANTRELL_SHA1_HARDWARE 1
#endif

namespace Vantrell::Hash {

namespace {

inline uint32_t Load32BE(const uint8_t* p) { return Detail::Load32<std::endian::big>(p); }
inline void Store32BE(uint8_t* p, uint32_t v) { Detail::Store32<std::endian::big>(p, v); }

} // namespace

namespace Detail {

// The message schedule is kept as a ring of 16 words: w[t & 15] holds word t once computed.
#define SHA1_ROTL(v, s) (((v) << (s)) | ((v) >> (32 - (s))))
#define SHA1_W(t) w[(t) & 15]
// Word t depends on words t-3, t-8, t-14 and t-16, which modulo 16 are the slots t+13, t+8, t+2
// and t. Word 16 reads slots 13, 8, 2 and 0 and then overwrites slot 0, whose old word is no
// longer needed. Words must therefore be expanded once each and in rising order.
#define SHA1_EXPAND(t) (SHA1_W(t) = SHA1_ROTL(SHA1_W((t) + 13) ^ SHA1_W((t) + 8) ^ SHA1_W((t) + 2) ^ SHA1_W(t), 1))
// Takes c where b is set and d where it is clear.
#define SHA1_F1(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority of the three bits. The two terms never share a set bit, so the add acts as an or: for
// b=1, c=0, d=1 they are 0 and 1, giving 1.
#define SHA1_F3(b, c, d) (((b) & (c)) + (((b) ^ (c)) & (d)))
// `wt` must appear exactly once in the expansion, since SHA1_EXPAND assigns to the ring and a
// second evaluation would corrupt the schedule.
#define SHA1_STEP(f, k, a, b, c, d, e, wt)                 \
    e += SHA1_ROTL(a, 5) + f(b, c, d) + (k) + (wt); \
    b = SHA1_ROTL(b, 30)
// Instead of moving five values per round, the register names rotate by one; after five rounds
// they are back in place, so groups can follow one another. `wv` is the name of the macro that
// supplies each word.
#define SHA1_5(f, k, t, wv)                                \
    SHA1_STEP(f, k, a, b, c, d, e, wv((t) + 0));      \
    SHA1_STEP(f, k, e, a, b, c, d, wv((t) + 1));      \
    SHA1_STEP(f, k, d, e, a, b, c, wv((t) + 2));      \
    SHA1_STEP(f, k, c, d, e, a, b, wv((t) + 3));      \
    SHA1_STEP(f, k, b, c, d, e, a, wv((t) + 4))

// Chaining values live in locals across all blocks and are stored once at the end.
void SHA1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    uint32_t w[16];
    for (; blocks != 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i)
            w[i] = Load32BE(data + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d, ee = e;
        // Rounds 0-15 take the words as loaded, the later ones expand the schedule as they go.
#define SHA1_LOADED(t) SHA1_W(t)
        SHA1_5(SHA1_F1, 0x5a827999u, 0, SHA1_LOADED);
        SHA1_5(SHA1_F1, 0x5a827999u, 5, SHA1_LOADED);
        SHA1_5(SHA1_F1, 0x5a827999u, 10, SHA1_LOADED);
        // Rounds 15-19 are spelled out because the switch from loaded to expanded words falls
        // inside this group of five.
        SHA1_STEP(SHA1_F1, 0x5a827999u, a, b, c, d, e, SHA1_W(15));
        SHA1_STEP(SHA1_F1, 0x5a827999u, e, a, b, c, d, SHA1_EXPAND(16));
        SHA1_STEP(SHA1_F1, 0x5a827999u, d, e, a, b, c, SHA1_EXPAND(17));
        SHA1_STEP(SHA1_F1, 0x5a827999u, c, d, e, a, b, SHA1_EXPAND(18));
        SHA1_STEP(SHA1_F1, 0x5a827999u, b, c, d, e, a, SHA1_EXPAND(19));
#undef SHA1_LOADED
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 20, SHA1_EXPAND);
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 25, SHA1_EXPAND);
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 30, SHA1_EXPAND);
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 35, SHA1_EXPAND);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 40, SHA1_EXPAND);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 45, SHA1_EXPAND);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 50, SHA1_EXPAND);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 55, SHA1_EXPAND);
        SHA1_5(SHA1_F2, 0xca62c1d6u, 60, SHA1_EXPAND);
        SHA1_5(SHA1_F2, 0xca62c1d6u, 65, SHA1_EXPAND);
        SHA1_5(SHA1_F2, 0xca62c1d6u, 70, SHA1_EXPAND);
        SHA1_5(SHA1_F2, 0xca62c1d6u, 75, SHA1_EXPAND);
        // The sums chain this block to the previous ones and start the next.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
        e += ee;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef SHA1_5
#undef SHA1_STEP
#undef SHA1_F3
#undef SHA1_F2
#undef SHA1_F1
#undef SHA1_EXPAND
#undef SHA1_W
#undef SHA1_ROTL

#if VANTRELL_SHA1_HARDWARE

// Four rounds per instruction. abcd holds A in its highest lane down to D in its lowest; the E
// operand carries E plus the four schedule words (sha1nexte derives E from the state four rounds
// back). Schedule quads are W[4k..4k+3], the first word in the highest lane.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA1BlocksHardware(uint32_t state[5], const uint8_t* data,
                                                                     size_t blocks)
{
    // Reverses all 16 bytes, which both converts the big-endian words and puts the first word in
    // the highest lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1b reverses the four lanes, moving state[0] from the lowest to the highest.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    // E sits in the highest lane and the other lanes must be zero, because the first four rounds
    // add this whole vector to the schedule words.
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;

    // W[4k] from the four quads before it; w0 = W[4k-4] is replaced by W[4k].
#define SHA1_NEXT(w0, w1, w2, w3) w0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3)
// Runs four rounds: `eIn` becomes E plus the words of `w`, and `eOut` keeps the state from before
// these rounds, from which the next quad derives its E. `f` selects the round function and
// constant and must be a compile-time constant.
#define SHA1_QUAD(eIn, eOut, w, f)   \
    eIn = _mm_sha1nexte_epu32(eIn, w); \
    eOut = abcd;                       \
    abcd = _mm_sha1rnds4_epu32(abcd, eIn, f)

    for (; blocks != 0; --blocks, data += 64) {
        // Both halves of the chaining state are saved for the addition at the end of the block.
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 0)), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byteSwap);

        // Rounds 0-3: E is the saved value itself, so it is added directly.
        e0 = _mm_add_epi32(e0, w0);
        // The copy must be taken before the rounds change abcd; the next quad gets its E from it.
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // e0 and e1 swap roles with each quad: one is consumed while the other receives the state
        // for the next.
        SHA1_QUAD(e1, e0, w1, 0);   // 4-7
        SHA1_QUAD(e0, e1, w2, 0);   // 8-11
        SHA1_QUAD(e1, e0, w3, 0);   // 12-15
        // From here each schedule quad is computed just before the rounds that use it. The four
        // variables form a ring: w0 now holds words 16-19 instead of 0-3, and the argument order
        // rotates by one each time.
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(e0, e1, w0, 0);   // 16-19
        SHA1_NEXT(w1, w2, w3, w0);
        // The selector changes every 20 rounds, so it becomes 1 at round 20, 2 at round 40 and 3
        // at round 60.
        SHA1_QUAD(e1, e0, w1, 1);   // 20-23
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(e0, e1, w2, 1);   // 24-27
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(e1, e0, w3, 1);   // 28-31
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(e0, e1, w0, 1);   // 32-35
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(e1, e0, w1, 1);   // 36-39
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(e0, e1, w2, 2);   // 40-43
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(e1, e0, w3, 2);   // 44-47
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(e0, e1, w0, 2);   // 48-51
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(e1, e0, w1, 2);   // 52-55
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(e0, e1, w2, 2);   // 56-59
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(e1, e0, w3, 3);   // 60-63
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(e0, e1, w0, 3);   // 64-67
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(e1, e0, w1, 3);   // 68-71
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(e0, e1, w2, 3);   // 72-75
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(e1, e0, w3, 3);   // 76-79

        // e0 holds the state from before the last four rounds, from which E follows.
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        // The lower lanes of e0 are again zero here, taken over from eSaved, so the next block can
        // start the same way.
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
#undef SHA1_QUAD
#undef SHA1_NEXT

    // Undoes the lane reversal made on entry, so state[0] is again first in memory.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// Checks each extension named in the target attribute of SHA1BlocksHardware; running it on a
// processor that lacks one would raise an illegal instruction.
bool SHA1HardwareAvailable()
{
    const auto& cpu = Platform::GetCpuFeatures();
    return cpu.sha && cpu.sse41 && cpu.ssse3;
}

#else

// Keeps the function defined on other processors, with the same results.
void SHA1BlocksHardware(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    SHA1BlocksPortable(state, data, blocks);
}

bool SHA1HardwareAvailable() { return false; }

#endif

namespace {

using BlockFunction = void (*)(uint32_t*, const uint8_t*, size_t);

// Declared ahead because the initial value of g_blocks needs its address.
void ChooseAndRun(uint32_t* state, const uint8_t* data, size_t blocks);

// Starts at the chooser so that the first call, whenever it comes, picks the transform.
std::atomic<BlockFunction> g_blocks{&ChooseAndRun};

// Selection replaces the pointer before it is loaded again, so the second load finds a real
// transform and the call cannot recurse. Threads that race through the first call may each choose,
// which does no harm as both transforms compute the same result.
void ChooseAndRun(uint32_t* state, const uint8_t* data, size_t blocks)
{
    SelectSHA1Implementation(SHA1Implementation::Automatic);
    g_blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

inline void RunBlocks(uint32_t* state, const uint8_t* data, size_t blocks)
{
    // Relaxed order is enough: the pointer leads to code alone, and no other data is published
    // through it.
    g_blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

} // namespace

SHA1Implementation SelectSHA1Implementation(SHA1Implementation which)
{
    // The processor is not queried when Portable is asked for.
    const bool hardware = which != SHA1Implementation::Portable && SHA1HardwareAvailable();
    g_blocks.store(hardware ? &SHA1BlocksHardware : &SHA1BlocksPortable, std::memory_order_relaxed);
    return hardware ? SHA1Implementation::Hardware : SHA1Implementation::Portable;
}

} // namespace Detail

// A zero count also marks the buffer as empty, so its bytes are left as they are.
void SHA1Init(SHA1Context* context)
{
    context->count = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xc3d2e1f0u;
}

void SHA1Update(SHA1Context* context, const void* data, size_t length)
{
    // Returns before touching the pointer, so null data is accepted with length 0.
    if (length == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    // Bytes waiting in the buffer, read before the count advances: after 70 bytes the count is
    // 560, and 560 >> 3 = 70, & 63 gives 6.
    size_t used = (context->count >> 3) & 63;
    context->count += static_cast<uint64_t>(length) << 3;

    Detail::UpdateBlocks(context->buffer, used, p, length, [context](const uint8_t* bytes, size_t count) {
        Detail::RunBlocks(context->state, bytes, count);
    });
}

void SHA1Final(SHA1Context* context, uint8_t* digest)
{
    // Padding may hash a block of its own when more than 55 bytes are buffered; the count is
    // untouched and still gives the message length.
    Detail::PadLastBlock(context->buffer, (context->count >> 3) & 63, [context](const uint8_t* bytes, size_t count) {
        Detail::RunBlocks(context->state, bytes, count);
    });
    // The bit length is stored big-endian with the high word first, the reverse of MD5.
    Store32BE(context->buffer + 56, static_cast<uint32_t>(context->count >> 32));
    Store32BE(context->buffer + 60, static_cast<uint32_t>(context->count));
    Detail::RunBlocks(context->state, context->buffer, 1);
    for (int i = 0; i < 5; ++i)
        Store32BE(digest + 4 * i, context->state[i]);
    // The hashed data leaves no trace behind in the caller's context.
    std::memset(context, 0, sizeof *context);
}

void SHA1(uint8_t* digest, const void* data, size_t length)
{
    SHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, data, length);
    SHA1Final(&context, digest);
}

} // namespace Vantrell::Hash
