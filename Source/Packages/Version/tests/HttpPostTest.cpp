/*
 * Checks component codes, the parsing of version replies and the posting of version requests. The
 * first two groups work on values in memory. The HttpPostTest cases run once for each policy: most
 * post to the scripted test server under a path of their own and then look at what it received,
 * while the time-out case swaps the transfer for a local function and needs no server.
 */
#include "Packages/URL/tests/UrlTestSupport.h"
#include "Packages/Version/ComponentRecord.h"
#include "Packages/Version/HttpPost.h"

#include <gtest/gtest.h>

namespace {

using namespace Version;
using Vantrell::URL::Policy;

// Location and version are fixed, so records made here differ by their two codes alone and can
// serve as lookup keys for the answers.
ComponentRecord Record(const char* program, const char* component)
{
    return ComponentRecord(ComponentCode::FromString(program), ComponentCode::FromString(component), "/loc", "1.0");
}

TEST(ComponentCode, TextNumericFormAndMatching)
{
    EXPECT_EQ(ComponentCode::FromString("Q2").ToString(), "Q2");
    // 'Q' is 0x51 and '2' is 0x32; the first character takes the highest byte and unused places
    // are zero.
    EXPECT_EQ(ComponentCode::FromString("Q2").ToFourCC(), 0x51320000u);
    EXPECT_EQ(ComponentCode::FromString("Gamer!").ToString(), "Game");
    EXPECT_EQ(ComponentCode::FromChars('c', 'd', 'n', 0).ToString(), "cdn");
    const ComponentCode q2 = ComponentCode::FromString("Q2");
    EXPECT_TRUE(q2.MatchesText("Q2"));
    // A code matches a text that begins with it, as long as the text has at most four characters:
    // "Q2B" passes, "Q2BCD" does not. The empty code below matches "abcd" by the same rule.
    EXPECT_TRUE(q2.MatchesText("Q2B"));
    EXPECT_FALSE(q2.MatchesText("Q"));
    EXPECT_FALSE(q2.MatchesText("Q2BCD"));
    EXPECT_TRUE(ComponentCode().MatchesText("abcd"));
    EXPECT_TRUE(ComponentRecordLess()(Record("A3", "Game"), Record("Q2", "Base")));
    EXPECT_TRUE(ComponentRecordLess()(Record("Q2", "Base"), Record("Q2", "Game")));
}

TEST(HttpPostReply, AnswerTable)
{
    // "enU" is there to be matched by the reply's "enUS", and "Mac" to be refused by the five
    // characters of "MacOS".
    const std::vector<ComponentRecord> asked = {Record("Q2", "Game"), Record("Q2", "Mac"), Record("A3", "enU"),
                                                Record("Tnh", "Game"), Record("CLNT", "base")};
    const std::string reply =
        "<version>"
        "<record component=\"Game\" program=\"Tnh\">ignored: component before program</record>"
        "<record program=\"Q2\" component=\"Game\">first</record>"
        "<record program=\"Q2\" component=\"Game\">duplicate</record>"
        "<record program=\"Q2\" component=\"MacOS\">five characters</record>"
        "<record program=\"A3\" component=\"enUS\">prefix</record>"
        "<record program=\"CLNT\" component=\"base\">a&amp;b\nline two &lt;x&gt;</record>"
        "</version>";
    HttpPostReply parser(asked);
    ASSERT_TRUE(parser.ParseReply(reply));
    AnswerMap answers;
    parser.GetRecords(&answers);
    // Three of the five records get an answer. The first Q2 text stands over its duplicate, and
    // Tnh gets none because its attributes come in the wrong order.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[Record("Q2", "Game")], "first");
    EXPECT_EQ(answers[Record("A3", "enU")], "prefix");
    // Pieces split at entities are joined; of several lines the last one stands.
    EXPECT_EQ(answers[Record("CLNT", "base")], "line two <x>");
    EXPECT_EQ(answers.count(Record("Tnh", "Game")), 0u);
    EXPECT_EQ(answers.count(Record("Q2", "Mac")), 0u);

    HttpPostReply one({Record("CLNT", "base")});
    ASSERT_TRUE(one.ParseReply("<v><record program=\"CLNT\" component=\"base\">a&amp;b</record></v>"));
    // The map still holds "line two <x>" for this key, so this also shows that GetRecords
    // overwrites an older answer.
    one.GetRecords(&answers);
    EXPECT_EQ(answers[Record("CLNT", "base")], "a&b");

    HttpPostReply broken(asked);
    EXPECT_FALSE(broken.ParseReply("<version><record"));
}

class HttpPostTest : public ::testing::TestWithParam<Policy> {};

TEST_P(HttpPostTest, BodyIsPostedWithItsLineEnd)
{
    const std::string path = UrlTest::Unique("echo");
    HttpPostCallback callback("<version/>", 4096, GetParam());
    EXPECT_EQ(callback.GetTimeoutMs(), GetParam().postTimeoutMs);
    ASSERT_TRUE(RunPostAttempts(UrlTest::Scripted().Url(path).c_str(), &callback, nullptr, 0));
    const auto requests = UrlTest::Requests(path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"], "<version/>\r\n");
    EXPECT_EQ(requests[0]["headers"]["Content-type"], "text/html");
    // The server echoes the length it got: 10 characters of "<version/>" plus the added line end
    // make 12.
    EXPECT_EQ(callback.reply, "POST 12 text/html");
    EXPECT_EQ(callback.httpStatus, GetParam().postKeepsStatus ? 200 : 0);
}

TEST_P(HttpPostTest, ThreeFailuresThenAnAnswerMakeFourHits)
{
    // The path makes the server fail three times before it answers, hence four hits below.
    const std::string path = UrlTest::Unique("failthen/3");
    const std::string answer = "<v><record program=\"Q2\" component=\"Game\">ok</record></v>";
    std::string url = UrlTest::Scripted().Url(path) + "?body=" + Vantrell::URL::EscapeUrl(answer.c_str());
    AnswerMap answers;
    const PostOutcome outcome =
        PostVersionRecords(url.c_str(), "<version/>", {Record("Q2", "Game")}, &answers, GetParam(), nullptr, 10);
    EXPECT_TRUE(outcome.posted);
    EXPECT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.result, Vantrell::URL::kOk);
    EXPECT_EQ(UrlTest::Hits(path), 4);
    EXPECT_EQ(answers[Record("Q2", "Game")], "ok");
}

TEST_P(HttpPostTest, EmptyReplyIsPostedButNotAnswered)
{
    // The map starts with a value so that an empty reply which touched it would be noticed.
    AnswerMap answers = {{Record("Q2", "Game"), "kept"}};
    const PostOutcome outcome = PostVersionRecords(UrlTest::Scripted().Url("/status/204/p").c_str(), "<version/>",
                                                   {Record("Q2", "Game")}, &answers, GetParam(), nullptr, 0);
    EXPECT_TRUE(outcome.posted);
    EXPECT_FALSE(outcome.answered);
    EXPECT_EQ(answers[Record("Q2", "Game")], "kept");
}

// At file level because the function below is passed as a plain function and has no other place to
// keep what it saw. The test clears it first, as it runs once per policy.
std::vector<uint32_t> g_timeouts;

// Takes the place of the real transfer: notes the time-out in force, then reports a time-out
// through the callback in the order OnComplete, OnFinished.
bool TimeOutEveryTime(const char*, Vantrell::URL::DownloadCallback* callback)
{
    g_timeouts.push_back(callback->GetTimeoutMs());
    callback->OnComplete(Vantrell::URL::kTimedOut);
    callback->OnFinished();
    return false;
}

TEST_P(HttpPostTest, TimeOutsDoubleTheNextAttempt)
{
    g_timeouts.clear();
    HttpPostCallback callback("x", 16, GetParam());
    // The address is never contacted, since TimeOutEveryTime ignores it.
    EXPECT_FALSE(RunPostAttempts("http://127.0.0.1:1/", &callback, TimeOutEveryTime, 0));
    ASSERT_EQ(g_timeouts.size(), 10u);
    // Attempt i waits the first time-out times 2 to the power i, so the tenth has 512 times the
    // first.
    for (size_t i = 0; i < g_timeouts.size(); ++i)
        EXPECT_EQ(g_timeouts[i], GetParam().postTimeoutMs << i);
}

// The flag earlierServerList differs between the two policies, which is enough to name the runs.
INSTANTIATE_TEST_SUITE_P(Policies, HttpPostTest, ::testing::Values(Policy::Agent(), Policy::Bootstrapper()),
                         [](const auto& info) { return info.param.earlierServerList ? "Bootstrapper" : "Agent"; });

} // namespace
