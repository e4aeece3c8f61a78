/*
 * Exercises the message formatter and the string, path and size helpers of the installer. A format
 * such as "{Installing%s}" is looked up in the shared localization table by the text between the
 * braces. A usable localized value is formatted with the arguments, and otherwise the key itself
 * is formatted and shown in angle brackets. That table outlives a single test, so the fixture
 * empties it before and after each one, and the bracketed expectations depend on that.
 */
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/SymbolTable.h"

#include <gtest/gtest.h>

namespace {

class InstallerText : public ::testing::Test {
protected:
    // A leftover translation would replace the bracketed fallback that many expectations spell
    // out.
    void SetUp() override { InstallerLocalizationTable().Clear(); }
    void TearDown() override { InstallerLocalizationTable().Clear(); }
};

// Which localized values a key's directives accept: the same arguments with the same types.
TEST_F(InstallerText, LocalizedFormatsAreCheckedAgainstTheirKey)
{
    // The key "Installing%s" supplies one string. A value whose directives do not match that is
    // dropped whole, so "%d" yields the key with its own %s filled in, "<Installinga.dat>", and
    // the argument is not read as an integer.
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"Installing %s", "Installing a.dat"},
        {"%d", "<Installinga.dat>"},          // another type
        {"%s %s", "<Installinga.dat>"},       // more arguments
        {"%n", "<Installinga.dat>"},          // refused directive
        {"%*s", "<Installinga.dat>"},         // refused width argument
        {"%.*s", "<Installinga.dat>"},
        {"%1$s", "a.dat"},                    // positional
        {"100%% %s", "100% a.dat"},           // "%%" is free
        {"%2$s", "<Installinga.dat>"},        // a position the key has not
        {"%1$s %s", "<Installinga.dat>"},     // mixed forms
        {"%99999s", "<Installinga.dat>"},     // absurd width
        {"50% done", "<Installinga.dat>"},    // "% d" would take an integer
        {"%", "<Installinga.dat>"},
        {"no argument", "<Installinga.dat>"}, // fewer arguments
    };
    for (const Case& c : cases) {
        InstallerLocalizationTable().SetSymbol("Installing%s", c.value);
        EXPECT_EQ(FormatInstallerMessage("{Installing%s}", "a.dat"), c.expected) << c.value;
    }
}

TEST_F(InstallerText, MessagesConsumeArgumentsKeyByKey)
{
    // A missing key keeps its directives inside the brackets, so later keys get their own.
    InstallerLocalizationTable().SetSymbol("Copy%sTo%s", "copy %2$s <- %1$s");
    InstallerLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
    // The missing first key still uses up 5 and "a", which leaves "b" and "c" for the copy key.
    // Its value names them by position, so %2$s prints "c" before %1$s prints "b".
    EXPECT_EQ(FormatInstallerMessage("{Error%dOpening%s} {Copy%sTo%s} {ContactTechSupport} (X)", 5, "a", "b", "c"),
              "<Error5Openinga> copy c <- b Call us. (X)");
    // An argument is never substituted.
    EXPECT_EQ(FormatInstallerMessage("{CouldntOpenFile%s}", "{ContactTechSupport}%n"),
              "<CouldntOpenFile{ContactTechSupport}%n>");
    // Directives outside braces take their argument in order too.
    EXPECT_EQ(FormatInstallerMessage("Expat: %s at line %u of \"%s\". {ContactTechSupport}", "bad", 3u, "/p"),
              "Expat: bad at line 3 of \"/p\". Call us.");
    // Output is cut at 4095 characters, for a std::string argument as well as for a C string.
    const std::string longText(5000, 'x');
    EXPECT_EQ(FormatInstallerMessage("%s", longText).size(), 4095u);
    EXPECT_EQ(FormatString("%s", longText.c_str()).size(), 4095u);
    EXPECT_EQ(FormatString("%-5s|", "ab"), "ab   |");
}

TEST_F(InstallerText, SizesAndPrettyNames)
{
    // Units are decimal and chosen before rounding: 999999999 is still below 10^9, so it is shown
    // in MB and rounds up to 1000.0.
    EXPECT_EQ(FormatSizeText(12300000), "<12.3MB>");
    EXPECT_EQ(FormatSizeText(999999999), "<1000.0MB>");
    EXPECT_EQ(FormatSizeText(1000000000), "<1.0GB>");
    InstallerLocalizationTable().SetSymbol("%.1fMB", "%.1f Mo");
    EXPECT_EQ(FormatSizeText(2500000), "2.5 Mo");

    EXPECT_EQ(FormatPrettySize("enUS"), "<Pretty_enUS>");
    InstallerLocalizationTable().SetSymbol("Pretty_deDE", "Deutsch 100%% %s %n");
    EXPECT_EQ(FormatPrettySize("deDE"), "Deutsch 100% %s %n"); // never formatted
}

