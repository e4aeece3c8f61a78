// Archive signatures: RSA-2048, PKCS#1 v1.5 over SHA-256, through OpenSSL's EVP interface.
#include "Packages/Tessar/ArchiveSignature.h"

#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/ScopedLock.h"
#include "System/Memory.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Vantrell::Tessar {

namespace {

// The block: "TSIG", version 1, SHA-256 of the key, the tag (7 letters and a zero), the
// signature's length, the signature.
constexpr uint8_t kBlockMagic[4] = {'T', 'S', 'I', 'G'};
constexpr uint32_t kBlockVersion = 1;
// The prefix is 4 magic, 4 version, 32 key digest, 8 tag and 4 length bytes, 52 in all; with the
// 256 signature bytes a block takes 308, the one size Authenticate accepts.
constexpr size_t kPrefixBytes = 4 + 4 + 32 + 8 + 4;
constexpr size_t kBlockBytes = kPrefixBytes + kSignatureModulusBytes;
// Fields of a header copy that signing changes after the digest is taken: the signature
// descriptor's MD5 and the header MD5.
constexpr size_t kSignatureMD5Offset = kTableDescriptorOffset + kTableSignature * kTableDescriptorSize + 32;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Digests 260 bytes, the modulus and then the exponent at its full width of four, so a key given
// with a three-byte exponent yields the same digest once its caller has padded it.
void KeyDigest(const ArchivePublicKey& key, uint8_t* digest)
{
    uint8_t bytes[kSignatureModulusBytes + 4];
    std::memcpy(bytes, key.modulus, kSignatureModulusBytes);
    std::memcpy(bytes + kSignatureModulusBytes, key.exponent, 4);
    unsigned int length = 0;
    EVP_Digest(bytes, sizeof bytes, digest, &length, EVP_sha256(), nullptr);
}

// Gives null when a step fails. The frees at the end run on success and failure alike, which works
// because OpenSSL's free functions accept null, and the two numbers must stay alive until the
// parameter array has been built from them.
Pkey PublicKeyOf(const ArchivePublicKey& key)
{
    BIGNUM* n = BN_bin2bn(key.modulus, kSignatureModulusBytes, nullptr);
    BIGNUM* e = BN_bin2bn(key.exponent, 4, nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* made = nullptr;
    if (n && e && build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(build))) {
        std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        if (context && EVP_PKEY_fromdata_init(context.get()) > 0)
            EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return Pkey(made);
}

Pkey PrivateKeyOf(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // Other key types and sizes are refused here, because the block has room for a signature of
    // exactly 256 bytes, which is what a 2048-bit RSA key produces.
    if (key && (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 2048))
        return nullptr;
    return key;
}

// Fills the modulus and exponent but leaves the tag to the caller. The output is written after the
// sizes have passed: the modulus must take exactly 256 bytes and the exponent one to four.
bool PublicHalf(EVP_PKEY* key, ArchivePublicKey* out)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) &&
              BN_num_bytes(n) == int(kSignatureModulusBytes) && BN_num_bytes(e) <= 4 && !BN_is_zero(e);
    if (ok) {
        BN_bn2binpad(n, out->modulus, kSignatureModulusBytes);
        // BN_bn2binpad fills up with zeros on the left, so an exponent of 65537 becomes 00 01 00
        // 01, the fixed-width form KeyDigest hashes.
        BN_bn2binpad(e, out->exponent, 4);
    }
    BN_free(n);
    BN_free(e);
    return ok;
}

// A header copy as the digest sees it: the fields signing changes afterwards are zero.
void MaskRecord(uint8_t* record)
{
    // The block's MD5 can be known only after the signature is made, so hashing it would make the
    // digest depend on its own outcome.
    std::memset(record + kSignatureMD5Offset, 0, 16);
    std::memset(record + kHeaderMD5Offset, 0, 16);
}

