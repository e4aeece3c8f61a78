// Post-update actions against a temporary install folder, with a sibling folder "outside"
// that no action may reach.
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/PostUpdateActions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace Agent;

// A file that cannot be opened reads as an empty string, so a deleted file shows up as changed
// text where contents are expected.
std::string ReadWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the old contents. The folder must exist already, and a failed write is not reported
// here.
void WriteWhole(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The text must be valid JSON, or the test fails here. An action that FromJson refuses gives an
// empty pointer, which the callers test with get().
Scoped<OnUpdateEvent> Parse(const std::string& text)
{
    json::Object object;
    EXPECT_TRUE(ParseJSON(text.c_str(), object)) << text;
    Scoped<OnUpdateEvent> event;
    OnUpdateEvent::FromJson(object, event);
    return event;
}

class PostUpdateActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/PostUpdate.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        install_ = root_ / "install";
        outside_ = root_ / "outside";
        fs::create_directories(install_ / "Data");
        fs::create_directories(outside_ / "Folder");
        WriteWhole(outside_ / "x", "outside");
        WriteWhole(outside_ / "Folder" / "kept", "outside");
        // Two ways out of the install folder that look like ordinary paths inside it: a link to a
        // folder and a link to a file.
        fs::create_symlink(outside_, install_ / "LinkedFolder");
        fs::create_symlink(outside_ / "x", install_ / "LinkedFile");
    }
    // remove_all deletes the links themselves and does not follow them.
    void TearDown() override { fs::remove_all(root_); }

    // An action that cannot be parsed also gives false but fails the test first, so
    // EXPECT_FALSE(Run(...)) stands for an Execute that refused.
    bool Run(const std::string& text)
    {
        Scoped<OnUpdateEvent> event = Parse(text);
        EXPECT_TRUE(event.get()) << text;
        return event.get() && event->Execute(install_.string());
    }

    // Besides the two files, the links must still be links: an action may neither write through
    // them nor replace them.
    void ExpectOutsideUnchanged()
    {
        EXPECT_EQ(ReadWhole(outside_ / "x"), "outside");
        EXPECT_EQ(ReadWhole(outside_ / "Folder" / "kept"), "outside");
        EXPECT_TRUE(fs::is_symlink(install_ / "LinkedFolder"));
        EXPECT_TRUE(fs::is_symlink(install_ / "LinkedFile"));
    }

    fs::path root_, install_, outside_;
};

