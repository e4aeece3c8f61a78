/*
 * Parses the reported version strictly and falls back to a built-in text, while the kernel's own
 * release comes from uname. The parser moves one text pointer along, so each check begins where
 * the last number ended.
 */
#include "System/Platform/OSVersion.h"

#include <cstdlib>
#include <sys/utsname.h>

namespace Vantrell::Platform {

namespace {

// Reads decimal digits at *text into *value; false when there are none or the number is
// too large.
bool ReadNumber(const char*& text, int* value)
{
    if (*text < '0' || *text > '9')
        return false;
    long number = 0;
    while (*text >= '0' && *text <= '9') {
        number = number * 10 + (*text - '0');
        // Checked after each digit, so a long run of digits is refused before the sum can outgrow
        // a 64-bit long.
        if (number > 0x7FFFFFFF)
            return false;
        ++text;
    }
    *value = int(number);
    return true;
}

} // namespace

bool ParseOSRelease(const char* text, OSRelease* release)
{
    if (!text || !release)
        return false;
    // Filled apart from the caller's record, so a late failure, such as the b in "10.6.8b", leaves
    // that untouched; "10.6" gives patch 0.
    OSRelease parsed;
    if (!ReadNumber(text, &parsed.major) || *text++ != '.' || !ReadNumber(text, &parsed.minor))
        return false;
    if (*text == '.') {
        ++text;
        if (!ReadNumber(text, &parsed.patch))
            return false;
    }
    if (*text != '\0')
        return false;
    *release = parsed;
    return true;
}

OSRelease ReadOSReleaseSetting()
{
    OSRelease release;
    // getenv gives null for an unset variable, which the parser refuses like malformed text.
    if (ParseOSRelease(std::getenv(kOSVersionVariable), &release))
        return release;
    ParseOSRelease(kDefaultOSVersion, &release);
    return release;
}

std::string GetKernelRelease()
{
    utsname names;
    if (uname(&names) != 0)
        return {};
    return std::string(names.sysname) + " " + names.release;
}

} // namespace Vantrell::Platform
