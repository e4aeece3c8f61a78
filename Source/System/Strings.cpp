// Bounded copies, comparisons, searches and replacement on C strings.
#include "System/Strings.h"

#include "System/Memory.h"

#include <cstring>

namespace Vantrell::String {

namespace {

// The bytes of text that a limit of n lets a scan see: up to the terminator or n bytes.
size_t ScanLength(const char* text, int n)
{
    // Limits below 1 give 0 before the cast, which would turn a negative n into a huge size.
    return n < 1 ? 0 : strnlen(text, static_cast<size_t>(n));
}

int CompareFolded(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned so that bytes 128-255 sort after ASCII, as in strcmp.
        const int ca = static_cast<unsigned char>(ToLowerASCII(a[i]));
        const int cb = static_cast<unsigned char>(ToLowerASCII(b[i]));
        // A zero in both texts ends the comparison as equal, which is what lets callers pass
        // SIZE_MAX for n. "Abc" against "abD" stops at 99 - 100 = -1.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
    return 0;
}

// Both texts must have needleLength readable bytes, since memcmp doesn't stop at a terminator;
// FindFirst and FindFinal ensure this through their range.
bool MatchesAt(const char* text, const char* needle, size_t needleLength, bool ignoreCase)
{
    if (!ignoreCase)
        return std::memcmp(text, needle, needleLength) == 0;
    for (size_t i = 0; i < needleLength; ++i)
        if (ToLowerASCII(text[i]) != ToLowerASCII(needle[i]))
            return false;
    return true;
}

const char* FindFirst(const char* text, const char* needle, int n, bool ignoreCase)
{
    if (!text || !needle || n < 0)
        return nullptr;
    const size_t needleLength = std::strlen(needle);
    // Only the first n bytes count, and an occurrence must end within them.
    const size_t range = ScanLength(text, n);
    if (needleLength > range)
        return nullptr;
    // For "hello", "lo" and n = 4 the last start tried is 2, so the occurrence at 3, which ends at
    // 5, is not reported. An empty needle matches at position 0, even with n = 0.
    for (size_t pos = 0; pos + needleLength <= range; ++pos)
        if (MatchesAt(text + pos, needle, needleLength, ignoreCase))
            return text + pos;
    return nullptr;
}

const char* FindFinal(const char* text, const char* needle, int n, bool ignoreCase)
{
    if (!text || !needle || n < 0)
        return nullptr;
    const size_t needleLength = std::strlen(needle);
    const size_t range = ScanLength(text, n);
    if (needleLength > range)
        return nullptr;
    // Starts one past the last possible start and steps down before each try, which lets an
    // unsigned counter reach 0 and stop. "abab" with "ab" starts at 3 and hits at 2; an empty
    // needle hits at the end of the range.
    for (size_t pos = range - needleLength + 1; pos-- > 0;)
        if (MatchesAt(text + pos, needle, needleLength, ignoreCase))
            return text + pos;
    return nullptr;
}

} // namespace

// ---- Bounded copy and append ----

size_t Copy(char* destination, const char* source, size_t size)
{
    if (!destination || size == 0)
        return 0;
    size_t copied = 0;
    // The added 1 keeps a byte for the terminator: size 4 and "abcdef" store "abc" and return 3. A
    // null source skips the loop and leaves the empty text.
    if (source)
        for (; copied + 1 < size && source[copied]; ++copied)
            destination[copied] = source[copied];
    destination[copied] = '\0';
    return copied;
}

size_t Append(char* destination, const char* source, size_t size)
{
    if (!destination || size == 0)
        return 0;
    size_t length = strnlen(destination, size);
    // No terminator within size: there is no end to append to, and writing one would cut the
    // contents.
    if (length == size)
        return size;
    if (!source)
        return length;
    for (; length + 1 < size && *source; ++length, ++source)
        destination[length] = *source;
    destination[length] = '\0';
    return length;
}

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

char* Duplicate(const char* text)
{
    if (!text)
        return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Memory::Allocate(size, 0));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

namespace {
// Does the work for the three CopyPath functions. Each byte is read before the same index is
// written, so converting a buffer in place works.
char* CopyPathConverting(const char* source, char* destination, int size, char from, char to)
{
    if (!destination || size < 1)
        return destination;
    int i = 0;
    if (source)
        for (; i + 1 < size && source[i]; ++i)
            destination[i] = source[i] == from ? to : source[i];
    destination[i] = '\0';
    return destination;
}
} // namespace

char* CopyPathForward(const char* source, char* destination, int size)
{
    return CopyPathConverting(source, destination, size, '\\', '/');
}

// Does the same as CopyPathForward.
char* CopyPathForward2(const char* source, char* destination, int size)
{
    return CopyPathConverting(source, destination, size, '\\', '/');
}

char* CopyPathBackward(const char* source, char* destination, int size)
{
    return CopyPathConverting(source, destination, size, '/', '\\');
}

char* NormalizeSeparators(const char* source, char* destination, int size)
{
    if (!destination || size < 1)
        return nullptr;
    if (!source || size == 1) {
        destination[0] = '\0';
        return destination;
    }
    // Copy first (possibly in place), then unify within what was copied, so that a
    // separator cut off by the bound decides nothing.
    const size_t length = strnlen(source, static_cast<size_t>(size) - 1);
    // memmove, because JoinPath passes the same buffer as source and destination.
    std::memmove(destination, source, length);
    destination[length] = '\0';
    char kind = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!IsSeparator(destination[i]))
            continue;
        // The first separator found sets the kind for the rest: "a\b/c" becomes "a\b\c".
        if (!kind)
            kind = destination[i];
        destination[i] = kind;
    }
    return destination;
}

