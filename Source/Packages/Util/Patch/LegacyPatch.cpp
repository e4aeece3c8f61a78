// The older single-header patch: a BSDIFF40 difference guarded by the CRC-32 of its source.
#include "Packages/Util/Patch/PatchInternal.h"

#include <zlib.h>

#include <cstdio>

namespace Vantrell::Patch {

namespace {

// Seeds with crc32 of a null pointer, zlib's way to ask for its starting value, so an empty file
// gives 0.
uint32_t CRC(const void* data, uint32_t size)
{
    return uint32_t(crc32_z(crc32(0, nullptr, 0), static_cast<const Bytef*>(data), size));
}

// The text always comes to 55 characters, because %08x pads each 32-bit value to eight digits; a
// longer wording must still fit the 80-byte array.
std::string Mismatch(uint32_t expected, uint32_t actual)
{
    char text[80];
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", unsigned(expected),
                  unsigned(actual));
    return text;
}

} // namespace

// The patch takes over the buffer and deletes it in the destructor, so the caller must not free it
// after construction.
LegacyPatch::LegacyPatch(Util::GrowableBuffer* buffer, uint32_t sourceSize, uint32_t targetSize, uint32_t sourceCRC)
    : buffer_(buffer), sourceSize_(sourceSize), targetSize_(targetSize), sourceCRC_(sourceCRC)
{
}

LegacyPatch::~LegacyPatch()
{
    Util::GrowableBuffer::Delete(buffer_);
}

// Points into the buffer without copying, so the result lasts only as long as this patch. The
// subtraction relies on CreateLegacy having refused images shorter than the header.
void LegacyPatch::GetPayload(const uint8_t** data, uint32_t* size) const
{
    *data = buffer_->data + kLegacyHeaderSize;
    *size = uint32_t(buffer_->totalSize - kLegacyHeaderSize);
}

// The value compared against is the CRC of the old file, so this passes for source bytes; Apply
// uses it in that way before patching.
bool LegacyPatch::VerifyTarget(const void* data, uint32_t size, std::string* error) const
{
    const uint32_t actual = CRC(data, size);
    if (actual == sourceCRC_)
        return true;
    if (error)
        *error = Mismatch(sourceCRC_, actual);
    return false;
}

bool LegacyPatch::Apply(const void* source, uint32_t sourceSize, void* output, uint32_t outputSize)
{
    lastError_.clear();
    char text[96];
    if (outputSize < targetSize_) {
        std::snprintf(text, sizeof text, "(The output holds %u bytes; the target needs %u.)", unsigned(outputSize),
                      unsigned(targetSize_));
        return Fail(text);
    }
    if (sourceSize != sourceSize_) {
        std::snprintf(text, sizeof text, "(The source has %u bytes; the patch expects %u.)", unsigned(sourceSize),
                      unsigned(sourceSize_));
        return Fail(text);
    }
    // The form keeps no digest of its result, so the source is checked here: a difference
    // applied to other bytes would otherwise give wrong bytes as a success.
    std::string why;
    if (!VerifyTarget(source, sourceSize, &why))
        return Fail(why);
    const uint8_t* payload;
    uint32_t payloadSize;
    GetPayload(&payload, &payloadSize);
    // Passes targetSize_ and not outputSize, since ApplyBsdiff insists that its size equals the
    // one in the difference. A larger output buffer is fine and keeps its tail untouched. On
    // failure the output may already be partly written.
    if (!ApplyBsdiff(payload, payloadSize, static_cast<const uint8_t*>(source), sourceSize,
                     static_cast<uint8_t*>(output), targetSize_, nullptr, &why))
        return Fail(why);
    return true;
}

} // namespace Vantrell::Patch
