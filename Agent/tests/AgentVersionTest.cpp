// A version check seen from outside: the real agent, a stored product whose patch URL is the
// stand-in version service, and a client that posts the uid to "/version" and follows the
// task. The tracker stand-in shows the usage report of a failed check.
#include "Agent/Products/Platform.h"
#include "Agent/Products/ProductConfig.h"
#include "AgentTestSupport.h"
#include "System/Hash.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace AgentTest;
using nlohmann::json;

std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    return Agent::DigestText(digest);
}

// Counts overlapping occurrences too, since the search resumes one character after the start of
// the last hit: "aa" is found twice in "aaa".
int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The parent folder must already exist, as the stream does not create it. The temporary stream
// closes at the end of the statement, so the text is in the file when the function returns.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class AgentVersion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sandbox_.Create("/tmp/vantrell-agent-version-XXXXXX"));
        docs_ = sandbox_.root / "docs";
        install_ = sandbox_.root / "Tarnhold";
        fs::create_directories(docs_);
        fs::create_directories(install_ / "Tarnhold.app/Contents");
        // The version inside the bundle is what the test later expects as local_version. Its last
        // part, 1234, equals the current_version that WriteDatabase stores.
        WriteText(install_ / "Tarnhold.app/Contents/Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VantrellFileVersion</key>"
                  "<string>1.0.0.1234</string></dict></plist>");
        fs::create_directories(sandbox_.root / "Manual");

        const std::string blob = R"({"all":{"config":{"supports_multibox":true}}})";
        const std::string blobMd5 = Md5Hex(blob);
        // The blob's name carries the MD5 of its content, and the same digest stands last in the
        // "Tnh/blob" row of the table.
        WriteText(docs_ / ("tnh_game_" + blobMd5 + ".blob"), blob);
        const std::string mac = Agent::Platform::GetPlatformName();
        // Rows are keyed by program and component. The third field of the platform row, 1300, is
        // the version the test later expects as current_version in place of the stored 1234.
        WriteText(docs_ / "table.json",
                  "{\"Vida/cdn\": \"{base}/files/\", \"Vida/cfg\": \"{base}/files/cfg.xml\","
                  " \"Tnh/" + mac + "\": \"{base}/a.tsr;{base}/b.tsr;1300;1234;1200\","
                  " \"Tnh/blob\": \"{base}/files;" + std::string(32, '0') + ";" + blobMd5 + "\"}");
        service_ = std::make_unique<TestSupport::ScriptServer>(
            TestSupport::ScriptFolder() + "/version_service.py",
            std::vector<std::string>{(docs_ / "table.json").string(), docs_.string()});
        ASSERT_TRUE(service_->Start());
        ASSERT_TRUE(tracker_.Start());
    }

    void TearDown() override
    {
        // Without an agent pid_ is still -1, and kill with -1 would signal every process the user
        // may signal. The agent is ended before its folder is removed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (WaitForExit(pid_, std::chrono::seconds(10)) == -1) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        sandbox_.Remove();
    }

    // agent.db with three products: the simple-update product "tnh_enus" on the service,
    // "tnh_fail" on a path that answers 500, and the manual product "man_enus".
    void WriteDatabase()
    {
        // The first URL lacks the trailing slash and the second has it; the manifest check expects
        // one slash at the end of both.
        configXml_ = "<config><version product=\"Tnh\"><server id=\"s1\" url=\"" + service_->Url("/files") +
                     "\"/><server id=\"s2\" url=\"" + service_->Url("/mirror/") + "\"/></version></config>";
        const std::string configUrl = service_->Url("/files/tnh-" + Md5Hex(configXml_) + ".xml");
        auto record = [&](const std::string& uid, const std::string& method, const std::string& patchUrl,
                          const fs::path& folder) {
            return json{{"uid", uid},
                        {"product", "Tnh"},
                        {"update_method", method},
                        {"patch_url", patchUrl},
                        {"install_dir", folder.string()},
                        {"binary_version_path", "Tarnhold.app"},
                        {"manifest_file_path", uid + ".manifest"},
                        {"current_version", 1234},
                        {"mfil_hash", kMfilMd5},
                        {"config_url", configUrl},
                        {"config_xml", configXml_}};
        };
        // In nlohmann's brace lists, a list whose elements are all pairs led by a string becomes
        // an object, and other lists become arrays: "links" is an array of one path, "gameroot" an
        // array of three uids.
        json database = {
            {"/agent",
             {{"resource",
               {{"agentroot",
                 {{"config_xml", "<settings><setting name=\"tracker_report_modifier\" value=\"1\"/></settings>"}}}}},
              {"links", {"/agent"}}}},
            {"/game", {{"resource", {{"gameroot", {"man_enus", "tnh_enus", "tnh_fail"}}}}, {"links", {"/game"}}}},
        };
        const std::pair<std::string, json> games[] = {
            {"tnh_enus", record("tnh_enus", "simple update", service_->Url("/patch"), install_)},
            {"tnh_fail", record("tnh_fail", "simple update", service_->Url("/fail/patch"), install_)},
            {"man_enus", record("man_enus", "manual update", service_->Url("/patch"), sandbox_.root / "Manual")},
        };
        for (const auto& [uid, game] : games)
            database["/game/" + uid] = {{"resource", {{"game", game}}}, {"links", {"/game/" + uid}}};
        WriteText(sandbox_.root / "agent.db", database.dump());
        ::chmod((sandbox_.root / "agent.db").c_str(), 0600);
    }

    // Returns the port, or 0 when the agent could not be started or did not print its start line
    // within 20 seconds. In the second case pid_ stays set, so TearDown still ends the agent.
    int StartAgent()
    {
        const std::vector<std::string> environment = sandbox_.Environment(
            {"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="},
            {"NO_PROXY=*", "VANTRELL_TRACKER_HOST=127.0.0.1:" + std::to_string(tracker_.Port())});
        const uint16_t port = FreePort();
        pid_ = Spawn({sandbox_.executable.string(), "--port=" + std::to_string(port)}, environment,
                     sandbox_.root / "agent.txt", sandbox_.root);
        if (pid_ < 0 || !WaitForText(sandbox_.root / "agent.txt", "Agent started on port #", std::chrono::seconds(20),
                                     std::chrono::milliseconds(10)))
            return 0;
        return port;
    }

    // Runs the client with the steps; one parsed line per step.
    std::vector<json> Client(int port, const std::vector<std::string>& steps)
    {
        std::vector<std::string> argv = {"python3", TestSupport::ScriptFolder() + "/agent_client.py",
                                         std::to_string(port)};
        argv.insert(argv.end(), steps.begin(), steps.end());
        const fs::path output = sandbox_.root / ("client-" + std::to_string(++clients_) + ".txt");
        const pid_t pid = Spawn(argv, sandbox_.Environment(), output, sandbox_.root);
        EXPECT_NE(WaitForExit(pid, std::chrono::seconds(60)), -1);
        std::vector<json> lines;
        std::istringstream text(ReadFile(output));
        for (std::string line; std::getline(text, line);) {
            // With exceptions turned off, a line that is not JSON yields a discarded value and is
            // skipped; the size check below then reports the gap.
            json parsed = json::parse(line, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object())
                lines.push_back(parsed);
        }
        EXPECT_EQ(lines.size(), steps.size()) << ReadFile(output);
        // Pads missing replies with null values, so the callers' fixed indexes stay inside the
        // vector.
        lines.resize(steps.size());
        return lines;
    }

    std::string Posts() const { return TestSupport::LoopbackGet(service_->Port(), "/__posts"); }

    // Joins the files whose names begin with "AgentErrors"; rfind from position 0 is the prefix
    // test. With the error code passed in, a missing Logs folder gives an empty text instead of an
    // exception.
    std::string ErrorLogs() const
    {
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(sandbox_.holder / "Logs", error))
            if (entry.path().filename().string().rfind("AgentErrors", 0) == 0)
                text += ReadFile(entry.path());
        return text;
    }

    static constexpr const char* kMfilMd5 = "00112233445566778899AABBCCDDEEFF";
    AgentSandbox sandbox_;
    fs::path docs_;
    fs::path install_;
    std::string configXml_;
    // A pointer because the script's arguments contain docs_, which is known only after SetUp has
    // created the sandbox.
    std::unique_ptr<TestSupport::ScriptServer> service_;
    TestSupport::ScriptServer tracker_{TestSupport::ScriptFolder() + "/announce_tracker.py"};
    pid_t pid_ = -1;
    int clients_ = 0;
};

