/*
 * Checks typed reads from parsed JSON objects, conversion between JSON text and objects with its
 * error logging, and splitting of text into trimmed lines. The getter tests build their input
 * through one parsing helper and preload the outputs, so a failed read that writes something shows
 * up. The parse tests compare the shared error log before and after a call, which relies on that
 * log only growing while a test runs.
 */
#include "Agent/Core/JsonHelpers.h"

#include "Agent/Core/AgentLog.h"
#include "AgentLogTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The text must have an object at its top level. Nothing is caught here, so a reader exception
// from a malformed literal ends the calling test.
json::Object Parsed(const char* text)
{
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

} // namespace

TEST(AgentJsonGetters, UnsignedConversion)
{
    struct Case {
        const char* text;
        bool found;
        uint32_t value;
    };
    // Fractions are cut off and out-of-range numbers clamp to 0 or 4294967295, so 5.9 gives 5 and
    // 4294967296 gives 4294967295. The value 2147483648.7 lies above the signed 32-bit range and
    // would expose a conversion that passes through int. Strings and booleans are not converted.
    const Case cases[] = {
        {R"({"a": 5.9})", true, 5},
        {R"({"a": -3})", true, 0},
        {R"({"a": -0.5})", true, 0},
        {R"({"a": 0})", true, 0},
        {R"({"a": 2147483648.7})", true, 2147483648u},
        {R"({"a": 4294967295})", true, 4294967295u},
        {R"({"a": 4294967296})", true, 4294967295u},
        {R"({"a": 1e300})", true, 4294967295u},
        {R"({"a": "5"})", false, 77},
        {R"({"a": true})", false, 77},
        {R"({"b": 5})", false, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 77 is a marker: the rows with found set to false expect it back, proving that the output
        // was not touched.
        uint32_t out = 77;
        EXPECT_EQ(Agent::JsonGetUInt(Parsed(c.text), "a", out), c.found);
        EXPECT_EQ(out, c.value);
    }
}

TEST(AgentJsonGetters, KindMismatchLeavesOutputs)
{
    const json::Object object = Parsed(R"({"t": true, "s": "text", "o": {"x": 1}, "n": 1})");

    std::string text = "before";
    EXPECT_FALSE(Agent::JsonGetString(object, "t", text));
    EXPECT_FALSE(Agent::JsonMapGetString(object, "missing", text));
    EXPECT_EQ(text, "before");
    EXPECT_TRUE(Agent::JsonMapGetString(object, "s", text));
    EXPECT_EQ(text, "text");

    bool flag = false;
    EXPECT_FALSE(Agent::JsonGetBool(object, "n", flag));
    EXPECT_TRUE(Agent::JsonMapGetBool(object, "t", flag));
    EXPECT_TRUE(flag);

    // A member already in place tells an untouched output from one that was cleared before the
    // kind check failed.
    json::Object sub;
    sub["keep"] = json::Number(1);
    EXPECT_FALSE(Agent::JsonGetObject(object, "s", sub));
    EXPECT_NE(sub.Find("keep"), sub.End());
    EXPECT_TRUE(Agent::JsonGetObject(object, "o", sub));
    EXPECT_EQ(sub, object["o"].AsObject());

    json::Object copy;
    EXPECT_TRUE(Agent::JsonAssignObject(object, copy));
    EXPECT_EQ(copy, object);
}

TEST(AgentJsonGetters, KeyValueFlagsStopsAtTheFirstGap)
{
    Agent::KeyValueFlags record;
    EXPECT_TRUE(Agent::JsonGetKeyValueFlags(Parsed(R"({"r": {"key": "k", "value": "v", "flags": 7.5}})"), "r", record));
    EXPECT_EQ(record.key, "k");
    EXPECT_EQ(record.value, "v");
    EXPECT_EQ(record.flags, 7u);

    // Fields are filled in the order key, value, flags, and reading ends at the first one of the
    // wrong kind. Here the numeric value stops it after "k2" is stored, so flags stays 9 although
    // the input holds a valid 1. A false result can therefore leave a partly updated record.
    Agent::KeyValueFlags partial;
    partial.flags = 9;
    EXPECT_FALSE(Agent::JsonGetKeyValueFlags(Parsed(R"({"r": {"key": "k2", "value": 3, "flags": 1}})"), "r", partial));
    EXPECT_EQ(partial.key, "k2");
    EXPECT_EQ(partial.value, "");
    EXPECT_EQ(partial.flags, 9u);
    EXPECT_FALSE(Agent::JsonGetKeyValueFlags(Parsed(R"({"r": [1]})"), "r", partial));
}

TEST(AgentJsonGetters, StringArrays)
{
    struct Case {
        const char* text;
        bool result;
        std::vector<std::string> out;
    };
    const std::vector<std::string> before{"old"};
    // Non-string elements are skipped. Once an array is found the old content goes, even when the
    // result is false, as with [1, 2]; an empty array still counts as success. A missing member or
    // one that is not an array leaves "old" in place.
    const Case cases[] = {
        {R"({"p": ["a", 1, "b", null]})", true, {"a", "b"}},
        {R"({"p": []})", true, {}},
        {R"({"p": [1, 2]})", false, {}},
        {R"({"p": "a"})", false, before},
        {R"({"q": ["a"]})", false, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> out = before;
        EXPECT_EQ(Agent::JsonGetStringArray(Parsed(c.text), "p", out), c.result);
        EXPECT_EQ(out, c.out);
    }
}

TEST(AgentJsonParse, ParseJSONLogsOnlyRealFailures)
{
    const std::string logBefore = ReadAgentLog(kAgentErrorsLogFile);
    json::Object out;
    out["kept"] = json::Boolean(true);
    // Empty and null text fail silently, so the log must be identical afterwards.
    EXPECT_FALSE(ParseJSON("", out));
    EXPECT_FALSE(ParseJSON(nullptr, out));
    EXPECT_EQ(ReadAgentLog(kAgentErrorsLogFile), logBefore);

    EXPECT_FALSE(ParseJSON("[1, 2]", out));
    const std::string logged = ReadAgentLog(kAgentErrorsLogFile).substr(logBefore.size());
    EXPECT_NE(logged.find("JSON Parser failed to parse \" "), std::string::npos) << logged;
    EXPECT_NE(logged.find(" \" at line 1, offset 1\n"), std::string::npos) << logged;
    EXPECT_NE(out.Find("kept"), out.End());

    // The bad token starts at the eighth character of the second line. Its printf conversions
    // would make a logger misbehave if it used the text as a format string.
    EXPECT_FALSE(ParseJSON("{\n  \"a\": %s%n }", out));
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile).find("at line 2, offset 8\n"), std::string::npos);

    // Success replaces the whole object, so "kept" disappears.
    EXPECT_TRUE(ParseJSON("{}", out));
    EXPECT_TRUE(out.Empty());

    const JsonParseResult good(R"({"a": 1})");
    EXPECT_TRUE(good.IsValid());
    EXPECT_EQ(good.Object().Size(), 1u);
    const JsonParseResult bad("{\"a\": ");
    EXPECT_FALSE(bad.IsValid());
    EXPECT_TRUE(bad.Object().Empty());
}

