/*
 * Pins down the edge behaviour of the string helpers: bounded copying, comparison, searching,
 * replacement, hex digits and hashing. Most tests run a table of inputs through one helper and
 * compare the returned value and the text with the expected ones. Helpers that write into a buffer
 * are mostly given a pre-filled one, so that the bytes after the stated size can be checked as
 * well. The tests share no changing state and can run in any order.
 */
#include "System/Strings.h"

#include "System/Memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace S = Vantrell::String;

namespace {

// A null with a type. FindChar accepts both const and writable text, so a bare nullptr would not
// say which form is meant.
const char* const kNull = nullptr;

// A buffer pre-filled with '#' so that a write past the given size shows.
struct Canary {
    char bytes[32];
    Canary() { std::memset(bytes, '#', sizeof bytes); }
    // Holds when the bytes from the given index to the end still carry the fill. With from equal
    // to 32 the loop has nothing to check and the answer is true; with from equal to 0 the whole
    // buffer must be untouched.
    bool UntouchedFrom(size_t from) const
    {
        for (size_t i = from; i < sizeof bytes; ++i)
            if (bytes[i] != '#')
                return false;
        return true;
    }
};

} // namespace

// ---- Bounded copy and append ----

TEST(StringsCopy, BoundsAndNulls)
{
    struct Case {
        const char* source;
        size_t size;
        size_t copied;
        const char* result; // null: nothing written
    };
    // The size counts the terminator while the returned count does not: "hello" into 5 bytes
    // stores "hell" plus the terminator and returns 4. A size of 0 leaves no room even for a
    // terminator, so nothing is written, whereas a null source still produces an empty text.
    const Case cases[] = {
        {"hello", 0, 0, nullptr},  {"hello", 1, 0, ""},     {"hello", 5, 4, "hell"},
        {"hello", 6, 5, "hello"},  {"hello", 20, 5, "hello"}, {nullptr, 4, 0, ""},
        {"", 4, 0, ""},
    };
    for (const Case& c : cases) {
        Canary buffer;
        EXPECT_EQ(S::Copy(buffer.bytes, c.source, c.size), c.copied) << c.size;
        if (c.result)
            EXPECT_STREQ(buffer.bytes, c.result) << c.size;
        else
            EXPECT_EQ(buffer.bytes[0], '#');
        EXPECT_TRUE(buffer.UntouchedFrom(c.size)) << c.size;
    }
    EXPECT_EQ(S::Copy(nullptr, "x", 10), 0u);
}

TEST(StringsAppend, BoundsAndNulls)
{
    struct Case {
        const char* start;
        const char* source;
        size_t size;
        size_t length;
        const char* result;
    };
    // The size is that of the whole buffer, not the room left: "ab" plus "cd" in 4 bytes has space
    // for one more character and gives "abc" with length 3. With size 3 the buffer is already full
    // and stays "ab".
    const Case cases[] = {
        {"ab", "cd", 10, 4, "abcd"}, {"ab", "cd", 4, 3, "abc"}, {"ab", "cd", 3, 2, "ab"},
        {"ab", nullptr, 10, 2, "ab"}, {"", "xyz", 1, 0, ""},   {"", "xyz", 3, 2, "xy"},
    };
    for (const Case& c : cases) {
        Canary buffer;
        std::strcpy(buffer.bytes, c.start);
        EXPECT_EQ(S::Append(buffer.bytes, c.source, c.size), c.length) << c.start << "+" << c.size;
        EXPECT_STREQ(buffer.bytes, c.result);
        // The strcpy that sets up the start text writes strlen + 1 bytes regardless of the size
        // under test, so the check begins past the larger of the two.
        EXPECT_TRUE(buffer.UntouchedFrom(std::max(c.size, std::strlen(c.start) + 1)));
    }

    // No terminator within the first size bytes: nothing is written, the size comes back.
    Canary full;
    // The canary holds only '#', so the search for the end of the existing text runs through all 8
    // bytes without finding one.
    EXPECT_EQ(S::Append(full.bytes, "x", 8), 8u);
    EXPECT_TRUE(full.UntouchedFrom(0));
    EXPECT_EQ(S::Append(full.bytes, "x", 0), 0u);
    EXPECT_EQ(S::Append(nullptr, "x", 8), 0u);
}

