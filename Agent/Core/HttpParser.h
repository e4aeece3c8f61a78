#pragma once
// The byte-level side of one connection of the local HTTP/1.0 server: reading the request
// head and body, splitting the request line, header lines and query, the canned replies the
// transaction sends by itself, and the framing of the reply. One request and one reply per
// connection; nothing is decoded (no percent-decoding, no character sets).
//
//   HttpTransaction transaction;
//   if (transaction.Process(socket, context) == 0) {
//       transaction.AddReplyHeader("Content-Length", "17");
//       transaction.AppendReplyText(body);
//       transaction.SendReply(HttpStatusLine(200));
//   }
//
// Input is bounded: a head larger than Limits::maxHeadBytes gets
// "HTTP/1.0 431 Request Header Fields Too Large", a body announced larger than
// Limits::maxBodyBytes gets "HTTP/1.0 413 Request Entity Too Large", a request line holding
// a NUL byte or a Content-Length that is not a decimal number gets "HTTP/1.0 400 Bad
// Request" (each followed by the blank line and nothing else); the connection then ends. A
// head that has not arrived within Limits::headTimeoutMs, or a body not within
// Limits::bodyTimeoutMs of the head, is dropped without a reply.
//
// The head and the body may be read in two steps (ProcessHead, then ProcessBody), so that a
// request can be judged by its head before its body is read at all. The body grows as its
// bytes arrive, never from the announced length alone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace Agent {

// Orders texts as C strcasecmp does (ASCII letters folded to lower case).
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

using HttpHeaderTable = std::map<std::string, std::string, CaseInsensitiveLess>;
using HttpQueryTable = std::map<std::string, std::string>;

// The reason phrase of a status code, null for a code the status table does not hold. The
// table is built once, on first use, safely against concurrent first uses.
const char* HttpStatusText(int32_t code);
// "HTTP/1.0 %d %s\r\n" with the code and its phrase; "HTTP/1.0 500 Internal Server Error\r\n"
// for a code the table does not hold.
std::string HttpStatusLine(int32_t code);

// The canned replies the transaction sends by itself.
inline constexpr std::string_view kReplyBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kReplyLengthRequired = "HTTP/1.0 411 Length Required\r\n\r\n";
inline constexpr std::string_view kReplyBodyTooLarge = "HTTP/1.0 413 Request Entity Too Large\r\n\r\n";
inline constexpr std::string_view kReplyHeadTooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n";

class HttpTransaction {
public:
    enum Method : int32_t { kNone = 0, kGet, kPost, kPut, kDelete };

    // Why Process failed (kNoFailure after success).
    enum Failure : int32_t {
        kNoFailure = 0,
        kReceiveFailed,   // receive error, or the peer closed before the request was complete
        kTimedOut,        // a receive wait, or the head or body deadline, ran out
        kMalformed,       // no version, no known method, no target, a header line without ": "
        kHeadTooLarge,    // answered with kReplyHeadTooLarge
        kBodyTooLarge,    // answered with kReplyBodyTooLarge
        kLengthRequired,  // answered with kReplyLengthRequired
        kBadRequest,      // answered with kReplyBadRequest
    };

    // Waits until the socket is readable, at most timeoutMs, then one recv of at most size
    // bytes: the byte count, 0 when the peer has closed, -1 on error, -2 on time-out.
    using ReceiveFunction = std::function<int(int socket, char* buffer, int size, int timeoutMs)>;
    // One send; the byte count or a negative result.
    using SendFunction = std::function<int(int socket, const char* buffer, int size)>;

    static int DefaultReceive(int socket, char* buffer, int size, int timeoutMs);
    // DefaultReceive that also gives up (as a time-out) once cancelFd becomes readable.
    static int ReceiveUnlessCancelled(int socket, int cancelFd, char* buffer, int size, int timeoutMs);
    static int DefaultSend(int socket, const char* buffer, int size);

    static constexpr int kReceiveChunk = 10240;

    struct Limits {
        size_t maxHeadBytes = 64 * 1024;        // request line, headers and the blank line
        int32_t maxBodyBytes = 16 * 1024 * 1024;
        int headTimeoutMs = 10000;              // from the start of Process to the blank line
        int bodyTimeoutMs = 10000;              // from the blank line to the body's last byte
        int receiveTimeoutMs = 10000;           // for any one receive
        int drainTimeoutMs = 1000;              // reading what follows a canned reply
    };

