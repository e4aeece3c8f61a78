#pragma once
// OVERVIEW
// Every HTTP fetch and post of the system goes through Vantrell::URL::Download and one
// callback interface, DownloadCallback. The caller derives a callback, answers the request
// questions (method, body, headers, range, time-out, cookies, synchronous or not) and
// receives the response through it (status, selected headers, body chunks, final result).
//
// Asynchronous requests (the default) run on the one URL thread of the process, made by the
// first request; all their callback events arrive there, one at a time. Synchronous
// requests run on the caller's thread and hand the whole body to OnData in one call.
//
// Only http and https are spoken, for the first request and for every redirect (at most
// 5 are followed). GetTimeoutMs is an idle time-out: a request ends with kTimedOut when no
// byte moved for that long (a long but steady transfer never times out). Nothing is
// cached. Server lists with failover sit on top of this (ServerList.h).
#include <cstdint>
#include <map>
#include <string>

namespace Vantrell {

// Result codes handed to OnComplete.
namespace URL {
enum Result : int32_t {
    kOk = 0,
    kFailed = 1,
    kTimedOut = 2,
    kNotFound = 3,
    kNotModified = 4,
    kRefused = 5, // OnData answered false, or an in-memory body went over its limits
    kForbidden = 6,
    kHostLookupFailed = 7,
    kNoNetwork = 8, // connection lost or refused mid-way, empty answer; every error of a synchronous request
    kCancelled = 9,
    kBadRequest = 10,
};

// Inclusive byte range; {-1, -1} is the whole resource.
struct ByteRange {
    int64_t first = -1;
    int64_t last = -1;
};

struct Cookie {
    const char* name = nullptr;
    const char* value = nullptr;
};

using HeaderMap = std::map<std::string, std::string>;

// The two builds of the client differ in a few rules; each object that depends on them
// takes a policy when it is made, and the program sets its default once at start-up.
struct Policy {
    bool deleteCarriesBody = true;   // a DELETE sends the body (the setup program's build does not)
    bool earlierServerList = false;  // the setup program's server-list form (ServerList.h)
    uint32_t postTimeoutMs = 60000;  // first time-out of a version post
    bool postKeepsStatus = false;    // the version post records the HTTP status

    static Policy Agent() { return Policy{}; }
    static Policy Bootstrapper() { return Policy{false, true, 15000, true}; }
};

// The program's default; Agent() until SetDefaultPolicy is called (once, at start-up).
const Policy& DefaultPolicy();
void SetDefaultPolicy(const Policy& policy);

// Limits of bodies kept in memory: synchronous bodies, and the callbacks that collect a
// body in memory (through BodyBound). Over a limit the transfer ends with kRefused.
struct MemoryLimits {
    uint64_t maxBytes = 64ull << 20;
    uint32_t deadlineMs = 30u * 60u * 1000u; // from the start of the transfer
};
MemoryLimits GetMemoryLimits();
void SetMemoryLimits(const MemoryLimits& limits);

// The size cap and total deadline of one body collected in memory. A callback makes one at
// the start of its transfer and asks Accept before it keeps a chunk.
class BodyBound {
public:
    BodyBound();
    explicit BodyBound(const MemoryLimits& limits);
    // True when `kept` bytes already held plus `adding` stay within the cap and the deadline
    // has not passed.
    bool Accept(uint64_t kept, uint64_t adding) const;

private:
    MemoryLimits limits_;
    uint64_t startNs_;
};

// The callback of one request. Ownership stays with the caller, who keeps it alive until the
// final OnComplete (asynchronous) or until Download returns (synchronous).
class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;

    // Sent as "If-Modified-Since" when not null.
    virtual const char* GetIfModifiedSince() { return nullptr; }
    // Read by the base GetMethod only: false makes it a HEAD.
    virtual bool WantsBody() { return true; }
    // The response's "Last-Modified" and "Content-Length" (2xx answers only).
    virtual void OnLastModified(const char* /*value*/) {}
    virtual void OnContentLength(int64_t /*length*/) {}
    // A 2xx answer arrived; called before its headers are reported.
    virtual void OnResponse() {}
    // The final HTTP status after redirects; -1 for an answer that is not HTTP.
    virtual void OnStatusCode(int32_t /*status*/) {}
    // Idle time-out in milliseconds.
    virtual uint32_t GetTimeoutMs() { return 60000; }
    virtual ByteRange GetRange() { return {}; }
    // Sent as "Authorization" when not null and not empty.
    virtual const char* GetAuthorization() { return nullptr; }
    // Extra request headers, in key order; they replace headers of the same name.
    virtual const HeaderMap* GetHeaders() { return nullptr; }
    // Asked after every body chunk of an asynchronous request.
    virtual bool IsCancelled() { return false; }
    virtual bool IsSynchronous() { return false; }
    // Called last in a synchronous request (and by DownloadWithServerList for a synchronous
    // inner callback); callbacks that complete elsewhere wait here for OnComplete.
    virtual void OnFinished() {}
    // Request body; sent for POST and PUT (and DELETE in the agent's build), followed by "\r\n".
    virtual const char* GetPostData() { return nullptr; }
    // "Content-type" of a body; null sends "text/html".
    virtual const char* GetContentType() { return nullptr; }
    // "POST" with a body, else "GET", or "HEAD" when WantsBody is false.
    virtual const char* GetMethod();
    // Not read by the driver; forwarded by server-list callbacks.
    virtual bool IsLocalTransport() { return false; }
    // Sent as "Cookie: name=value" when both are set.
    virtual Cookie GetCookie() { return {}; }
    // True keeps the shared cookie store out of this request.
    virtual bool DisableCookieHandling() { return false; }
    // One chunk of the body; false stops the transfer with kRefused.
    virtual bool OnData(const uint8_t* bytes, int32_t length) = 0;
    // The final result (Result).
    virtual void OnComplete(int32_t result) = 0;
};

// Builds and starts one request under the default policy (or the given one). Asynchronous:
// true when the request was handed to the URL thread. Synchronous: returns after OnComplete
// and OnFinished, true exactly when the result was kOk. False before anything was sent when
// the URL cannot be parsed or the range has its first byte behind its last; no result is
// reported then.
bool Download(const char* url, DownloadCallback* callback);
bool Download(const char* url, DownloadCallback* callback, const Policy& policy);

// The URL with every byte that may not appear in a URL written as %XX (UTF-8 bytes,
// controls, space and "<>\"\\^`{|}"); an existing "%" is kept as it is.
std::string EscapeUrl(const char* text);

// Opens the URL with the user's default application (xdg-open); true when it was started.
bool OpenInBrowser(const char* url);

} // namespace URL

// A scope that code calling the platform's object runtime opens; nothing is needed here.
class AutoreleasePool {
public:
    AutoreleasePool() {}
    ~AutoreleasePool() {}
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

namespace Process {
// The process-wide table of launch arguments that the application launcher fills; made
// on first use, never freed, not locked.
std::map<std::string, std::string>& GetLaunchArgumentTable();
} // namespace Process

} // namespace Vantrell
