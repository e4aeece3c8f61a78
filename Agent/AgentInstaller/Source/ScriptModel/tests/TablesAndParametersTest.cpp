/*
 * Checks two small lookups: a keyword table that maps names to numbers, and the installer's
 * parameters, stored by index in process-wide state. The parameters must be cleared around a test
 * because they would otherwise carry over.
 */
#include "ScriptModel/InstallerParameters.h"
#include "ScriptModel/KeywordTable.h"

#include <gtest/gtest.h>

namespace {

TEST(KeywordTable, FirstValueWinsAndCaseMatters)
{
    // The entry with the null name marks the end of the array; without it the table could not tell
    // where to stop.
    static const KeywordEntry kEntries[] = {{"copy", 1}, {"move", 2}, {"copy", 3}, {nullptr, 0}};
    const KeywordTable table(kEntries);
    int32_t value = -7;
    EXPECT_TRUE(table.Find("copy", value));
    EXPECT_EQ(value, 1);
    value = -7;
    EXPECT_FALSE(table.Find("Copy", value));
    EXPECT_FALSE(table.Find("absent", value));
    // A failed lookup leaves the caller's value untouched.
    EXPECT_EQ(value, -7);
    EXPECT_EQ(KeywordTable(nullptr).Size(), 0u);
}

TEST(InstallerParameters, SetGetListAndRange)
{
    ClearInstallerParameters();
    EXPECT_EQ(GetInstallerParameter(5), "");
    SetInstallerParameter("one", 20);
    SetInstallerParameter("two", 20);
    SetInstallerParameter("enUS", 14);
    // Index 20 collects its values in a list, and the plain getter returns the latest. Index 14
    // does not add to that list.
    EXPECT_EQ(GetInstallerParameter(20), "two");
    EXPECT_EQ(GetInstallerParameterList(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(GetInstallerParameter(14), "enUS");

    // Indices outside 0..42 are refused: nothing is stored and the getter gives "".
    for (int index : {-1, 43, 1000}) {
        SetInstallerParameter("x", index);
        EXPECT_EQ(GetInstallerParameter(index), "") << index;
    }
    SetInstallerParameter("last", 42);
    EXPECT_EQ(GetInstallerParameter(42), "last");

    ClearInstallerParameters();
    EXPECT_EQ(GetInstallerParameter(20), "");
    EXPECT_EQ(GetInstallerParameter(42), "");
    EXPECT_TRUE(GetInstallerParameterList().empty());
}

} // namespace
