/*
 * Checks a settings store that reads name and value pairs from XML text and falls back to the
 * caller's default for a name it lacks. Each test fills a store of its own, so no pairs carry
 * over; the shared instance is reached just once, to compare its address.
 */
#include "Agent/Core/SettingsStore.h"

#include "Agent/Core/AgentLog.h"
#include "AgentLogTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

// Element and attribute names match in either case, while the setting names themselves are case
// sensitive: "a" gives "lower" and "A" gives "upper".
TEST(AgentSettingsStore, ReadsSettingElementsAnywhere)
{
    SettingsStore store;
    EXPECT_TRUE(store.Load(R"(<config><group><Setting NAME="url_retry" VALUE="3"/></group>)"
                           R"(<setting name="a" value="lower"/><setting name="A" value="upper"/>)"
                           R"(<setting name="no_value"/><other name="x" value="1"/>)"
                           R"(<setting name="dup" value="1"/><setting name="dup" value="2"/></config>)"));
    EXPECT_EQ(store.GetInt("url_retry", 10), 3);
    EXPECT_EQ(store.GetString("a", ""), "lower");
    EXPECT_EQ(store.GetString("A", ""), "upper");
    // A setting without a value yields the default, an element of another name is skipped, and of
    // two equal names the later value stays.
    EXPECT_EQ(store.GetString("no_value", "default"), "default");
    EXPECT_EQ(store.GetString("x", "unset"), "unset");
    EXPECT_EQ(store.GetInt("dup", 0), 2);
    EXPECT_NE(store.GetText().find("url_retry"), std::string::npos);
}

// The first lookup stores its default 7, which then reads back as the text "7" and outlasts both
// another default and a document that does not name it.
TEST(AgentSettingsStore, LookupsStoreDefaultsThatLaterDocumentsKeep)
{
    SettingsStore store;
    EXPECT_EQ(store.GetInt("tracker_report_modifier", 7), 7);
    EXPECT_EQ(store.GetString("tracker_report_modifier", "other"), "7");
    EXPECT_EQ(store.GetString("name", "value"), "value");
    EXPECT_EQ(store.GetString("name", "second default"), "value");

    EXPECT_TRUE(store.Load(R"(<settings><setting name="url_timeout" value="5000"/></settings>)"));
    EXPECT_EQ(store.GetInt("tracker_report_modifier", 100), 7);
    EXPECT_EQ(store.GetInt("url_timeout", 60000), 5000);
}

TEST(AgentSettingsStore, NumberReading)
{
    SettingsStore store;
    ASSERT_TRUE(store.Load(R"(<s><setting name="word" value="abc"/><setting name="neg" value="-12"/>)"
                           R"(<setting name="mixed" value="12abc"/><setting name="big" value="99999999999"/></s>)"));
    // The default covers a missing name only: "abc" is present, so it reads as 0 and not as 5.
    EXPECT_EQ(store.GetInt("word", 5), 0);
    EXPECT_EQ(store.GetInt("neg", 5), -12);
    EXPECT_EQ(store.GetInt("mixed", 5), 12);
    EXPECT_EQ(store.GetInt("big", 5), INT32_MAX);
    EXPECT_EQ(store.GetInt("negative_default", -4), -4);
    EXPECT_EQ(store.GetString("negative_default", ""), "-4");
}

TEST(AgentSettingsStore, MalformedDocumentsKeepWhatWasRead)
{
    SettingsStore store;
    ASSERT_TRUE(store.Load(R"(<s><setting name="earlier" value="1"/></s>)"));
    // The mismatched end tag makes Load fail, yet the pair read before it is stored.
    EXPECT_FALSE(store.Load(R"(<s><setting name="before_error" value="2"/><broken></s>)"));
    EXPECT_EQ(store.GetInt("earlier", 0), 1);
    EXPECT_EQ(store.GetInt("before_error", 0), 2);
    EXPECT_FALSE(store.Load(""));
    EXPECT_EQ(store.GetInt("earlier", 0), 1);
}

TEST(AgentSettingsStore, DownloadFromNoServerKeepsThePairs)
{
    SettingsStore store;
    ASSERT_TRUE(store.Load(R"(<s><setting name="kept" value="1"/></s>)"));
    // Relies on nothing listening at port 1 of the local machine, so that the download fails.
    EXPECT_FALSE(store.Download("http://127.0.0.1:1/agent.xml", "", nullptr));
    EXPECT_EQ(store.GetInt("kept", 0), 1);
    EXPECT_EQ(store.GetText(), R"(<s><setting name="kept" value="1"/></s>)");
    EXPECT_EQ(&SettingsStore::Instance(), &SettingsStore::Instance());
}
