#include "Packages/Tessar/SFileErrors.h"

namespace {
thread_local uint32_t tLastError = SFILE_ERROR_NONE;
} // namespace

uint32_t SFileGetLastError()
{
    return tLastError;
}

void SFileSetLastError(uint32_t code)
{
    tLastError = code;
}
