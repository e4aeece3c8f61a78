/*
 * Builds a shared key from a path and a byte count, makes absolute paths with forward slashes, and
 * passes accessed paths to one observer. For a key the path is lower-cased, run through
 * NormalizePath, given '/' separators and hashed with the count. The observer is one process-wide
 * atomic pointer, so setting and calling it need no lock.
 */
#include "System/PathKey.h"

#include "System/File.h"
#include "System/Hash.h"
#include "System/Strings.h"

#include <atomic>
#include <cstring>

namespace Vantrell::String {

bool NormalizePath(const char* path, char* buffer, uint32_t size)
{
    if (!path || !buffer || size < 1)
        return false;
    uint32_t out = 0;
    bool lastWasSeparator = false;
    // The bound keeps one byte for the terminator, so a size of 1 yields an empty string.
    for (const char* p = path; *p && out + 1 < size; ++p) {
        const bool separator = IsSeparator(*p);
        if (separator && lastWasSeparator)
            continue;
        buffer[out++] = *p;
        lastWasSeparator = separator;
    }
    buffer[out] = '\0';
    return true;
}

std::string MakePathKey(const char* path, uint32_t byteCount)
{
    char lowered[1024];
    Copy(lowered, path ? path : "", sizeof lowered);
    MakeLower(lowered);
    char normalized[1024];
    NormalizePath(lowered, normalized, sizeof normalized);
    // Collapsing keeps the first separator of a run, which may be '\\', so "a\\/b" equals "a/b"
    // only after this step.
    for (char* p = normalized; *p; ++p)
        if (*p == '\\')
            *p = '/';
    char text[1100];
    Format(text, sizeof text, "%s%u", normalized, byteCount);
    uint8_t digest[16];
    Hash::MD5(digest, text, std::strlen(text));
    std::string key(32, '0');
    for (int i = 0; i < 16; ++i) {
        key[size_t(2 * i)] = HexDigit(digest[i] >> 4);
        key[size_t(2 * i + 1)] = HexDigit(digest[i]);
    }
    return key;
}

} // namespace Vantrell::String

namespace Vantrell::File {

bool MakeAbsolutePathSlashes(char* buffer, uint32_t size, const char* path)
{
    if (!buffer || size < 2 || !path)
        return false;
    if (!MakeAbsolutePath(path, buffer, size, false))
        return false;
    for (char* p = buffer; *p; ++p)
        if (*p == '\\')
            *p = '/';
    return true;
}

namespace {
std::atomic<AccessObserver> gObserver{nullptr};
}

void SetAccessObserver(AccessObserver observer) { gObserver.store(observer); }

void NotifyAccess(const char* path)
{
    // A single load serves both the test and the call, so a removal in between cannot turn it into
    // a call through null.
    if (AccessObserver observer = gObserver.load())
        observer(path);
}

} // namespace Vantrell::File
