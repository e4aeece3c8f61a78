// Remote versioners: the request text, the answer reader, the tool and instruction versioners'
// answers, channels and freshness, with a scripted post in place of the version service.
#include "Agent/Products/RemoteVersioner.h"
#include "Agent/Products/Platform.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

using namespace Agent;

namespace {

// Answers posts from a queue (an empty queue, or a queued nullopt, fails the post) and keeps
// every body.
struct ScriptedService {
    // Taken from the front, one for each post, so the order here is the order of the posts.
    std::deque<std::optional<std::string>> replies;
    std::vector<std::string> bodies;

    // The callback keeps a pointer to this object, so the service must outlive the versioner that
    // uses it; the tests declare it first. It also means replies can be refilled after the
    // callback is handed over.
    VersionPost Post()
    {
        return [this](const char*, const std::string& body, std::string& reply) {
            // Recorded before the outcome is known, so failed posts count in the list as well.
            bodies.push_back(body);
            if (replies.empty())
                return false;
            std::optional<std::string> next = replies.front();
            replies.pop_front();
            if (!next)
                return false;
            reply = *next;
            return true;
        };
    }
};

// Program comes before component, the order the reader needs to match a row. The text goes in
// unescaped, so callers supply finished XML.
std::string Record(const std::string& program, const std::string& component, const std::string& text)
{
    return "<record program=\"" + program + "\" component=\"" + component + "\">" + text + "</record>";
}

// Mixed case on purpose: both cases must be read as hex, and blob addresses keep the digits as
// written.
const char* kMd5A = "0123456789abcdef0123456789ABCDEF";
const char* kMd5B = "fedcba9876543210fedcba9876543210";

// An answer for every row a tool versioner asks for. The "cdn" and "cfg" records belong to Vida
// whatever the program; the update and blob records belong to the program given.
std::string FiveRowAnswer(const std::string& program, const std::string& update, const std::string& blob)
{
    const std::string mac = Platform::GetPlatformName();
    return "<patch>" + Record("Corv", mac, "x") + Record("Vida", "cdn", "a|b") + Record("Vida", "cfg", "http://cfg/") +
           Record(program, mac, update) + Record(program, "blob", blob) + "</patch>";
}

// A versioner with fixed rows, to read answers with.
class FixedRows : public BaseRemoteVersioner {
public:
    // Fields 0, 1 and 3 are the program, component and version of a record, as the request text in
    // the first test shows. The second row is filled by the base class.
    FixedRows() : BaseRemoteVersioner("http://s/patch", "Vida", "")
    {
        rows.resize(2);
        rows[0].Field(0) = "Corv";
        rows[0].Field(1) = "Mac";
        rows[0].Field(3) = "1";
        MakeCdnRecord(rows[1]);
    }
    // Left empty so that the rows set in the constructor stay as they are.
    void BuildRows(const std::string&) override {}
    bool ApplyAnswer() override
    {
        ++applied;
        return true;
    }
    // Counts how often an answer was handed on, which tells a parsed answer from a rejected one.
    int applied = 0;
};

TEST(VersionExchange, RequestIsOneLineOfEscapedVersionXml)
{
    FixedRows versioner;
    std::string request;
    ASSERT_TRUE(versioner.Format("", request));
    EXPECT_EQ(request, "<version program=\"Vida\"><record program=\"Corv\" component=\"Mac\" version=\"1\" />"
                       "<record program=\"Vida\" component=\"cdn\" version=\"1\" /></version>");
    // A quote, a less-than sign and an ampersand would each break the attribute if written as they
    // are.
    versioner.rows[1].Field(3) = "1\"<&";
    ASSERT_TRUE(versioner.Format("", request));
    EXPECT_NE(request.find("version=\"1&quot;&lt;&amp;\""), std::string::npos);
}

// An answer with no usable record, even an empty text, still parses and leaves the row blank.
// Broken XML is the failure: with the record left open, the "a" already read must not reach the
// row, and the answer is not applied.
TEST(VersionExchange, AnswerReader)
{
    struct Case {
        std::string answer;
        std::string cdn;
        bool parses;
    };
    const Case cases[] = {
        {"<p>" + Record("Vida", "cdn", "a|b") + "</p>", "a|b", true},
        // component before program: nothing is matched
        {"<p><record component=\"cdn\" program=\"Vida\">a|b</record></p>", "", true},
        // a line break before the value, and pieces split at entities, are joined and trimmed
        {"<p>" + Record("Vida", "cdn", "\r\na&amp;b|c\n") + "</p>", "a&b|c", true},
        {"<p>" + Record("Vida", "cdn", "\n") + "</p>", "", true},
        // text outside records and other programs are ignored
        {"<p>zz" + Record("Vida", "cfg", "q") + Record("Corv", "cdn", "q") + "</p>", "", true},
        {"", "", true},
        {"<p><record program=\"Vida\" component=\"cdn\">a</p>", "", false},
    };
    for (const Case& c : cases) {
        // A new versioner each time, because answers and the counter stay in the object.
        FixedRows versioner;
        EXPECT_EQ(versioner.Parse(c.answer), c.parses) << c.answer;
        EXPECT_EQ(versioner.rows[1].answer, c.cdn) << c.answer;
        EXPECT_EQ(versioner.applied, c.parses ? 1 : 0) << c.answer;
        // The row for Corv's platform record must stay blank, even in the case where Corv sends a
        // "cdn" record.
        EXPECT_EQ(versioner.rows[0].answer, "");
    }
}

TEST(VersionExchange, QueryStampsOnlyGoodAnswersAndFreshnessIsMonotonic)
{
    ScriptedService service;
    RemoteVersionerRef versioner(new InstructionsVersioner("http://s/patch", "Tnh"));
    versioner->post = service.Post();
    // Two different failures, a reply that is not well-formed and a post that fails. Neither may
    // set the answer time.
    service.replies = {std::string("<p><bad"), std::nullopt};
    EXPECT_FALSE(versioner->Query());
    EXPECT_FALSE(versioner->Query());
    EXPECT_EQ(versioner->answerTime, 0);
    EXPECT_FALSE(versioner->IsAnswerFresh());

    // Well-formed but without records: that is a good answer and is stamped as such.
    service.replies = {std::string("<p/>")};
    ASSERT_TRUE(versioner->Query());
    EXPECT_NE(versioner->answerTime, 0);
    EXPECT_TRUE(versioner->IsAnswerFresh());

    const uint64_t now = Vantrell::Time::GetTickNanoseconds();
    // The limit is 60 seconds and excludes its end: 59.9 is still fresh, exactly 60 is not. Time
    // passing before the check merely adds to the age, and the tenth of a second leaves room for
    // it.
    versioner->answerTick = now - 59'900'000'000ull;
    EXPECT_TRUE(versioner->IsAnswerFresh());
    versioner->answerTick = now - 60'000'000'000ull;
    EXPECT_FALSE(versioner->IsAnswerFresh());
    // A calendar time in the future does not matter; an answer time of 0 forces a query.
    versioner->answerTick = Vantrell::Time::GetTickNanoseconds();
    versioner->answerTime = INT64_MAX;
    EXPECT_TRUE(versioner->IsAnswerFresh());
    versioner->answerTime = 0;
    EXPECT_FALSE(versioner->IsAnswerFresh());
}

// One Query may post twice. The callback gives the build to report for each attempt, 1234 at first
// and 1 for the alternate one, so the second request differs from the first in that row.
TEST(RemoteVersioners, ToolRequestAndSecondAttempt)
{
    ScriptedService service;
    ToolRemoteVersionerRef versioner(
        new ToolRemoteVersioner("http://s/patch", "Vida", [](bool alternate) { return alternate ? 1 : 1234; }));
    versioner->post = service.Post();
    // The first post fails and the second is answered, with empty update and blob texts, which are
    // acceptable.
    service.replies = {std::nullopt, FiveRowAnswer("Vida", "", "")};
    ASSERT_TRUE(versioner->Query());
    ASSERT_EQ(service.bodies.size(), 2u);
    const std::string mac = Platform::GetPlatformName();
    // Builds a record as requests have it, with a version and no content, unlike Record above,
    // which builds answers.
    auto rec = [](const std::string& p, const std::string& c, const std::string& v) {
        return "<record program=\"" + p + "\" component=\"" + c + "\" version=\"" + v + "\" />";
    };
    EXPECT_EQ(service.bodies[0], "<version program=\"Vida\">" + rec("Corv", mac, "1") + rec("Vida", "cdn", "1") +
                                     rec("Vida", "cfg", "1") + rec("Vida", mac, "1234") + rec("Vida", "blob", "1") +
                                     "</version>");
    EXPECT_EQ(service.bodies[1], "<version program=\"Vida\">" + rec("Corv", mac, "1") + rec("Vida", "cdn", "1") +
                                     rec("Vida", "cfg", "1") + rec("Vida", mac, "1") + rec("Vida", "blob", "1") +
                                     "</version>");
    EXPECT_EQ(versioner->cdnAnswer, "a|b");
    EXPECT_EQ(versioner->settingsUrl, "http://cfg/");
    // The build of the attempt that got the answer is remembered, not that of the first try.
    EXPECT_EQ(versioner->askedBuild, 1);
    // IsSame compares the asked build with what the callback gives for that attempt.
    ToolRemoteVersionerRef fresh(new ToolRemoteVersioner("http://other/", "Vida", [](bool a) { return a ? 1 : 1234; }));
    // The differing address plays no part. The answered attempt was the alternate one with build
    // 1, and this callback gives 1 for it too.
    EXPECT_TRUE(fresh->IsSame(versioner.Get()));
    // This callback gives 1300 for either attempt, which differs from the 1 that was asked.
    ToolRemoteVersionerRef moved(new ToolRemoteVersioner("http://s/patch", "Vida", [](bool) { return 1300; }));
    EXPECT_FALSE(moved->IsSame(versioner.Get()));
    // A versioner of another kind is not the same either.
    RemoteVersionerRef unsupported(new UnsupportedVersioner);
    EXPECT_FALSE(fresh->IsSame(unsupported.Get()));

    // With both attempts failing there is nothing left to try and the query fails.
    service.replies = {std::nullopt, std::nullopt};
    EXPECT_FALSE(versioner->Query());
}

// The update text is patch address, full address, newest, base and minimum build, split at
// semicolons. Four pieces are too few and fail the query; a sixth is ignored. An empty text is
// valid and leaves the builds at -1.
TEST(RemoteVersioners, UpdateAndBlobAnswers)
{
    struct Case {
        std::string update;
        std::string blob;
        bool ok;
        int32_t newest, base, minimum;
    };
    // Base address, install digest, game digest. The last case gives a single digest and must
    // fail.
    const std::string blob = std::string("http://blobs/dir;") + kMd5A + ";" + kMd5B;
    const Case cases[] = {
        {"http://h/p/a.tsr;http://h/f/b.tsr;1300;1234;1200", blob, true, 1300, 1234, 1200},
        {"x;y;1;2;3;4", "", true, 1, 2, 3},
        {"x;y;1;2", "", false, -1, -1, -1},
        {"", "", true, -1, -1, -1},
        {"", "http://blobs;" + std::string(kMd5A), false, -1, -1, -1},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        ToolRemoteVersionerRef versioner(new ToolRemoteVersioner("http://s/patch", "Tnh", 5));
        versioner->post = service.Post();
        // The same reply twice, since a query may make a second attempt.
        service.replies = {FiveRowAnswer("Tnh", c.update, c.blob), FiveRowAnswer("Tnh", c.update, c.blob)};
        EXPECT_EQ(versioner->Query(), c.ok) << c.update << " " << c.blob;
        const ToolUpdateInfo& info = ToolRemoteVersioner::GetUpdateInfo(versioner.Get());
        EXPECT_EQ(info.newestBuild, c.newest) << c.update;
        EXPECT_EQ(info.patchBaseBuild, c.base) << c.update;
        EXPECT_EQ(info.minimumBuild, c.minimum) << c.update;
        // The first case alone has complete addresses and digests, so the details are checked for
        // it.
        if (c.newest == 1300) {
            EXPECT_EQ(info.patchUrl, "http://h/p/a.tsr");
            // The file name is what follows the last slash of the address.
            EXPECT_EQ(info.patchFileName, "a.tsr");
            EXPECT_EQ(info.fullUrl, "http://h/f/b.tsr");
            EXPECT_EQ(info.fullFileName, "b.tsr");
            EXPECT_EQ(versioner->baseUrl, "http://blobs/dir");
            // Base address, lower-cased product code, kind of blob and digest text make up the
            // address.
            EXPECT_EQ(versioner->installBlobUrl, std::string("http://blobs/dir/tnh_install_") + kMd5A + ".blob");
            EXPECT_EQ(versioner->gameBlobUrl, std::string("http://blobs/dir/tnh_game_") + kMd5B + ".blob");
            // Digests are also kept as bytes in reading order: the game digest starts with "fe"
            // and the install digest ends with "EF".
            EXPECT_EQ(versioner->gameBlobMd5[0], 0xfe);
            EXPECT_EQ(versioner->installBlobMd5[15], 0xef);
            Version::ProgramVersion local;
            // The build is the fourth part of a version. 1299 is older than the newest 1300 but
            // not below the minimum of 1200, so an update is offered without being required.
            local.parts[3] = 1299;
            EXPECT_FALSE(ToolRemoteVersioner::IsUpToDate(versioner.Get(), local));
            EXPECT_FALSE(ToolRemoteVersioner::IsBelowMinimum(versioner.Get(), local));
            local.parts[3] = 1199;
            EXPECT_TRUE(ToolRemoteVersioner::IsBelowMinimum(versioner.Get(), local));
            // Equal to the newest build counts as up to date.
            local.parts[3] = 1300;
            EXPECT_TRUE(ToolRemoteVersioner::IsUpToDate(versioner.Get(), local));
        }
    }
}

TEST(RemoteVersioners, BlobListDigestsMustBeHex)
{
    RemoteInstructions instructions;
    instructions.productCode = "Vida";
    // Empty pieces are skipped, leaving "B", the install digest and "12zz". The last isn't a
    // digest, so the game address stays empty and its bytes zero, yet the list is accepted. "B;x"
    // below has too few pieces and is refused.
    EXPECT_TRUE(RemoteVersioner::ParseInstallList(instructions, std::string("B;;;") + kMd5A + ";;12zz"));
    EXPECT_EQ(instructions.baseUrl, "B");
    EXPECT_EQ(instructions.installBlobUrl, std::string("B/vida_install_") + kMd5A + ".blob");
    EXPECT_EQ(instructions.gameBlobUrl, "");
    EXPECT_EQ(instructions.gameBlobMd5[0], 0);
    EXPECT_FALSE(RemoteVersioner::ParseInstallList(instructions, "B;x"));

    std::string url;
    // Backslashes become slashes and the one at the end isn't doubled, so the base address may
    // come in either style.
    RemoteVersioner::MakeBlobUrl(url, "game", "Vida", "http:\\\\h\\b\\", "00");
    EXPECT_EQ(url, "http://h/b/vida_game_00.blob");

    std::vector<std::string> parts;
    RemoteVersioner::SplitServerList(parts, "a||b");
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
    // The output is replaced, not added to: "a" and "b" from the call before are gone.
    RemoteVersioner::SplitServerList(parts, "");
    EXPECT_TRUE(parts.empty());
}

TEST(RemoteVersioners, ChannelsAndSelectNewest)
{
    ScriptedService service;
    // The first entry is the versioner itself; the other two become its channel versioners.
    ToolRemoteVersioner::Channels channels = {{"Tnh", "http://a/patch"}, {"Tnh", "http://b/patch"}, {"Tnh", "http://c/patch"}};
    ToolRemoteVersionerRef versioner(new ToolRemoteVersioner(channels, [](bool) { return 1234; }));
    versioner->post = service.Post();
    // Replies for the parent and then its two channels, all drawn from the one queue because the
    // channels use the parent's post.
    service.replies = {FiveRowAnswer("Tnh", "x;y;1300;1;1", ""), FiveRowAnswer("Tnh", "x;y;1300;1;1", ""),
                       FiveRowAnswer("Tnh", "x;y;1310;1;1", "")};
    ASSERT_TRUE(versioner->Query());
    ASSERT_EQ(versioner->channelVersioners.size(), 2u);
    // Channel versioners ask the parent's newest build.
    EXPECT_NE(service.bodies[1].find("version=\"1300\""), std::string::npos);
    // 1310 from the last channel beats the 1300 of the other two.
    EXPECT_EQ(ToolRemoteVersioner::SelectNewest(versioner.Get()).Get(), versioner->channelVersioners[1].Get());

    // With all three at 1300 the tie goes to the parent.
    versioner->channelVersioners[1]->updateInfo.newestBuild = 1300;
    EXPECT_EQ(ToolRemoteVersioner::SelectNewest(versioner.Get()).Get(), versioner.Get());

    // A failing channel fails the whole query; channel versioners are kept.
    service.replies = {FiveRowAnswer("Tnh", "", ""), std::nullopt, std::nullopt};
    EXPECT_FALSE(versioner->Query());
    EXPECT_EQ(versioner->channelVersioners.size(), 2u);
}

TEST(RemoteVersioners, InstructionsAndUnsupported)
{
    ScriptedService service;
    RemoteVersionerRef unsupported(new UnsupportedVersioner);
    unsupported->post = service.Post();
    // Succeeds without sending anything and counts as fresh at once, so callers can treat it like
    // any other versioner.
    EXPECT_TRUE(unsupported->Query());
    EXPECT_TRUE(unsupported->IsAnswerFresh());
    EXPECT_TRUE(service.bodies.empty());

    Vantrell::Jobs::RefPtr<InstructionsVersioner> instructions(new InstructionsVersioner("http://s/patch", "Tnh"));
    instructions->post = service.Post();
    // "B;short" is too short for a blob list. Here the query succeeds all the same and the address
    // stays empty, whereas the tool versioner fails on such a list.
    service.replies = {"<p>" + Record("Vida", "cdn", "s1|s2") + Record("Tnh", "blob", "B;short") + "</p>"};
    EXPECT_TRUE(instructions->Query());
    EXPECT_EQ(instructions->cdnAnswer, "s1|s2");
    EXPECT_EQ(instructions->gameBlobUrl, "");
    // One good reply is enough, so there is a single post; the blob row is asked for under the
    // product code with version 1.
    ASSERT_EQ(service.bodies.size(), 1u);
    EXPECT_NE(service.bodies[0].find("<record program=\"Tnh\" component=\"blob\" version=\"1\" />"), std::string::npos);
}

} // namespace
