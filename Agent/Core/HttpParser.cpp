/*
 * Reads one HTTP request from a socket and sends one reply. ProcessHead clears the request state,
 * collects bytes up to the blank line and parses them; ProcessBody then completes the body,
 * starting with the bytes that arrived together with the head. Process does both in a row, while a
 * caller of ProcessHead can look at the head before the body is read. A step that fails records
 * the reason in failure_ and ends the request, in some cases after a canned reply. Each phase has
 * a deadline of its own, counted from its start.
 */
#include "Agent/Core/HttpParser.h"

#include "System/Platform/SocketSend.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace Agent {

namespace {

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up pass unchanged.
char FoldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

struct StatusRow {
    int32_t code;
    const char* phrase;
};

// Every code the server can put on a status line; any other goes out as 500.
constexpr StatusRow kStatusRows[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unordered Collection"},
    {426, "Upgrade Required"},
    {449, "Retry With"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
};
// Adding or removing a row means changing this number too.
static_assert(std::size(kStatusRows) == 54);

const std::map<int32_t, const char*>& StatusTable()
{
    // Function-local statics are initialised once, safely against concurrent first calls.
    static const std::map<int32_t, const char*> table = [] {
        std::map<int32_t, const char*> rows;
        for (const StatusRow& row : kStatusRows)
            rows.emplace(row.code, row.phrase);
        return rows;
    }();
    return table;
}

// The line end of the last header line and the empty line after it.
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// The blank belongs to the word so that only a whole token matches: "GETS /" does not begin with
// "GET ". The comparison is case-sensitive.
struct MethodWord {
    std::string_view word; // with its trailing blank
    HttpTransaction::Method method;
};
constexpr MethodWord kMethodWords[] = {
    {"GET ", HttpTransaction::kGet},
    {"POST ", HttpTransaction::kPost},
    {"PUT ", HttpTransaction::kPut},
    {"DELETE ", HttpTransaction::kDelete},
};

// Waits for readability of the socket, or of the cancel descriptor when one is given (which
// then counts as a time-out), then receives once.
int WaitAndReceive(int socket, int cancelFd, char* buffer, int size, int timeoutMs)
{
    // The start is kept so that a wait interrupted by a signal resumes with the rest: with 1000 ms
    // allowed and 300 gone, 700 are left. The unsigned difference stays right when the tick count
    // wraps.
    const uint32_t start = Vantrell::Time::GetTickCount();
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const uint32_t elapsed = Vantrell::Time::GetTickCount() - start;
        // A negative time-out becomes -1, with which poll waits without limit.
        const int left = timeoutMs < 0 ? -1 : int(std::max<int64_t>(0, int64_t(timeoutMs) - elapsed));
        // Without a cancel descriptor the second slot is not passed to poll, so its revents keeps
        // the initial 0 and the test below stays false.
        const int ready = poll(fds, cancelFd >= 0 ? 2 : 1, left);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The result -2 means time-out, distinct from 0 (closed by the peer) and -1 (error). A
        // cancel wins even when data is ready as well.
        if (ready == 0 || (fds[1].revents & POLLIN))
            return -2;
        // The descriptor is not an open one. Hang-ups and other socket errors go on to recv, which
        // reports them.
        if (fds[0].revents & POLLNVAL)
            return -1;
        break;
    }
    ssize_t got;
    do {
        got = recv(socket, buffer, size_t(size), 0);
    } while (got < 0 && errno == EINTR);
    return int(got);
}

} // namespace