TEST_F(AgentVersion, PostedUidIsCheckedAgainstTheServiceAndReportedAsATask)
{
    WriteDatabase();
    const int port = StartAgent();
    ASSERT_GT(port, 0) << ReadFile(sandbox_.root / "agent.txt");

    // Reply indexes follow the steps: 1 is the first finished check, 2 the product afterwards, 4
    // the repeated check.
    const std::vector<json> first =
        Client(port, {"POST /version {\"uid\":\"tnh_enus\"}", "WAIT /version/tnh_enus state 1004",
                      "GET /game/tnh_enus", "POST /version {\"uid\":\"tnh_enus\"}",
                      "WAIT /version/tnh_enus state 1004"});
    EXPECT_EQ(first[0]["status"], 200);
    EXPECT_EQ(first[0]["body"], json({{"response_uri", "/version/tnh_enus"}}));
    const json& status = first[1]["body"];
    EXPECT_EQ(status["state"], 1004) << status;
    EXPECT_EQ(status["current_version"], 1300);
    EXPECT_EQ(status["local_version"], "1.0.0.1234");
    EXPECT_EQ(status["playable"], false);
    EXPECT_FALSE(status.contains("error")) << status;
    // The stored record has no such field; the value comes from the game blob in docs_.
    EXPECT_EQ(first[2]["body"]["supports_multibox"], true) << first[2];
    EXPECT_FALSE(first[4]["body"].contains("error")) << first[4];

    // One query for both checks: the second found the answer fresh.
    const std::string mac = Agent::Platform::GetPlatformName();
    const std::string posts = Posts();
    EXPECT_EQ(CountOf(posts, "\"body\""), 1) << posts;
    // The quotes carry backslashes because the posts are listed as JSON with the XML body inside a
    // string. The Tnh platform record names the stored version 1234; the other four ask with
    // version 1.
    EXPECT_NE(posts.find("\"body\": \"<version program=\\\"Tnh\\\"><record program=\\\"Corv\\\" component=\\\"" + mac +
                         "\\\" version=\\\"1\\\" /><record program=\\\"Vida\\\" component=\\\"cdn\\\" version=\\\"1\\\" />"
                         "<record program=\\\"Vida\\\" component=\\\"cfg\\\" version=\\\"1\\\" /><record program=\\\"Tnh\\\" "
                         "component=\\\"" + mac + "\\\" version=\\\"1234\\\" /><record program=\\\"Tnh\\\" "
                         "component=\\\"blob\\\" version=\\\"1\\\" /></version>\\r\\n\""),
              std::string::npos)
        << posts;

    // The manifest file names the configuration's servers; an unchanged text is left alone.
    const fs::path manifest = install_ / "tnh_enus.manifest";
    // The partial manifest's name is built from the product, the stored version and mfil_hash:
    // tnh, 1234 and kMfilMd5, not the new version 1300.
    const std::string expected = "version=2\nserver=s1\n\tlocation=" + service_->Url("/files/") +
                                 "\nserver=s2\n\tlocation=" + service_->Url("/mirror/") +
                                 "\nmanifest_partial=tnh-1234-" + kMfilMd5 + ".mfil";
    EXPECT_EQ(ReadFile(manifest), expected);
    // A day-old time makes a rewrite visible: writing the same text again would still move it to
    // the present.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(manifest, old);
    Client(port, {"POST /version {\"uid\":\"tnh_enus\"}", "WAIT /version/tnh_enus state 1004"});
    EXPECT_EQ(fs::last_write_time(manifest), old);
    EXPECT_EQ(CountOf(Posts(), "\"body\""), 1);
}