// SHA-256 of the archive's bytes [base, base + end) with the header copies masked, followed by
// the block's prefix. `records` (optional) stand in for the header copies on disk.
bool SignedDigest(ArchiveStorage* storage, int64_t base, uint64_t end, bool twoCopies, const uint8_t* records,
                  const uint8_t* prefix, uint8_t* digest)
{
    // During signing `records` holds the header copies that CommitHeader is about to write, since
    // the disk still has the old ones; a check passes null and reads the copies from the archive.
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) <= 0)
        return false;
    const uint64_t headerBytes = uint64_t(twoCopies ? 2 : 1) * kHeaderRecordSize;
    if (end < headerBytes)
        return false;
    std::vector<uint8_t> piece(size_t(1) << 20);
    for (uint64_t at = 0; at < end;) {
        const auto count = size_t(std::min<uint64_t>(piece.size(), end - at));
        if (records && at == 0) {
            std::memcpy(piece.data(), records, size_t(headerBytes));
            if (count > headerBytes && !storage->Read(base + int64_t(headerBytes), piece.data() + headerBytes,
                                                      count - size_t(headerBytes)))
                return false;
        } else if (!storage->Read(base + int64_t(at), piece.data(), count)) {
            return false;
        }
        if (at == 0)
            for (uint64_t r = 0; r < headerBytes; r += kHeaderRecordSize)
                MaskRecord(piece.data() + r);
        if (EVP_DigestUpdate(context.get(), piece.data(), count) <= 0)
            return false;
        at += count;
    }
    // The prefix follows the archive bytes, so the signature also binds the key digest, the tag
    // and the signature length: changing one of them gives another digest.
    unsigned int length = 0;
    return EVP_DigestUpdate(context.get(), prefix, kPrefixBytes) > 0 &&
           EVP_DigestFinal_ex(context.get(), digest, &length) > 0 && length == 32;
}

// Signing and checking get their settings here, so the two cannot drift apart. The context works
// on a finished 32-byte SHA-256, not on the data. OpenSSL reports failure as zero or a negative
// number, hence the tests against <= 0.
std::unique_ptr<EVP_PKEY_CTX, ContextFree> RsaContext(EVP_PKEY* key, bool sign)
{
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || (sign ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0)
        return nullptr;
    return context;
}

// Writes the 52 bytes at offsets 0 (magic), 4 (version), 8 (key digest), 40 (tag) and 48 (length).
// The same key and tag give the same bytes, which lets Authenticate compare a whole prefix at
// once.
void PutPrefix(uint8_t* prefix, const ArchivePublicKey& key)
{
    std::memcpy(prefix, kBlockMagic, 4);
    PutLE32(prefix + 4, kBlockVersion);
    KeyDigest(key, prefix + 8);
    std::memset(prefix + 40, 0, 8);
    std::memcpy(prefix + 40, key.tag, kSignatureTagLength);
    PutLE32(prefix + 48, kSignatureModulusBytes);
}

// The caller holds the archive's mutex. Level 0 comes back only when the descriptor is absent; a
// read error or a lack of memory counts as a bad signature, like a real mismatch. The cheap tests
// of the block come before the hash over the whole archive.
int32_t Authenticate(TsrArchive* archive, const ArchivePublicKey& key)
{
    const ArchiveHeader& h = archive->header;
    const TableDescriptor& t = h.tables[kTableSignature];
    if (!t.Present())
        return kAuthNoSignature;
    if (t.storedSize != kBlockBytes || t.method != kTableStored)
        return kAuthBadSignature;
    std::unique_ptr<ArchiveObject, void (*)(ArchiveObject*)> record(CreateArchiveObject(), DeleteArchiveObject);
    ArchiveObject* o = record.get();
    if (!o || !ResizeArchiveObjectBuffer(o, &o->key, kSignatureModulusBytes + 4) ||
        !ResizeArchiveObjectBuffer(o, &o->work[1], kPrefixBytes) || !ResizeArchiveObjectBuffer(o, &o->work[2], 32) ||
        !ResizeArchiveObjectBlock(o, kBlockBytes))
        return kAuthBadSignature;
    std::memcpy(o->key.data, key.modulus, kSignatureModulusBytes);
    std::memcpy(o->key.data + kSignatureModulusBytes, key.exponent, 4);
    if (!archive->storage->Read(archive->base + int64_t(t.position), o->block, size_t(o->blockSize)))
        return kAuthBadSignature;
    uint8_t md5[16];
    Hash::MD5(md5, o->block, size_t(o->blockSize));
    PutPrefix(o->work[1].data, key);
    if (std::memcmp(md5, t.md5, 16) != 0 || std::memcmp(o->block, o->work[1].data, kPrefixBytes) != 0)
        return kAuthBadSignature; // another key, another tag, or a damaged block
    if (!SignedDigest(archive->storage, archive->base, t.position, HasTwoHeaderCopies(h), nullptr, o->block,
                      o->work[2].data))
        return kAuthBadSignature;
    Pkey pkey = PublicKeyOf(key);
    auto context = pkey ? RsaContext(pkey.get(), false) : nullptr;
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative number for an error, so
    // a test for non-zero would accept errors.
    if (!context ||
        EVP_PKEY_verify(context.get(), o->block + kPrefixBytes, kSignatureModulusBytes, o->work[2].data, 32) != 1)
        return kAuthBadSignature;
    return kAuthVerified;
}

