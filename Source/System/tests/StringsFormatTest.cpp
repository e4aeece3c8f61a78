#include "System/Strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// These tests hand non-literal and null formats to the formatter on purpose.
#pragma GCC diagnostic ignored "-Wformat-security"

namespace S = Vantrell::String;

namespace {

// Formats that the compiler must not check: the "%I64" synonym is not printf's own.
const char* Unchecked(const char* format) { return format; }

int CallVFormat(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = S::VFormat(buffer, size, format, args);
    va_end(args);
    return result;
}

} // namespace

TEST(StringsFormat, CutsAtSizeAndReturnsTheWholeLength)
{
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(S::Format(buffer, 8, "%s", "abcdefghij"), 10);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(buffer[8], '#');

    EXPECT_EQ(S::Format(buffer, 1, "%d", 12345), 5);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(S::Format(buffer, sizeof buffer, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(buffer, "42-x");
}

TEST(StringsFormat, NullsAndZeroSizeWriteNothing)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(S::Format(buffer, 0, "%d", 1), 0);
    EXPECT_EQ(S::Format(nullptr, 8, "%d", 1), 0);
    // VFormat itself reports the wanted length even when it may write nothing.
    EXPECT_EQ(CallVFormat(buffer, 0, "%d", 123), 3);
    EXPECT_EQ(CallVFormat(nullptr, 8, "%d", 123), 3);
    EXPECT_EQ(buffer[0], '#');

    const char* noFormat = nullptr;
    EXPECT_EQ(S::Format(buffer, sizeof buffer, noFormat), 0);
    EXPECT_STREQ(buffer, "");
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(CallVFormat(buffer, sizeof buffer, noFormat), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(StringsFormat, I64IsTheSynonymOfLl)
{
    char buffer[64];
    const int64_t big = -9000000000123456789LL;
    EXPECT_EQ(S::Format(buffer, sizeof buffer, Unchecked("%I64d|%I64u|%I64x"), big, uint64_t(1) << 40,
                        uint64_t(0xFEDCBA9876543210ull)),
              51);
    EXPECT_STREQ(buffer, "-9000000000123456789|1099511627776|fedcba9876543210");
    EXPECT_EQ(S::Format(buffer, sizeof buffer, "%lld", static_cast<long long>(big)), 20);
    EXPECT_STREQ(buffer, "-9000000000123456789");

    // The rewrite is textual: it also applies right after an escaped percent sign.
    S::Format(buffer, sizeof buffer, Unchecked("100%%I64d"));
    EXPECT_STREQ(buffer, "100%lld");
    // PrintN is vsnprintf unchanged.
    S::PrintN(buffer, sizeof buffer, "%s %lld", "n", 7LL);
    EXPECT_STREQ(buffer, "n 7");
    EXPECT_EQ(S::PrintN(buffer, 2, "%s", "long"), 4);
    EXPECT_STREQ(buffer, "l");
}

TEST(StringsFormat, LongFormatsAreUsedWholeUnlessRewritten)
{
    const std::string tail(3000, 'b');
    auto buffer = std::make_unique<char[]>(4096);

    const std::string plain = tail + "%d";
    EXPECT_EQ(S::Format(buffer.get(), 4096, Unchecked(plain.c_str()), 7), 3001);
    EXPECT_EQ(std::string(buffer.get()), tail + "7");

    // With "%I64" the rewritten format lives in a 2048-byte work buffer: 2047 characters.
    const std::string rewritten = "%I64d" + tail;
    EXPECT_EQ(S::Format(buffer.get(), 4096, Unchecked(rewritten.c_str()), 5LL), 1 + 2043);
    EXPECT_EQ(std::string(buffer.get()), "5" + std::string(2043, 'b'));
}

TEST(StringsFormat, FixedSizeWrappersStayInTheirBuffers)
{
    const std::string longText(5000, 'z');
    struct Case {
        int (*format)(char*, const char*, ...);
        size_t size;
    };
    const Case cases[] = {{FormatToBuffer, 1024}, {S::FormatLarge, 1088}, {S::FormatSmall, 64}};
    for (const Case& c : cases) {
        // Exactly the documented size, on the heap, so that any overrun shows under ASan.
        auto buffer = std::make_unique<char[]>(c.size);
        EXPECT_EQ(c.format(buffer.get(), "%s", longText.c_str()), 5000);
        EXPECT_EQ(std::strlen(buffer.get()), c.size - 1);
        EXPECT_EQ(c.format(buffer.get(), "%s=%d", "port", 80), 7);
        EXPECT_STREQ(buffer.get(), "port=80");
    }
}
