/*
 * Checks joining, splitting and ending paths, and matching names against wildcards, mostly through
 * tables of cases. Both slash and backslash count as separators, and the first one in a path
 * decides which kind is added. Buffers are filled with '#' beforehand: the byte just past the
 * stated size must still be '#' afterwards, which shows that a cut result stayed within its room.
 */
#include "System/Strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace S = Vantrell::String;

TEST(StringsPath, JoinPath)
{
    struct Case {
        const char* base;
        const char* relative;
        size_t size;
        const char* result;
    };
    // Leading separators of the relative part are dropped, and an empty or null base adds none. In
    // "a/b\\" the first separator is a slash, so the trailing backslash becomes one. Size 8 holds
    // seven characters and the terminator, so "dir/abcdef" is cut to "dir/abc".
    const Case cases[] = {
        {"/Users/Shared", "/Logs/Agent.log", 64, "/Users/Shared/Logs/Agent.log"},
        {"", "/a/b", 64, "a/b"},
        {nullptr, "\\\\a", 64, "a"},
        {"dir/", "x", 64, "dir/x"},
        {"C:\\dir\\", "x", 64, "C:\\dir\\x"},
        {"C:\\Games", "Data/Sound.TSR", 64, "C:\\Games\\Data\\Sound.TSR"},
        {"a/b\\", "c", 64, "a/b/c"},
        {"base", nullptr, 64, "base/"},
        {"dir", "//x", 64, "dir/x"},
        {"dir", "abcdef", 8, "dir/abc"},
        // A base that fills the buffer loses its last character to the separator.
        {"abcd", "x", 5, "abc/"},
        {"abcd", "x", 1, ""},
    };
    for (const Case& c : cases) {
        char buffer[80];
        std::memset(buffer, '#', sizeof buffer);
        S::JoinPath(buffer, c.size, c.base, c.relative);
        EXPECT_STREQ(buffer, c.result) << (c.base ? c.base : "(null)") << " + " << (c.relative ? c.relative : "(null)");
        EXPECT_EQ(buffer[c.size], '#');
    }

    char untouched[4] = {'#', '#', '#', '#'};
    S::JoinPath(untouched, 0, "a", "b");
    EXPECT_EQ(untouched[0], '#');
    S::JoinPath(nullptr, 10, "a", "b");

    std::string joined = "old";
    S::JoinPathString(joined, "C:\\Program Files", "/Game/Game.exe");
    EXPECT_EQ(joined, "C:\\Program Files\\Game\\Game.exe");
    S::JoinPathString(joined, std::string(2000, 'd').c_str(), "x");
    // A result that is too long is cut to 1024 characters: 1023 of the base and the separator,
    // leaving no room for "x".
    EXPECT_EQ(joined, std::string(1023, 'd') + "/");
}

TEST(StringsPath, SplitPath)
{
    struct Case {
        const char* path;
        int directorySize;
        size_t nameSize;
        const char* directory;
        const char* name;
    };
    // The directory keeps its trailing separator, and the split is at the last separator of either
    // kind. The two sizes cut independently: with 5 and 3, "long/dir/" becomes "long" and "name"
    // becomes "na".
    const Case cases[] = {
        {"file.txt", 32, 32, "", "file.txt"},
        {"a/b/", 32, 32, "a/b/", ""},
        {"a/b\\c.txt", 32, 32, "a/b\\", "c.txt"},
        {"/root", 32, 32, "/", "root"},
        {"long/dir/name", 5, 3, "long", "na"},
        {"long/dir/name", 1, 1, "", ""},
        {nullptr, 32, 32, "", ""},
    };
    for (const Case& c : cases) {
        char directory[40];
        char name[40];
        std::memset(directory, '#', sizeof directory);
        std::memset(name, '#', sizeof name);
        S::SplitPath(c.path, directory, c.directorySize, name, c.nameSize);
        EXPECT_STREQ(directory, c.directory) << (c.path ? c.path : "(null)");
        EXPECT_STREQ(name, c.name) << (c.path ? c.path : "(null)");
        EXPECT_EQ(directory[c.directorySize], '#');
        EXPECT_EQ(name[c.nameSize], '#');
    }

    // Either buffer may be missing or have no room.
    char name[16];
    S::SplitPath("dir/file", nullptr, 0, name, sizeof name);
    EXPECT_STREQ(name, "file");
    char directory[4] = {'#', '#', '#', '#'};
    S::SplitPath("dir/file", directory, 0, nullptr, 0);
    S::SplitPath("dir/file", directory, -1, nullptr, 0);
    S::SplitPath(nullptr, directory, 0, nullptr, 0);
    EXPECT_EQ(directory[0], '#');
}

