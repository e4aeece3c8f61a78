// Path text: file names and extensions, join, split, trailing separators; wildcards.
#include "System/Strings.h"

#include <climits>
#include <cstring>

namespace Vantrell::String {

namespace {

// Returned for null paths; constant, never written.
constexpr char kEmptyText[] = "";

// Remembers the position just behind each separator it meets, so "a/b\c" gives "c" and "a/b/"
// gives the terminator. The path must not be null; callers test that first.
const char* AfterLastSeparator(const char* path)
{
    const char* name = path;
    for (; *path; ++path)
        if (IsSeparator(*path))
            name = path + 1;
    return name;
}

// Turns a size_t into the int that AddTrailingSeparator and NormalizeSeparators take; without the
// clamp a huge size could turn negative and make them do nothing.
int ClampSize(size_t size) { return size > size_t(INT_MAX) ? INT_MAX : static_cast<int>(size); }

} // namespace

const char* FindFileNameConst(const char* path)
{
    return path ? AfterLastSeparator(path) : kEmptyText;
}

const char* FindExtensionDot2(const char* path)
{
    if (!path)
        return kEmptyText;
    // Searching only the file name keeps a folder's dot out of it: "a.b/c" has no extension, while
    // ".cfg" is all extension.
    const char* name = AfterLastSeparator(path);
    const char* dot = std::strrchr(name, '.');
    return dot ? dot : name + std::strlen(name);
}

const char* FindExtensionConst(const char* path)
{
    const char* dot = FindExtensionDot2(path);
    return *dot ? dot + 1 : dot;
}

void JoinPath(char* destination, size_t size, const char* base, const char* relative)
{
    if (!destination || size == 0)
        return;
    const int bound = ClampSize(size);
    Copy(destination, base, size);
    // An empty base gets no separator, so the result stays relative: "" and "/x" give "x".
    if (*destination)
        AddTrailingSeparator(destination, bound, 0);
    if (relative)
        while (IsSeparator(*relative))
            ++relative;
    Append(destination, relative, size);
    // Runs in place once both parts are in, so the first separator of the joined text decides for
    // both: "a\b" and "c/d" give "a\b\c\d".
    NormalizeSeparators(destination, destination, bound);
}

std::string ParentFolder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    // A slash at index 0 is the root itself; cutting before it would give an empty text.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string LastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void JoinPathString(std::string& result, const char* base, const char* relative)
{
    char joined[1025];
    JoinPath(joined, sizeof joined, base, relative);
    result = joined;
}

void SplitPath(const char* path, char* directory, int directorySize, char* name, size_t nameSize)
{
    if (!path) {
        if (directory && directorySize >= 1)
            directory[0] = '\0';
        if (name && nameSize >= 1)
            name[0] = '\0';
        return;
    }
    const char* fileName = AfterLastSeparator(path);
    if (directory && directorySize >= 1) {
        // The length up to the name plus one, because Copy counts the terminator: "a/b.txt" has
        // its name at 2, so wanted is 3 and "a/" is copied. A smaller buffer cuts the directory.
        const size_t wanted = static_cast<size_t>(fileName - path) + 1;
        const size_t limit = static_cast<size_t>(directorySize);
        Copy(directory, path, wanted < limit ? wanted : limit);
    }
    if (name && nameSize != 0)
        Copy(name, fileName, nameSize);
}

// ---- Wildcards ----

namespace {

bool SameFolded(char a, char b) { return a == b || ToLowerASCII(a) == ToLowerASCII(b); }

// Greedy matching that backtracks only to the last '*' seen: a later star can match
// everything an earlier one could, so earlier stars never need another try. Time is
// O(text length * pattern length).
bool Match(const char* text, const char* pattern)
{
    const char* starPattern = nullptr; // the pattern just behind the last run of stars
    const char* starText = nullptr;    // where that run's match currently ends
    for (;;) {
        if (*pattern == '*') {
            while (*pattern == '*')
                ++pattern;
            if (!*pattern)
                return true;
            starPattern = pattern;
            starText = text;
            continue;
        }
        // Stars were handled above, so with the text used up only a finished pattern matches.
        if (!*text)
            return !*pattern;
        // Stays false when the pattern has ended with text left over, which sends the match back
        // to the last star.
        bool same = false;
        const char* next = pattern;
        if (*pattern == '?') {
            same = true;
            ++next;
        } else if (*pattern) {
            // The escape and its character are passed together, so an escaped star never reaches
            // the star test above.
            if (*pattern == '\\' && pattern[1])
                ++next;
            same = SameFolded(*next, *text);
            ++next;
        }
        if (same) {
            ++text;
            pattern = next;
            continue;
        }
        if (!starPattern)
            return false;
        // Let the last star take one more character and try again from behind it.
        pattern = starPattern;
        // For "aab" and "*ab" the first try fails at the second 'a'; the text restarts there, one
        // byte further, and "ab" then matches to the end.
        text = ++starText;
    }
}

} // namespace

bool MatchWildcard(const char* text, const char* pattern)
{
    return Match(text ? text : "", pattern ? pattern : "");
}

} // namespace Vantrell::String

void AddTrailingSeparator(char* text, int size, char separator)
{
    using Vantrell::String::IsSeparator;
    if (!text || size < 2)
        return;
    const size_t length = strnlen(text, static_cast<size_t>(size));
    if (!separator) {
        separator = '/';
        for (size_t i = 0; i < length; ++i)
            if (IsSeparator(text[i])) {
                separator = text[i];
                break;
            }
    }
    // The last index that can hold the separator and still leave a byte for the terminator. With
    // size 4 and "abc" this is 2, so the result is "ab/".
    const size_t last = static_cast<size_t>(size) - 2;
    size_t at = length < last ? length : last;
    if (length > 0) {
        if (text[length - 1] == separator)
            return;
        if (IsSeparator(text[length - 1]))
            at = length - 1 < last ? length - 1 : last;
    }
    text[at] = separator;
    text[at + 1] = '\0';
}
