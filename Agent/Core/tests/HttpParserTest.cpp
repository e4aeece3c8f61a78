/*
 * Runs HttpTransaction against requests held in memory and checks what it parsed, which failure it
 * recorded and which bytes it sent back. A ScriptedConnection plays the peer: Attach installs the
 * receive and send callbacks, Process then pulls the request through the first, and reply bytes
 * leave through the second. Feed wraps that sequence for tests that need just the result, the
 * failure and the sent text. What was parsed is read from the transaction afterwards, once Process
 * has returned 0. No socket is opened, so the test itself chooses how bytes are split and when a
 * send fails.
 */
#include "Agent/Core/HttpParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Agent::HttpTransaction;

namespace {

// A connection made of a script: the request bytes handed out in chunks of at most
// `chunk` bytes per receive (then "peer closed", or a time-out when asked), and every byte
// the transaction sends.
struct ScriptedConnection {
    std::string input;
    // So large that in practice the caller's buffer size and the input left decide how much a
    // receive returns.
    size_t chunk = 1u << 30;
    // Selects what a receive returns once the input is used up: 0, which ends as kReceiveFailed,
    // or -2, which ends as kTimedOut.
    bool timeOutAtEnd = false;
    // Bytes of input already handed out; it never passes input.size().
    size_t position = 0;
    int receives = 0;
    std::string sent;
    size_t sendLimit = 1u << 30; // bytes taken per send call
    // The default -1 turns failing off; the check in the send callback then stops at its first
    // half and `sends` is not counted.
    int failSendAfter = -1;      // sends that succeed before one fails
    int sends = 0;
    // How far the input had been read when the reply began, which shows how much was taken in
    // before the request was refused. It stays 0 if nothing is sent.
    size_t positionAtFirstSend = 0;

    // Both callbacks capture this object by address, so it must stay alive and in place for as
    // long as the transaction may receive or send. Tests that call SendReply after Process
    // therefore keep their own connection instead of going through Feed.
    void Attach(HttpTransaction& transaction)
    {
        transaction.SetReceiveFunction([this](int, char* buffer, int size, int) {
            ++receives;
            // The end is tested first, so the count below is above 0 while input is left; a 0
            // would read as the peer having closed.
            if (position >= input.size())
                return timeOutAtEnd ? -2 : 0;
            // The smallest of three bounds. With 10 bytes left, a chunk of 7 and a larger buffer,
            // the first call returns 7 and the next one 3.
            const size_t n = std::min({input.size() - position, chunk, size_t(size)});
            std::memcpy(buffer, input.data() + position, n);
            position += n;
            return int(n);
        });
        transaction.SetSendFunction([this](int, const char* buffer, int size) {
            // `sent` is empty until a send has taken bytes, so later sends leave the recorded
            // position alone.
            if (sent.empty())
                positionAtFirstSend = position;
            // With failSendAfter at 2, the calls that find the counter at 0 and 1 go through and
            // the third returns -1 before it appends anything.
            if (failSendAfter >= 0 && sends++ >= failSendAfter)
                return -1;
            // A short count is a valid answer, as with a real socket: the sender has to come back
            // with the rest.
            const size_t n = std::min(size_t(size), sendLimit);
            sent.append(buffer, n);
            return int(n);
        });
    }
};

// What is left of a Feed call. The sent bytes are copied out because the connection that collected
// them ends with the call.
struct Parsed {
    int result;
    HttpTransaction::Failure failure;
    std::string sent;
};

// Runs one request through a transaction owned by the caller, whose getters stay readable
// afterwards. The same transaction may be fed again: each call attaches a new connection, while
// limits set earlier stay in force. The callbacks of the last call point to a connection that is
// gone, so attach another before sending a reply.
Parsed Feed(HttpTransaction& transaction, const std::string& request, size_t chunk = 1u << 30)
{
    ScriptedConnection connection;
    connection.input = request;
    connection.chunk = chunk;
    connection.Attach(transaction);
    // No real descriptor is needed, as the callbacks leave their first argument unused.
    const int result = transaction.Process(7, &connection);
    return {result, transaction.GetFailure(), connection.sent};
}

// Writes the header table in its own iteration order, so one string comparison checks names,
// values and order together. An empty table gives an empty string.
std::string HeaderList(const HttpTransaction& transaction)
{
    std::string text;
    for (const auto& [name, value] : transaction.GetHeaders())
        text += "[" + name + "=" + value + "]";
    return text;
}

} // namespace

