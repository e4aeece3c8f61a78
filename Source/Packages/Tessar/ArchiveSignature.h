#pragma once
// Archive signatures: the signature block at table descriptor 5, its checking against a public
// key and usage tag, signing with a private key, and the text form of a public key.
//
// The block (docs/tsr-format.md, "Signatures") holds the SHA-256 of the public key, the 7-letter
// usage tag and an RSA-2048 PKCS#1 v1.5 signature over SHA-256 of the archive's bytes up to the
// signature value, with the fields that signing changes counted as zero.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrell::Tessar {

inline constexpr uint32_t kSignatureModulusBytes = 256; // RSA-2048
inline constexpr uint32_t kSignatureTagLength = 7;
inline constexpr char kDefaultSignatureTag[] = "ARCHIVE";

// Authentication levels of SFileAuthenticateArchiveEx (2 to 4 are not used).
inline constexpr int32_t kAuthNoSignature = 0;
inline constexpr int32_t kAuthBadSignature = 1;
inline constexpr int32_t kAuthVerified = 5;

struct ArchivePublicKey {
    uint8_t modulus[kSignatureModulusBytes] = {}; // big-endian
    uint8_t exponent[4] = {};                     // big-endian
    char tag[kSignatureTagLength + 1] = {};
};

// "<512 upper-case hex digits>/<8 hex digits>/<7 upper-case letters>"
std::string FormatPublicKeyText(const ArchivePublicKey& key);
// False (key unchanged) unless the text is exactly that form.
bool ParsePublicKeyText(const std::string& text, ArchivePublicKey* key);
// A tag is exactly 7 upper-case letters A-Z.
bool ValidSignatureTag(const char* tag);

// The public half of an RSA-2048 private key in PEM text (as `openssl genrsa 2048` writes it),
// with the tag. False when the key is not RSA-2048 or cannot be read.
bool PublicKeyFromPem(const std::string& pem, const char* tag, ArchivePublicKey* key);

// ---- The verifier's working record

// Where the record's blocks come from (the core allocator when none is given).
struct ArchiveObjectAllocator {
    void* (*allocate)(size_t size, void* context) = nullptr;
    void (*free)(void* block, void* context) = nullptr;
    void* context = nullptr;
};

// A 16-byte member: a heap block it owns and its size.
struct ArchiveObjectBuffer {
    uint8_t* data;
    uint64_t size;
};
static_assert(sizeof(ArchiveObjectBuffer) == 16);

// The record the signature check works in, one per check:
// - `key`: the public key as it is digested, the modulus (256 bytes) then the exponent (4);
// - `work[1]`: the block prefix the key and tag call for; `work[2]`: the SHA-256 of the signed
//   bytes; `work[0]` and `work[3]` to `work[15]`: unused (empty), kept for further digests;
// - `block`: the signature block as read from the archive (`blockSize` bytes).
struct ArchiveObject {
    ArchiveObjectBuffer key;
    ArchiveObjectBuffer work[16];
    uint8_t* block;
    uint64_t blockSize;
    ArchiveObjectAllocator allocator;
};

// A new empty record (every member empty); null when out of memory.
ArchiveObject* CreateArchiveObject(const ArchiveObjectAllocator* allocator = nullptr);
// Gives the member a new block of `size` bytes (its old one freed); false when out of memory.
bool ResizeArchiveObjectBuffer(ArchiveObject* object, ArchiveObjectBuffer* buffer, uint64_t size);
bool ResizeArchiveObjectBlock(ArchiveObject* object, uint64_t size);
// Destroys the record: first the heap block of its last member, then its sixteen 16-byte
// members from the last to the first, then its first member (each frees the block it points
// to), then the record itself.
void DeleteArchiveObject(ArchiveObject* object);

} // namespace Vantrell::Tessar

// Checks the archive's signature against the key (modulus of 256 bytes, exponent of 1 to 4
// bytes, both big-endian) and the 7-letter tag. *level: 0 the archive has no signature, 1 the
// block does not verify for this key and tag, 5 it does. True only at 5. A modulus that is not
// 256 bytes, an exponent of 0 or more than 4 bytes, or a tag that is not 7 upper-case letters
// fails with SFILE_ERROR_INVALID_PARAMETER. A view or an inner archive is checked over the
// archive it stands in; a folder archive has level 0.
bool SFileAuthenticateArchiveEx(uint64_t archive, int32_t* level, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* tag);
// Signs an archive opened for writing with the RSA-2048 private key in PEM text, for the tag:
// pending changes are written, then the signature block is appended as the last table and the
// header rewritten (crash-safe like every change). Any later change drops the signature.
bool SFileSignArchive(uint64_t archive, const std::string& privateKeyPem, const char* tag);
