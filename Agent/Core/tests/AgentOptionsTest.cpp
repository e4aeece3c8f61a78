/*
 * Checks how command-line texts turn into an AgentOptions record. The finders are tried first on
 * hand-built CommandLineArguments; the other tests take the whole path, setting the process's
 * command line and then calling AgentOptions::Parse. That command line is shared by the process,
 * so the fixture puts a neutral one back after each test. What parsing reports is read back from
 * the log files.
 */
#include "Agent/Core/AgentOptions.h"

#include "Agent/Core/AgentLog.h"
#include "AgentLogTestSupport.h"
#include "System/SystemInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A record over texts the test owns (the first being the program path).
CommandLineArguments ArgumentsOf(const std::vector<std::string>& texts)
{
    CommandLineArguments arguments;
    // The record gets bare pointers into these strings, so the loop must go by reference and the
    // texts must outlive the record. A temporary list works only within one full expression.
    for (const std::string& text : texts)
        arguments.arguments.push_back(text.c_str());
    return arguments;
}

// Sets the texts as the process's command line and parses them into a record that starts from its
// defaults.
AgentOptions ParsedFrom(const std::vector<std::string>& texts)
{
    std::vector<const char*> argv;
    for (const std::string& text : texts)
        argv.push_back(text.c_str());
    Vantrell::System::SetCommandLine(static_cast<int>(argv.size()), argv.data());
    AgentOptions options;
    AgentOptions::Parse(options);
    return options;
}

class AgentOptionsParse : public ::testing::Test {
protected:
    void TearDown() override
    {
        const char* neutral[] = {"AgentCoreTests"};
        Vantrell::System::SetCommandLine(1, neutral);
    }
};

} // namespace

TEST(AgentOptionFinders, MatchRules)
{
    // Entry 0 takes the program path's place, so its "--port=1" must not be found.
    const std::vector<std::string> texts{"--port=1", "--PORT=6000", "--port=7000", "--Flag", "--flagx",
                                         "--text=one", "--text=" + std::string(31, 'x'), "--text=two"};
    const CommandLineArguments arguments = ArgumentsOf(texts);
    // Letter case is ignored and the first match wins: "--PORT=6000" comes before "--port=7000".
    EXPECT_EQ(FindIntOption(arguments, "--port=", -1), 6000);
    EXPECT_EQ(FindIntOption(arguments, "--none=", -1), -1);
    // A flag must match as a whole: "--Flag" answers "--flag" but not its beginning "--fla". An
    // absent flag gives the caller's default.
    EXPECT_TRUE(FindFlagOption(arguments, "--flag", false));
    EXPECT_FALSE(FindFlagOption(arguments, "--fla", false));
    EXPECT_TRUE(FindFlagOption(arguments, "--absent", true));

    // For texts the last value that fits wins. The 31 x's do not fit into 8 bytes, so "two"
    // follows "one".
    char text[8] = "default";
    FindTextOption(arguments, "--text=", text, sizeof text);
    EXPECT_STREQ(text, "two");
    // 31 characters and the terminator fill the 32 bytes exactly, which still counts as fitting.
    char exact[32] = "default";
    FindTextOption(ArgumentsOf({"prog", "--text=" + std::string(31, 'y')}), "--text=", exact, sizeof exact);
    EXPECT_EQ(std::string(exact), std::string(31, 'y'));

    struct Case {
        const char* value;
        int32_t number;
    };
    // Leading blanks and trailing characters are tolerated and values beyond int32_t are clamped.
    // An option without digits gives 0, not the default 5, because it was found.
    const Case numbers[] = {{"  42", 42}, {"-17x", -17}, {"+8", 8}, {"abc", 0}, {"", 0},
                            {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
    for (const Case& c : numbers) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FindIntOption(ArgumentsOf({"prog", std::string("--n=") + c.value}), "--n=", 5), c.number);
    }
}

