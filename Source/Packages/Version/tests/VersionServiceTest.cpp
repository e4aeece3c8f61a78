// The version report against a stand-in version service on 127.0.0.1.
#include "Packages/Version/ComponentDatabase.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using namespace Version;
namespace fs = std::filesystem;

// Each record gets the same "/loc" location, so in these tests only the codes and the version tell
// records apart.
ComponentRecord R(const char* program, const char* component, const char* version)
{
    return ComponentRecord(ComponentCode::FromString(program), ComponentCode::FromString(component), "/loc", version);
}

struct Post {
    std::string path;
    std::string contentType;
    std::string body;
};

class VersionService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/VersionService_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the table before the service is started with its path.
        std::ofstream(folder_ / "table.json") << R"({"Tnh/Game": "answer one", "Q2/enUS": "a;b;c;d", "Tool/Mac": "tool"})";
        server_ = std::make_unique<TestSupport::ScriptServer>(TestSupport::ScriptFolder() + "/version_service.py",
                                                             std::vector<std::string>{(folder_ / "table.json").string()});
        ASSERT_TRUE(server_->Start());
        // GetComponentDatabase hands out one shared database, so one left by an earlier test has
        // to go before index 1 can take effect.
        DestroyComponentDatabase();
        database_ = GetComponentDatabase(1);
    }
    void TearDown() override
    {
        DestroyComponentDatabase();
        DestroyComponentDatabase<BootstrapperBuild>();
        // The service is stopped before its folder is removed, because its answer table lies in
        // that folder.
        server_.reset();
        fs::remove_all(folder_);
    }
    // The service returns its received posts as one JSON object per line. A malformed line makes
    // parse throw, which fails the test.
    std::vector<Post> Posts() const
    {
        std::vector<Post> posts;
        std::istringstream lines(TestSupport::LoopbackGet(server_->Port(), "/__posts"));
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line);
            posts.push_back({j["path"], j["content_type"], j["body"]});
        }
        return posts;
    }

    fs::path folder_;
    std::unique_ptr<TestSupport::ScriptServer> server_;
    ComponentDatabase* database_ = nullptr;
};

TEST_F(VersionService, BodyIsOneLineAndAnswersMapBackByComponentPrefix)
{
    // "enU" is answered by the service's "enUS" record (the component-prefix rule).
    const std::vector<ComponentRecord> records = {R("Tnh", "Game", "1.2.3.4"), R("Q2", "enU", "5"),
                                                  R("A3", "Game", "9")};
    AnswerMap answers;
    ASSERT_TRUE(PostVersionReport(database_, server_->Url("/patch"), records, &answers));
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].contentType, "text/html");
    // The root's program comes from the database, index 1 giving "Tnh", while each record keeps
    // its own program. The body ends with a line break that the logged form does not have.
    EXPECT_EQ(posts[0].body, "<version program=\"Tnh\"><record program=\"Tnh\" component=\"Game\" version=\"1.2.3.4\" />"
                             "<record program=\"Q2\" component=\"enU\" version=\"5\" />"
                             "<record program=\"A3\" component=\"Game\" version=\"9\" /></version>\r\n");
    // The table has no entry for A3, so two of three records are answered. The size is checked
    // first because operator[] would insert a missing key; the unanswered record is therefore
    // looked up with count.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[records[0]], "answer one");
    EXPECT_EQ(answers[records[1]], "a;b;c;d");
    EXPECT_EQ(answers.count(records[2]), 0u);
}