// Each row is a request that must parse. The target keeps the query and the path drops it:
// "/game?uid=abc&lang=enUS" has the path "/game". The body ends where Content-Length says, so
// "0123456789" with a length of 5 yields "01234" and the rest is left out.
TEST(HttpParser, RequestLineHeadersQueryAndBody)
{
    struct Case {
        const char* request;
        HttpTransaction::Method method;
        const char* path;
        const char* target;
        // In the form of HeaderList, hence in table order and not in the order of arrival.
        const char* headers;
        const char* body;
    };
    const Case cases[] = {
        {"GET /agent HTTP/1.0\r\n\r\n", HttpTransaction::kGet, "/agent", "/agent", "", ""},
        {"GET /game?uid=abc&lang=enUS HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", HttpTransaction::kGet, "/game",
         "/game?uid=abc&lang=enUS", "[Host=127.0.0.1]", ""},
        {"POST /install HTTP/1.0\r\nContent-Length: 5\r\n\r\n0123456789", HttpTransaction::kPost, "/install",
         "/install", "[Content-Length=5]", "01234"},
        {"PUT /x HTTP/1.0\r\ncontent-length: 3\r\n\r\nabc", HttpTransaction::kPut, "/x", "/x", "[content-length=3]",
         "abc"},
        {"DELETE /agent HTTP/1.1\r\n\r\n", HttpTransaction::kDelete, "/agent", "/agent", "", ""},
        // Names that differ only in case are one entry: the first spelling, the last value.
        {"GET / HTTP/1.0\r\nX-A: 1\r\nx-a: 2\r\n\r\n", HttpTransaction::kGet, "/", "/", "[X-A=2]", ""},
        // The space after ':' may be missing, also on the last header line.
        {"GET / HTTP/1.0\r\nHost:h\r\nAccept: */*\r\n\r\n", HttpTransaction::kGet, "/", "/",
         "[Accept=*/*][Host=h]", ""},
        {"GET / HTTP/1.0\r\nAccept: */*\r\nHost:h\r\n\r\n", HttpTransaction::kGet, "/", "/",
         "[Accept=*/*][Host=h]", ""},
        // Values are not trimmed; the table orders names without regard to case.
        {"GET / HTTP/1.0\r\nb: two \r\nA: one\r\n\r\n", HttpTransaction::kGet, "/", "/", "[A=one][b=two ]", ""},
        // The method is the first token of the request line, wherever else a method word occurs.
        {"POST /x HTTP/1.0\r\nX-Note: GET /y\r\n\r\n", HttpTransaction::kPost, "/x", "/x", "[X-Note=GET /y]", ""},
        // The version is the request line's own, not a look-alike further down.
        {"GET /x HTTP/1.1\r\nX-V: a HTTP/1.0\r\n\r\n", HttpTransaction::kGet, "/x", "/x", "[X-V=a HTTP/1.0]", ""},
        // A negative length on GET: no body and no 411.
        {"GET /x HTTP/1.0\r\nContent-Length: -1\r\n\r\nzz", HttpTransaction::kGet, "/x", "/x",
         "[Content-Length=-1]", ""},
        // No length: what follows the head is not read as a body.
        {"POST /x HTTP/1.0\r\n\r\nignored", HttpTransaction::kPost, "/x", "/x", "", ""},
    };
    for (const Case& c : cases) {
        // Puts the request into any failure message below; otherwise every row would report the
        // same source line.
        SCOPED_TRACE(c.request);
        HttpTransaction transaction;
        const Parsed parsed = Feed(transaction, c.request);
        // A failed parse leaves nothing worth comparing, so this ends the whole test and not just
        // the row.
        ASSERT_EQ(parsed.result, 0);
        // Parsing a good request sends nothing by itself; a reply starts with SendReply.
        EXPECT_EQ(parsed.sent, "");
        EXPECT_EQ(transaction.GetMethod(), c.method);
        EXPECT_EQ(transaction.GetPath(), c.path);
        EXPECT_EQ(transaction.GetTarget(), c.target);
        EXPECT_EQ(HeaderList(transaction), c.headers);
        EXPECT_EQ(transaction.GetBody(), c.body);
    }
}

