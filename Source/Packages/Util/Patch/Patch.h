#pragma once
// OVERVIEW
// The patch library turns an old file into a new one in memory. A patch image is either a
// "PTCH" container (a header with the source and target sizes, an "MD5_" chunk with both
// digests and an "XFRM" chunk with the transform type and its payload) or the older
// single-header form. docs/patch-format.md describes both byte for byte.
//
// Callers make a patch object from an image (OpenPatchFile for bytes in memory, Create for a
// GrowableBuffer), check the data it will be applied to (VerifyTarget), apply it (Apply) and
// delete it. Patch chains apply each level through PatchLevel, which goes through the
// replaceable ApplyHook.
//
// Transforms: "BSD0", "BSDP" and "COUP" carry a BSDIFF40 difference and apply alike; "COPY"
// carries the new file; "CPOG" carries an Ogg Vorbis stream that is decoded into a WAV file
// through the decoder installed with SetOggDecoder.
#include "System/Buffers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::Patch {

// A four-character code packed with its first character in the most significant byte, so
// MakeTag("PTCH") == 0x50544348. On disk the value is little-endian: bytes H, C, T, P.
constexpr uint32_t MakeTag(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
           uint32_t(uint8_t(text[3]));
}

inline constexpr uint32_t kTagPTCH = MakeTag("PTCH");
inline constexpr uint32_t kTagMD5 = MakeTag("MD5_");
inline constexpr uint32_t kTagXFRM = MakeTag("XFRM");
inline constexpr uint32_t kTagLegacy = MakeTag("LPTC");

inline constexpr uint32_t kTransformBSD0 = MakeTag("BSD0");
inline constexpr uint32_t kTransformBSDP = MakeTag("BSDP");
inline constexpr uint32_t kTransformCOUP = MakeTag("COUP");
inline constexpr uint32_t kTransformCOPY = MakeTag("COPY");
inline constexpr uint32_t kTransformCPOG = MakeTag("CPOG");

// Sizes of the fixed parts of an image.
inline constexpr uint32_t kChunkHeaderSize = 8;
inline constexpr uint32_t kPatchHeaderSize = 16;
inline constexpr uint32_t kMD5ChunkSize = 40;
inline constexpr uint32_t kXFRMHeaderSize = 12;
inline constexpr uint32_t kLegacyHeaderSize = 16;

// A patch object. The virtual operations are in this order on purpose: the destructor pair
// in slots 0 and 1 (the deleting one second), Apply in slot 8, as the archive library's
// callers expect. One object is used by one thread at a time; distinct objects are
// independent.
class Patch {
public:
    virtual ~Patch() = default;
    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetTargetSize() const = 0;
    virtual uint32_t GetTransformType() const = 0;
    // The transform data: for a difference its BSDIFF40 bytes, for "COPY" the new file.
    virtual void GetPayload(const uint8_t** data, uint32_t* size) const = 0;
    // 16 bytes, or null for a form that keeps no digest.
    virtual const uint8_t* GetSourceDigest() const = 0;
    virtual const uint8_t* GetTargetDigest() const = 0;
    // Writes the target (GetTargetSize bytes) into output. False when the source size is not
    // the patch's (difference transforms only: "COPY" and "CPOG" need no source), the output
    // is smaller than the target, the transform fails, or the result is not what the patch
    // expects (its target digest, or for the legacy form the source CRC). LastError() then
    // tells why. Nothing is written beyond the target size.
    virtual bool Apply(const void* source, uint32_t sourceSize, void* output, uint32_t outputSize) = 0;
    // True when the data's digest (or CRC) is the source digest of the patch; else false with
    // "(MD5 mismatch: expected 0x%s, actual 0x%s.)" (or the CRC form) in *error.
    virtual bool VerifyTarget(const void* data, uint32_t size, std::string* error) const = 0;

    // Why the last Apply failed; empty after a success.
    const std::string& LastError() const { return lastError_; }

protected:
    bool Fail(std::string text)
    {
        lastError_ = std::move(text);
        return false;
    }
    std::string lastError_;
};

// Builds a V2Patch ("PTCH") or LegacyPatch from the image in the buffer. The patch takes the
// buffer (a heap record) over, and on failure it is released here, so the caller gives it up
// either way. A buffer over a stream is loaded as far as parsing needs. Null when the image
// is not a patch or is damaged; *error (when given) then says why.
Patch* Create(Util::GrowableBuffer* buffer, std::string* error);

// A patch object over an image in memory; the bytes are borrowed and must outlive the patch.
// Null when the bytes are not a patch or the patch is damaged.
Patch* OpenPatchFile(const void* data, uint32_t size);