TEST(AgentJsonParse, DatabaseTextAndReaderErrors)
{
    const size_t before = ReadAgentLog(kAgentErrorsLogFile).size();
    json::Object out;
    // Unlike ParseJSON, this call logs empty text as an error.
    EXPECT_FALSE(Agent::ParseDatabaseJson(out, ""));
    const std::string logged = ReadAgentLog(kAgentErrorsLogFile).substr(before);
    EXPECT_NE(logged.find("Bad JSON in Database. Details: \" "), std::string::npos) << logged;
    EXPECT_NE(logged.find("at line 1, offset 1\n"), std::string::npos) << logged;

    EXPECT_TRUE(Agent::ParseDatabaseJson(out, R"({"/agent": {"links": ["/agent"]}})"));
    EXPECT_EQ(out.Size(), 1u);

    // Failures reach the caller as exceptions here. "[]" has valid tokens but is no object, giving
    // a ParseException, while nope is not a token at all, giving a ScanException.
    EXPECT_THROW(Agent::ReadJsonObject(out, "[]"), json::Reader::ParseException);
    EXPECT_THROW(Agent::ReadJsonObject(out, "{\"a\": nope}"), json::Reader::ScanException);
}

TEST(AgentJsonParse, WriteKeepsMemberOrder)
{
    json::Object object;
    object["resource"] = json::Object();
    object["links"] = json::Array();
    object["links"].AsArray().Insert(json::String("/install"));
    object["error"] = json::Number(2311);
    std::string text = "previous content";
    Agent::WriteJsonText(object, text);
    EXPECT_EQ(text.find("previous"), std::string::npos);
    // Comparing text positions checks that members are written in insertion order, which is not
    // alphabetical here.
    EXPECT_LT(text.find("resource"), text.find("links"));
    EXPECT_LT(text.find("links"), text.find("error"));
    json::Object back;
    ASSERT_TRUE(ParseJSON(text.c_str(), back));
    EXPECT_EQ(back, object);
}

TEST(AgentTextCursor, ReadsLinesPastBlanks)
{
    Agent::TextCursor cursor;
    cursor.Init("\n  mimetype: JSON\n\nx");
    std::string line;
    ASSERT_TRUE(cursor.ReadLine(line));
    EXPECT_EQ(line, "mimetype: JSON");
    ASSERT_TRUE(cursor.ReadLine(line));
    EXPECT_EQ(line, "x");
    // At the end of the text the last line read stays in the output.
    EXPECT_FALSE(cursor.ReadLine(line));
    EXPECT_EQ(line, "x");

    // Counted text: CR LF ends lines, trailing spaces stay, the count bounds the reading.
    const char text[] = "a b  \r\n\t c\r\nnot counted";
    // The 11 characters end just after the second CR, so the line "c" must be complete without its
    // LF.
    cursor.Init(text, 11);
    ASSERT_TRUE(cursor.ReadLine(line));
    EXPECT_EQ(line, "a b  ");
    ASSERT_TRUE(cursor.ReadLine(line));
    EXPECT_EQ(line, "c");
    EXPECT_FALSE(cursor.ReadLine(line));

    cursor.Init(nullptr);
    EXPECT_FALSE(cursor.ReadLine(line));
    cursor.Init(" \t\r\n");
    EXPECT_FALSE(cursor.ReadLine(line));
}
