/*
 * Tests how conflict resolutions, attribute tables, conditions and integers are read and
 * evaluated. Conditions, symbol tables and product rules are process-wide, so the tests that use
 * them clear them first, and the ConditionsTest fixture also resets them afterwards. Machine facts
 * come from a replaceable object, which lets the memory and processor limits be tested with chosen
 * numbers.
 */
#include "ProductRules/ProductSpecific.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/AttributeParser.h"
#include "ScriptModel/Conditions.h"
#include "ScriptModel/SymbolTable.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ConflictResolution, ParseAndReplaceFile)
{
    // With both tables empty, a text key comes out in angle brackets, such as
    // <ContactTechSupport>, so the expected messages do not depend on loaded texts.
    MainSymbols().Clear();
    InstallerLocalizationTable().Clear();
    struct Case {
        const char* value;
        uint32_t kind;
        const char* message;
        bool ok;
    } cases[] = {
        {"replace", ConflictResolution::Replace, "", true},
        {"warn/{Careful}", ConflictResolution::Warn, "{Careful}", true},
        {"already_installed/a/b", ConflictResolution::AlreadyInstalled, "a", true},
        {"overlay_folders", ConflictResolution::OverlayFolders, "", true},
        {"Replace", ConflictResolution::Warn, "", false},
        {"", ConflictResolution::Warn, "", false},
    };
    for (const Case& c : cases) {
        // Starts with a different message so that the test shows Parse overwrites both fields,
        // even when it fails.
        ConflictResolution r{ConflictResolution::Replace, "old"};
        const InstallerStatus status = ConflictResolution::Parse(r, c.value);
        EXPECT_EQ(r.kind, c.kind) << c.value;
        EXPECT_EQ(r.message, c.message) << c.value;
        EXPECT_EQ(status.code, c.ok ? SUCCESS : ERROR) << c.value;
        if (!c.ok) {
            EXPECT_EQ(status.message, std::string("Unrecognized conflict resolution \"") + c.value +
                                          "\". <ContactTechSupport> (ConflictResolution::Parse)");
        }
    }

    using R = ConflictResolution;
    // The path is turned to forward slashes and becomes part of the text key. For Replace, the
    // flag alone decides between this error and SUCCESS.
    EXPECT_EQ(R::ReplaceFile({R::Replace, ""}, "a\\b.txt", true).message, "<Filea/b.txtIsReadOnly>");
    EXPECT_EQ(R::ReplaceFile({R::Replace, ""}, "a\\b.txt", false).code, SUCCESS);
    const InstallerStatus installed = R::ReplaceFile({R::AlreadyInstalled, ""}, "x", true);
    EXPECT_EQ(installed.message, "<InstallerAlreadyInstalled>");
    EXPECT_EQ(installed.category, 108u);
    // A message of the resolution's own takes the place of the default text.
    EXPECT_EQ(R::ReplaceFile({R::AlreadyInstalled, "mine"}, "x", false).message, "mine");
    EXPECT_EQ(R::ReplaceFile({R::OverlayFolders, ""}, "x", false).category, 111u);
    const InstallerStatus warn = R::ReplaceFile({R::Warn, ""}, "a\\b.txt", false);
    EXPECT_EQ(warn.code, WARNING);
    EXPECT_EQ(warn.message, "<Filea/b.txtWillBeOverwritten>");
    // The custom message is not used as a format, so its "%s" stays as written.
    EXPECT_EQ(R::ReplaceFile({R::Warn, "%s kept"}, "a", false).message, "%s kept");
}

TEST(AttributeTable, ParseAllKeepsGoingAndTheLaterErrorWins)
{
    struct Target {
        std::vector<std::string> seen;
    };
    static const AttributeTable<Target> table{
        {"a", [](Target& t, const char* v) { t.seen.push_back(v); return InstallerStatus(); }},
        {"bad", [](Target&, const char* v) { return MakeInstallerError(v); }},
    };
    Target target;
    // Name and value pairs ended by a null, the layout expat hands to a start handler. "A" and "x"
    // are unknown, "a" stores "2", and "bad" fails twice, so the last failure's text "second" is
    // what remains.
    const char* attributes[] = {"A", "1", "a", "2", "bad", "first", "x", "3", "bad", "second", nullptr};
    const InstallerStatus status = ParseAllAttributes(table, target, attributes);
    EXPECT_EQ(target.seen, (std::vector<std::string>{"2"}));
    EXPECT_EQ(status.message, "second");
    EXPECT_EQ(table.Parse(target, "A", "1").message, "Unrecognized attribute \"A\". (AttributeParser::Parse)");
}

class ConditionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Conditions::ClearAll();
        MainSymbols().Clear();
        ProductDataTable().Clear();
    }
    void TearDown() override
    {
        Conditions::ClearAll();
        // The tests pass the address of a local Facts object, so the pointer is dropped before
        // another test can use it.
        Conditions::SetSystemFacts(nullptr);
        SetCurrentProductRules(nullptr);
    }
};