// Requests refused as kMalformed, where the connection ends in silence, in contrast to the
// kBadRequest cases further down, which are told 400. The rows vary one thing at a time: the
// method word, its position and case, the version, the target, and header lines without a name or
// a colon.
TEST(HttpParser, MalformedRequestsFailWithoutReply)
{
    const char* requests[] = {
        "PATCH /agent HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}",
        "HEAD / HTTP/1.0\r\n\r\n",
        "OPTIONS / HTTP/1.1\r\nX: GET \r\n\r\n", // a method word in a header does not count
        "XGET / HTTP/1.0\r\n\r\n",
        " GET / HTTP/1.0\r\n\r\n",
        "get / HTTP/1.0\r\n\r\n",
        "GET / HTTP/2.0\r\n\r\n",
        "GET /\r\n\r\n",
        "GET HTTP/1.0\r\n\r\n",
        "GET  HTTP/1.0\r\n\r\n", // empty target
        "GET / HTTP/1.0\r\n: v\r\n\r\n",
        "GET / HTTP/1.0\r\nNoSeparator\r\n\r\n",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        HttpTransaction transaction;
        const Parsed parsed = Feed(transaction, request);
        EXPECT_EQ(parsed.result, -1);
        EXPECT_EQ(parsed.failure, HttpTransaction::kMalformed);
        EXPECT_EQ(parsed.sent, "");
    }
}

