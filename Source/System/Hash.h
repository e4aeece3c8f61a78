#pragma once
// Message digests and table hashes of the core library: MD5 (RFC 1321), SHA-1 (FIPS 180-1),
// the lookup3 hash (hashlittle2) and the running CRC-32 + MD5 of a file being stored.
// They feed on-disk and wire formats, so each is the published algorithm bit for bit.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Hash {

struct MD5Context {
    uint32_t count[2];   // bits hashed so far, low word first
    uint32_t state[4];   // chaining values
    uint8_t buffer[64];  // bytes of an incomplete block
};

struct SHA1Context {
    uint64_t count;      // bits hashed so far
    uint32_t state[5];   // chaining values
    uint8_t buffer[64];  // bytes of an incomplete block
};

enum : size_t { kMD5DigestSize = 16, kSHA1DigestSize = 20 };

void MD5Init(MD5Context* context);
// Absorbs the bytes; whole blocks are hashed straight from the caller's data.
void MD5Update(MD5Context* context, const void* data, size_t length);
// Pads and writes the 16-byte digest; the context must be initialised again before reuse.
void MD5Final(MD5Context* context, uint8_t* digest);
void MD5(uint8_t* digest, const void* data, size_t length);

void SHA1Init(SHA1Context* context);
void SHA1Update(SHA1Context* context, const void* data, size_t length);
// Pads and writes the 20-byte digest; the context must be initialised again before reuse.
void SHA1Final(SHA1Context* context, uint8_t* digest);
void SHA1(uint8_t* digest, const void* data, size_t length);

// Running checksum of a file stored by the archive writer, which embeds it at the head of a
// larger record of its own. The owner starts it with crc 0, MD5Init on md5 and count 0, and
// advances count itself.
struct FileChecksum {
    uint32_t crc;
    MD5Context md5;
    uint64_t count;

    // CRC-32 (zlib) and MD5 continued over the bytes.
    static void Update(FileChecksum* record, const void* data, size_t length);
    // The CRC-32 alone continued over the bytes.
    static void UpdateCRC(FileChecksum* record, const void* data, size_t length);
};

} // namespace Vantrell::Hash

// MD5 of the text's bytes without its terminator; a null text hashes as the empty text.
void MD5OfString(uint8_t* digest, const char* text);

// lookup3 hashlittle2: the seeds are read from *primary and *secondary, and the results are
// written back (primary receives c, secondary receives b). Keys at any address give the same
// result, the little-endian one.
void Lookup3Hash(const void* key, size_t length, uint32_t* primary, uint32_t* secondary);

namespace Vantrell::Hash {
using ::Lookup3Hash;
using ::MD5OfString;
} // namespace Vantrell::Hash