TEST_F(AgentOptionsParse, OptionTable)
{
    struct Case {
        std::vector<std::string> arguments;
        int32_t port;
        int32_t parentPort;
        uint8_t elevated;
    };
    // "--adminport" goes before "--betaport" as the parent port and alone sets elevated; with 0
    // the beta port is used, as in the seventh row. Ports outside 0 to 65535 end as 0. The last
    // row's "--port=5" stands in the program path's place and is not read.
    const Case cases[] = {
        {{"prog", "--PORT=6000"}, 6000, 0, 0},
        {{"prog", "--port=6000", "--port=7000"}, 6000, 0, 0},
        {{"prog", "--port=abc"}, 0, 0, 0},
        {{"prog", "--port=65535"}, 65535, 0, 0},
        {{"prog", "--port=65536"}, 0, 0, 0},
        {{"prog", "--port=99999999999"}, 0, 0, 0},
        {{"prog", "--adminport=0", "--betaport=5000"}, 0, 5000, 0},
        {{"prog", "--adminport=5000", "--betaport=6000"}, 0, 5000, 1},
        {{"prog", "--adminport=-2", "--betaport=70000"}, 0, 0, 0},
        {{"--port=5", "--show"}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const AgentOptions options = ParsedFrom(c.arguments);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.parentPort, c.parentPort);
        EXPECT_EQ(options.elevated, c.elevated);
        EXPECT_EQ(options.autoCloseDelay, 10);
        EXPECT_STREQ(options.locale, "enUS");
    }
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile).find("Option --port=65536 ignored"), std::string::npos);
    // 0 means no port: nothing to complain about.
    EXPECT_EQ(ParsedFrom({"prog", "--port=0", "--adminport=00"}).port, 0);
    // The log still holds the lines of the table above, so the search for "--adminport=0" covers
    // its seventh row too.
    const std::string log = ReadAgentLog(kAgentErrorsLogFile);
    EXPECT_EQ(log.find("Option --port=0 ignored"), std::string::npos);
    EXPECT_EQ(log.find("Option --adminport=0 ignored"), std::string::npos);
    EXPECT_EQ(log.find("Option --adminport=00 ignored"), std::string::npos);
}

TEST_F(AgentOptionsParse, FlagsTextsAndDelay)
{
    // "--allowexternip1" has one character too many and must leave its flag at 0. Of the two
    // locales the last one counts.
    AgentOptions options = ParsedFrom({"prog", "--NoHttpAuth", "--allowgamepost", "--allowexternip1",
                                       "--locale=deDE", "--locale=frFR", "--autoclosedelay=30",
                                       "--db_path=/tmp/agent.db"});
    EXPECT_EQ(options.noHttpAuthorization, 1);
    EXPECT_EQ(options.allowGamePost, 1);
    EXPECT_EQ(options.allowExternalAddresses, 0);
    EXPECT_EQ(options.testElevatedAgent, 0);
    EXPECT_STREQ(options.locale, "frFR");
    EXPECT_STREQ(options.databasePath, "/tmp/agent.db");
    EXPECT_EQ(options.autoCloseDelay, 30);

    // Both texts are one character too long for their fields, so the defaults stay instead of a
    // cut-off value.
    options = ParsedFrom({"prog", "--nohttpauthx", "--locale=" + std::string(32, 'l'),
                          "--db_path=" + std::string(2048, 'd')});
    EXPECT_EQ(options.noHttpAuthorization, 0);
    EXPECT_STREQ(options.locale, "enUS");
    EXPECT_STREQ(options.databasePath, "");
    options = ParsedFrom({"prog", "--db_path=" + std::string(2047, 'd')});
    EXPECT_EQ(std::string(options.databasePath), std::string(2047, 'd'));

    // A flag is never cleared by parsing: its current value is the default.
    AgentOptions preset;
    preset.testElevatedAgent = 1;
    const char* argv[] = {"prog"};
    Vantrell::System::SetCommandLine(1, argv);
    AgentOptions::Parse(preset);
    EXPECT_EQ(preset.testElevatedAgent, 1);
}

TEST_F(AgentOptionsParse, ArgumentsAreLogged)
{
    // Only what is logged after this offset counts, since the log already holds earlier output.
    // The "%s" in the argument must come out literally, not be taken as a format.
    const size_t before = ReadAgentLog(kAgentLogFile).size();
    ParsedFrom({"/opt/Agent.app/Contents/MacOS/Agent", "--port=1%s"});
    const std::string logged = ReadAgentLog(kAgentLogFile).substr(before);
    const size_t first = logged.find("Argument[0]: '/opt/Agent.app/Contents/MacOS/Agent'\n");
    const size_t second = logged.find("Argument[1]: '--port=1%s'\n");
    ASSERT_NE(first, std::string::npos) << logged;
    ASSERT_NE(second, std::string::npos) << logged;
    EXPECT_LT(first, second);
    EXPECT_EQ(logged.find("Argument[2]"), std::string::npos);
}