// Orders names without regard to ASCII case; a name that is the beginning of another comes first.
// "Content-Length" and "CONTENT-LENGTH" are neither less than the other, so a map sees one key.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so the order of bytes from 0x80 up does not depend on whether char
        // is signed.
        const unsigned char x = static_cast<unsigned char>(FoldCase(a[i]));
        const unsigned char y = static_cast<unsigned char>(FoldCase(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Null for a code that the table does not hold; HttpStatusLine turns that into the 500 line.
const char* HttpStatusText(int32_t code)
{
    const auto& table = StatusTable();
    auto it = table.find(code);
    return it == table.end() ? nullptr : it->second;
}

// The result ends with its own line end but not with the blank line, which SendReply adds after
// the headers. 404 gives "HTTP/1.0 404 Not Found" and the line end.
std::string HttpStatusLine(int32_t code)
{
    const char* phrase = HttpStatusText(code);
    if (!phrase)
        return "HTTP/1.0 500 Internal Server Error\r\n";
    char line[1024];
    Vantrell::String::Format(line, sizeof(line), "HTTP/1.0 %d %s\r\n", code, phrase);
    return line;
}

namespace HttpDetail {

// Splits the text into name and value pairs with no decoding. "a=1&b=2=3" stores a as "1" and b as
// "2=3", since an '=' inside a value is ordinary. A later pair with the same name replaces the
// earlier value.
void ParseQuery(std::string_view query, HttpQueryTable* table)
{
    enum { kBegin, kName, kValue } state = kBegin;
    std::string name;
    std::string value;
    for (size_t i = 0; i < query.size();) {
        const char c = query[i];
        switch (state) {
        case kBegin:
            name.clear();
            value.clear();
            state = kName;
            continue; // the byte is read again in the name state
        case kName:
            if (c == '=')
                state = kValue;
            else
                name.push_back(c);
            break;
        case kValue:
            if (c == '&') {
                (*table)[name] = value;
                state = kBegin;
            } else {
                value.push_back(c);
            }
            break;
        }
        ++i;
    }
    // The last pair has no '&' behind it and is stored here. A name that ends without '=' is
    // dropped: "a=1&b" yields only a.
    if (state == kValue)
        (*table)[name] = value;
}

// Skips leading white space, takes an optional sign and reads digits up to the first other byte;
// no digits give 0. Values outside int32_t are clamped: "4294967296" becomes 2147483647.
int32_t ParseDecimal(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Held one above INT32_MAX so that the negated value can still reach INT32_MIN, and small
        // enough that the next multiplication by ten cannot overflow 64 bits.
        if (value > int64_t(INT32_MAX) + 1)
            value = int64_t(INT32_MAX) + 1; // stays beyond the range; clamped below
    }
    if (negative)
        value = -value;
    return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Stricter than ParseDecimal: digits only, with an optional '-' in front. "12x", "+5", "5 " and
// "-" are refused and leave the value untouched. "-5" is accepted and left for the caller to
// judge.
bool ParseContentLength(std::string_view text, int32_t* value)
{
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string_view::npos)
        return false;
    *value = ParseDecimal(text);
    return true;
}

} // namespace HttpDetail

int HttpTransaction::DefaultReceive(int socket, char* buffer, int size, int timeoutMs)
{
    return WaitAndReceive(socket, -1, buffer, size, timeoutMs);
}

int HttpTransaction::ReceiveUnlessCancelled(int socket, int cancelFd, char* buffer, int size, int timeoutMs)
{
    return WaitAndReceive(socket, cancelFd, buffer, size, timeoutMs);
}

// May send less than asked; SendAll and SendReply loop over the rest.
int HttpTransaction::DefaultSend(int socket, const char* buffer, int size)
{
    ssize_t sent;
    do {
        sent = Vantrell::Platform::SendNoSignal(socket, buffer, size_t(size));
    } while (sent < 0 && errno == EINTR);
    return int(sent);
}

HttpTransaction::HttpTransaction() : receive_(&DefaultReceive), send_(&DefaultSend)
{
    buffer_[0] = '\0';
}

// Clears what belongs to one request. The limits, the send and receive functions and pending_ are
// left alone; ReadHead takes the bytes in pending_ before it receives more.
void HttpTransaction::Reset(int socket, void* context)
{
    method_ = kNone;
    contentLength_ = 0;
    path_.clear();
    target_.clear();
    replyText_.clear();
    body_.clear();
    query_.clear();
    headers_.clear();
    replyHeaders_.clear();
    failure_ = kNoFailure;
    bodyRead_ = false;
    socket_ = socket;
    context_ = context;
}

int HttpTransaction::Fail(Failure failure)
{
    failure_ = failure;
    return -1;
}

int HttpTransaction::Receive(int timeoutMs)
{
    // A single receive waits for the rest of the phase or for receiveTimeoutMs, whichever is
    // shorter, so a silent client is given up before the phase deadline.
    const int got = receive_(socket_, buffer_, kReceiveChunk, std::min(timeoutMs, limits_.receiveTimeoutMs));
    // Tested before the terminator is written, because got is used as an index into buffer_.
    if (got > kReceiveChunk)
        return -1; // a receive function that claims more than it was given
    // A full chunk puts the NUL at index kReceiveChunk, so buffer_ needs one byte more than that.
    if (got >= 0)
        buffer_[got] = '\0';
    return got;
}

// Returns the request line and headers in head and leaves the bytes behind the blank line in
// body_. On false, failure_ is set.
bool HttpTransaction::ReadHead(std::string* head)
{
    const uint32_t start = Vantrell::Time::GetTickCount();
    head->swap(pending_);
    std::string().swap(pending_);
    size_t searchFrom = 0;
    size_t end;
    for (;;) {
        end = head->find(kHeadEnd, searchFrom);
        if (end != std::string::npos)
            break;
        // Checked only after the search failed, so an endless head stops growing at most one chunk
        // past the limit.
        if (head->size() > limits_.maxHeadBytes) {
            SendCannedReply(kReplyHeadTooLarge, kHeadTooLarge);
            return false;
        }
        // The blank line may straddle two receives: search again from 3 bytes back.
        searchFrom = head->size() < 3 ? 0 : head->size() - 3;
        // The time left of the whole head, not of one receive: bytes that trickle in do not extend
        // it.
        const int64_t left = int64_t(limits_.headTimeoutMs) - int64_t(Vantrell::Time::GetTickCount() - start);
        if (left <= 0) {
            Fail(kTimedOut);
            return false;
        }
        const int got = Receive(int(left));
        if (got == -2) {
            Fail(kTimedOut);
            return false;
        }
        // A close before the blank line counts as a failed receive as well.
        if (got <= 0) {
            Fail(kReceiveFailed);
            return false;
        }
        head->append(buffer_, size_t(got));
    }
    // The end may have arrived in the same chunk that crossed the limit, so the complete head is
    // measured again, blank line included.
    if (end + kHeadEnd.size() > limits_.maxHeadBytes) {
        SendCannedReply(kReplyHeadTooLarge, kHeadTooLarge);
        return false;
    }
    // What follows the blank line is the start of the body.
    body_.assign(*head, end + kHeadEnd.size(), std::string::npos);
    // A request line followed directly by the blank line keeps its own line end; otherwise
    // the last header line is left without one.
    head->resize(head->find(kLineEnd) == end ? end + kLineEnd.size() : end);
    return true;
}

// Fills the method, target, path, query, headers and body length. On false, failure_ tells the two
// kinds apart: ProcessHead answers kBadRequest with a reply and drops kMalformed without one.
bool HttpTransaction::ParseHead(const std::string& head)
{
    failure_ = kMalformed; // until the head has been read whole
    method_ = kNone;
    contentLength_ = 0;
    path_.clear();
    target_.clear();
    query_.clear();
    headers_.clear();

    // The request line: method word, target, version. The method is the line's first token.
    const size_t lineEnd = head.find(kLineEnd);
    if (lineEnd == std::string::npos)
        return false;
    const std::string_view line(head.data(), lineEnd);
    if (line.find('\0') != std::string_view::npos) {
        failure_ = kBadRequest; // a NUL would cut the target short for anything reading it as C text
        return false;
    }
    constexpr std::string_view kVersions[] = {" HTTP/1.0", " HTTP/1.1"};
    // The version is looked for at the end of the line, so the target is everything between it and
    // the method. "GET /a?x=1 HTTP/1.1" has the marker at 10 and the target start at 4, which
    // gives "/a?x=1".
    size_t marker = std::string::npos;
    for (std::string_view version : kVersions) {
        if (line.size() >= version.size() && line.substr(line.size() - version.size()) == version) {
            marker = line.size() - version.size();
            break;
        }
    }
    if (marker == std::string::npos)
        return false;
    size_t targetStart = 0;
    for (const MethodWord& entry : kMethodWords) {
        if (line.substr(0, entry.word.size()) == entry.word) {
            method_ = entry.method;
            targetStart = entry.word.size();
            break;
        }
    }
    // Also refuses an empty target. In "GET HTTP/1.1" the marker is 3 and the target start 4; the
    // subtraction below would wrap around.
    if (method_ == kNone || marker <= targetStart)
        return false;
    target_.assign(line.substr(targetStart, marker - targetStart));
    const size_t question = target_.find('?');
    path_.assign(target_, 0, question);
    if (question != std::string::npos)
        HttpDetail::ParseQuery(std::string_view(target_).substr(question + 1), &query_);

    // Header lines: name, ':', one optional space, value up to the line end. A line without
    // a ':' or with an empty name makes the head malformed.
    size_t position = lineEnd + kLineEnd.size();
    while (position < head.size() && head[position] != '\r') {
        size_t end = head.find(kLineEnd, position);
        if (end == std::string::npos)
            end = head.size();
        const size_t separator = head.find(':', position);
        // The search for ':' runs on past this line, so a hit at or behind the line's end belongs
        // to a later line and does not count.
        if (separator == std::string::npos || separator >= end || separator == position)
            return false;
        size_t valueStart = separator + 1;
        if (valueStart < end && head[valueStart] == ' ')
            ++valueStart;
        // An existing entry (compared without case) keeps its name and takes the new value.
        headers_[head.substr(position, separator - position)] = head.substr(valueStart, end - valueStart);
        position = end;
        if (position < head.size())
            position += kLineEnd.size();
    }

    contentLength_ = 0;
    // The spelling does not matter, as the header names are compared without case. A missing
    // header leaves the length at 0.
    auto length = headers_.find("CONTENT-LENGTH");
    if (length != headers_.end() && !HttpDetail::ParseContentLength(length->second, &contentLength_)) {
        failure_ = kBadRequest;
        return false;
    }
    failure_ = kNoFailure;
    return true;
}

bool HttpTransaction::ReadBody()
{
    // From here on a further ProcessBody call returns without reading from the socket again.
    bodyRead_ = true;
    if (contentLength_ < 1) {
        body_.clear(); // bytes behind a head without a body are discarded
        return true;
    }
    if (contentLength_ > limits_.maxBodyBytes) {
        SendCannedReply(kReplyBodyTooLarge, kBodyTooLarge);
        return false;
    }
    const size_t wanted = size_t(contentLength_);
    const uint32_t start = Vantrell::Time::GetTickCount();
    // The bytes that came with the head count: with 10 wanted and 4 present, only 6 more are
    // awaited, and with all 10 present nothing is received.
    while (body_.size() < wanted) {
        const int64_t left = int64_t(limits_.bodyTimeoutMs) - int64_t(Vantrell::Time::GetTickCount() - start);
        if (left <= 0) {
            Fail(kTimedOut);
            return false;
        }
        const int got = Receive(int(left));
        if (got == -2) {
            Fail(kTimedOut);
            return false;
        }
        if (got <= 0) {
            Fail(kReceiveFailed);
            return false;
        }
        body_.append(buffer_, size_t(got));
    }
    body_.resize(wanted); // bytes that arrived behind the body are discarded
    return true;
}

int HttpTransaction::Process(int socket, void* context)
{
    if (ProcessHead(socket, context) != 0)
        return -1;
    return ProcessBody();
}

// On 0 the head is parsed and the body may still be unread; the caller goes on with ProcessBody,
// or answers and calls FinishWithoutBody.
int HttpTransaction::ProcessHead(int socket, void* context)
{
    Reset(socket, context);
    std::string head;
    if (!ReadHead(&head))
        return -1;
    if (!ParseHead(head)) {
        if (failure_ == kBadRequest)
            SendCannedReply(kReplyBadRequest, kBadRequest);
        else
            Fail(kMalformed);
        return -1;
    }
    // What the head says of the body is judged with the head, before anyone reads the body.
    if (contentLength_ > limits_.maxBodyBytes) {
        SendCannedReply(kReplyBodyTooLarge, kBodyTooLarge);
        return -1;
    }
    // Here the length was given as a negative number. For GET and DELETE that is let through and
    // ReadBody treats it as no body.
    if (contentLength_ < 0 && (method_ == kPost || method_ == kPut)) {
        SendCannedReply(kReplyLengthRequired, kLengthRequired);
        return -1;
    }
    return 0;
}

int HttpTransaction::ProcessBody()
{
    if (bodyRead_)
        return 0;
    if (!ReadBody())
        return -1;
    if (contentLength_ < 0 && (method_ == kPost || method_ == kPut)) {
        SendCannedReply(kReplyLengthRequired, kLengthRequired);
        return -1;
    }
    return 0;
}

// For a request answered without reading its body. The reply must already be sent, because
// shutting down the write side ends all sending.
void HttpTransaction::FinishWithoutBody()
{
    if (socket_ < 0)
        return;
    shutdown(socket_, SHUT_WR);
    // Only what is there already, bounded: the client's unread body must not hold the
    // connection (nor the worker) any longer.
    for (size_t drained = 0; drained < 4 * size_t(kReceiveChunk);) {
        // MSG_DONTWAIT makes an empty socket end the loop at once; the receive function is
        // bypassed because it would wait.
        const ssize_t got = recv(socket_, buffer_, kReceiveChunk, MSG_DONTWAIT);
        if (got <= 0)
            break;
        drained += size_t(got);
    }
}

bool HttpTransaction::SendAll(std::string_view text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const size_t piece = std::min<size_t>(text.size() - sent, INT_MAX);
        const int result = send_(socket_, text.data() + sent, int(piece));
        // A result of 0 counts as failure too, otherwise the loop would never end.
        if (result <= 0)
            return false;
        sent += size_t(result);
    }
    return true;
}