    HttpTransaction();

    void SetReceiveFunction(ReceiveFunction function) { receive_ = std::move(function); }
    void SetSendFunction(SendFunction function) { send_ = std::move(function); }
    void SetLimits(const Limits& limits) { limits_ = limits; }
    const Limits& GetLimits() const { return limits_; }

    // Reads and parses one request: ProcessHead, then ProcessBody. 0 when it may be
    // answered; -1 when it failed, nothing further is to be sent (a canned reply may
    // already have gone out, see GetFailure).
    int Process(int socket, void* context);
    // The first step: reads and parses the head (what SetPendingInput gave is read first).
    // 0 or -1 as Process.
    int ProcessHead(int socket, void* context);
    // The second step: reads the body the head announced. 0 or -1 as Process; 0 at once when
    // it has been read already.
    int ProcessBody();
    bool IsBodyRead() const { return bodyRead_; }
    // Bytes already received from the connection, taken before anything is read from it.
    void SetPendingInput(std::string bytes) { pending_ = std::move(bytes); }
    // After a reply sent without reading the announced body: says that nothing more follows
    // and reads (and discards) only what has already arrived, so that closing does not
    // reset the connection under a reply the client has not read, without waiting for more.
    void FinishWithoutBody();
    Failure GetFailure() const { return failure_; }

    // Frames and sends the reply: the status line, the reply headers in table order, a blank
    // line, then the reply text appended so far. 0 when every byte was sent, else the
    // negative result of the failing send.
    int SendReply(const std::string& statusLine);

    Method GetMethod() const { return method_; }
    int32_t GetContentLength() const { return contentLength_; }
    const std::string& GetPath() const { return path_; }
    const std::string& GetTarget() const { return target_; }
    const std::string& GetBody() const { return body_; }
    const HttpQueryTable& GetQuery() const { return query_; }
    const HttpHeaderTable& GetHeaders() const { return headers_; }
    const std::map<std::string, std::string>& GetReplyHeaders() const { return replyHeaders_; }
    const std::string& GetReplyText() const { return replyText_; }
    void* GetContext() const { return context_; }
    int GetSocket() const { return socket_; }

    // The value of a query parameter, null when absent.
    const std::string* FindQueryParam(const std::string& name) const;
    // Adds a reply header unless one of that name exists; false when it did.
    bool AddReplyHeader(const std::string& name, const std::string& value);
    void AppendReplyText(std::string_view text) { replyText_.append(text); }

    // The parsing steps over a complete head (the text before the blank line, as Process
    // cuts it), without any socket: request line, headers, query and content length.
    // False for a malformed head. Used by Process and by the fuzz target.
    bool ParseHead(const std::string& head);

private:
    void Reset(int socket, void* context);
    bool ReadHead(std::string* head);
    bool ReadBody();
    int Receive(int timeoutMs);
    bool SendAll(std::string_view text);
    // Sends a canned reply, then reads and discards what the client still sends (bounded)
    // so that closing does not reset the connection before the client has read the reply.
    void SendCannedReply(std::string_view reply, Failure failure);
    int Fail(Failure failure);

    char buffer_[kReceiveChunk + 1];
    void* context_ = nullptr;
    int socket_ = -1;
    Method method_ = kNone;
    int32_t contentLength_ = 0;
    std::string path_;
    std::string target_;
    std::string replyText_;
    std::string body_;
    HttpQueryTable query_;
    HttpHeaderTable headers_;
    std::map<std::string, std::string> replyHeaders_;
    ReceiveFunction receive_;
    SendFunction send_;
    Limits limits_;
    Failure failure_ = kNoFailure;
    std::string pending_;
    bool bodyRead_ = false;
};

// Helpers shared with the tests and the fuzz target.
namespace HttpDetail {
// Splits a query text into the table (name=value pairs joined by "&"; a pair without "="
// is dropped, a later value of a name replaces an earlier one).
void ParseQuery(std::string_view query, HttpQueryTable* table);
// C atoi over the text, clamped to the 32-bit range instead of overflowing.
int32_t ParseDecimal(std::string_view text);
// A Content-Length value: decimal digits with an optional leading '-', nothing else (no
// blanks, no '+'); clamped to the 32-bit range. False for any other text.
bool ParseContentLength(std::string_view text, int32_t* value);
} // namespace HttpDetail

} // namespace Agent
