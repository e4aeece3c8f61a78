#include "Packages/Tessar/SectorReader.h"

#include <algorithm>

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace System_Tessar {

namespace {

#if defined(__x86_64__)
// The sum of the eight 32-bit lanes.
__attribute__((target("avx2"))) uint32_t LaneTotal(__m256i v)
{
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return uint32_t(_mm_cvtsi128_si32(x));
}

// Adler-32 continued from `adler`, 32 bytes a step: per block, a grows by the bytes' sum and b
// by 32 times the a before the block plus the bytes weighted 32 down to 1. Runs of 5,536 bytes
// (the largest multiple of 32 within zlib's bound) keep every 32-bit sum from overflowing
// before the reduction modulo 65521.
__attribute__((target("avx2"))) uint32_t Adler32Avx2(uint32_t adler, const uint8_t* data, size_t length)
{
    constexpr uint32_t kBase = 65521;
    constexpr size_t kRun = 5536;
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (length >= 32) {
        const size_t run = std::min(length, kRun) & ~size_t(31);
        __m256i sums = _mm256_setzero_si256();    // the bytes' sum, per lane
        __m256i before = _mm256_setzero_si256();  // the sums before each block, added up
        __m256i weighted = _mm256_setzero_si256();
        for (size_t at = 0; at < run; at += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
            before = _mm256_add_epi32(before, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(bytes, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        const uint32_t blocks = uint32_t(run / 32);
        b += a * 32 * blocks + 32 * LaneTotal(before) + LaneTotal(weighted);
        a += LaneTotal(sums);
        a %= kBase;
        b %= kBase;
        data += run;
        length -= run;
    }
    for (size_t i = 0; i < length; ++i) {
        a += data[i];
        b += a;
    }
    return (b % kBase) << 16 | (a % kBase);
}
#endif

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        return Adler32Avx2(adler, data, length);
#endif
    return static_cast<uint32_t>(adler32_z(adler, data, length));
}

} // namespace

uint32_t SectorChecksum(const void* data, uint32_t length)
{
    const uint32_t sum = Adler32(0, static_cast<const uint8_t*>(data), length);
    return sum == 0 ? 0xFFFFFFFFu : sum;
}

bool DeliverPlainSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    if (!reader || !reader->deliver || !count)
        return false;
    const uint32_t asked = *count;
    return reader->deliver(reader->deliverContext, position, count, buffer, length) && *count == asked;
}

uint32_t ExpectedSectorChecksum(const SectorReader& reader)
{
    if (reader.sectorChecksums && reader.sectorIndex < reader.sectorChecksumCount)
        return reader.sectorChecksums[reader.sectorIndex];
    return 0;
}

bool DeliverVerifiedSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    if (!reader || !count)
        return false;
    const uint32_t expected = ExpectedSectorChecksum(*reader);
    if (expected != 0 && SectorChecksum(buffer, *count) != expected)
        return false;
    return DeliverPlainSector(reader, position, count, buffer, length);
}

bool DeliverDecryptedSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    if (!reader || !count || !reader->cipher)
        return false;
    reader->cipher(buffer, *count, reader->fileKey + reader->sectorIndex);
    return DeliverPlainSector(reader, position, count, buffer, length);
}

} // namespace System_Tessar
