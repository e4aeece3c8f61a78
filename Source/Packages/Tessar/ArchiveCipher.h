#pragma once
// The archive cipher: Salsa20 (Crypto++) under the archive cipher key, for the sectors of
// encrypted entries and for whole encrypted archives (".tsre": a head, then an archive under
// Salsa20, read through a decrypting layer).
//
// The key is a setting, never part of the code: the environment variable VANTRELL_ARCHIVE_KEY,
// else the build setting of the same name (CMake cache), each 64 hex digits (32 bytes).
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrell::Tessar {

class TsrFile;

inline constexpr size_t kCipherKeyBytes = 32;
inline constexpr uint8_t kEncryptedArchiveMagic[4] = {'T', 'S', 'R', 'E'};
inline constexpr size_t kEncryptedHeadBytes = 16; // magic, version 1 (u32), nonce (u64)

// The archive cipher key; false when no setting gives one (or it is not 64 hex digits).
bool ArchiveCipherKey(uint8_t* key);
// XORs the Salsa20 key stream of the key and nonce, from byte `offset` of the stream, into the
// data.
void Salsa20Xor(const uint8_t* key, uint64_t nonce, uint64_t offset, uint8_t* data, size_t length);
// The file key of an entry: from its name hash (both halves folded), plus the low 32 bits of
// its position with the key-by-position flag. Sector i is ciphered with nonce file key + i.
uint32_t EntryFileKey(uint64_t nameHash, uint64_t position, uint32_t flags);

// Whether the bytes begin with an encrypted archive's head.
bool IsEncryptedArchiveHead(const uint8_t* head, size_t length);
// A read-only file of the archive inside an encrypted one (which it keeps a reference to);
// null with *error set (SFILE_ERROR_NO_KEY without a key).
TsrFile* OpenDecryptedArchiveFile(TsrFile* encrypted, uint32_t* error);

} // namespace Vantrell::Tessar

// Writes the archive file `source` as an encrypted archive at `target` (a fresh random nonce);
// false with the last error (SFILE_ERROR_NO_KEY without a key).
bool SFileEncryptArchiveFile(const char* source, const char* target);
