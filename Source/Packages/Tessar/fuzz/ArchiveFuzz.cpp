// The archive fuzz target: see ArchiveFuzzInput.h.
#include "Packages/Tessar/fuzz/ArchiveFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TessarFuzz::RunInput(data, size);
    return 0;
}
