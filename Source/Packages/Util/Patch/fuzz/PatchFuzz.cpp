// Opens arbitrary bytes as a patch image ("PTCH" or legacy), checks a source against it and
// applies it, directly and through the chain hook. The source is a fixed pattern of the size
// the patch asks for (capped), which the seed images were made from. Damaged input must end
// in a refusal, never a crash or an access outside a buffer.
#include "Packages/Util/Patch/Patch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Sizes are capped so that a small input claiming a huge file stays quick.
constexpr uint32_t kSizeCap = uint32_t(16) << 20;
constexpr size_t kInputCap = size_t(1) << 20;

bool FakeOgg(const uint8_t* ogg, size_t size, std::vector<uint8_t>* wav, std::string*)
{
    wav->assign(ogg, ogg + size);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kInputCap)
        return 0;
    Vantrell::Patch::SetOggDecoder(FakeOgg);
    std::unique_ptr<Vantrell::Patch::Patch> patch(Vantrell::Patch::OpenPatchFile(data, uint32_t(size)));
    if (!patch)
        return 0;
    const uint32_t sourceSize = patch->GetSourceSize();
    const uint32_t targetSize = patch->GetTargetSize();
    if (sourceSize > kSizeCap || targetSize > kSizeCap)
        return 0;
    std::vector<uint8_t> source(sourceSize);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 131 + 7);
    std::string error;
    patch->VerifyTarget(source.data(), sourceSize, &error);
    const uint8_t* payload;
    uint32_t payloadSize;
    patch->GetPayload(&payload, &payloadSize);
    if (payloadSize)
        (void)payload[payloadSize - 1];
    std::vector<uint8_t> output(targetSize);
    patch->Apply(source.data(), sourceSize, output.data(), targetSize);
    // The same patch through the hook, as a chain level would apply it.
    PatchLevel(data, uint32_t(size), source.data(), sourceSize, output.data(), targetSize);
    return 0;
}
