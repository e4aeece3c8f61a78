#include "System/Strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace S = Vantrell::String;

namespace {

std::string Bytes(const char* data, size_t count) { return std::string(data, count); }

} // namespace

TEST(StringsUTF, CountUTF8)
{
    struct Case {
        const char* text;
        size_t limit;
        bool ok;
        size_t count;
    };
    const Case cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 100, true, 4},
        {"a\xC3\xA9\xE2\x82\xAC", 3, true, 2},
        {"a\xC3\xA9", 2, false, 1},          // the limit cuts a sequence
        {"ab\x80", 100, false, 2},           // stray continuation byte
        {"\xF8\x88\x80\x80\x80", 100, false, 0},
        {"\xC3\x41", 100, false, 0},         // bad continuation byte
        {"\xE2\x82", 100, false, 0},         // the terminator cuts a sequence
        {"abc", 0, true, 0},
        {nullptr, 100, true, 0},
    };
    for (const Case& c : cases) {
        size_t count = 99;
        EXPECT_EQ(S::CountUTF8(c.text, c.limit, &count), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(count, c.count) << (c.text ? c.text : "(null)");
    }
}

TEST(StringsUTF, UTF16ToUTF8EncodesEveryRange)
{
    struct Case {
        std::u16string units; // terminated by the converter's input below
        std::string bytes;
    };
    const Case cases[] = {
        {u"A\x7F", "A\x7F"},
        {u"\x80\x7FF", "\xC2\x80\xDF\xBF"},
        {u"\x800\xFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        // Unpaired surrogates are encoded as code points of their own.
        {u"\xDC00", "\xED\xB0\x80"},
        {u"\xD800" u"A", "\xED\xA0\x80" "A"},
    };
    for (const Case& c : cases) {
        char out[32];
        size_t written = 0, read = 0;
        EXPECT_EQ(S::UTF16ToUTF8(out, sizeof out, c.units.c_str(), -1, &written, &read), 0);
        EXPECT_EQ(written, c.bytes.size() + 1);
        EXPECT_EQ(read, c.units.size() + 1);
        EXPECT_EQ(Bytes(out, written), c.bytes + '\0');
    }
}

TEST(StringsUTF, UTF16ToUTF8StopsWhereItMust)
{
    const char16_t smiley[] = {0xD83D, 0xDE00, 0x0000};
    char out[8];
    size_t written = 9, read = 9;

    EXPECT_EQ(S::UTF16ToUTF8(out, 5, smiley, 3, &written, &read), 0);
    EXPECT_EQ(Bytes(out, written), Bytes("\xF0\x9F\x98\x80", 5));

    // The 4-byte sequence does not fit in 3 bytes.
    EXPECT_EQ(S::UTF16ToUTF8(out, 3, smiley, 3, &written, &read), 4);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);

    // The sequence fits but the terminator does not.
    EXPECT_EQ(S::UTF16ToUTF8(out, 4, smiley, -1, &written, &read), 1);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(read, 2u);

    // Counted text without a terminator: -1 after all of it.
    const char16_t ab[] = {u'a', u'b'};
    EXPECT_EQ(S::UTF16ToUTF8(out, sizeof out, ab, 2, &written, &read), -1);
    EXPECT_EQ(Bytes(out, written), "ab");

    // A lead surrogate whose follower lies beyond the count is left unread.
    EXPECT_EQ(S::UTF16ToUTF8(out, sizeof out, smiley, 1, &written, &read), -1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);

    EXPECT_EQ(S::UTF16ToUTF8(out, sizeof out, smiley, -1, nullptr, nullptr), 0);
}

TEST(StringsUTF, UTF8ToUTF16StopsWhereItMust)
{
    const char smiley[] = "\xF0\x9F\x98\x80";
    char16_t out[4] = {};
    size_t written = 9, read = 9;

    EXPECT_EQ(S::UTF8ToUTF16(out, 1, smiley, -1, &written, &read), 1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);

    EXPECT_EQ(S::UTF8ToUTF16(out, 2, smiley, -1, &written, &read), 1);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);

    EXPECT_EQ(S::UTF8ToUTF16(out, 3, smiley, -1, &written, &read), 0);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(read, 5u);
    EXPECT_EQ(out[2], 0);

    // Counted text: used up (-1), or a sequence running past its end (minus its length).
    EXPECT_EQ(S::UTF8ToUTF16(out, 4, "ab", 2, &written, &read), -1);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(S::UTF8ToUTF16(out, 4, "a\xE2\x82\xAC", 3, &written, &read), -3);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(read, 1u);

    // A terminated text whose last sequence is cut by the terminator: nothing is read
    // past the terminator (the buffer is exactly that long, so ASan would see it).
    auto cut = std::make_unique<char[]>(4);
    std::memcpy(cut.get(), "a\xE2\x82", 4);
    EXPECT_EQ(S::UTF8ToUTF16(out, 4, cut.get(), -1, &written, &read), -3);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(read, 1u);
}

TEST(StringsUTF, UTF8ToUTF16DecodesLeniently)
{
    struct Case {
        const char* bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"\x80", u"\x80"},                         // a lone continuation byte is its own value
        {"\xC3\xA9\xE2\x82\xAC", u"\xE9\x20AC"},
        {"\xED\xA0\x80", u"\xD800"},               // surrogate code points pass as one unit
        {"\xF4\x90\x80\x80", u"\xFFFD"},           // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", u"\xFFFD"},       // five-byte form
        {"\xFC\x84\x80\x80\x80\x80", u"\xFFFD"},   // six-byte form
    };
    for (const Case& c : cases) {
        char16_t out[8];
        size_t written = 0;
        EXPECT_EQ(S::UTF8ToUTF16(out, 8, c.bytes, -1, &written, nullptr), 0) << c.bytes;
        EXPECT_EQ(std::u16string(out, written), c.units + u'\0') << c.bytes;
    }
}

TEST(StringsUTF, RoundTrip)
{
    const std::string text = "Install to \xC3\x9C" "bersicht \xE2\x82\xAC 5 \xF0\x9F\x8E\xAE \xE6\x97\xA5\xE6\x9C\xAC";
    std::vector<char16_t> wide(text.size() + 1);
    size_t units = 0;
    ASSERT_EQ(S::UTF8ToUTF16(wide.data(), wide.size(), text.c_str(), -1, &units, nullptr), 0);
    std::vector<char> back(text.size() + 1);
    size_t bytes = 0;
    ASSERT_EQ(S::UTF16ToUTF8(back.data(), back.size(), wide.data(), ptrdiff_t(units), &bytes, nullptr), 0);
    EXPECT_EQ(std::string(back.data()), text);
    EXPECT_EQ(bytes, text.size() + 1);
}

TEST(StringsUTF, WideText)
{
    const S::WideText empty(nullptr);
    EXPECT_EQ(empty.Capacity(), 1u);
    EXPECT_EQ(empty.Units()[0], 0);

    const S::WideText small("h\xC3\xA9");
    EXPECT_EQ(small.Capacity(), 4u);
    EXPECT_EQ(std::u16string(small.Units()), u"h\xE9");

    const std::string longText(400, 'w');
    const S::WideText large(longText.c_str());
    EXPECT_EQ(large.Capacity(), 401u);
    EXPECT_EQ(std::u16string(large.Units()), std::u16string(400, u'w'));

    // Input cut inside a sequence still gives a terminated text.
    const S::WideText cut("ab\xE2\x82");
    EXPECT_EQ(std::u16string(cut.Units()), u"ab");
}
