/*
 * Scans dotted text into four integers with one sscanf and answers InvalidVersion for whatever it
 * cannot accept.
 */
#include "Packages/Version/ProgramVersion.h"

#include <cstdio>

namespace Version {

const ProgramVersion InvalidVersion{};

ProgramVersion ProgramVersion::Parse(const char* text)
{
    if (text == nullptr || *text == '\0')
        return InvalidVersion;
    int a = -1, b = -1, c = -1, d = -1;
    // "1.2.3" fails on the count, "1.-2.3.4" on the sign.
    if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4 || a < 0 || b < 0 || c < 0 || d < 0)
        return InvalidVersion;
    ProgramVersion version;
    version.Set(a, b, c, d);
    return version;
}

} // namespace Version