void StripTrailingSeparator(char* text)
{
    if (!text || !*text)
        return;
    const size_t length = std::strlen(text);
    // Takes off a single separator: "a//" becomes "a/", and a lone "/" becomes empty.
    if (IsSeparator(text[length - 1]))
        text[length - 1] = '\0';
}

// ---- Comparison ----

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool EqualI(const char* a, const char* b) { return a && b && CompareFolded(a, b, SIZE_MAX) == 0; }
bool EqualN(const char* a, const char* b, size_t n) { return a && b && std::strncmp(a, b, n) == 0; }
// In both N variants, n = 0 makes any two non-null texts equal.
bool EqualNI(const char* a, const char* b, size_t n) { return a && b && CompareFolded(a, b, n) == 0; }

int Compare(const char* a, const char* b)
{
    // Comes before the null tests so that two nulls are equal; after it at most one pointer is
    // null.
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return std::strcmp(a, b);
}

int CompareI(const char* a, const char* b)
{
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return CompareFolded(a, b, SIZE_MAX);
}

int CompareNI(const char* a, const char* b, size_t n)
{
    // The null rules apply before n is looked at: null against a text gives -1 even with n = 0,
    // while two texts then compare equal.
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return CompareFolded(a, b, n);
}

void MakeUpper(char* text)
{
    if (text)
        for (; *text; ++text)
            *text = ToUpperASCII(*text);
}

void MakeLower(char* text)
{
    if (text)
        for (; *text; ++text)
            *text = ToLowerASCII(*text);
}

// ---- Character and separator searches ----

const char* FindChar(const char* text, char c, int n)
{
    // Unlike strchr, a search for the zero character finds nothing rather than the terminator.
    if (!text || !c)
        return nullptr;
    const size_t range = ScanLength(text, n);
    return static_cast<const char*>(std::memchr(text, c, range));
}

const char* FindCharN(const char* text, char c, int n) { return FindChar(text, c, n); }

const char* FindLastChar(const char* text, char c, int n)
{
    if (!text || !c)
        return nullptr;
    const char* found = nullptr;
    for (const char* end = text + ScanLength(text, n); text < end; ++text)
        if (*text == c)
            found = text;
    return found;
}

