// Salsa20 for archive sectors and whole encrypted archives.
#include "Packages/Tessar/ArchiveCipher.h"

#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/SFile.h"

#include <cryptopp/salsa.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#ifndef VANTRELL_ARCHIVE_KEY
#define VANTRELL_ARCHIVE_KEY ""
#endif

namespace Vantrell::Tessar {

namespace {

// Wants exactly two hexadecimal digits per key byte, in either case: "4f" gives 4 << 4 | 15, or
// 0x4F. A bad digit can leave the first bytes of key already written, so key counts only when the
// result is true.
bool ParseKey(const char* text, uint8_t* key)
{
    if (!text || std::strlen(text) != 2 * kCipherKeyBytes)
        return false;
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (size_t i = 0; i < kCipherKeyBytes; ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        key[i] = uint8_t(high << 4 | low);
    }
    return true;
}

void PutLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t GetLE64(const uint8_t* p)
{
    uint64_t v = 0;
    // Starts with the highest byte, so each shift makes room for the next lower one; the inverse
    // of PutLE64.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Reads the encrypted archive's bytes and deciphers them: position p of the inner archive is
// byte 16 + p of the file and byte p of the key stream.
class DecryptingReader : public System_Tessar::IOHandler {
public:
    DecryptingReader(TsrFile* file, const uint8_t* key, uint64_t nonce) : nonce_(nonce)
    {
        // The reference keeps the encrypted file alive for as long as this reader needs it.
        file->AddRef();
        heldFile = file;
        std::memcpy(key_, key, sizeof key_);
    }
    ~DecryptingReader() override { std::memset(key_, 0, sizeof key_); }

    bool Read(IOUnit&, void* buffer, int64_t position, uint32_t length, uint32_t* count) override
    {
        // Cleared first, so a failed read reports zero bytes.
        if (count)
            *count = 0;
        uint32_t got = 0;
        if (position < 0 || !heldFile->unit.ReadAt(buffer, position + int64_t(kEncryptedHeadBytes), length, &got))
            return false;
        // Deciphers only the bytes that were read, which leaves the rest of the buffer alone after
        // a short read. Position 100 comes from file byte 116 and uses key stream byte 100.
        Salsa20Xor(key_, nonce_, uint64_t(position), static_cast<uint8_t*>(buffer), got);
        if (count)
            *count = got;
        return true;
    }
    bool Write(IOUnit&, const void*, int64_t, uint32_t) override
    {
        SFileSetLastError(SFILE_ERROR_ACCESS_DENIED); // encrypted archives are read-only
        return false;
    }

private:
    uint8_t key_[kCipherKeyBytes];
    uint64_t nonce_;
};

class DecryptedFile : public TsrFile {
public:
    ~DecryptedFile() override
    {
        // The unit is released while its reader still exists; the handler is then cleared so that
        // the base class destructor does not find a deleted object.
        unit.Release();
        unit.handler = nullptr;
        delete reader;
    }
    DecryptingReader* reader = nullptr;
};

} // namespace

bool ArchiveCipherKey(uint8_t* key)
{
    const char* text = std::getenv("VANTRELL_ARCHIVE_KEY");
    // An empty variable counts as unset and selects the built-in text.
    if (!text || !*text)
        text = VANTRELL_ARCHIVE_KEY;
    return ParseKey(text, key);
}

// Salsa20 combines the data with a key stream by XOR, so the same call enciphers and deciphers, in
// place. Each call sets up its own cipher, so pieces can be handled in any order as long as offset
// is their position in the stream.
void Salsa20Xor(const uint8_t* key, uint64_t nonce, uint64_t offset, uint8_t* data, size_t length)
{
    if (length == 0)
        return;
    uint8_t iv[8];
    PutLE64(iv, nonce);
    CryptoPP::Salsa20::Encryption cipher;
    cipher.SetKeyWithIV(key, kCipherKeyBytes, iv, sizeof iv);
    if (offset)
        cipher.Seek(offset);
    cipher.ProcessData(data, data, length);
}

// Folds the hash by XOR of its halves: 0x0000000100000003 gives 2. With kFileKeyByPosition and
// position 0x200 the key is 0x202; the addition wraps at 32 bits.
uint32_t EntryFileKey(uint64_t nameHash, uint64_t position, uint32_t flags)
{
    uint32_t key = uint32_t(nameHash) ^ uint32_t(nameHash >> 32);
    if (flags & kFileKeyByPosition)
        key += uint32_t(position);
    return key;
}

bool IsEncryptedArchiveHead(const uint8_t* head, size_t length)
{
    // The length is tested first, so the comparisons stay within the bytes given.
    return length >= kEncryptedHeadBytes && std::memcmp(head, kEncryptedArchiveMagic, 4) == 0 && GetLE32(head + 4) == 1;
}

TsrFile* OpenDecryptedArchiveFile(TsrFile* encrypted, uint32_t* error)
{
    uint8_t head[kEncryptedHeadBytes];
    uint32_t got = 0;
    if (!encrypted->unit.ReadAt(head, 0, sizeof head, &got) || got != sizeof head || !IsEncryptedArchiveHead(head, got)) {
        *error = SFILE_ERROR_NOT_ARCHIVE;
        return nullptr;
    }
    uint8_t key[kCipherKeyBytes];
    if (!ArchiveCipherKey(key)) {
        *error = SFILE_ERROR_NO_KEY;
        return nullptr;
    }
    const int64_t size = encrypted->unit.GetSize();
    auto* file = new (std::nothrow) DecryptedFile;
    if (file)
        file->reader = new (std::nothrow) DecryptingReader(encrypted, key, GetLE64(head + 8));
    // The reader holds its own copy of the key by now, so the local one can be cleared.
    std::memset(key, 0, sizeof key);
    if (!file || !file->reader || size < int64_t(kEncryptedHeadBytes)) {
        delete file;
        *error = SFILE_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // The inner archive starts after the head, so a file of 1016 bytes appears as 1000.
    file->unit.file.size = size - int64_t(kEncryptedHeadBytes);
    if (!file->unit.Open(System_Tessar::kLayerRepair | System_Tessar::kLayerNoShifter)) {
        delete file;
        *error = SFILE_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    file->unit.handler = file->reader;
    // This reference belongs to the caller.
    file->AddRef();
    return file;
}

} // namespace Vantrell::Tessar

using namespace Vantrell::Tessar;

bool SFileEncryptArchiveFile(const char* source, const char* target)
{
    uint8_t key[kCipherKeyBytes];
    if (!ArchiveCipherKey(key)) {
        SFileSetLastError(SFILE_ERROR_NO_KEY);
        return false;
    }
    const int in = ::open(source, O_RDONLY | O_CLOEXEC);
    // O_EXCL refuses an existing target, so the unlink after a failure removes only a file that
    // this call created.
    const int out = in < 0 ? -1 : ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    uint8_t head[kEncryptedHeadBytes] = {};
    std::memcpy(head, kEncryptedArchiveMagic, 4);
    PutLE32(head + 4, 1);
    uint64_t nonce = 0;
    // A new random nonce gives each archive its own key stream. It is stored at byte 8 of the
    // head, where OpenDecryptedArchiveFile reads it.
    ok = ok && ::getrandom(&nonce, sizeof nonce, 0) == ssize_t(sizeof nonce);
    PutLE64(head + 8, nonce);
    ok = ok && ::write(out, head, sizeof head) == ssize_t(sizeof head);
    std::vector<uint8_t> piece(size_t(1) << 20);
    for (uint64_t at = 0; ok;) {
        const ssize_t got = ::read(in, piece.data(), piece.size());
        // Zero is the end of the source and counts as success; a negative result is a read error.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        Salsa20Xor(key, nonce, at, piece.data(), size_t(got));
        // A short write counts as failure. The position then advances by the piece just written
        // and leaves out the head: a second piece after a full first one starts at 1048576.
        ok = ::write(out, piece.data(), size_t(got)) == got;
        at += uint64_t(got);
    }
    std::memset(key, 0, sizeof key);
    // Success is reported only after the data has been flushed to the device.
    ok = ok && ::fsync(out) == 0;
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    if (!ok) {
        if (out >= 0)
            ::unlink(target);
        SFileSetLastError(SFILE_ERROR_WRITE);
    }
    return ok;
}
