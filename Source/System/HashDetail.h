#pragma once
// Block transforms behind Hash.h, and the switch between the SHA-1 implementations.
// For the hash sources and their tests only.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Vantrell::Hash::Detail {

// Each transform hashes `blocks` whole 64-byte blocks from `data` into `state`.
void MD5Blocks(uint32_t state[4], const uint8_t* data, size_t blocks);
void SHA1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks);
// Needs the SHA extensions and SSE4.1 (see SHA1HardwareAvailable).
void SHA1BlocksHardware(uint32_t state[5], const uint8_t* data, size_t blocks);

enum class SHA1Implementation { Automatic, Portable, Hardware };

bool SHA1HardwareAvailable();

// 32-bit words in the given byte order, through memcpy: one plain load or store, with no
// aliasing or alignment assumption about the bytes.
template <std::endian Order>
inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native != Order)
        v = __builtin_bswap32(v);
    return v;
}

template <std::endian Order>
inline void Store32(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native != Order)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Feeds `length` bytes through a 64-byte block buffer that holds `used` bytes (0 to 63): the
// buffered block is completed and hashed first, whole blocks are hashed straight from `data`,
// and what is left over waits in the buffer. `blocks(data, count)` hashes count whole blocks.
template <class Blocks>
inline void UpdateBlocks(uint8_t* buffer, size_t used, const uint8_t* data, size_t length, Blocks blocks)
{
    if (used != 0) {
        const size_t room = 64 - used;
        if (length < room) {
            std::memcpy(buffer + used, data, length);
            return;
        }
        std::memcpy(buffer + used, data, room);
        blocks(buffer, 1);
        data += room;
        length -= room;
    }
    if (const size_t whole = length / 64; whole != 0) {
        blocks(data, whole);
        data += whole * 64;
        length -= whole * 64;
    }
    if (length != 0)
        std::memcpy(buffer, data, length);
}

// Pads the buffered `used` bytes (0 to 63) with 0x80 and zeros up to byte 56 of the last
// block, hashing one block first when the length does not fit after them. The caller stores
// the 8 length bytes at 56 and hashes the buffer.
template <class Blocks>
inline void PadLastBlock(uint8_t* buffer, size_t used, Blocks blocks)
{
    buffer[used++] = 0x80;
    if (used > 56) {
        std::memset(buffer + used, 0, 64 - used);
        blocks(buffer, 1);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
}
// Chooses the transform SHA1Update uses from now on; Automatic picks the hardware one when the
// processor has it. Asking for Hardware where it is missing selects Portable. Returns the
// implementation now in use (Portable or Hardware).
SHA1Implementation SelectSHA1Implementation(SHA1Implementation which);

} // namespace Vantrell::Hash::Detail
