/*
 * Holds the four-character codes that identify a program and a component, and the records that
 * pair them with a location and version. The codes convert to and from text and to a number, and
 * that number gives records their sort order.
 */
#include "Packages/Version/ComponentRecord.h"

#include <cstring>
#include <utility>

namespace Version {

ComponentCode ComponentCode::FromChars(char a, char b, char c, char d)
{
    ComponentCode code;
    code.chars[0] = a;
    code.chars[1] = b;
    code.chars[2] = c;
    code.chars[3] = d;
    return code;
}

// Text beyond four characters is cut off; shorter text leaves the remaining places at their
// initial value.
ComponentCode ComponentCode::FromString(const std::string& text)
{
    ComponentCode code;
    for (size_t i = 0; i < 4 && i < text.size(); ++i)
        code.chars[i] = text[i];
    return code;
}

std::string ComponentCode::ToString() const
{
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        if (chars[i] != '\0')
            text += chars[i];
    }
    return text;
}

// The first character lands in the highest byte: "ABCD" gives 0x41424344. The cast stops a
// negative char from spreading its sign over the bytes before it.
uint32_t ComponentCode::ToFourCC() const
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(chars[i]);
    return value;
}

// Compares up to the code's first NUL. Shorter text fails at its own terminator, so nothing past
// its end is read.
bool ComponentCode::MatchesText(const char* text) const
{
    if (text == nullptr || std::strlen(text) > 4)
        return false;
    for (size_t i = 0; i < 4 && chars[i] != '\0'; ++i) {
        if (text[i] != chars[i])
            return false;
    }
    return true;
}

ComponentRecord::ComponentRecord(const ComponentCode& program, const ComponentCode& component, std::string location,
                                 std::string version)
    : program(program), component(component), location(std::move(location)), version(std::move(version))
{
}

// Location and version are ignored, so records differing only in those count as the same key.
bool ComponentRecordLess::operator()(const ComponentRecord& a, const ComponentRecord& b) const
{
    if (a.program.ToFourCC() != b.program.ToFourCC())
        return a.program.ToFourCC() < b.program.ToFourCC();
    return a.component.ToFourCC() < b.component.ToFourCC();
}

} // namespace Version
