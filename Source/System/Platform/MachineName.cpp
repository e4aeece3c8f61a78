/*
 * Fetches the host name into a local buffer, then copies what fits, so the caller's text is
 * terminated at any non-zero size.
 */
#include "System/Platform/MachineName.h"

#include <climits>
#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace Vantrell::Platform {

bool GetMachineName(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = '\0';
    // The spare zero byte ends the name even if gethostname fills the rest without a terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
        return false;
    const size_t length = std::min(std::strlen(name), size - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    return true;
}

} // namespace Vantrell::Platform
