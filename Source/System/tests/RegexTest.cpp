/*
 * Checks compiling, group lookup and searching of regular expressions, including patterns that do
 * not compile and searches that run too long.
 */
#include "System/Regex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Vantrell::Regex;

TEST(Regex, CaselessNamedGroupsAndLimits)
{
    const Regex pattern("^Base(?<number>\\d+)?(?:-(\\w+))?$", Regex::kCaseless);
    ASSERT_TRUE(pattern.IsValid());
    EXPECT_EQ(pattern.GroupCount(), 2u);
    EXPECT_EQ(pattern.GroupNumber("number"), 1);
    EXPECT_EQ(pattern.GroupNumber("missing"), -1);
    std::vector<Regex::Group> groups;
    ASSERT_TRUE(pattern.Search("base42", &groups));
    // Entry 0 is the whole match, so two groups give three entries; a group that took no part has
    // start -1.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[1].start, 4);
    EXPECT_EQ(groups[1].length, 2u);
    EXPECT_EQ(groups[2].start, -1);
    EXPECT_FALSE(Regex("^base$").Search("BASE"));

    EXPECT_FALSE(Regex("(").IsValid());
    EXPECT_FALSE(Regex("(").Search("("));

    // Catastrophic backtracking ends at the match limit as no match.
    const Regex nested("^(\\d+)*$");
    // The first digit run takes the whole text at once, so length alone does not reach the limit.
    EXPECT_TRUE(nested.Search(std::string(5000, '1')));
    EXPECT_FALSE(nested.Search(std::string(64, '1') + "x"));
}

} // namespace