bool Fail(uint32_t code)
{
    SFileSetLastError(code);
    return false;
}

void* CoreAllocate(size_t size, void*)
{
    return Memory::Allocate(size, 0);
}

void CoreFree(void* block, void*)
{
    Memory::Free(block);
}

void FreeBlock(const ArchiveObjectAllocator& allocator, void* block)
{
    if (block)
        allocator.free(block, allocator.context);
}

} // namespace

// An allocator counts only when both of its functions are set; otherwise the core pair is used, so
// that blocks are not taken from one heap and returned to another.
ArchiveObject* CreateArchiveObject(const ArchiveObjectAllocator* allocator)
{
    ArchiveObjectAllocator use;
    if (allocator && allocator->allocate && allocator->free)
        use = *allocator;
    else
        use = {CoreAllocate, CoreFree, nullptr};
    auto* object = static_cast<ArchiveObject*>(use.allocate(sizeof(ArchiveObject), use.context));
    if (!object)
        return nullptr;
    // Value-initialising sets the pointers to null, so DeleteArchiveObject can release a record
    // that was only partly filled.
    new (object) ArchiveObject{};
    object->allocator = use;
    return object;
}

// The old bytes are not carried over: they are freed before the new block is asked for, and a
// failure leaves the buffer empty with size 0.
bool ResizeArchiveObjectBuffer(ArchiveObject* object, ArchiveObjectBuffer* buffer, uint64_t size)
{
    FreeBlock(object->allocator, buffer->data);
    buffer->data = nullptr;
    buffer->size = 0;
    if (size == 0)
        return true;
    buffer->data = static_cast<uint8_t*>(object->allocator.allocate(size_t(size), object->allocator.context));
    if (!buffer->data)
        return false;
    buffer->size = size;
    return true;
}

bool ResizeArchiveObjectBlock(ArchiveObject* object, uint64_t size)
{
    ArchiveObjectBuffer block{object->block, object->blockSize};
    const bool made = ResizeArchiveObjectBuffer(object, &block, size);
    object->block = block.data;
    object->blockSize = block.size;
    return made;
}

void DeleteArchiveObject(ArchiveObject* object)
{
    if (!object)
        return;
    // The allocator sits inside the record that is freed last, so a copy is used throughout.
    const ArchiveObjectAllocator allocator = object->allocator;
    FreeBlock(allocator, object->block);
    for (int i = 15; i >= 0; --i)
        FreeBlock(allocator, object->work[i].data);
    FreeBlock(allocator, object->key.data);
    allocator.free(object, allocator.context);
}

// The terminating zero is not a letter, so a short tag such as ABC fails at index 3 and nothing
// behind its end is read; the last test refuses tags longer than seven.
bool ValidSignatureTag(const char* tag)
{
    if (!tag)
        return false;
    for (uint32_t i = 0; i < kSignatureTagLength; ++i)
        if (tag[i] < 'A' || tag[i] > 'Z')
            return false;
    return tag[kSignatureTagLength] == 0;
}

std::string FormatPublicKeyText(const ArchivePublicKey& key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t b : key.modulus) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    text += '/';
    for (const uint8_t b : key.exponent) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    text += '/';
    text += key.tag;
    return text;
}

// The exact length of 529 is tested first, so the fixed offsets used afterwards lie inside the
// text: slashes at 512 and 521, the tag from 522. Lower-case digits are refused, which leaves a
// key a single spelling.
bool ParsePublicKeyText(const std::string& text, ArchivePublicKey* key)
{
    constexpr size_t kModulusDigits = 2 * kSignatureModulusBytes;
    if (text.size() != kModulusDigits + 1 + 8 + 1 + kSignatureTagLength || text[kModulusDigits] != '/' ||
        text[kModulusDigits + 9] != '/')
        return false;
    const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    // Filled on the side, so that a failure midway leaves *key alone; its tag starts zeroed, which
    // gives the seven copied letters their terminator.
    ArchivePublicKey parsed;
    const auto bytes = [&](size_t from, uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int high = digit(text[from + 2 * i]), low = digit(text[from + 2 * i + 1]);
            if (high < 0 || low < 0)
                return false;
            out[i] = uint8_t(high << 4 | low);
        }
        return true;
    };
    if (!bytes(0, parsed.modulus, kSignatureModulusBytes) || !bytes(kModulusDigits + 1, parsed.exponent, 4))
        return false;
    std::memcpy(parsed.tag, text.data() + kModulusDigits + 10, kSignatureTagLength);
    if (!ValidSignatureTag(parsed.tag))
        return false;
    *key = parsed;
    return true;
}