TEST_F(VersionService, EscapedValuesArriveAsWellFormedXml)
{
    AnswerMap answers;
    ASSERT_TRUE(PostVersionReport(database_, server_->Url("/patch"), {R("Tool", "Mac", "1\"<&2")}, &answers));
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("version=\"1&quot;&lt;&amp;2\""), std::string::npos);
    EXPECT_EQ(answers.begin()->second, "tool");
    std::ofstream(folder_ / "body.xml") << posts[0].body;
    const std::string command = "xmllint --noout " + (folder_ / "body.xml").string();
    // Needs xmllint on the machine: std::system also returns nonzero when the command cannot be
    // found.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(VersionService, FailuresEmptyAndInvalidReplies)
{
    const std::vector<ComponentRecord> records = {R("Tnh", "Game", "1")};
    // The entry put in beforehand shows that a failed report, and a successful one with an empty
    // reply, leave the caller's map as it was.
    AnswerMap answers = {{R("X", "Y", ""), "kept"}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PostVersionReport(database_, server_->Url("/fail/"), records, &answers));
    // Ten posts have nine gaps between them, so 900 ms corresponds to a pause of 100 ms between
    // attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(Posts().size(), 10u);
    // An unreadable reply makes the report fail, whereas an empty one counts as success without
    // answers.
    EXPECT_FALSE(PostVersionReport(database_, server_->Url("/invalid/"), records, &answers));
    EXPECT_TRUE(PostVersionReport(database_, server_->Url("/empty/"), records, &answers));
    EXPECT_FALSE(PostVersionReport(database_, server_->Url("/drop/"), records, &answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.begin()->second, "kept");
    // Two attempts fail and the third is answered, so earlier failures do not spoil the result.
    EXPECT_TRUE(PostVersionReport(database_, server_->Url("/failthen/2/"), records, &answers));
    EXPECT_EQ(answers.begin()->second, "answer one");
}

TEST_F(VersionService, SetupProgramBuildLogsTheExchange)
{
    BootstrapperComponentDatabase* database = GetComponentDatabase<BootstrapperBuild>(2);
    std::vector<std::string> lines;
    // The lambda holds a reference to lines, so clearing the vector between calls is enough to
    // start a new log.
    auto log = [&lines](const std::string& line) { lines.push_back(line); };
    AnswerMap answers;
    const std::string url = server_->Url("/failthen/2/q");
    ASSERT_TRUE(PostVersionReport(database, url, {R("Q2", "enUS", "1")}, &answers, log));
    EXPECT_EQ(database->lastResult, 0);
    EXPECT_EQ(answers.begin()->second, "a;b;c;d");
    // Five entries: the report on the retries, the summary, the URL with its status, the posted
    // data and the response.
    ASSERT_EQ(lines.size(), 5u);
    // One entry holds three lines: the outcome with its HTTP status, the URL and the number of
    // attempts, here two failures plus one success.
    EXPECT_EQ(lines[0], "--http_patch_success_after_failure_200\n" + url + "\n3");
    EXPECT_EQ(lines[1], "Post to Patch Service succeeded (3 attempts).");
    EXPECT_EQ(lines[2], "URL: " + url + " -- Status: 0");
    EXPECT_EQ(lines[3], "Post Data: <version program=\"Q2\"><record program=\"Q2\" component=\"enUS\" version=\"1\" /></version>");
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(lines[4].rfind("Response: <version", 0), 0u);

    // Every attempt fails, without pauses: the error line and the last attempt's result.
    lines.clear();
    const std::string failing = server_->Url("/fail/b");
    // An empty record list is still posted, as a root element without children. The root still
    // says "Q2", which shows that it does not depend on the records.
    EXPECT_FALSE(PostVersionReport(database, failing, {}, &answers, log));
    EXPECT_NE(database->lastResult, 0);
    ASSERT_EQ(lines.size(), 4u); // a failed attempt's reply is not kept
    EXPECT_EQ(lines[0], "--http_patch_error_500\n" + failing + "\n10");
    EXPECT_EQ(lines[1], "Post to Patch Service failed (10 attempts).");
    EXPECT_EQ(lines[3], "Post Data: <version program=\"Q2\"></version>");

    // A first-time success with an empty reply logs no report line and no response.
    lines.clear();
    EXPECT_TRUE(PostVersionReport(database, server_->Url("/empty/c"), {}, &answers, log));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Post to Patch Service succeeded (1 attempts).");
}

} // namespace
