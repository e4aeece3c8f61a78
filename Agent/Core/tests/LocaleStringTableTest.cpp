// The built-in text table: every locale holds the same 232 keys, columns land in the right
// maps, and the download engine's English texts are as fixed.
#include "Agent/Core/LocaleStringTable.h"

#include <gtest/gtest.h>

namespace {

using Agent::GetLocaleStringTable;
using Agent::LocaleStringTable;

// A plain search over kLocales by exact, case-sensitive text. An unknown code gives -1, and the
// tests pass the result straight to Map, so they may name only codes that the table lists.
int IndexOf(const char* code)
{
    for (int i = 0; i < LocaleStringTable::kLocaleCount; ++i)
        if (std::string(LocaleStringTable::kLocales[i]) == code)
            return i;
    return -1;
}

TEST(LocaleStringTableTest, EveryLocaleHoldsTheSameKeys)
{
    const LocaleStringTable& table = GetLocaleStringTable();
    EXPECT_EQ(table.CurrentLocale(), LocaleStringTable::LocaleCode("enUS"));
    // LocaleCode packs the four letters with the first one in the highest byte: 'e' 0x65, 'n'
    // 0x6e, 'U' 0x55, 'S' 0x53.
    EXPECT_EQ(table.CurrentLocale(), 0x656e5553u);
    const auto& english = table.Map(0);
    ASSERT_EQ(english.size(), 232u);
    for (int i = 0; i < LocaleStringTable::kLocaleCount; ++i) {
        const auto& map = table.Map(i);
        // This has to stop the test on a mismatch, because the walk below ends on this map's end
        // alone and would carry the English iterator past its own.
        ASSERT_EQ(map.size(), 232u) << LocaleStringTable::kLocales[i];
        auto a = english.begin();
        for (auto b = map.begin(); b != map.end(); ++a, ++b)
            EXPECT_EQ(a->first, b->first) << LocaleStringTable::kLocales[i];
    }
    // Czech has no translation: its column repeats English throughout.
    EXPECT_EQ(table.Map(IndexOf("csCZ")), english);
    EXPECT_EQ(table.Find("NoSuchKey"), nullptr);
    // The failed lookup above must not have added the key to a map as a side effect.
    for (int i = 0; i < LocaleStringTable::kLocaleCount; ++i)
        EXPECT_EQ(table.Map(i).count("NoSuchKey"), 0u);
}

TEST(LocaleStringTableTest, TheDownloadEnginesEnglishTextsAreFixed)
{
    const LocaleStringTable& table = GetLocaleStringTable();
    // The placeholders are part of what is fixed: number, kind and order of each %s and %d are
    // compared as text, for example download before upload in TransferRateInfo.
    const std::pair<const char*, const char*> fixed[] = {
        {"Bytes", "%s bytes"},
        {"Kilobytes", "%s KB"},
        {"Megabytes", "%s MB"},
        {"Gigabytes", "%s GB"},
        {"UnitsPerSecond", "%s/s"},
        {"DownloadRateInfo", "Download Rate: %s"},
        {"UploadRateInfo", "Upload Rate: %s"},
        {"TransferRateInfo", "Transfer Rate: %s down, %s up"},
        {"TransferredInfo", "Transferred: %s down, %s up"},
        {"DownloadedInfo", "Downloaded: %s"},
        {"UploadedInfo", "Uploaded: %s"},
        {"PeerIDInfo", "Peer ID: %s"},
        {"LocalAddressInfo", "Local Address: %s"},
        {"PublicAddressInfo", "Public Address: %s"},
        {"DownloadHashInfo", "Download Hash: %s"},
        {"DownloadTimeInfo", "Total Download Time: %s"},
        {"EstimatedTimeInfo", "Estimated Time Remaining: %s"},
        {"AboutXHours", "About %d hours"},
        {"AboutXMinutes", "About %d minutes"},
        {"LessThan2Minutes", "Less than 2 minutes"},
        {"Seconds", "secs"},
        {"Minutes", "mins"},
        {"Hours", "hrs"},
        {"Days", "days"},
    };
    for (const auto& [key, text] : fixed) {
        const std::string* found = table.Find(key);
        // Stops at a missing key, since the next line dereferences the pointer.
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, text) << key;
    }
}

TEST(LocaleStringTableTest, ColumnsGoToTheirLocalesMaps)
{
    // A table of its own, because SetLocale below changes the current locale and the first test
    // expects the shared table to stand at enUS.
    LocaleStringTable table;
    // Column 2 of the table is German, column 13 Russian, whatever the storage order.
    EXPECT_EQ(table.Map(IndexOf("deDE")).at("Cancel"), "Abbrechen");
    EXPECT_EQ(table.Map(IndexOf("ruRU")).at("Cancel"), "Отмена");
    EXPECT_EQ(table.Map(IndexOf("enGB")).at("Cancel"), "Cancel");
    ASSERT_TRUE(table.SetLocale("frFR"));
    EXPECT_EQ(*table.Find("Cancel"), "Annuler");
    EXPECT_EQ(table.CurrentLocale(), LocaleStringTable::LocaleCode("frFR"));
    // A refused locale leaves the one before it in force, so Find still answers in French until
    // the default is set again.
    EXPECT_FALSE(table.SetLocale("xxXX"));
    EXPECT_EQ(*table.Find("Cancel"), "Annuler");
    table.SetDefaultLocale();
    EXPECT_EQ(*table.Find("Cancel"), "Cancel");
}

} // namespace