TEST_F(AgentVersion, FailuresAndRefusals)
{
    WriteDatabase();
    const int port = StartAgent();
    ASSERT_GT(port, 0) << ReadFile(sandbox_.root / "agent.txt");

    const std::vector<json> replies =
        Client(port, {"POST /version {\"uid\":\"tnh_fail\"}", "WAIT /version/tnh_fail state 1004",
                      "POST /version {\"uid\":\"man_enus\"}", "POST /version {\"uid\":\"nobody\"}",
                      "POST /version {\"name\":\"tnh_enus\"}", "GET /version"});
    // A failed check ends in the same state as a good one; the error field tells them apart.
    EXPECT_EQ(replies[1]["body"]["state"], 1004);
    EXPECT_EQ(replies[1]["body"]["error"], 2220) << replies[1];
    EXPECT_EQ(replies[2]["body"], json({{"error", 2426}, {"update method", "manual update"}}));
    EXPECT_EQ(replies[3]["body"], json({{"error", 2421}}));
    EXPECT_EQ(replies[4]["status"], 400);
    EXPECT_EQ(replies[4]["body"], json({{"error", 2312}}));
    // Just the failing product is listed, so the refused posts created no task.
    EXPECT_EQ(replies[5]["body"], json({{"tnh_fail", {{"link", "/version/tnh_fail"}}}})) << replies[5];

    // The failed query was retried once with the alternate build.
    const std::string posts = Posts();
    EXPECT_EQ(CountOf(posts, "\"body\""), 2) << posts;
    const std::string mac = Agent::Platform::GetPlatformName();
    // The Tnh blob record that follows singles out the Tnh platform record, because the Corv one,
    // which also has version 1, is followed by a Vida record. The version is now 1 instead of
    // 1234.
    EXPECT_NE(posts.find("component=\\\"" + mac + "\\\" version=\\\"1\\\" /><record program=\\\"Tnh\\\" component=\\\"blob"),
              std::string::npos)
        << posts;
    EXPECT_NE(ErrorLogs().find("LDAP communication - Failed to get remote version info for 'tnh_fail'.\n"),
              std::string::npos)
        << ErrorLogs();
    // The report may arrive after the client has its reply, so the test polls for it rather than
    // reading once.
    EXPECT_TRUE(WaitFor([&] { return TestSupport::LoopbackGet(tracker_.Port(), "/__queries").find("err=2220") !=
                                     std::string::npos; },
                        std::chrono::seconds(10), std::chrono::milliseconds(50)))
        << TestSupport::LoopbackGet(tracker_.Port(), "/__queries");
}

} // namespace
