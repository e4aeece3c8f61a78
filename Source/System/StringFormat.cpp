// printf-style formatting into caller-owned fixed buffers.
#include "System/Strings.h"

#include <cstdio>
#include <cstring>

namespace Vantrell::String {

int VFormat(char* buffer, size_t size, const char* format, va_list args)
{
    if (!buffer)
        size = 0;
    if (!format) {
        if (size)
            buffer[0] = '\0';
        return 0;
    }
    // "%I64" is accepted as a synonym of "%ll". The rewrite is textual (also right after
    // "%%") and goes through a work buffer only when there is something to rewrite, so an
    // ordinary format is used whole however long it is; a rewritten one holds at most 2047
    // characters.
    char rewritten[2048];
    if (std::strstr(format, "%I64")) {
        Replace(format, rewritten, sizeof rewritten, "%I64", "%ll");
        format = rewritten;
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int wanted = std::vsnprintf(size ? buffer : nullptr, size, format, args);
#pragma GCC diagnostic pop
    if (size)
        buffer[size - 1] = '\0';
    return wanted;
}

int Format(char* buffer, size_t size, const char* format, ...)
{
    if (!buffer || size == 0)
        return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int result = VFormat(buffer, size, format, args);
    va_end(args);
    return result;
}

int FormatLarge(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = VFormat(buffer, 1088, format, args);
    va_end(args);
    return result;
}

int FormatSmall(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = VFormat(buffer, 64, format, args);
    va_end(args);
    return result;
}

int PrintN(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

} // namespace Vantrell::String

int FormatToBuffer(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = Vantrell::String::VFormat(buffer, 1024, format, args);
    va_end(args);
    return result;
}