const char* FindLastCharN(const char* text, char c, int n) { return FindLastChar(text, c, n); }

const char* FindAnyChar(const char* text, const char* set, int n)
{
    if (!text || !set || !*set || n < 1)
        return nullptr;
    // strchr would also match a zero byte against the set's terminator, but the range ends before
    // the text's own zero.
    for (const char* end = text + ScanLength(text, n); text < end; ++text)
        if (std::strchr(set, *text))
            return text;
    return nullptr;
}

const char* FindSeparator(const char* text, int n)
{
    if (!text)
        return nullptr;
    for (const char* end = text + ScanLength(text, n); text < end; ++text)
        if (IsSeparator(*text))
            return text;
    return nullptr;
}

const char* FindLastSeparator(const char* text, int n)
{
    if (!text)
        return nullptr;
    // Each hit replaces the one before, so the last one in range remains.
    const char* found = nullptr;
    for (const char* end = text + ScanLength(text, n); text < end; ++text)
        if (IsSeparator(*text))
            found = text;
    return found;
}

const char* FindLastSeparator2(const char* text, int n) { return FindLastSeparator(text, n); }

// ---- Substring searches ----

const char* Find(const char* text, const char* needle, int n) { return FindFirst(text, needle, n, false); }
const char* FindN(const char* text, const char* needle, int n) { return FindFirst(text, needle, n, false); }
const char* FindNoCase(const char* text, const char* needle, int n) { return FindFirst(text, needle, n, true); }
const char* FindLast(const char* text, const char* needle, int n) { return FindFinal(text, needle, n, false); }
const char* FindLastNoCase(const char* text, const char* needle, int n) { return FindFinal(text, needle, n, true); }

// ---- Replacement ----

const char* Replace(const char* source, char* destination, size_t size, const char* find,
                    const char* replacement)
{
    if (!source || !destination)
        return source;
    // An empty find text would match everywhere without advancing: treat it as absent.
    if (!find || !*find) {
        Copy(destination, source, size);
        return source;
    }
    if (!replacement)
        replacement = "";
    const size_t findLength = std::strlen(find);
    const size_t replacementLength = std::strlen(replacement);

    bool replaced = false;
    // out and room move together: room is the space left from out to the end of the buffer,
    // terminator included.
    size_t room = size;
    char* out = destination;
    const char* rest = source;
    for (;;) {
        const char* hit = std::strstr(rest, find);
        if (!hit) {
            Copy(out, rest, room);
            break;
        }
        replaced = true;
        const size_t prefix = static_cast<size_t>(hit - rest);
        // Strictly greater leaves a byte for the terminator. Turning X into YZ in "aXbX" with size
        // 5, the first hit needs 3 of 5 bytes and goes in whole; the second needs 3 with 2 left
        // and is cut, giving "aYZb".
        if (room > prefix + replacementLength) {
            // memcpy requires that neither the source nor the replacement overlaps the
            // destination.
            std::memcpy(out, rest, prefix);
            std::memcpy(out + prefix, replacement, replacementLength);
            out += prefix + replacementLength;
            room -= prefix + replacementLength;
            *out = '\0';
            rest = hit + findLength;
            continue;
        }
        // Full: as much of the prefix and then of the replacement as fits.
        if (room > 0) {
            const size_t fit = room - 1;
            const size_t fromPrefix = prefix < fit ? prefix : fit;
            std::memcpy(out, rest, fromPrefix);
            // This can't run past the replacement: here room is at most prefix +
            // replacementLength, so fit is smaller than that sum.
            std::memcpy(out + fromPrefix, replacement, fit - fromPrefix);
            out[fit] = '\0';
        }
        break;
    }
    // replaced is true from the first hit on, even if its replacement was cut off for lack of
    // room.
    return replaced ? destination : source;
}

} // namespace Vantrell::String