bool PublicKeyFromPem(const std::string& pem, const char* tag, ArchivePublicKey* key)
{
    if (!ValidSignatureTag(tag))
        return false;
    Pkey pkey = PrivateKeyOf(pem);
    ArchivePublicKey made;
    if (!pkey || !PublicHalf(pkey.get(), &made))
        return false;
    std::memcpy(made.tag, tag, kSignatureTagLength + 1);
    *key = made;
    return true;
}

} // namespace Vantrell::Tessar

using namespace Vantrell::Tessar;

bool SFileAuthenticateArchiveEx(uint64_t archive, int32_t* level, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* tag)
{
    // Set before anything can fail, so that the early returns leave level 0 behind instead of an
    // old value.
    if (level)
        *level = kAuthNoSignature;
    if (!modulus || modulusLength != kSignatureModulusBytes || !exponent || exponentLength == 0 || exponentLength > 4 ||
        !ValidSignatureTag(tag))
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    ArchivePublicKey key;
    std::memcpy(key.modulus, modulus, kSignatureModulusBytes);
    // Right-aligns a shorter exponent: 01 00 01 lands at index 1 and gives 00 01 00 01.
    std::memcpy(key.exponent + 4 - exponentLength, exponent, exponentLength);
    std::memcpy(key.tag, tag, kSignatureTagLength + 1);
    if (std::all_of(key.exponent, key.exponent + 4, [](uint8_t b) { return b == 0; }))
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    // A view is checked over the archive it stands in; a folder archive has no signature.
    TsrArchive* tables = TablesOf(lock.Get());
    if (!tables->folderRoot.empty())
        return false;
    Vantrell::Lock::MutexLock(&tables->mutex);
    const int32_t result = Authenticate(tables, key);
    Vantrell::Lock::MutexUnlock(&tables->mutex);
    if (level)
        *level = result;
    return result == kAuthVerified;
}

bool SFileSignArchive(uint64_t archive, const std::string& privateKeyPem, const char* tag)
{
    ArchivePublicKey key;
    Pkey pkey = ValidSignatureTag(tag) ? PrivateKeyOf(privateKeyPem) : nullptr;
    if (!pkey || !PublicHalf(pkey.get(), &key))
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    std::memcpy(key.tag, tag, kSignatureTagLength + 1);
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    TsrArchive* a = lock.Get();
    if (!a->writable)
        return Fail(SFILE_ERROR_ACCESS_DENIED);
    if (a->header.version < 2)
        return Fail(SFILE_ERROR_NOT_SUPPORTED);
    // Pending changes go to disk first, since the digest reads the archive's bytes from storage
    // and the header copied next must describe them.
    if (!FlushArchive(a) || !PublishBuiltArchive(a))
        return false;

    // The block goes behind everything on disk; the new header names it as the last table.
    ArchiveHeader h = a->header;
    const uint64_t at = std::max(a->diskEnd, h.archiveSize);
    h.tables[kTableSignature] = TableDescriptor{at, kBlockBytes, kBlockBytes, kTableStored, 0, {}};
    h.archiveSize = at + kBlockBytes;
    h.generation = a->header.generation + 1; // as CommitHeader writes it
    const bool twoCopies = HasTwoHeaderCopies(h);
    uint8_t records[2 * kHeaderRecordSize] = {};
    // Encodes the copies as they will stand on disk, one per slot. Outside the masked fields they
    // must match what CommitHeader writes, the generation included, or the finished signature will
    // not verify.
    for (uint16_t slot = 0; slot < (twoCopies ? 2 : 1); ++slot) {
        ArchiveHeader copy = h;
        copy.slot = slot;
        EncodeHeader(copy, records + slot * kHeaderRecordSize);
    }
    uint8_t block[kBlockBytes];
    PutPrefix(block, key);
    uint8_t digest[32];
    if (!SignedDigest(a->storage, a->base, at, twoCopies, records, block, digest))
        return Fail(SFILE_ERROR_MEDIA_READ);
    auto context = RsaContext(pkey.get(), true);
    size_t length = kSignatureModulusBytes;
    if (!context || EVP_PKEY_sign(context.get(), block + kPrefixBytes, &length, digest, 32) <= 0 ||
        length != kSignatureModulusBytes)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    Vantrell::Hash::MD5(h.tables[kTableSignature].md5, block, sizeof block);
    // The block is written behind the old contents while the old header still stands, so a failure
    // here leaves the old header in force.
    if (!a->storage->Write(a->base + int64_t(at), block, sizeof block))
        return Fail(SFILE_ERROR_WRITE);
    return CommitHeader(a, h);
}