TEST_F(InstallerText, StringAndPathHelpers)
{
    // GetField counts empty fields and gives "" past the end, so an empty field and an absent one
    // look the same to the caller.
    EXPECT_EQ(GetField("a,,b", ',', 0), "a");
    EXPECT_EQ(GetField("a,,b", ',', 1), "");
    EXPECT_EQ(GetField("a,,b", ',', 2), "b");
    EXPECT_EQ(GetField("a,,b", ',', 3), "");
    std::vector<std::string> list;
    // SplitString drops empty fields and appends to the list without clearing it. The result is
    // the size of the whole list, hence 3 after adding "c" to "a" and "b".
    EXPECT_EQ(SplitString(",a,,b,", ',', list), 2u);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString("c", ',', list), 3u);

    EXPECT_EQ(StripTrailingSeparators("/"), "");
    EXPECT_EQ(StripTrailingSeparators("a\\b\\/"), "a\\b");
    // The separator added follows the style the path already uses, with a slash for an empty path.
    EXPECT_EQ(EnsureTrailingPathSeparator(""), "/");
    EXPECT_EQ(EnsureTrailingPathSeparator("a\\b"), "a\\b\\");
    EXPECT_EQ(EnsureTrailingPathSeparator("a/b/"), "a/b/");
    EXPECT_EQ(EnsureTrailingChar("", 'x'), "x");
    EXPECT_EQ(StripTrailingChar("abxx", 'x'), "ab");
    // Matching runs from the left: the first two letters become "b" and the last "a" stays. An
    // empty search text changes nothing.
    EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(RemoveChar("a-b-c", '-'), "abc");
    EXPECT_EQ(ToPosixPath("a\\b/c"), "a/b/c");
    EXPECT_EQ(ToWindowsPath("a\\b/c"), "a\\b\\c");
    // Upper-casing touches ASCII letters and leaves the byte 0xE9 as it is.
    EXPECT_EQ(ToUpper("abZ\xe9"), "ABZ\xe9");
    EXPECT_EQ(InstallerXmlEscape("a&b"), "a&amp;b");
    EXPECT_EQ(InstallerXmlEscape("<\"'>"), "&lt;&quot;'&gt;");

    EXPECT_EQ(GetMediaNameForPath("relative/path"), "<unknown>");
    EXPECT_EQ(GetMediaNameForPath("/usr/lib"), "/");
    // Backslashes are accepted, but the result has slashes. Under /media and /run/media the name
    // takes in the user's folder as well as the volume's, under /Volumes and /mnt just one
    // component.
    EXPECT_EQ(GetMediaNameForPath("\\Volumes\\Disc\\a"), "/Volumes/Disc/");
    EXPECT_EQ(GetMediaNameForPath("/media/ann/Disc/a"), "/media/ann/Disc/");
    EXPECT_EQ(GetMediaNameForPath("/run/media/ann/Disc/a"), "/run/media/ann/Disc/");
    EXPECT_EQ(GetMediaNameForPath("/mnt/usb/a"), "/mnt/usb/");
}

TEST(InstallerFormatSignature, TypesOfTheDirectives)
{
    std::vector<FormatArgType> types;
    // Braces do not hide directives, and "%%" adds no type because it takes no argument.
    ASSERT_TRUE(InstallerFormatSignature("{Error%dOpening%s} %lld %.1f %% %zu", &types));
    EXPECT_EQ(types, (std::vector<FormatArgType>{FormatArgType::Int, FormatArgType::String, FormatArgType::LongLong,
                                                 FormatArgType::Double, FormatArgType::Size}));
    EXPECT_FALSE(InstallerFormatSignature("%n", &types));
    EXPECT_FALSE(InstallerFormatSignature("%*d", &types));
    EXPECT_FALSE(InstallerFormatSignature("%1$s", &types));
    EXPECT_FALSE(InstallerFormatSignature("%ls", &types));
}

} // namespace