TEST(StringsCopy, LengthAndDuplicate)
{
    EXPECT_EQ(S::Length(nullptr), 0u);
    EXPECT_EQ(S::Length("abc"), 3u);
    EXPECT_EQ(S::Duplicate(nullptr), nullptr);
    char* copy = S::Duplicate("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    // The duplicate belongs to the caller and goes back through Memory::Free, not through free or
    // delete.
    Vantrell::Memory::Free(copy);
}

TEST(StringsCopy, PathCopiesTurnSeparatorsAndStayBounded)
{
    char buffer[16];
    EXPECT_EQ(S::CopyPathForward("a\\b/c\\d", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "a/b/c/d");
    // Size 3 leaves room for two characters and the terminator, so the 'y' is dropped while the
    // separator before it is still turned.
    EXPECT_STREQ(S::CopyPathForward2("x\\y", buffer, 3), "x/");
    EXPECT_STREQ(S::CopyPathBackward("a/b\\c", buffer, sizeof buffer), "a\\b\\c");
    EXPECT_STREQ(S::CopyPathForward(nullptr, buffer, sizeof buffer), "");

    Canary untouched;
    EXPECT_EQ(S::CopyPathForward("abc", untouched.bytes, 0), untouched.bytes);
    // The size is signed here. A negative one must behave like zero and not turn into a huge
    // unsigned length; the destination is returned in both cases.
    EXPECT_EQ(S::CopyPathBackward("abc", untouched.bytes, -5), untouched.bytes);
    EXPECT_TRUE(untouched.UntouchedFrom(0));
    EXPECT_EQ(S::CopyPathForward("abc", nullptr, 10), nullptr);
}

TEST(StringsCopy, NormalizeSeparatorsFollowsTheFirstSeparator)
{
    struct Case {
        const char* source;
        int size;
        const char* result;
    };
    // The first separator found sets the style for the rest: "C:\dir/sub/file" starts with a
    // backslash, so both slashes become backslashes. Text without a separator is copied as it is,
    // and the size still counts the terminator.
    const Case cases[] = {
        {"C:\\dir/sub/file", 32, "C:\\dir\\sub\\file"},
        {"/a\\b\\c", 32, "/a/b/c"},
        {"plain", 32, "plain"},
        {"abc", 1, ""},
        // The first separator falls on the last byte of the buffer and is cut off.
        {"abc\\d/e", 4, "abc"},
        {"ab\\c/d", 5, "ab\\c"},
    };
    for (const Case& c : cases) {
        Canary buffer;
        EXPECT_EQ(S::NormalizeSeparators(c.source, buffer.bytes, c.size), buffer.bytes);
        EXPECT_STREQ(buffer.bytes, c.result) << c.source << " " << c.size;
        EXPECT_TRUE(buffer.UntouchedFrom(size_t(c.size)));

        // The same in place.
        char inPlace[32];
        std::strcpy(inPlace, c.source);
        // Source and destination are the same buffer, so the helper may not write ahead of the
        // characters it has yet to read. The size limit applies as before: "ab\c/d" with size 5 is
        // cut to "ab\c".
        S::NormalizeSeparators(inPlace, inPlace, c.size);
        EXPECT_STREQ(inPlace, c.result);
    }
    char buffer[8];
    EXPECT_STREQ(S::NormalizeSeparators(nullptr, buffer, sizeof buffer), "");
    EXPECT_EQ(S::NormalizeSeparators("a/b", buffer, 0), nullptr);
    EXPECT_EQ(S::NormalizeSeparators("a/b", nullptr, 8), nullptr);
}

TEST(StringsCopy, StripTrailingSeparatorRemovesOne)
{
    // Only one separator goes per call, so "dir//" keeps its first slash. The empty text at the
    // end of this test has no last character to look at, and null is accepted too.
    char a[] = "dir//";
    S::StripTrailingSeparator(a);
    EXPECT_STREQ(a, "dir/");
    char b[] = "dir\\";
    S::StripTrailingSeparator(b);
    EXPECT_STREQ(b, "dir");
    char c[] = "";
    S::StripTrailingSeparator(c);
    S::StripTrailingSeparator(nullptr);
}

// ---- Comparison and case ----

TEST(StringsCompare, NullsAreUnequalButCompareEqual)
{
    // Equality and ordering treat null differently. Two nulls are not equal, yet Compare returns 0
    // for them and sorts null before text. Code must therefore not replace Equal(a, b) with
    // Compare(a, b) == 0 where null can occur.
    EXPECT_FALSE(S::Equal(nullptr, nullptr));
    EXPECT_FALSE(S::EqualI(nullptr, nullptr));
    EXPECT_FALSE(S::EqualN(nullptr, nullptr, 3));
    EXPECT_FALSE(S::EqualNI("a", nullptr, 3));
    EXPECT_FALSE(CStringEqual()(nullptr, nullptr));
    EXPECT_FALSE(CStringEqualNoCase()(nullptr, "a"));

    EXPECT_EQ(S::Compare(nullptr, nullptr), 0);
    EXPECT_EQ(S::Compare(nullptr, "a"), -1);
    EXPECT_EQ(S::Compare("a", nullptr), 1);
    EXPECT_EQ(S::CompareI(nullptr, "a"), -1);
    EXPECT_EQ(S::CompareNI("a", nullptr, 1), 1);
    EXPECT_EQ(S::CompareNI(nullptr, nullptr, 1), 0);
}

TEST(StringsCompare, CaseFoldingIsASCIIOnly)
{
    EXPECT_TRUE(S::EqualI("GET /Game", "get /gAME"));
    EXPECT_TRUE(CStringEqualNoCase()("Agent", "AGENT"));
    // 0xC9 and 0xE9 are the upper and lower case of one letter in Latin-1. They must stay
    // different, because folding bytes above 127 would damage UTF-8 text and depend on a code
    // page.
    EXPECT_FALSE(S::EqualI("\xC9t\xE9", "\xE9T\xC9"));
    EXPECT_TRUE(S::EqualNI("abcX", "ABCy", 3));
    EXPECT_FALSE(S::EqualNI("abcX", "ABCy", 4));
    EXPECT_TRUE(S::EqualN("abcX", "abcy", 3));
    EXPECT_FALSE(S::EqualN("Abc", "abc", 3));
    EXPECT_TRUE(CStringEqual()("a", "a"));
    EXPECT_FALSE(CStringEqual()("a", "A"));

    EXPECT_LT(S::CompareI("apple", "BANANA"), 0);
    // The case-sensitive order goes by byte value, 'a' (0x61) after 'B' (0x42), which is the
    // reverse of the result without case on the line before.
    EXPECT_GT(S::Compare("apple", "BANANA"), 0);
    EXPECT_EQ(S::CompareI("Same", "sAME"), 0);
    // '_' lies between the upper- and lower-case letters: ordering uses the lowered form,
    // as strcasecmp does.
    EXPECT_GT(S::CompareI("A", "_"), 0);
    EXPECT_EQ(S::CompareNI("prefixA", "PREFIXb", 6), 0);
    // Bytes 128-255 order above ASCII.
    EXPECT_GT(S::CompareI("\xE9", "z"), 0);

    char text[] = "Mixed \xE9 Case";
    S::MakeUpper(text);
    EXPECT_STREQ(text, "MIXED \xE9 CASE");
    S::MakeLower(text);
    EXPECT_STREQ(text, "mixed \xE9 case");
    S::MakeLower(nullptr);
}

// ---- Searches ----

TEST(StringsFind, CharactersWithinTheLimit)
{
    const char* text = "a/b\\c.d/e";
    EXPECT_EQ(S::FindChar(text, '/'), text + 1);
    // The limit counts characters examined. The 'e' sits at index 8, so a limit of 8 covers
    // indexes 0 to 7 and misses it, while 9 reaches it.
    EXPECT_EQ(S::FindCharN(text, 'e', 8), nullptr);
    EXPECT_EQ(S::FindCharN(text, 'e', 9), text + 8);
    // The terminator is not a character that can be found, unlike with strchr, which would return
    // its address.
    EXPECT_EQ(S::FindChar(text, '\0'), nullptr);
    EXPECT_EQ(S::FindChar(kNull, 'a'), nullptr);
    EXPECT_EQ(S::FindLastChar(text, '/'), text + 7);
    // A limit of 7 excludes the slash at index 7, so the last one inside the range is at index 1.
    EXPECT_EQ(S::FindLastCharN(text, '/', 7), text + 1);
    EXPECT_EQ(S::FindAnyChar(text, ".\\"), text + 3);
    EXPECT_EQ(S::FindAnyChar(text, ".\\", 3), nullptr);
    EXPECT_EQ(S::FindAnyChar(text, ""), nullptr);
    EXPECT_EQ(S::FindAnyChar(text, nullptr), nullptr);
    EXPECT_EQ(S::FindAnyChar(text, "a", 0), nullptr);
    EXPECT_EQ(S::FindSeparator(text), text + 1);
    EXPECT_EQ(S::FindSeparator("abc"), nullptr);
    EXPECT_EQ(S::FindLastSeparator(text), text + 7);
    EXPECT_EQ(S::FindLastSeparator2(text, 7), text + 3);
    EXPECT_EQ(S::FindLastSeparator(kNull), nullptr);

    char writable[] = "x/y";
    char* at = S::FindChar(writable, '/');
    ASSERT_EQ(at, writable + 1);
    *at = '_';
    EXPECT_STREQ(writable, "x_y");
}

TEST(StringsFind, FileNamesAndExtensions)
{
    struct Case {
        const char* path;
        const char* fileName;
        const char* extension;
        const char* dot;
    };
    // The extension is looked for in the file name only, so the dot in "dir.d/file" does not
    // count. A name ending in a dot has an empty extension, but FindExtensionDot still points at
    // that dot. A leading dot counts as the start of an extension, as in ".hidden".
    const Case cases[] = {
        {"a.tar.gz", "a.tar.gz", "gz", ".gz"},
        {"dir.d/file", "file", "", ""},
        {"C:\\Games\\Sound.TSR", "Sound.TSR", "TSR", ".TSR"},
        {"dir/", "", "", ""},
        {"dir\\.hidden", ".hidden", "hidden", ".hidden"},
        {"trailing.", "trailing.", "", "."},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        const size_t length = std::strlen(c.path);
        EXPECT_STREQ(S::FindFileName(c.path), c.fileName) << c.path;
        EXPECT_STREQ(S::FindExtension(c.path), c.extension) << c.path;
        EXPECT_STREQ(S::FindExtensionDot(c.path), c.dot) << c.path;
        // "No extension" is the path's own terminator, not some other empty text.
        if (!*c.extension && !*c.dot) {
            EXPECT_EQ(S::FindExtension(c.path), c.path + length) << c.path;
            EXPECT_EQ(S::FindExtensionDot2(c.path), c.path + length) << c.path;
        }
        EXPECT_EQ(S::FindFileNameConst(c.path), S::FindFileName(c.path));
        EXPECT_EQ(S::FindExtensionConst(c.path), S::FindExtension(c.path));
    }
    // Null input yields an empty text instead of null, so the result can be read without a check.
    // It cannot point into the path as the other results do.
    for (const char* result : {S::FindFileName(kNull), S::FindExtension(kNull), S::FindExtensionDot(kNull)}) {
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, "");
    }
}

TEST(StringsFind, SubstringsWithinTheLimit)
{
    const char* text = "abcdefabc";
    EXPECT_EQ(S::Find(text, ""), text);
    // The whole match must lie within the limit: "ef" covers indexes 4 and 5, so 5 characters are
    // too few and 6 are enough.
    EXPECT_EQ(S::Find(text, "ef", 5), nullptr);
    EXPECT_EQ(S::FindN(text, "ef", 6), text + 4);
    EXPECT_EQ(S::Find(text, "abc"), text);
    EXPECT_EQ(S::Find(text, "zz"), nullptr);
    EXPECT_EQ(S::Find(kNull, "a"), nullptr);
    EXPECT_EQ(S::Find(text, nullptr), nullptr);
    EXPECT_EQ(S::Find("ab", "abc"), nullptr);
    EXPECT_EQ(S::FindNoCase(text, "DEF"), text + 3);
    EXPECT_EQ(S::FindNoCase(text, "DEF", 5), nullptr);

    EXPECT_EQ(S::FindLast(text, "abc"), text + 6);
    // The last "abc" covers indexes 6 to 8 and needs a limit of 9. With 8 the search falls back to
    // the match at the start; a limit beyond the end, such as 100, does no harm.
    EXPECT_EQ(S::FindLast(text, "abc", 8), text);
    EXPECT_EQ(S::FindLast(text, "abc", 100), text + 6);
    EXPECT_EQ(S::FindLastNoCase(text, "ABC", 9), text + 6);
    EXPECT_EQ(S::FindLastNoCase(text, "XYZ"), nullptr);
    EXPECT_EQ(S::FindLast(kNull, "a"), nullptr);
    // An empty text matches everywhere, so the last match is at the limit itself.
    EXPECT_EQ(S::FindLast(text, "", 4), text + 4);

    const char* overlapping = "aaaa";
    // Matches may overlap: "aa" occurs at 0, 1 and 2, and a search that stepped over whole matches
    // from the left would stop at 2 only by chance.
    EXPECT_EQ(S::FindLast(overlapping, "aa"), overlapping + 2);
}

// ---- Replacement ----

TEST(StringsReplace, ReplacesAndCutsAtTheSize)
{
    struct Case {
        const char* source;
        size_t size;
        const char* find;
        const char* replacement;
        const char* result;
        bool found;
    };
    // A replacement may be cut in the middle, as in "xyzx" for size 5. In the row with size 2 the
    // match lies behind the part that fits, yet it still counts as found. Replaced text is not
    // searched again, otherwise "a" to "aa" would never end. A null replacement removes the match.
    const Case cases[] = {
        {"abab", 5, "ab", "xyz", "xyzx", true},
        {"abab", 32, "ab", "xyz", "xyzxyz", true},
        {"--ab--", 4, "ab", "XY", "--X", true},
        {"--ab--", 2, "ab", "XY", "-", true},
        {"aaa", 32, "a", "aa", "aaaaaa", true},
        {"keep this", 32, "zz", "y", "keep this", false},
        {"keep this", 5, "zz", "y", "keep", false},
        {"a.b.c", 32, ".", nullptr, "abc", true},
        {"100%I64d%%I64u", 64, "%I64", "%ll", "100%lld%%llu", true},
    };
    for (const Case& c : cases) {
        Canary buffer;
        const char* returned = S::Replace(c.source, buffer.bytes, c.size, c.find, c.replacement);
        // The returned pointer tells whether something was replaced: the buffer if so, the source
        // if not. The buffer receives the text either way, cut to the size, so the two can differ
        // when nothing was found.
        EXPECT_EQ(returned, c.found ? buffer.bytes : c.source) << c.source << " " << c.size;
        EXPECT_STREQ(buffer.bytes, c.result) << c.source << " " << c.size;
        EXPECT_TRUE(buffer.UntouchedFrom(c.size));
    }
}

TEST(StringsReplace, EmptyFindCopiesTheSourceUnchanged)
{
    const char* source = "unchanged text";
    for (const char* find : {"", static_cast<const char*>(nullptr)}) {
        Canary buffer;
        EXPECT_EQ(S::Replace(source, buffer.bytes, 10, find, "x"), source);
        EXPECT_STREQ(buffer.bytes, "unchanged");
        EXPECT_TRUE(buffer.UntouchedFrom(10));
    }
    Canary untouched;
    EXPECT_EQ(S::Replace(nullptr, untouched.bytes, 10, "a", "b"), nullptr);
    EXPECT_EQ(S::Replace(source, nullptr, 10, "a", "b"), source);
    EXPECT_EQ(S::Replace(source, untouched.bytes, 0, "t", "b"), untouched.bytes);
    EXPECT_TRUE(untouched.UntouchedFrom(0));
}

// ---- Hex digits ----

TEST(StringsHex, DigitsAndValues)
{
    EXPECT_EQ(S::HexDigit(0), '0');
    EXPECT_EQ(S::HexDigit(10), 'A');
    // Only the low four bits are used: 0x1F gives the digit for 15.
    EXPECT_EQ(S::HexDigit(0x1F), 'F');
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(S::HexValue(digits[i]), values[i]) << digits[i];
    // These characters lie mostly just outside the three digit ranges, such as '/' and ':' around
    // '0' to '9'. They give 0, so the caller cannot tell them from a real '0' and must check the
    // digit beforehand if that matters.
    for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`', '\xFF'})
        EXPECT_EQ(S::HexValue(c), 0) << int(c);
}

// ---- Hashes ----

TEST(StringsHash, FnvValues)
{
    // Published FNV-1a test vectors for the plain hashes.
    EXPECT_EQ(HashStringFNV1a("", 0x811C9DC5u), 0x811C9DC5u);
    EXPECT_EQ(HashStringFNV1a("a", 0x811C9DC5u), 0xE40C292Cu);
    EXPECT_EQ(HashStringFNV1a("foobar", 0x811C9DC5u), 0xBF9CF968u);
    EXPECT_EQ(HashStringFNV1a("abc", 0), 0xA6B4DA20u);
    EXPECT_EQ(S::Fnv1aHash()("foobar"), 0xBF9CF968u);
    EXPECT_EQ(S::Fnv1aHash()(nullptr), 0x811C9DC5u);

    // The case-insensitive hashes are FNV-1a of the upper-cased bytes (values worked out
    // by hand from the definition); bytes above 127 enter unsigned and unchanged.
    struct Case {
        const char* text;
        uint64_t hash64;
        uint32_t hash32;
    };
    // Both spellings of "/game" must give the same values. The row with 0xE9 would differ if the
    // byte were sign-extended before entering the hash.
    const Case cases[] = {
        {"", 0xCBF29CE484222325ull, 0x811C9DC5u},
        {"a", 0xAF63FC4C860222ECull, 0xC40BF6CCu},
        {"/game", 0x3D66221D7301ADB4ull, 0xD4043654u},
        {"/GAME", 0x3D66221D7301ADB4ull, 0xD4043654u},
        {"fooBar", 0xED91FADFA4BBF528ull, 0x9DE507A8u},
        {"\xE9t", 0x0A6A5E07B6CE20D0ull, 0x25FB1D30u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(S::HashI(c.text), c.hash64) << c.text;
        EXPECT_EQ(HashStringNoCaseFNV64(c.text), c.hash64) << c.text;
        EXPECT_EQ(HashStringNoCaseFNV32(c.text), c.hash32) << c.text;
        EXPECT_EQ(HashCStringNoCase()(c.text), c.hash32) << c.text;
    }
    EXPECT_EQ(S::HashI(nullptr), 0xCBF29CE484222325ull);
    EXPECT_EQ(HashStringNoCaseFNV32(nullptr), 0x811C9DC5u);
    // Also requires HashI to be usable in constant expressions; a change that prevents this stops
    // the build.
    static_assert(S::HashI("/Game") == S::HashI("/gAME"));
}

TEST(StringsHash, CaseInsensitiveHashContainer)
{
    // The keys are bare pointers, so the map neither copies nor owns the text; literals live long
    // enough. Hash and equality must fold case alike, or equal keys could land in different
    // buckets and not be found.
    std::unordered_map<const char*, int, HashCStringNoCase, CStringEqualNoCase> map;
    map["Content-Length"] = 1;
    map["Authorization"] = 2;
    EXPECT_EQ(map.at("content-length"), 1);
    EXPECT_EQ(map.at("AUTHORIZATION"), 2);
    EXPECT_EQ(map.count("Content-Type"), 0u);
}