// A name runs to the first '=' and its value to the next '&'. That is why "a&b=2" is one pair
// named "a&b", why "n==v" keeps the second '=' in the value, and why a trailing "y" without '='
// yields no pair. A repeated name keeps its last value.
TEST(HttpParser, QuerySplitting)
{
    struct Case {
        const char* query;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    const Case cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a&b=2", {{"a&b", "2"}}},
        {"x=1&y", {{"x", "1"}}},
        {"n==v", {{"n", "=v"}}},
        {"=v", {{"", "v"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=%41+b", {{"a", "%41+b"}}}, // nothing is decoded
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Agent::HttpQueryTable table;
        Agent::HttpDetail::ParseQuery(c.query, &table);
        // The copy keeps the table's order, so the expected pairs must be listed in that order
        // too.
        const std::vector<std::pair<std::string, std::string>> pairs(table.begin(), table.end());
        EXPECT_EQ(pairs, c.pairs);
    }
    // The same splitting reached through a whole request. A parameter that is absent is reported
    // as null, and the lookup minds case, unlike the header table.
    HttpTransaction transaction;
    ASSERT_EQ(Feed(transaction, "GET /g?uid=abc&lang=enUS HTTP/1.0\r\n\r\n").result, 0);
    // Stops here on null, since the next line dereferences the pointer.
    ASSERT_NE(transaction.FindQueryParam("lang"), nullptr);
    EXPECT_EQ(*transaction.FindQueryParam("lang"), "enUS");
    EXPECT_EQ(transaction.FindQueryParam("LANG"), nullptr);
}

// A Content-Length must be plain digits. One space after the colon belongs to the separator, so a
// second one stays in the value and spoils it, as do a '+', trailing text or blanks, and a value
// that is empty or just a '-'. These requests get a 400, and so does a zero byte in the head.
TEST(HttpParser, BadLengthsAndNulBytesAreAnswered400)
{
    // The explicit length keeps the embedded zero byte, at which the constructor from a plain C
    // string would stop.
    const std::string nulLine = std::string("GET /a\0b HTTP/1.0\r\n\r\n", 22);
    const std::string requests[] = {
        "POST /x HTTP/1.0\r\nContent-Length: 2abc\r\n\r\nzz",
        "POST /x HTTP/1.0\r\nContent-Length: +2\r\n\r\nzz",
        "POST /x HTTP/1.0\r\nContent-Length:  2\r\n\r\nzz",
        "POST /x HTTP/1.0\r\nContent-Length: 2 \r\n\r\nzz",
        "POST /x HTTP/1.0\r\nContent-Length: \r\n\r\nzz",
        "GET /x HTTP/1.0\r\nContent-Length: -\r\n\r\n",
        nulLine,
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        HttpTransaction transaction;
        const Parsed parsed = Feed(transaction, request);
        EXPECT_EQ(parsed.result, -1);
        EXPECT_EQ(parsed.failure, HttpTransaction::kBadRequest);
        EXPECT_EQ(parsed.sent, "HTTP/1.0 400 Bad Request\r\n\r\n");
    }
    // Leading zeros do not mean octal. A number too large for 32 bits is no parse error: it is
    // clamped and reported as valid, so that the body limit rejects it as too large.
    int32_t value = 0;
    EXPECT_TRUE(Agent::HttpDetail::ParseContentLength("0017", &value));
    EXPECT_EQ(value, 17);
    EXPECT_TRUE(Agent::HttpDetail::ParseContentLength("99999999999", &value));
    EXPECT_EQ(value, INT32_MAX);
}

// The lenient counterpart of ParseContentLength: it skips leading white space, accepts a sign,
// stops at the first character that is no digit and clamps at both ends of the range. Text without
// digits gives 0, so a caller cannot tell "abc" from an empty string.
TEST(HttpParser, DecimalsReadLikeAtoi)
{
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"17", 17}, {"  17", 17}, {"+5", 5}, {"-1", -1}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"\t3", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Agent::HttpDetail::ParseDecimal(c.text), c.value) << c.text;
}

// The parser must not depend on where the stream is cut, be it inside the request line, the blank
// line or the body.
TEST(HttpParser, PiecewiseDelivery)
{
    // One byte per receive reads the same request as one receive.
    const std::string request = "POST /a?b=c HTTP/1.1\r\nContent-Length: 4\r\nX: y\r\n\r\nbody";
    HttpTransaction whole, bytewise;
    ASSERT_EQ(Feed(whole, request).result, 0);
    // With one byte per receive, the four bytes that end the head arrive in four calls, so the
    // search for them has to span receives.
    ASSERT_EQ(Feed(bytewise, request, 1).result, 0);
    EXPECT_EQ(bytewise.GetTarget(), whole.GetTarget());
    EXPECT_EQ(HeaderList(bytewise), HeaderList(whole));
    EXPECT_EQ(bytewise.GetBody(), "body");

    // A body of 30000 bytes spans several receives and is taken whole.
    std::string body(30000, 'q');
    // An odd byte in a uniform body: pieces joined in the wrong order would otherwise still
    // compare equal.
    body[12345] = 'Z';
    HttpTransaction large;
    // The head takes 43 bytes, so 30043 bytes at no more than 7000 each need at least five
    // receives, the first of which brings head and body together.
    ASSERT_EQ(Feed(large, "POST /b HTTP/1.0\r\nContent-Length: 30000\r\n\r\n" + body, 7000).result, 0);
    EXPECT_EQ(large.GetBody(), body);
}

// Input that stops early gets no reply, whether it stops before the first byte, within the head or
// within the body. The failure code alone tells a closed connection from a time-out.
TEST(HttpParser, PeerClosingOrTimingOutFailsWithoutReply)
{
    const char* requests[] = {
        "",
        "GET /agent HTTP/1.0\r\n",                            // head never ends
        "POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", // body cut short
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // Every request runs with both endings, on a new transaction each time.
        for (bool timeOut : {false, true}) {
            HttpTransaction transaction;
            ScriptedConnection connection;
            connection.input = request;
            connection.timeOutAtEnd = timeOut;
            connection.Attach(transaction);
            EXPECT_EQ(transaction.Process(3, nullptr), -1);
            EXPECT_EQ(transaction.GetFailure(), timeOut ? HttpTransaction::kTimedOut : HttpTransaction::kReceiveFailed);
            EXPECT_EQ(connection.sent, "");
        }
    }
}

// POST and PUT need a usable length, so -1 gets them a 411, whereas a GET with the same header
// parses and simply has no body.
TEST(HttpParser, CannedLengthRequired)
{
    for (const char* method : {"POST", "PUT"}) {
        HttpTransaction transaction;
        const Parsed parsed = Feed(transaction, std::string(method) + " /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n");
        EXPECT_EQ(parsed.result, -1);
        EXPECT_EQ(parsed.failure, HttpTransaction::kLengthRequired);
        EXPECT_EQ(parsed.sent, "HTTP/1.0 411 Length Required\r\n\r\n");
        // 28 characters of status line and 4 of line ends: no terminating zero goes out with the
        // text.
        EXPECT_EQ(parsed.sent.size(), 32u);
    }
}

// Fixes the default limits, then tests both sides of them: a size equal to the limit passes and
// one byte more is refused.
TEST(HttpParser, HeadAndBodyLimits)
{
    HttpTransaction::Limits defaults;
    EXPECT_EQ(defaults.maxHeadBytes, 64u * 1024);
    EXPECT_EQ(defaults.maxBodyBytes, 16 * 1024 * 1024);
    EXPECT_EQ(defaults.headTimeoutMs, 10000);

    const std::string line = "GET / HTTP/1.0\r\n";
    // The prefix is 19 bytes and the end 4, so a total of 65536 leaves 65513 filler bytes. A total
    // under 23 would wrap the unsigned subtraction.
    auto headOfSize = [&](size_t total) { // request line, one header, blank line: `total` bytes
        const std::string prefix = line + "X: ";
        return prefix + std::string(total - prefix.size() - 4, 'h') + "\r\n\r\n";
    };
    {
        HttpTransaction transaction;
        EXPECT_EQ(Feed(transaction, headOfSize(64 * 1024), 4096).result, 0);
    }
    {
        HttpTransaction transaction;
        const Parsed parsed = Feed(transaction, headOfSize(64 * 1024 + 1), 4096);
        EXPECT_EQ(parsed.failure, HttpTransaction::kHeadTooLarge);
        EXPECT_EQ(parsed.sent, "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n");
    }
    {
        // A head that never ends is cut off once it is over the limit, not read on for ever.
        HttpTransaction transaction;
        ScriptedConnection connection;
        // 1 MiB without a line end, sixteen times the limit.
        connection.input = line + "X: " + std::string(1 << 20, 'h');
        connection.Attach(transaction);
        EXPECT_EQ(transaction.Process(3, nullptr), -1);
        EXPECT_EQ(transaction.GetFailure(), HttpTransaction::kHeadTooLarge);
        // The reply must begin less than two receive chunks past the limit; a larger position
        // would mean that the head was still being collected after its refusal was certain.
        EXPECT_LT(connection.positionAtFirstSend, size_t(64 * 1024 + 2 * HttpTransaction::kReceiveChunk));
        EXPECT_EQ(connection.sent, "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n");
    }
    {
        // The body's limit is judged from Content-Length, before any of it is read.
        HttpTransaction transaction;
        HttpTransaction::Limits limits;
        limits.maxBodyBytes = 100;
        transaction.SetLimits(limits);
        // The limits stay with the transaction over both requests. The second brings no body at
        // all, so a parser that tried to read it first would end with kReceiveFailed and not with
        // kBodyTooLarge.
        EXPECT_EQ(Feed(transaction, "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')).result, 0);
        const Parsed parsed = Feed(transaction, "POST / HTTP/1.0\r\nContent-Length: 101\r\n\r\n");
        EXPECT_EQ(parsed.failure, HttpTransaction::kBodyTooLarge);
        EXPECT_EQ(parsed.sent, "HTTP/1.0 413 Request Entity Too Large\r\n\r\n");
    }
    {
        HttpTransaction transaction;
        // The length is clamped to INT32_MAX, which is still far above the default of 16 MiB, so
        // it counts as too large and not as badly written.
        const Parsed parsed = Feed(transaction, "POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n");
        EXPECT_EQ(parsed.failure, HttpTransaction::kBodyTooLarge);
    }
}

TEST(HttpParser, HeadDeadlineSpansReceives)
{
    // A client that keeps sending a byte now and then cannot hold the head open past the
    // deadline; each wait is given at most the time left.
    HttpTransaction transaction;
    HttpTransaction::Limits limits;
    limits.headTimeoutMs = 150;
    transaction.SetLimits(limits);
    int largestWait = 0;
    // Hands out one 'x' about every 20 ms and never a blank line, so the head stays unfinished and
    // the 150 ms run out after some eight bytes.
    transaction.SetReceiveFunction([&](int, char* buffer, int, int timeoutMs) {
        largestWait = std::max(largestWait, timeoutMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        buffer[0] = 'x';
        return 1;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transaction.Process(3, nullptr), -1);
    EXPECT_EQ(transaction.GetFailure(), HttpTransaction::kTimedOut);
    EXPECT_LE(largestWait, 150);
    // If each receive started the deadline anew, the loop would run on to the 64 KiB head limit,
    // which takes over twenty minutes at this pace. Two seconds leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A known code gives its own line. An unknown one gives the complete 500 line, number included, so
// 299 does not reach the client as 299. Rows such as 419 and 508 are gaps between or next to known
// codes.
TEST(HttpParser, StatusLines)
{
    struct Case {
        int32_t code;
        const char* line;
    };
    const Case cases[] = {
        {200, "HTTP/1.0 200 OK\r\n"},
        {203, "HTTP/1.0 203 Non-Authoritative Information\r\n"},
        {306, "HTTP/1.0 306 Switch Proxy\r\n"},
        {401, "HTTP/1.0 401 Unauthorized\r\n"},
        {408, "HTTP/1.0 408 Request Timeout\r\n"},
        {414, "HTTP/1.0 414 Request-URI Too Long\r\n"},
        {418, "HTTP/1.0 418 I'm a teapot\r\n"},
        {425, "HTTP/1.0 425 Unordered Collection\r\n"},
        {449, "HTTP/1.0 449 Retry With\r\n"},
        {505, "HTTP/1.0 505 HTTP Version Not Supported\r\n"},
        {506, "HTTP/1.0 506 Variant Also Negotiates\r\n"},
        {509, "HTTP/1.0 509 Bandwidth Limit Exceeded\r\n"},
        {510, "HTTP/1.0 510 Not Extended\r\n"},
        {299, "HTTP/1.0 500 Internal Server Error\r\n"},
        {419, "HTTP/1.0 500 Internal Server Error\r\n"},
        {508, "HTTP/1.0 500 Internal Server Error\r\n"},
        {600, "HTTP/1.0 500 Internal Server Error\r\n"},
        {0, "HTTP/1.0 500 Internal Server Error\r\n"},
        {-1, "HTTP/1.0 500 Internal Server Error\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Agent::HttpStatusLine(c.code), c.line) << c.code;

    // Counts the codes that have a text, over a range well beyond the real ones, so a row added or
    // lost is noticed even if the table above does not list it.
    int rows = 0;
    for (int32_t code = -1000; code < 2000; ++code)
        rows += Agent::HttpStatusText(code) != nullptr;
    EXPECT_EQ(rows, 54);
}

// SendReply writes the status line, the reply headers, a blank line and the text. The second reply
// shows that no Content-Length is added on its own, and that a request in HTTP/1.1 is still
// answered in HTTP/1.0.
TEST(HttpParser, ReplyFraming)
{
    {
        HttpTransaction transaction;
        ScriptedConnection connection;
        connection.input = "GET / HTTP/1.0\r\n\r\n";
        connection.sendLimit = 3; // the send function takes a few bytes at a time
        connection.Attach(transaction);
        ASSERT_EQ(transaction.Process(3, nullptr), 0);
        // 15 characters of JSON and a line end make 17. The second header of the same name is
        // refused and the first value is the one sent.
        EXPECT_TRUE(transaction.AddReplyHeader("Content-Length", "17"));
        EXPECT_FALSE(transaction.AddReplyHeader("Content-Length", "99"));
        transaction.AppendReplyText("{\"status\":\"ok\"}\r\n");
        EXPECT_EQ(transaction.SendReply(Agent::HttpStatusLine(200)), 0);
        EXPECT_EQ(connection.sent, "HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\n{\"status\":\"ok\"}\r\n");
    }
    {
        HttpTransaction transaction;
        ScriptedConnection connection;
        connection.input = "GET / HTTP/1.1\r\n\r\n";
        connection.Attach(transaction);
        ASSERT_EQ(transaction.Process(3, nullptr), 0);
        EXPECT_EQ(transaction.SendReply(Agent::HttpStatusLine(404)), 0);
        EXPECT_EQ(connection.sent, "HTTP/1.0 404 Not Found\r\n\r\n");
    }
    {
        HttpTransaction transaction;
        ScriptedConnection connection;
        connection.input = "GET / HTTP/1.0\r\n\r\n";
        connection.sendLimit = 5;
        connection.failSendAfter = 2;
        connection.Attach(transaction);
        ASSERT_EQ(transaction.Process(3, nullptr), 0);
        EXPECT_LT(transaction.SendReply(Agent::HttpStatusLine(200)), 0);
        // Two sends of 5 bytes went out, "HTTP/" and "1.0 2", before the third failed; what was
        // already sent cannot be taken back.
        EXPECT_EQ(connection.sent, "HTTP/1.0 2");
    }
}

// Process must empty both the request side and the reply side. The second request has no query,
// headers or body, so whatever shows up in them would be left over from the first.
TEST(HttpParser, ReuseClearsThePreviousRequest)
{
    HttpTransaction transaction;
    ASSERT_EQ(Feed(transaction, "POST /a?x=1 HTTP/1.0\r\nA: 1\r\nContent-Length: 2\r\n\r\nhi").result, 0);
    // Reply parts that are prepared but never sent, which must not end up in the next reply.
    transaction.AddReplyHeader("Z", "1");
    transaction.AppendReplyText("old");
    ASSERT_EQ(Feed(transaction, "GET /b HTTP/1.0\r\n\r\n").result, 0);
    EXPECT_EQ(transaction.GetPath(), "/b");
    EXPECT_TRUE(transaction.GetQuery().empty());
    EXPECT_TRUE(transaction.GetHeaders().empty());
    EXPECT_TRUE(transaction.GetReplyHeaders().empty());
    EXPECT_EQ(transaction.GetReplyText(), "");
    EXPECT_EQ(transaction.GetBody(), "");
    EXPECT_EQ(transaction.GetContentLength(), 0);
}
