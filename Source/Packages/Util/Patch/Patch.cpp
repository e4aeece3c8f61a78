// The patch factory, the in-memory entry points, the application hook and the image builders.
#include "Packages/Util/Patch/PatchInternal.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>

// Every buffer that OpenPatchFile builds points at this one shared stream, so it must outlive
// them.
NullReadStream NullStream;
NullWriteStream NullOutputStream;

namespace Vantrell::Patch {

// PatchLevel calls through this pointer, so assigning another function reroutes it; until then
// patches are applied in memory.
ApplyFunction ApplyHook = ApplyFromMemory;

namespace {

OggDecodeFunction oggDecoder = nullptr;

// Ends a failed creation in one expression: the buffer is deleted, the reason stored if wanted,
// and null returned. The buffer must not be touched afterwards.
Patch* Refuse(Util::GrowableBuffer* buffer, std::string* error, const char* text)
{
    Util::GrowableBuffer::Delete(buffer);
    if (error)
        *error = text;
    return nullptr;
}

// The sizes a payload states must agree with the target size: a difference's new size, and
// for "COPY" the payload must hold the whole target. Callers size their output from the
// target size, so an image that claims more than its bytes can give is refused here, before
// anything is allocated for it.
bool PayloadFits(uint32_t transform, const uint8_t* payload, size_t size, uint32_t targetSize, std::string* error)
{
    // These three transforms all start their payload with a BSDIFF40 head, so one check serves
    // them.
    if (transform == kTransformBSD0 || transform == kTransformBSDP || transform == kTransformCOUP) {
        BsdiffHeader header;
        if (!ReadBsdiffHeader(payload, size, &header, error))
            return false;
        // Compared in 64 bits: a stated new size of 4294967301 must not be cut to 5 and then match
        // a target of 5. ReadBsdiffHeader has already refused negative sizes.
        if (uint64_t(header.newSize) != targetSize) {
            if (error)
                *error = "(The new size of the difference is not the target size.)";
            return false;
        }
    } else if (transform == kTransformCOPY && size < targetSize) {
        // Only a short payload is refused; 10 bytes for a target of 8 pass.
        if (error)
            *error = "(The COPY payload is shorter than the target.)";
        return false;
    }
    return true;
}

// A "PTCH" image: the container spans the image exactly and holds one "MD5_" chunk and one
// "XFRM" chunk, each inside it. Only then is anything taken from the sizes it states.
Patch* CreateV2(Util::GrowableBuffer* buffer, std::string* error)
{
    // The cast loses nothing, because Create refuses buffers above UINT32_MAX bytes before calling
    // here.
    const PatchImage image{buffer->data, uint32_t(buffer->totalSize)};
    PatchHeader header;
    if (!ReadPatchHeader(&image, &header))
        return Refuse(buffer, error, "(The patch header is truncated.)");
    if (header.size != image.size)
        return Refuse(buffer, error, "(The patch size does not match the image.)");

    int digests = 0;
    int transforms = 0;
    uint32_t transform = 0;
    uint32_t payloadOffset = 0;
    uint32_t payloadSize = 0;
    // The offset is 64-bit so that adding a chunk header near the 4 GiB end cannot wrap round and
    // pass the bounds test.
    for (uint64_t at = kPatchHeaderSize; at < image.size;) {
        if (at + kChunkHeaderSize > image.size)
            return Refuse(buffer, error, "(A patch chunk is truncated.)");
        const uint32_t tag = ReadLE32(image.data + at);
        const uint32_t size = ReadLE32(image.data + at + 4);
        // The lower bound also guarantees progress: a chunk of size 0 would leave the offset in
        // place and loop forever. The subtraction cannot go below zero, since the loop condition
        // keeps the offset under the image size.
        if (size < kChunkHeaderSize || size > image.size - at)
            return Refuse(buffer, error, "(A patch chunk does not fit in the image.)");
        if (tag == kTagMD5) {
            if (size != kMD5ChunkSize)
                return Refuse(buffer, error, "(The MD5_ chunk has the wrong size.)");
            ++digests;
        } else if (tag == kTagXFRM) {
            if (size < kXFRMHeaderSize)
                return Refuse(buffer, error, "(The XFRM chunk is truncated.)");
            ++transforms;
            // A second XFRM chunk would overwrite these three values, but the count check after
            // the loop refuses such an image before they are used.
            transform = ReadLE32(image.data + at + 8);
            payloadOffset = uint32_t(at + kXFRMHeaderSize);
            payloadSize = size - kXFRMHeaderSize;
        } else {
            return Refuse(buffer, error, "(The patch holds an unknown chunk.)");
        }
        at += size;
    }
    // Counting first and judging here lets the two chunks come in either order.
    if (digests != 1 || transforms != 1)
        return Refuse(buffer, error, "(The patch needs one MD5_ chunk and one XFRM chunk.)");
    if (!PayloadFits(transform, image.data + payloadOffset, payloadSize, header.targetSize, error)) {
        // PayloadFits has already stored its reason, so the buffer is deleted directly; Refuse
        // would replace that text.
        Util::GrowableBuffer::Delete(buffer);
        return nullptr;
    }
    PatchMD5Chunk md5;
    if (!ReadPatchMD5Chunk(&image, &md5))
        return Refuse(buffer, error, "(The MD5_ chunk is truncated.)");
    // If the allocation fails, the constructor never runs and the buffer is still ours, so Refuse
    // on the next line has to delete it.
    auto* patch = new (std::nothrow) V2Patch(buffer, header, md5, transform, payloadOffset, payloadSize);
    return patch ? patch : Refuse(buffer, error, "(Out of memory.)");
}

Patch* CreateLegacy(Util::GrowableBuffer* buffer, std::string* error)
{
    if (buffer->totalSize < kLegacyHeaderSize)
        return Refuse(buffer, error, "(The patch header is truncated.)");
    const uint8_t* p = buffer->data;
    // The older form has no transform tag. Its payload is always a difference, so it is checked as
    // BSD0 against the target size at offset 8.
    if (!PayloadFits(kTransformBSD0, p + kLegacyHeaderSize, buffer->totalSize - kLegacyHeaderSize, ReadLE32(p + 8),
                     error)) {
        Util::GrowableBuffer::Delete(buffer);
        return nullptr;
    }
    // After the tag, the header holds the source size at 4, the target size at 8 and the source
    // CRC at 12, all little-endian.
    auto* patch = new (std::nothrow) LegacyPatch(buffer, ReadLE32(p + 4), ReadLE32(p + 8), ReadLE32(p + 12));
    return patch ? patch : Refuse(buffer, error, "(Out of memory.)");
}

} // namespace

// Writes the high half of each byte first, so 0xA3 becomes "a3"; no bytes give an empty string.
std::string HexDigits(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

// Takes the buffer over whatever the outcome: a returned patch owns it, and a refusal deletes it.
// The caller must therefore not free it in either case.
Patch* Create(Util::GrowableBuffer* buffer, std::string* error)
{
    if (!buffer)
        return Refuse(buffer, error, "(No patch data.)");
    if (buffer->totalSize > UINT32_MAX)
        return Refuse(buffer, error, "(The patch is too large.)");
    // Loads just enough to read the tag, so data that is no patch is turned away without reading
    // all of it.
    if (buffer->totalSize < kChunkHeaderSize || !buffer->Reserve(0, kChunkHeaderSize))
        return Refuse(buffer, error, "(The data is not a patch.)");
    const uint32_t tag = ReadLE32(buffer->data);
    if (tag != kTagPTCH && tag != kTagLegacy)
        return Refuse(buffer, error, "(The data is not a patch.)");
    // Parsing reads the whole image, so the rest is loaded now.
    if (!buffer->Reserve(0, buffer->totalSize))
        return Refuse(buffer, error, "(The patch cannot be read.)");
    return tag == kTagPTCH ? CreateV2(buffer, error) : CreateLegacy(buffer, error);
}

// Looks at the first four bytes only; a true result does not mean that Create will accept the
// image.
bool LooksLikePatch(const void* data, uint32_t size)
{
    if (!data || size < 4)
        return false;
    const uint32_t tag = ReadLE32(static_cast<const uint8_t*>(data));
    return tag == kTagPTCH || tag == kTagLegacy;
}

// Nothing is copied, so the caller must keep the bytes alive and unchanged until the returned
// patch is deleted. Null data with size 0 gets past the first test and is refused by Create as too
// short.
Patch* OpenPatchFile(const void* data, uint32_t size)
{
    if (!data && size != 0)
        return nullptr;
    auto* buffer = new (std::nothrow) Util::GrowableBuffer;
    if (!buffer)
        return nullptr;
    // The whole image counts as loaded; the buffer borrows it (initialised stays 0).
    buffer->loaded = size;
    buffer->data = static_cast<uint8_t*>(const_cast<void*>(data));
    buffer->totalSize = size;
    buffer->stream = &NullStream;
    std::string ignored;
    return Create(buffer, &ignored);
}

// The output comes before the source here, while Patch::Apply wants the source first, hence the
// swapped order in the call below. The last argument is ignored; it is there to match the hook's
// signature.
bool ApplyFromMemory(const void* patch, uint32_t patchSize, void* a, uint32_t b, const void* c, uint32_t d,
                     uintptr_t)
{
    Patch* object = OpenPatchFile(patch, patchSize);
    if (!object)
        return false;
    const bool applied = object->Apply(c, d, a, b);
    delete object;
    return applied;
}

void SetOggDecoder(OggDecodeFunction decoder)
{
    oggDecoder = decoder;
}

OggDecodeFunction GetOggDecoder()
{
    return oggDecoder;
}

// Lays out the header, the MD5_ chunk and the XFRM chunk in that order, replacing what the vector
// held. The payload is copied as given and not checked against the target, so a mismatched one is
// only refused when the image is opened.
bool BuildPatchImage(uint32_t transform, const void* source, size_t sourceSize, const void* target,
                     size_t targetSize, const void* payload, size_t payloadSize, std::vector<uint8_t>* image)
{
    const uint64_t total = uint64_t(kPatchHeaderSize) + kMD5ChunkSize + kXFRMHeaderSize + payloadSize;
    if (total > UINT32_MAX || sourceSize > UINT32_MAX || targetSize > UINT32_MAX)
        return false;
    image->assign(size_t(total), 0);
    uint8_t* p = image->data();
    WriteLE32(p, kTagPTCH);
    WriteLE32(p + 4, uint32_t(total));
    WriteLE32(p + 8, uint32_t(sourceSize));
    WriteLE32(p + 12, uint32_t(targetSize));
    p += kPatchHeaderSize;
    WriteLE32(p, kTagMD5);
    WriteLE32(p + 4, kMD5ChunkSize);
    // Two 16-byte digests follow the 8-byte chunk header: the source's at 8 and the target's at
    // 24, ending at 40.
    Hash::MD5(p + 8, source, sourceSize);
    Hash::MD5(p + 24, target, targetSize);
    p += kMD5ChunkSize;
    WriteLE32(p, kTagXFRM);
    // A chunk's size counts its own header, which is why CreateV2 can step from chunk to chunk by
    // adding it.
    WriteLE32(p + 4, uint32_t(kXFRMHeaderSize + payloadSize));
    WriteLE32(p + 8, transform);
    if (payloadSize)
        std::memcpy(p + kXFRMHeaderSize, payload, payloadSize);
    return true;
}

// Only the size of the target is needed, because this form stores no digest of the result; the
// source bytes are needed for their CRC.
bool BuildLegacyPatchImage(const void* source, size_t sourceSize, size_t targetSize, const void* payload,
                           size_t payloadSize, std::vector<uint8_t>* image)
{
    if (uint64_t(kLegacyHeaderSize) + payloadSize > UINT32_MAX || sourceSize > UINT32_MAX ||
        targetSize > UINT32_MAX)
        return false;
    image->assign(kLegacyHeaderSize + payloadSize, 0);
    uint8_t* p = image->data();
    WriteLE32(p, kTagLegacy);
    WriteLE32(p + 4, uint32_t(sourceSize));
    WriteLE32(p + 8, uint32_t(targetSize));
    const uLong crc = crc32_z(crc32(0, nullptr, 0), static_cast<const Bytef*>(source), sourceSize);
    WriteLE32(p + 12, uint32_t(crc));
    // With no payload the pointer may be null, which memcpy does not allow even for zero bytes.
    if (payloadSize)
        std::memcpy(p + kLegacyHeaderSize, payload, payloadSize);
    return true;
}

} // namespace Vantrell::Patch

// Takes the source before the output, the reverse of the hook's order. Both are plain pointer and
// size pairs, so the compiler would not notice a mix-up.
bool PatchLevel(const void* patch, uint32_t patchSize, const void* source, uint32_t sourceSize, void* output,
                uint32_t outputSize)
{
    return Vantrell::Patch::ApplyHook(patch, patchSize, output, outputSize, source, sourceSize, 0);
}
