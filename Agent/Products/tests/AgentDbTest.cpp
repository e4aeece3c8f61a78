// ".agent.db": its form as another program reads it, atomic replacement, the checks before
// it is read and what a read takes over.
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <pwd.h>
#include <sys/wait.h>

using Agent::Product;
using Agent::Scoped;
using ProductTest::TempFolder;

namespace {

// Runs the Python checker on the file and returns all it prints. Error output is merged in, so a
// crash of the script shows up as a mismatch in the comparing test; if the shell cannot be started
// the result is empty. The path stands in single quotes and so must not contain one.
std::string RunChecker(const std::string& path)
{
    const std::string command = "python3 " VANTRELL_TEST_FIXTURES "/check_agent_db.py '" + path + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// The record as JSON text, which lets a test compare the whole stored state before and after a
// call.
std::string Stored(const Product& product)
{
    json::Object object;
    product.WriteStateJson(object);
    return ProductTest::Text(object);
}

// A product whose settings differ from those of a bare one, so that a reader can be seen to take
// them over. The reading test looks for 4000, "b7" and "enUS" again.
Scoped<Product> FilledProduct(const std::string& folder)
{
    Scoped<Product> product(new Product("Wow_enUS", false));
    product->SetInstallDir(folder);
    product->ApplySettings(ProductTest::Parse(R"({"product":"wow","binary_launch_path":"World.app",)"
                                              R"("installed_locales":["enUS"],"current_version":4000,)"
                                              R"("playable":true,"baseline":"b7","update_progress":1})"),
                           true);
    return product;
}

TEST(AgentDb, FormSeenFromOutside)
{
    TempFolder folder;
    const std::string path = folder / ".agent.db";
    // An old file of 200002 bytes with mode 0600 is in the way. The size below 200000 and the mode
    // 644 expected later show that neither its content nor its permissions survive the write.
    ProductTest::WriteText(path, std::string(200000, ' ') + "{}");
    ::chmod(path.c_str(), 0600);
    Scoped<Product> product = FilledProduct(folder.Path());
    // A running session (this test program) with a ticket in its arguments: stored in the
    // record, never in the file.
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it; even a path that fills the
    // buffer can be closed.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    product->sessions[1] = new Agent::GameSession(::getpid(), self, "-ticket=SECRET", false, false);
    // Without this check the next search could succeed merely because the session never reached
    // the record.
    EXPECT_NE(Stored(*product).find("SECRET"), std::string::npos);
    ASSERT_TRUE(product->WriteAgentDb("Wow_enUS"));
    EXPECT_EQ(ProductTest::ReadText(path).find("SECRET"), std::string::npos);
    // The checker's whole line is compared, newline included, so a change in any of the reported
    // properties fails the test.
    EXPECT_EQ(RunChecker(path),
              "outer=uid,config last=preinstalled preinstalled=True install_dir=False sessions=False mode=644\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_LT(st.st_size, 200000);
    product->sessions.clear();
}

TEST(AgentDb, ReadTakesOverStateOnly)
{
    TempFolder folder;
    Scoped<Product> writer = FilledProduct(folder.Path());
    ASSERT_TRUE(writer->WriteAgentDb("Wow_enUS"));

    // Three spellings of the uid meet here: the reader's, the one asked for and the one in the
    // file. They must match regardless of case, and the file's spelling is the one kept.
    Scoped<Product> reader(new Product("wow_enus", false));
    reader->SetInstallDir(folder.Path());
    reader->ApplySettings(ProductTest::Parse(R"({"product":"wow","binary_launch_path":"Trusted.app"})"), false);
    ASSERT_TRUE(reader->ReadAgentDbForUid("WOW_ENUS"));
    EXPECT_EQ(reader->uid, "Wow_enUS");
    EXPECT_EQ(reader->installDir, folder.Path());
    EXPECT_TRUE(reader->everPlayable);
    EXPECT_TRUE(reader->playable);
    EXPECT_EQ(reader->currentVersion, 4000);
    EXPECT_EQ(reader->localBuild.baseline, "b7");
    EXPECT_EQ(reader->selectedLocale, "enUS");
    // The file's writer had "World.app". The reader's own launch path must win, because a file in
    // the install folder may supply state but not decide what is started.
    EXPECT_EQ(reader->binaryLaunchPath, "Trusted.app");

    // Another product's file is not taken over.
    Scoped<Product> other(new Product("sc2", false));
    other->SetInstallDir(folder.Path());
    // Set beforehand to show that a file with a foreign uid clears this flag, even though the read
    // fails. The refusals in the next test must leave the stored record as it was.
    other->everPlayable = true;
    EXPECT_FALSE(other->ReadAgentDbForUid("sc2"));
    EXPECT_FALSE(other->everPlayable);
}

TEST(AgentDb, RefusedFilesChangeNothing)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& path)> spoil;
    };
    // Each case starts from a good file and spoils one aspect. The link's target keeps its good
    // content and mode, and the folder has mode 0755, so neither can be refused for its write
    // permissions.
    const Case cases[] = {
        {"world-writable", [](const std::string&, const std::string& path) { ::chmod(path.c_str(), 0666); }},
        {"group-writable", [](const std::string&, const std::string& path) { ::chmod(path.c_str(), 0664); }},
        {"symbolic link",
         [](const std::string& folder, const std::string& path) {
             ::rename(path.c_str(), (folder + "/real").c_str());
             ::symlink("real", path.c_str());
         }},
        {"numeric uid",
         [](const std::string&, const std::string& path) {
             std::string text = ProductTest::ReadText(path);
             // Ten characters are the uid with its two quotes, so the value turns into the bare
             // number 17 and the file remains valid JSON.
             text.replace(text.find("\"Wow_enUS\""), 10, "17");
             ProductTest::WriteText(path, text);
         }},
        {"not JSON", [](const std::string&, const std::string& path) { ProductTest::WriteText(path, "{\"uid\":"); }},
        {"bad list element",
         [](const std::string&, const std::string& path) {
             // The uid matches and the JSON is well formed; only the number among the locales is
             // wrong. Nothing from the config may be applied before all of it has been checked.
             ProductTest::WriteText(path, R"({"uid":"Wow_enUS","config":{"playable":false,"installed_locales":[1]}})");
         }},
        {"a folder", [](const std::string&, const std::string& path) {
             ::unlink(path.c_str());
             ::mkdir(path.c_str(), 0755);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a link or a folder left by one from affecting the next.
        TempFolder folder;
        const std::string path = folder / ".agent.db";
        ASSERT_TRUE(FilledProduct(folder.Path())->WriteAgentDb("Wow_enUS"));
        c.spoil(folder.Path(), path);
        Scoped<Product> reader(new Product("wow_enus", false));
        reader->SetInstallDir(folder.Path());
        // Values unlike the file's, such as 12 against 4000, make both a partial takeover and a
        // reset visible in the comparison.
        reader->everPlayable = true;
        reader->currentVersion = 12;
        const std::string before = Stored(*reader);
        EXPECT_FALSE(reader->ReadAgentDbForUid("wow_enus"));
        EXPECT_EQ(Stored(*reader), before);
    }
}

TEST(AgentDb, AnotherOwnersFileIsRefused)
{
    // Only root can give a file to another user, so the test is skipped for ordinary accounts.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempFolder folder;
    ASSERT_TRUE(FilledProduct(folder.Path())->WriteAgentDb("Wow_enUS"));
    ASSERT_EQ(::chown((folder / ".agent.db").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    Scoped<Product> reader(new Product("wow_enus", false));
    reader->SetInstallDir(folder.Path());
    EXPECT_FALSE(reader->ReadAgentDbForUid("wow_enus"));
    // The file says playable, so a true value here would mean its content was used despite the
    // foreign owner.
    EXPECT_FALSE(reader->playable);
}

TEST(AgentDb, KilledWriterNeverLeavesABrokenFile)
{
    TempFolder folder;
    const std::string path = folder / ".agent.db";
    Scoped<Product> product = FilledProduct(folder.Path());
    product->config.SetConfigText(std::string(100000, 'x')); // a file large enough to be caught mid-write
    // Written once before the first fork, so there is a complete file to read even if a child dies
    // before finishing its first write.
    ASSERT_TRUE(product->WriteAgentDb("Wow_enUS"));
    // The delay before the kill runs from 1000 to 7300 microseconds in ten steps (round 3 waits
    // 3100), which spreads the kills over different points of a write. The child loops without end
    // and leaves only through the signal, so it never goes on into the test framework.
    for (int round = 0; round < 50; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                product->WriteAgentDb("Wow_enUS");
        }
        ::usleep(1000 + (round % 10) * 700);
        ::kill(child, SIGKILL);
        // Waiting for the child ensures that no writer is left when the file is read, and reaps
        // the process.
        int status = 0;
        ::waitpid(child, &status, 0);
        json::Object file;
        // An empty or cut-off file makes the reader throw; the uid check after it also rejects a
        // file that parses but lacks its content.
        ASSERT_NO_THROW(json::Reader::Read(file, ProductTest::ReadText(path))) << "round " << round;
        ASSERT_TRUE(file.Find("uid") != file.End());
    }
}

} // namespace
