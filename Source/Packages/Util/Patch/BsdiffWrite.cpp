// Writing the simplest BSDIFF40 difference: one that carries the whole new file as extra
// bytes and so applies to any old file. The difference tool cannot work on empty files; this
// form covers them.
#include "Packages/Util/Patch/PatchInternal.h"

#include <bzlib.h>

#include <cstring>

namespace Vantrell::Patch {

namespace {

void PutOfft(uint8_t* p, int64_t value)
{
    uint64_t magnitude = value < 0 ? uint64_t(-value) : uint64_t(value);
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(magnitude >> (8 * i));
    if (value < 0)
        p[7] |= 0x80;
}

// Appends the bzip2 stream of the bytes; false when they are too many for one call.
bool AppendBzip2(const uint8_t* data, size_t size, std::vector<uint8_t>* out)
{
    const uint64_t room = uint64_t(size) + size / 100 + 600;
    if (room > UINT32_MAX)
        return false;
    const size_t start = out->size();
    out->resize(start + size_t(room));
    unsigned length = unsigned(room);
    char none = 0; // libbz2 wants a source even for no bytes
    char* source = size ? reinterpret_cast<char*>(const_cast<uint8_t*>(data)) : &none;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out->data() + start), &length, source, unsigned(size), 9, 0,
                                 0) != BZ_OK)
        return false;
    out->resize(start + length);
    return true;
}

} // namespace

bool BuildLiteralDifference(const void* target, size_t size, std::vector<uint8_t>* diff)
{
    if (size > UINT32_MAX)
        return false;
    uint8_t control[24] = {};
    size_t controlSize = 0;
    if (size) { // one tuple: nothing added, every byte copied, no seek
        PutOfft(control, 0);
        PutOfft(control + 8, int64_t(size));
        PutOfft(control + 16, 0);
        controlSize = sizeof control;
    }
    diff->assign(kBsdiffHeaderSize, 0);
    std::memcpy(diff->data(), "BSDIFF40", 8);
    if (!AppendBzip2(control, controlSize, diff))
        return false;
    const size_t afterControl = diff->size();
    if (!AppendBzip2(nullptr, 0, diff))
        return false;
    const size_t afterDifference = diff->size();
    if (!AppendBzip2(static_cast<const uint8_t*>(target), size, diff))
        return false;
    PutOfft(diff->data() + 8, int64_t(afterControl - kBsdiffHeaderSize));
    PutOfft(diff->data() + 16, int64_t(afterDifference - afterControl));
    PutOfft(diff->data() + 24, int64_t(size));
    return true;
}

} // namespace Vantrell::Patch