TEST_F(PostUpdateActionsTest, ActionsAreReadByTypeIgnoringCaseWithTheirMembers)
{
    // An empty list of paths is accepted, but a list without a single string is not. A mixed list
    // is accepted and keeps its strings, so ["a",3] becomes just "a".
    struct Case {
        const char* json;
        bool accepted;
    } cases[] = {
        {R"({"type":"REMOVE_FILES","relative_paths":[]})", true},
        {R"({"type":"remove_folders","relative_paths":[1,2]})", false},
        {R"({"type":"remove_files","relative_paths":["a",3]})", true},
        {R"({"type":"remove_files"})", false},
        {R"({"type":"write_config_file","relative_path":"a.cfg","contents":"x"})", true},
        {R"({"type":"write_config_file","relative_path":"a.cfg"})", false},
        {R"({"type":"Firewall_Exception","relative_path":"Game","description":"d"})", true},
        {R"({"type":"firewall_exception","description":"d"})", false},
        {R"({"type":"format_disk"})", false},
        {R"({"relative_paths":[]})", false},
        {R"({"type":7})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.json).get() != nullptr, c.accepted) << c.json;

    const Scoped<OnUpdateEvent> event = Parse(R"({"type":"remove_files","relative_paths":["a",3]})");
    auto* removal = dynamic_cast<UpdateEvent::RemoveFiles*>(event->Get());
    ASSERT_NE(removal, nullptr);
    EXPECT_EQ(removal->relativePaths, std::vector<std::string>{"a"});
}

TEST_F(PostUpdateActionsTest, WriteConfigFileLeavesExactlyTheNewContentsAndNoTemporaryFile)
{
    // The old text is longer than the new one, so a write over it without cutting the file would
    // leave a tail behind.
    WriteWhole(install_ / "Data" / "game.cfg", "a much longer old configuration text\n");
    ::chmod((install_ / "Data" / "game.cfg").c_str(), 0640);
    // The raw string holds a JSON escape, so the path has one backslash, which is taken as a
    // folder separator.
    EXPECT_TRUE(Run(R"({"type":"write_config_file","relative_path":"Data\\game.cfg","contents":"new=1\n"})"));
    EXPECT_EQ(ReadWhole(install_ / "Data" / "game.cfg"), "new=1\n");
    EXPECT_EQ(fs::status(install_ / "Data" / "game.cfg").permissions(), fs::perms(0640));
    // A temporary file left beside game.cfg would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(install_ / "Data"), fs::directory_iterator()), 1);

    EXPECT_TRUE(Run(R"({"type":"write_config_file","relative_path":"fresh.cfg","contents":""})"));
    EXPECT_TRUE(fs::is_regular_file(install_ / "fresh.cfg"));
    // A folder that does not exist is not created.
    EXPECT_FALSE(Run(R"({"type":"write_config_file","relative_path":"Missing/a.cfg","contents":"x"})"));
}

TEST_F(PostUpdateActionsTest, RemovalsTakeOnlyTheirOwnKindAndSkipMissingPaths)
{
    WriteWhole(install_ / "Data" / "old.bin", "x");
    fs::create_directories(install_ / "Cache" / "Deep");
    WriteWhole(install_ / "Cache" / "Deep" / "f", "x");
    // A link inside the removed tree goes with it; what it points at stays.
    fs::create_symlink(outside_ / "Folder", install_ / "Cache" / "ToOutside");

    // A folder given to remove_files, a missing file and a missing parent folder are all passed
    // over, and the action still succeeds.
    EXPECT_TRUE(Run(R"({"type":"remove_files","relative_paths":["Data/old.bin","Cache","nothing/here","gone.bin"]})"));
    EXPECT_FALSE(fs::exists(install_ / "Data" / "old.bin"));
    EXPECT_TRUE(fs::is_directory(install_ / "Cache"));

    WriteWhole(install_ / "Data" / "file", "x");
    // The other way round: remove_folders leaves a plain file alone and takes "Cache" with
    // everything below it.
    EXPECT_TRUE(Run(R"({"type":"remove_folders","relative_paths":["Data/file","Cache","nothing"]})"));
    EXPECT_TRUE(fs::exists(install_ / "Data" / "file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "Cache")));
    ExpectOutsideUnchanged();
}

TEST_F(PostUpdateActionsTest, PathsThatLeadOutOfTheInstallFolderAreRefused)
{
    const std::string overlong(1100, 'a');
    // "Data//x" and "./x" would stay inside the folder but are refused as well: an empty or "."
    // part is not tidied up, it makes the whole path invalid.
    const char* paths[] = {"../outside/x", "/etc/x", "LinkedFolder/x", "LinkedFile", "Data/../../outside/x",
                           "Data//x", "", "./x"};
    for (const char* path : paths) {
        const std::string p = std::string("\"") + path + "\"";
        // Each path goes through all three actions, since every one of them has to make the check.
        // The paths hold no quotes or backslashes and can stand in the JSON unescaped.
        EXPECT_FALSE(Run(R"({"type":"write_config_file","relative_path":)" + p + R"(,"contents":"pwned"})")) << path;
        EXPECT_FALSE(Run(R"({"type":"remove_files","relative_paths":[)" + p + "]}")) << path;
        EXPECT_FALSE(Run(R"({"type":"remove_folders","relative_paths":[)" + p + "]}")) << path;
    }
    EXPECT_FALSE(Run(R"({"type":"write_config_file","relative_path":")" + overlong + R"(","contents":"x"})"));
    EXPECT_FALSE(Run(R"({"type":"remove_folders","relative_paths":["LinkedFolder"]})"));
    // A NUL inside the path is not cut there.
    EXPECT_FALSE(Run(R"({"type":"write_config_file","relative_path":"a\u0000b","contents":"x"})"));
    // Had the path been cut at the NUL, the contents would have landed in "a".
    EXPECT_FALSE(fs::exists(install_ / "a"));
    ExpectOutsideUnchanged();
}

TEST_F(PostUpdateActionsTest, ARunStopsAtTheFirstFailingAction)
{
    json::Array list;
    const char* actions[] = {
        R"({"type":"firewall_exception","relative_path":"Game","description":"Game"})",
        R"({"type":"write_config_file","relative_path":"first.cfg","contents":"1"})",
        R"({"type":"write_config_file","relative_path":"../escape.cfg","contents":"2"})",
        R"({"type":"write_config_file","relative_path":"third.cfg","contents":"3"})",
        R"({"type":"unknown"})",
    };
    std::vector<Scoped<OnUpdateEvent>> events;
    // The unknown type gives no event, so five texts make four events.
    for (const char* text : actions)
        if (Scoped<OnUpdateEvent> event = Parse(text); event.get())
            events.push_back(event);
    ASSERT_EQ(events.size(), 4u);
    // The third event fails. What the first two did stays done, and the fourth is not run.
    EXPECT_FALSE(RunOnUpdateEvents(events, install_.string()));
    EXPECT_TRUE(fs::exists(install_ / "first.cfg"));
    EXPECT_FALSE(fs::exists(root_ / "escape.cfg"));
    EXPECT_FALSE(fs::exists(install_ / "third.cfg"));
}

} // namespace
