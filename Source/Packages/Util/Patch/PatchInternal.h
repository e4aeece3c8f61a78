#pragma once
// Inside the patch library: the two patch classes, the BSDIFF40 applier and byte helpers.
#include "Packages/Util/Patch/Patch.h"
#include "System/Hash.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrell::Patch {

inline uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void WriteLE32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// Lower-case hexadecimal digits of the bytes.
std::string HexDigits(const uint8_t* bytes, size_t count);

// The 32-byte head of a BSDIFF40 difference.
inline constexpr size_t kBsdiffHeaderSize = 32;

struct BsdiffHeader {
    int64_t ctrlLength; // compressed bytes of the control block
    int64_t diffLength; // compressed bytes of the difference block
    int64_t newSize;
};

// Reads and checks the head: the magic, lengths that are not negative and blocks that lie
// within the payload.
bool ReadBsdiffHeader(const uint8_t* payload, size_t size, BsdiffHeader* header, std::string* error);

enum class BsdiffDecode {
    Auto,     // threads for large targets
    Inline,   // every block decoded on the calling thread as it is needed
    Threaded, // the difference and extra blocks decoded ahead on threads of their own
};

// Applies a BSDIFF40 difference to old, writing exactly newSize bytes to out, which must be
// the new size the difference states. Old positions outside old add nothing; control data
// that would write outside out, or blocks that end early, run on, or carry trailing bytes,
// fail. When digest is given, the output is hashed into it in order as it is finished.
bool ApplyBsdiff(const uint8_t* payload, size_t payloadSize, const uint8_t* old, size_t oldSize, uint8_t* out,
                 size_t newSize, Hash::MD5Context* digest, std::string* error,
                 BsdiffDecode mode = BsdiffDecode::Auto);

// A "PTCH" image: header, digests and one transform.
class V2Patch final : public Patch {
public:
    // Takes the buffer over; the caller has checked the image (Create).
    V2Patch(Util::GrowableBuffer* buffer, const PatchHeader& header, const PatchMD5Chunk& digests, uint32_t transform,
            uint32_t payloadOffset, uint32_t payloadSize);
    ~V2Patch() override;

    uint32_t GetSourceSize() const override { return header_.sourceSize; }
    uint32_t GetTargetSize() const override { return header_.targetSize; }
    uint32_t GetTransformType() const override { return transform_; }
    void GetPayload(const uint8_t** data, uint32_t* size) const override;
    const uint8_t* GetSourceDigest() const override { return digests_.sourceMD5; }
    const uint8_t* GetTargetDigest() const override { return digests_.targetMD5; }
    bool Apply(const void* source, uint32_t sourceSize, void* output, uint32_t outputSize) override;
    bool VerifyTarget(const void* data, uint32_t size, std::string* error) const override;

private:
    bool Transform(const uint8_t* source, uint32_t sourceSize, uint8_t* output, Hash::MD5Context* digest);

    Util::GrowableBuffer* buffer_;
    PatchHeader header_;
    PatchMD5Chunk digests_;
    uint32_t transform_;
    uint32_t payloadOffset_;
    uint32_t payloadSize_;
};

// The older form: one header {tag, source size, target size, CRC-32 of the source} and a
// BSDIFF40 payload. It reports the transform "BSD0" and keeps no digests.
class LegacyPatch final : public Patch {
public:
    LegacyPatch(Util::GrowableBuffer* buffer, uint32_t sourceSize, uint32_t targetSize, uint32_t sourceCRC);
    ~LegacyPatch() override;

    uint32_t GetSourceSize() const override { return sourceSize_; }
    uint32_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return kTransformBSD0; }
    void GetPayload(const uint8_t** data, uint32_t* size) const override;
    const uint8_t* GetSourceDigest() const override { return nullptr; }
    const uint8_t* GetTargetDigest() const override { return nullptr; }
    bool Apply(const void* source, uint32_t sourceSize, void* output, uint32_t outputSize) override;
    bool VerifyTarget(const void* data, uint32_t size, std::string* error) const override;

private:
    Util::GrowableBuffer* buffer_;
    uint32_t sourceSize_;
    uint32_t targetSize_;
    uint32_t sourceCRC_;
};

} // namespace Vantrell::Patch
