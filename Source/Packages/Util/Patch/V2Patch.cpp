// The "PTCH" patch: the transforms and the digest checks around them.
#include "Packages/Util/Patch/PatchInternal.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace Vantrell::Patch {

namespace {

// Applies a "PTCH" patch and checks data against its two digests. Apply tests the sizes, lets
// Transform fill the output and feed the running MD5, then compares the result with the target
// digest. Failures on that path go through Fail, which leaves the reason in lastError_. The
// payload is kept as an offset into the buffer the patch owns.
std::string Format(const char* format, uint32_t a, uint32_t b)
{
    char text[160];
    std::snprintf(text, sizeof text, format, unsigned(a), unsigned(b));
    return text;
}

bool IsDifference(uint32_t transform)
{
    return transform == kTransformBSD0 || transform == kTransformBSDP || transform == kTransformCOUP;
}

} // namespace

V2Patch::V2Patch(Util::GrowableBuffer* buffer, const PatchHeader& header, const PatchMD5Chunk& digests,
                 uint32_t transform, uint32_t payloadOffset, uint32_t payloadSize)
    : buffer_(buffer), header_(header), digests_(digests), transform_(transform), payloadOffset_(payloadOffset),
      payloadSize_(payloadSize)
{
}

// Pointers handed out by GetPayload point into this buffer, so they end with the patch.
V2Patch::~V2Patch()
{
    Util::GrowableBuffer::Delete(buffer_);
}

void V2Patch::GetPayload(const uint8_t** data, uint32_t* size) const
{
    *data = buffer_->data + payloadOffset_;
    *size = payloadSize_;
}

// Hashes the data the patch is to be applied to, so the comparison is with the source digest;
// Apply checks the target digest.
bool V2Patch::VerifyTarget(const void* data, uint32_t size, std::string* error) const
{
    uint8_t actual[16];
    Hash::MD5(actual, data, size);
    if (std::memcmp(actual, digests_.sourceMD5, 16) == 0)
        return true;
    if (error)
        *error = "(MD5 mismatch: expected 0x" + HexDigits(digests_.sourceMD5, 16) + ", actual 0x" +
                 HexDigits(actual, 16) + ".)";
    return false;
}

bool V2Patch::Transform(const uint8_t* source, uint32_t sourceSize, uint8_t* output, Hash::MD5Context* digest)
{
    const uint8_t* payload = buffer_->data + payloadOffset_;
    const uint32_t target = header_.targetSize;
    if (IsDifference(transform_)) {
        std::string why;
        // The applier hashes the output as it finishes it, so this branch has no MD5Update of its
        // own.
        if (!ApplyBsdiff(payload, payloadSize_, source, sourceSize, output, target, digest, &why))
            return Fail(why);
        return true;
    }
    if (transform_ == kTransformCOPY) {
        // Create made sure that the payload holds the whole target.
        if (target)
            std::memcpy(output, payload, target);
        Hash::MD5Update(digest, output, target);
        return true;
    }
    if (transform_ == kTransformCPOG) {
        const OggDecodeFunction decode = GetOggDecoder();
        if (!decode)
            return Fail("(No Ogg decoder is installed.)");
        std::vector<uint8_t> wav;
        std::string why;
        if (!decode(payload, payloadSize_, &wav, &why))
            return Fail("(The Ogg payload cannot be decoded: " + why + ")");
        // Checked before the copy, since Apply only made sure of room for the target's size; a
        // longer WAV would otherwise be cut short.
        if (wav.size() != target)
            return Fail(Format("(The decoded WAV has %u bytes; the target needs %u.)",
                               uint32_t(std::min<size_t>(wav.size(), UINT32_MAX)), target));
        if (target)
            std::memcpy(output, wav.data(), target);
        Hash::MD5Update(digest, output, target);
        return true;
    }
    char text[64];
    std::snprintf(text, sizeof text, "(Unknown transform type 0x%08x.)", unsigned(transform_));
    return Fail(text);
}

bool V2Patch::Apply(const void* source, uint32_t sourceSize, void* output, uint32_t outputSize)
{
    lastError_.clear();
    // Transform is not told the output's size, so this must be settled before it runs.
    if (outputSize < header_.targetSize)
        return Fail(Format("(The output holds %u bytes; the target needs %u.)", outputSize, header_.targetSize));
    if (IsDifference(transform_) && sourceSize != header_.sourceSize)
        return Fail(Format("(The source has %u bytes; the patch expects %u.)", sourceSize, header_.sourceSize));
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    if (!Transform(static_cast<const uint8_t*>(source), sourceSize, static_cast<uint8_t*>(output), &context))
        return false;
    uint8_t actual[16];
    Hash::MD5Final(&context, actual);
    // By now the output has been written, so after a mismatch it holds bytes the caller must not
    // use.
    if (std::memcmp(actual, digests_.targetMD5, 16) != 0)
        return Fail("(The result's MD5 does not match: expected 0x" + HexDigits(digests_.targetMD5, 16) +
                    ", actual 0x" + HexDigits(actual, 16) + ".)");
    return true;
}

} // namespace Vantrell::Patch