TEST_F(ConditionsTest, SetsAndOptions)
{
    Conditions::SetOption("Opt", true);
    EXPECT_TRUE(Conditions::TestCondition("Opt"));
    EXPECT_FALSE(Conditions::TestCondition("opt"));
    // The name is held both as a condition and as an option. ClearOptions removes only the option,
    // so "Both" still tests true while "Opt" is gone.
    Conditions::SetCondition("Both", true);
    Conditions::SetOption("Both", true);
    Conditions::ClearOptions();
    EXPECT_FALSE(Conditions::TestCondition("Opt"));
    EXPECT_TRUE(Conditions::TestCondition("Both"));
    // A change is stored as an ordinary condition with "HasChanged" appended, so ClearAll removes
    // it too.
    Conditions::SetHasChanged("Lang");
    EXPECT_TRUE(Conditions::TestHasChanged("Lang"));
    EXPECT_TRUE(Conditions::TestCondition("LangHasChanged"));
    Conditions::SetCondition("Both", false);
    EXPECT_FALSE(Conditions::TestCondition("Both"));
    Conditions::ClearAll();
    EXPECT_FALSE(Conditions::TestCondition("LangHasChanged"));
}

// Stands in for the machine. The zero memory and frequency fail any positive suggestion unless a
// test sets them.
struct Facts : Conditions::SystemFacts {
    uint64_t memory = 0;
    uint64_t hz = 0;
    uint32_t cores = 1;
    uint64_t PhysicalMemory() override { return memory; }
    uint64_t CpuFrequency() override { return hz; }
    uint32_t CpuCount() override { return cores; }
};

// Sets one condition of its own, which shows that SetBuiltInConditions also calls the product
// rules.
struct CleanInstallRules : BaseProductSpecific {
    void SetInstallTypeConditions() override { Conditions::SetCondition("CleanInstall", true); }
};

TEST_F(ConditionsTest, BuiltInConditionsAgainstReplacedFacts)
{
    ProductDataTable().SetSymbol("MacOS_SuggestedRAM", "2048");
    ProductDataTable().SetSymbol("Intel_SuggestedMHz", "2000");
    SetCurrentProductRules(std::make_unique<CleanInstallRules>());
    struct Case {
        uint64_t memory;
        uint64_t mhz;
        uint32_t cores;
        bool ram;
        bool cpu;
    } cases[] = {
        {2048ull << 20, 1980, 1, true, true},
        {(2048ull << 20) - (1ull << 20), 1979, 1, false, false},
        {4096ull << 20, 1979, 2, true, true},
    };
    ProductDataTable().SetSymbol("MacOS_SupportedOS", "10,4");
    for (const Case& c : cases) {
        // Without this, EnoughRAM and EnoughCPU set by the first row could hide a missing result
        // in the second.
        Conditions::ClearAll();
        Facts facts;
        facts.memory = c.memory;
        facts.hz = c.mhz * 1000000ull;
        facts.cores = c.cores;
        Conditions::SetSystemFacts(&facts);
        Conditions::SetBuiltInConditions();
        EXPECT_EQ(Conditions::TestCondition("EnoughRAM"), c.ram) << c.memory;
        EXPECT_EQ(Conditions::TestCondition("EnoughCPU"), c.cpu) << c.mhz;
        // These hold in every row, whatever the memory and processor.
        for (const char* name : {"MacOS", "IsAdmin", "SupportedOS", "RecommendedOS", "CleanInstall"})
            EXPECT_TRUE(Conditions::TestCondition(name)) << name;
    }
    // No suggestion passes; "SuggestedRAM" is read when the first key gives 0.
    ProductDataTable().Clear();
    ProductDataTable().SetSymbol("MacOS_SuggestedRAM", "0");
    // 1 GiB is far below this value, so a false EnoughRAM shows that the fallback key was read. No
    // processor suggestion is left in the table, so EnoughCPU passes even at 0 Hz.
    ProductDataTable().SetSymbol("SuggestedRAM", "99999999999");
    Facts small;
    small.memory = 1ull << 30;
    Conditions::SetSystemFacts(&small);
    Conditions::ClearAll();
    Conditions::SetBuiltInConditions();
    EXPECT_FALSE(Conditions::TestCondition("EnoughRAM"));
    EXPECT_TRUE(Conditions::TestCondition("EnoughCPU"));
}

// Set and tested from four threads at once (ThreadSanitizer runs this).
TEST_F(ConditionsTest, ThreadsSetAndTest)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread writes its own names and reads its neighbour's. That reading may be
            // either value at the time, so it is discarded; the shared access is what matters.
            const std::string mine = "T" + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                Conditions::SetCondition(mine, (i & 1) == 0);
                Conditions::SetOption(mine + "o", true);
                (void)Conditions::TestCondition("T" + std::to_string((t + 1) % 4));
                // True at 0, 500, 1000 and 1500, so options are cleared while other threads set
                // them.
                if (i % 500 == 0)
                    Conditions::ClearOptions();
            }
            // The loop ends on the odd 1999, which sets false; this gives the final check a known
            // value.
            Conditions::SetCondition(mine, true);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(Conditions::TestCondition("T" + std::to_string(t)));
}

TEST(InstallerAtoi, ReadsLikeAtoiAndClamps)
{
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"12", 12}, {"  -7x", -7}, {"+3", 3}, {"word", 0}, {"", 0}, {"1?", 1},
                 {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"2147483648", 2147483647}};
    for (const Case& c : cases)
        EXPECT_EQ(InstallerAtoi(c.text), c.value) << c.text;
}

} // namespace
