#pragma once
// Block transforms behind Hash.h, and the switch between the SHA-1 implementations.
// For the hash sources and their tests only.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Hash::Detail {

// Each transform hashes `blocks` whole 64-byte blocks from `data` into `state`.
void MD5Blocks(uint32_t state[4], const uint8_t* data, size_t blocks);
void SHA1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks);
// Needs the SHA extensions and SSE4.1 (see SHA1HardwareAvailable).
void SHA1BlocksHardware(uint32_t state[5], const uint8_t* data, size_t blocks);

enum class SHA1Implementation { Automatic, Portable, Hardware };

bool SHA1HardwareAvailable();
// Chooses the transform SHA1Update uses from now on; Automatic picks the hardware one when the
// processor has it. Asking for Hardware where it is missing selects Portable. Returns the
// implementation now in use (Portable or Hardware).
SHA1Implementation SelectSHA1Implementation(SHA1Implementation which);

} // namespace Vantrell::Hash::Detail