// True when the bytes start like a patch image (either form), whether or not the rest is
// sound; callers that pass plain files through tell a damaged patch from a file with it.
bool LooksLikePatch(const void* data, uint32_t size);

// Makes the patch from memory, calls Apply (c, d, a, b) and deletes the patch: a is the
// output and b its size, c the source and d its size. The last argument is not used.
bool ApplyFromMemory(const void* patch, uint32_t patchSize, void* a, uint32_t b, const void* c, uint32_t d,
                     uintptr_t unused);

using ApplyFunction = bool (*)(const void* patch, uint32_t patchSize, void* a, uint32_t b, const void* c,
                               uint32_t d, uintptr_t context);

// Every patch level is applied through this hook; it starts as ApplyFromMemory. Set it only
// before patches are applied.
extern ApplyFunction ApplyHook;

// Decodes an Ogg Vorbis stream into the bytes of a WAV file. False (with a reason in *error)
// when the stream cannot be decoded.
using OggDecodeFunction = bool (*)(const uint8_t* ogg, size_t size, std::vector<uint8_t>* wav, std::string* error);

// Installs the decoder used by "CPOG" patches; null removes it, and "CPOG" patches then fail
// with "(No Ogg decoder is installed.)". Set it before patches are applied.
void SetOggDecoder(OggDecodeFunction decoder);
OggDecodeFunction GetOggDecoder();

// Builds a "PTCH" image with the digests of source and target. A difference payload must be
// BSDIFF40 bytes whose new size is the target's size. False when a size exceeds 32 bits.
bool BuildPatchImage(uint32_t transform, const void* source, size_t sourceSize, const void* target,
                     size_t targetSize, const void* payload, size_t payloadSize, std::vector<uint8_t>* image);

// A BSDIFF40 difference that carries the whole target as extra bytes, so it applies to any
// source; for pairs that the difference tool cannot take, such as empty files.
bool BuildLiteralDifference(const void* target, size_t size, std::vector<uint8_t>* diff);

// Builds a legacy image: the header with the sizes and the source's CRC-32, then the
// BSDIFF40 payload.
bool BuildLegacyPatchImage(const void* source, size_t sourceSize, size_t targetSize, const void* payload,
                           size_t payloadSize, std::vector<uint8_t>* image);

} // namespace Vantrell::Patch

// ---- The patch container's chunks ----

// A patch image held in memory.
struct PatchImage {
    const uint8_t* data;
    uint32_t size;
};

struct PatchChunkHeader {
    uint32_t tag;
    uint32_t size; // counting the header
};

struct PatchHeader {
    uint32_t tag;
    uint32_t size;       // of the whole image
    uint32_t sourceSize;
    uint32_t targetSize;
};

struct PatchMD5Chunk {
    uint32_t tag;
    uint32_t size;
    uint8_t sourceMD5[16];
    uint8_t targetMD5[16];
};

// Finds the chunk with the tag from *offset on: the search descends into a "PTCH" container
// and steps over other chunks by their sizes. On success *offset is the chunk's start and
// *header its header. Fails when fewer than 8 bytes remain or a chunk of size 0 is met.
bool FindPatchChunk(const PatchImage* image, uint32_t tag, uint32_t* offset, PatchChunkHeader* header);
// The "PTCH" header; false when it is missing or its 16 bytes are not all there (only the
// first 8 bytes of *header are written then).
bool ReadPatchHeader(const PatchImage* image, PatchHeader* header);
// The "MD5_" chunk; false when it is missing or truncated (only its first 8 bytes written).
bool ReadPatchMD5Chunk(const PatchImage* image, PatchMD5Chunk* chunk);

// The source stream of images that are wholly in memory: it has no data.
class NullReadStream final : public Vantrell::Util::ReadStream {
public:
    constexpr NullReadStream() = default;
    uint64_t GetSize() override { return 0; }
    size_t Read(uint64_t, void*, size_t) override { return 0; }
};

// A sink for output nobody keeps: it takes every write whole. It keeps no state, so every
// thread may share the one object.
class NullWriteStream final {
public:
    constexpr NullWriteStream() = default;
    size_t Write(const void*, size_t count) const { return count; }
};

extern NullReadStream NullStream;
extern NullWriteStream NullOutputStream;

// Applies one level of a patch chain through ApplyHook: the patch turns source into output
// (outputSize bytes available). The hook receives (patch, patchSize, output, outputSize,
// source, sourceSize, 0).
bool PatchLevel(const void* patch, uint32_t patchSize, const void* source, uint32_t sourceSize, void* output,
                uint32_t outputSize);