TEST(StringsPath, AddTrailingSeparator)
{
    struct Case {
        const char* text;
        int size;
        char separator;
        const char* result;
    };
    // A separator already at the end is replaced if it is of the wrong kind. In a full buffer it
    // takes the place of the last character, so "abcd" in 5 bytes becomes "abc/". Sizes 1 and -3
    // leave the text unchanged.
    const Case cases[] = {
        {"dir", 16, 0, "dir/"},
        {"C:\\dir", 16, 0, "C:\\dir\\"},
        {"dir/", 16, 0, "dir/"},
        {"a\\b/", 16, 0, "a\\b\\"},
        {"dir", 16, '\\', "dir\\"},
        {"dir/", 16, '\\', "dir\\"},
        {"", 16, 0, "/"},
        {"abcd", 5, 0, "abc/"},
        {"abc\\", 5, '/', "abc/"},
        {"abc", 1, 0, "abc"},
        {"abc", -3, 0, "abc"},
    };
    for (const Case& c : cases) {
        char buffer[24];
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, c.text);
        AddTrailingSeparator(buffer, c.size, c.separator);
        EXPECT_STREQ(buffer, c.result) << c.text << " " << c.size;
        // With size 1 the byte at that index belongs to "abc" itself, and a negative size is no
        // valid index, so the check applies just where the text fits.
        if (c.size > 0 && size_t(c.size) > std::strlen(c.text)) {
            EXPECT_EQ(buffer[c.size], '#');
        }
    }
    AddTrailingSeparator(nullptr, 16, 0);
}

TEST(StringsPath, MatchWildcard)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool matches;
    };
    // Case is ignored and the pattern has to cover the whole text. A question mark takes exactly
    // one character and a star any number, including none. A backslash makes the next character
    // literal, and at the end of the pattern it stands for itself.
    const Case cases[] = {
        {"Data/Sound.TSR", "*.tsr", true},
        {"Data/Sound.TSR.bak", "*.tsr", false},
        {"a", "a*", true},
        {"", "*", true},
        {"", "", true},
        {"abc", "", false},
        {"ab", "?", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"*", "\\*", true},
        {"a", "\\*", false},
        {"", "\\*", false},
        {"a?b", "a\\?b", true},
        {"axb", "a\\?b", false},
        {"x\\", "x\\", true},
        {"ABC", "a*c", true},
        {"abc", "**c", true},
        {"aXbXc", "*x*x*", true},
        {"abcabd", "*abd", true},
        {"abcabc", "*abd", false},
        {"abc", "*?", true},
        {"", "*?", false},
        {"file*.txt", "*\\*.txt", true},
        {"file.txt", "*\\*.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S::MatchWildcard(c.text, c.pattern), c.matches) << "'" << c.text << "' ~ '" << c.pattern << "'";

    EXPECT_TRUE(S::MatchWildcard(nullptr, "*"));
    EXPECT_FALSE(S::MatchWildcard("a", nullptr));
}

TEST(StringsPath, MatchWildcardBacktracksOnlyToTheLastStar)
{
    // Patterns come from downloads: many stars over a long text must not take exponential
    // time (this pair took longer than 30 s when every star was retried).
    const std::string text(64, 'a');
    EXPECT_FALSE(S::MatchWildcard(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(S::MatchWildcard((text + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*b"));
    // The question mark before the final b makes the matcher retry positions over 4000 characters,
    // still without a match because the text has no b.
    EXPECT_FALSE(S::MatchWildcard(std::string(4000, 'a').c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*?b"));
}
