#pragma once
// Text and path helpers of the installer: bounded formatting, messages whose localization keys
// are replaced before they are formatted, localized size and name texts, and string and path
// helpers. Every helper works on its own copy and returns a new text.
//
// Localized texts come from files that translators write, so a localized value never becomes a
// format on trust: FormatInstallerMessage formats with its own directive engine and takes a
// value only when its directives consume the same arguments, with the same types, as the
// directives written in its key (positional "%2$s" allowed, "%%" free, "%n" and "*" refused).
// Any other value counts as missing, and the key shows as "<key>" with the arguments in it.
#include "System/Strings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SymbolTable;

inline constexpr size_t kInstallerFormatBuffer = 4096; // results hold at most 4095 characters

// printf formatting into a 4096-byte buffer; no substitution. For formats of this program only.
std::string FormatString(const char* format, ...) VANTRELL_PRINTF(1, 2);

// What a conversion directive consumes.
enum class FormatArgType : uint8_t { Int, Long, LongLong, Size, Double, String, Pointer };

// One argument of FormatInstallerMessage, typed by the caller's C++ type.
struct FormatArg {
    FormatArg() = default;
    FormatArg(int value) : type(FormatArgType::Int), integer(value) {}
    FormatArg(unsigned value) : type(FormatArgType::Int), integer(value) {}
    FormatArg(long value) : type(FormatArgType::Long), integer(value) {}
    FormatArg(unsigned long value) : type(FormatArgType::Long), integer(static_cast<long long>(value)) {}
    FormatArg(long long value) : type(FormatArgType::LongLong), integer(value) {}
    FormatArg(unsigned long long value) : type(FormatArgType::LongLong), integer(static_cast<long long>(value)) {}
    FormatArg(double value) : type(FormatArgType::Double), real(value) {}
    FormatArg(const char* value) : type(FormatArgType::String), text(value) {}
    FormatArg(const std::string& value) : type(FormatArgType::String), text(value.c_str()) {}
    FormatArg(const void* value) : type(FormatArgType::Pointer), pointer(value) {}

    FormatArgType type = FormatArgType::Int;
    long long integer = 0;
    double real = 0;
    const char* text = nullptr;
    const void* pointer = nullptr;
};

// The argument types that the directives of a format consume, in order: the directives written
// outside braces and inside the key names. False when a directive is malformed or refused.
bool InstallerFormatSignature(std::string_view format, std::vector<FormatArgType>* types);

// Replaces the format's keys from the table (see the header comment), then formats.
std::string FormatMessageWith(const SymbolTable& table, std::string_view format, const FormatArg* args, size_t count);

// FormatMessageWith over the installer localization table.
template <class... Args>
std::string FormatInstallerMessage(std::string_view format, const Args&... args)
{
    const FormatArg list[] = {FormatArg(), FormatArg(args)...};
    return FormatMessageWithLocalization(format, list + 1, sizeof...(Args));
}
std::string FormatMessageWithLocalization(std::string_view format, const FormatArg* args, size_t count);

// "{%.1fMB}" of bytes / 1e6 up to 999,999,999 bytes, else "{%.1fGB}" of bytes / 1e9.
std::string FormatSizeText(uint64_t bytes);
// The localized text of the key "Pretty_" + code, with "%%" turned into "%"; never formatted.
std::string FormatPrettySize(const std::string& code);
// The volume part of a path ("/" or "/Volumes/NAME/" and the like); "<unknown>" for a
// relative path.
std::string GetMediaNameForPath(const std::string& path);

// The C library's atoi reading (blanks, a sign, digits, stopping at the first other byte), but
// clamped to the 32-bit range instead of undefined on overflow.
int32_t InstallerAtoi(const char* text);

std::string GetField(const char* text, char separator, int index);
size_t SplitString(const std::string& text, char separator, std::vector<std::string>& list);
std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement);
std::string RemoveChar(const std::string& text, char c);
std::string ReplaceChar(const std::string& text, char from, char to);
std::string ToPosixPath(const std::string& text);
std::string ToWindowsPath(const std::string& text);
std::string ToUpper(const std::string& text);
std::string EnsureTrailingChar(const std::string& text, char c);
std::string EnsureTrailingPathSeparator(const std::string& path);
std::string StripTrailingChar(const std::string& text, char c);
std::string StripTrailingSeparators(const std::string& path);
std::string InstallerXmlEscape(const std::string& text);