void HttpTransaction::SendCannedReply(std::string_view reply, Failure failure)
{
    // Recorded first, so the reason stands even when the reply cannot be sent.
    Fail(failure);
    if (!SendAll(reply))
        return;
    // Closing a socket that still holds unread input resets the connection, and the client
    // may then lose the reply. Say that nothing more follows and read what is left (bounded
    // in time) until the client closes.
    if (socket_ >= 0)
        shutdown(socket_, SHUT_WR);
    const uint32_t start = Vantrell::Time::GetTickCount();
    for (;;) {
        const int64_t left = int64_t(limits_.drainTimeoutMs) - int64_t(Vantrell::Time::GetTickCount() - start);
        // Ends when the client closes, on an error, or when one receive times out; the bytes read
        // are thrown away.
        if (left <= 0 || Receive(int(left)) <= 0)
            break;
    }
}

// Sends the status line, the headers, a blank line and then the reply text. statusLine must bring
// its own line end. Returns 0, or a negative value when sending failed.
int HttpTransaction::SendReply(const std::string& statusLine)
{
    std::string text = statusLine;
    for (const auto& [name, value] : replyHeaders_) {
        text.append(name).append(": ").append(value).append(kLineEnd);
    }
    text.append(kLineEnd);
    text.append(replyText_);
    // From here replyText_ holds the whole message, not just its body; a second call before the
    // next Reset would put another head in front of it.
    replyText_ = std::move(text);

    size_t sent = 0;
    while (sent < replyText_.size()) {
        const size_t piece = std::min<size_t>(replyText_.size() - sent, INT_MAX);
        const int result = send_(socket_, replyText_.data() + sent, int(piece));
        if (result < 0)
            return result;
        if (result == 0)
            return -1; // no progress: the connection is unusable
        sent += size_t(result);
    }
    return 0;
}

// Null when the name is absent, while "a=" gives an empty string. The pointer is good only until
// the next request clears the table.
const std::string* HttpTransaction::FindQueryParam(const std::string& name) const
{
    auto it = query_.find(name);
    return it == query_.end() ? nullptr : &it->second;
}

// The first value for a name stays: a second one is not stored and the result is false. Request
// headers work the other way round, where the later value wins.
bool HttpTransaction::AddReplyHeader(const std::string& name, const std::string& value)
{
    return replyHeaders_.emplace(name, value).second;
}

} // namespace Agent
