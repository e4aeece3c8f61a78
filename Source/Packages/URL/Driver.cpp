// The HTTP driver on libcurl: request building from the callback's answers, the response
// check, the URL thread (one multi handle) for asynchronous requests and easy transfers on
// the caller's thread for synchronous ones. One share object holds the connection, DNS and
// cookie caches of both.
#include "Packages/URL/URL.h"

#include "System/Platform/Spawn.h"
#include "System/Time.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace Vantrell::URL {

namespace {

constexpr long kMaxRedirects = 5;
constexpr long kBufferSize = 256 * 1024;
// Headers kept of one answer; libcurl bounds each line, this bounds their number.
constexpr size_t kMaxResponseHeaders = 512;

std::mutex g_policyMutex;
Policy g_policy;
std::mutex g_limitsMutex;
MemoryLimits g_limits;

// ---- Process-wide libcurl state, made once and kept until the process ends.

struct Shared {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    static_cast<Shared*>(user)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

Shared* GetShared()
{
    static Shared* shared = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* s = new Shared;
        s->share = curl_share_init();
        curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShare);
        curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
        curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        return s;
    }();
    return shared;
}

// ---- One request

struct Header {
    std::string name;
    std::string value;
};

// Synchronous transfers reuse one easy handle per thread: a new handle costs an internal
// multi handle with its wake-up socket pair on every perform.
struct EasyCache {
    CURL* easy = nullptr;
    ~EasyCache()
    {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }
};
thread_local EasyCache t_easyCache;

CURL* TakeSyncEasy()
{
    CURL* easy = t_easyCache.easy;
    t_easyCache.easy = nullptr;
    if (easy == nullptr)
        return curl_easy_init();
    // A reset drops the handle's list of cookie files without freeing it: clear it first.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
    curl_easy_reset(easy);
    return easy;
}

void ReturnSyncEasy(CURL* easy)
{
    if (t_easyCache.easy == nullptr)
        t_easyCache.easy = easy;
    else
        curl_easy_cleanup(easy);
}

struct Transfer {
    DownloadCallback* callback = nullptr;
    CURL* easy = nullptr;
    bool cachedEasy = false; // easy came from (and goes back to) the thread's cache
    curl_slist* headerList = nullptr;
    std::string body; // the request body with its "\r\n"
    bool sync = false;

    // Headers of the latest response; a new status line starts a new block, so after
    // redirects only the final answer's headers remain.
    std::vector<Header> responseHeaders;
    bool checked = false;     // the response check has run
    bool stopped = false;     // the check said stop and already reported the result
    int32_t chunkResult = -1; // a chunk's non-zero result, reported when the transfer ends

    // Idle time-out.
    uint64_t idleNs = 0;
    uint64_t lastActivityNs = 0;
    curl_off_t lastBytes = -1;
    bool idleTimedOut = false;

    // Synchronous body and its limits.
    std::string syncBody;
    MemoryLimits limits;
    uint64_t startNs = 0;
    bool overLimits = false;

    ~Transfer()
    {
        if (easy != nullptr && cachedEasy)
            ReturnSyncEasy(easy);
        else if (easy != nullptr)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }
};

void SetHeader(std::vector<Header>& headers, const char* name, std::string value)
{
    for (Header& header : headers) {
        if (strcasecmp(header.name.c_str(), name) == 0) {
            header.value = std::move(value);
            return;
        }
    }
    headers.push_back(Header{name, std::move(value)});
}

// ---- The response check, on the final headers after redirects: continue or stop.

bool CheckResponse(Transfer* t)
{
    t->checked = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    DownloadCallback* cb = t->callback;
    if (status <= 0) {
        cb->OnStatusCode(-1);
        t->stopped = true;
        cb->OnComplete(kFailed);
        return false;
    }
    cb->OnStatusCode(static_cast<int32_t>(status));
    if (status >= 200 && status <= 299) {
        cb->OnResponse();
        for (const Header& header : t->responseHeaders) {
            if (strcasecmp(header.name.c_str(), "Last-Modified") == 0) {
                cb->OnLastModified(header.value.c_str());
            } else if (strcasecmp(header.name.c_str(), "Content-Length") == 0) {
                // 64-bit: bodies beyond 2 GiB keep their true length.
                char* end = nullptr;
                const long long length = std::strtoll(header.value.c_str(), &end, 10);
                cb->OnContentLength(static_cast<int64_t>(length));
            }
        }
        return true;
    }
    int32_t result = kFailed;
    switch (status) {
    case 400: result = kBadRequest; break;
    case 403: result = kForbidden; break;
    case 404: result = kNotFound; break;
    case 304: result = kNotModified; break;
    default: break;
    }
    t->stopped = true;
    cb->OnComplete(result);
    return false;
}

int32_t MapError(const Transfer* t, CURLcode code)
{
    if (t->idleTimedOut)
        return kTimedOut;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST: return kHostLookupFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return kNoNetwork;
    case CURLE_REMOTE_ACCESS_DENIED: return kForbidden;
    default: return kFailed;
    }
}

// ---- libcurl callbacks

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->lastActivityNs = Time::GetTickNanoseconds();
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        t->responseHeaders.clear();
    } else if (!line.empty()) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && t->responseHeaders.size() < kMaxResponseHeaders) {
            size_t start = colon + 1;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
                ++start;
            t->responseHeaders.push_back(Header{line.substr(0, colon), line.substr(start)});
        }
    }
    return length;
}

size_t OnBodyAsync(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->lastActivityNs = Time::GetTickNanoseconds();
    if (!t->checked && !CheckResponse(t))
        return 0;
    if (length == 0)
        return 0;
    DownloadCallback* cb = t->callback;
    const bool accepted = cb->OnData(reinterpret_cast<const uint8_t*>(data), static_cast<int32_t>(length));
    int32_t result = accepted ? kOk : kRefused;
    if (cb->IsCancelled())
        result = kCancelled;
    if (result != kOk) {
        t->chunkResult = result;
        return 0;
    }
    return length;
}

size_t OnBodySync(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const uint64_t now = Time::GetTickNanoseconds();
    t->lastActivityNs = now;
    if (t->syncBody.size() + length > t->limits.maxBytes ||
        now - t->startNs > static_cast<uint64_t>(t->limits.deadlineMs) * 1000000ull) {
        t->overLimits = true;
        return 0;
    }
    t->syncBody.append(data, length);
    return length;
}

// Ends a transfer in which no byte moved for the time-out, and a synchronous body past
// its deadline.
int OnProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow)
{
    (void)dlTotal;
    (void)ulTotal;
    auto* t = static_cast<Transfer*>(user);
    // Received bytes mark activity in the header and body functions; sent bytes here.
    const uint64_t now = Time::GetTickNanoseconds();
    const curl_off_t moved = dlNow + ulNow;
    if (moved != t->lastBytes) {
        t->lastBytes = moved;
        t->lastActivityNs = now;
        return 0;
    }
    if (now - t->lastActivityNs > t->idleNs) {
        t->idleTimedOut = true;
        return 1;
    }
    if (t->sync && now - t->startNs > static_cast<uint64_t>(t->limits.deadlineMs) * 1000000ull) {
        t->overLimits = true;
        return 1;
    }
    return 0;
}

bool IsUrlByte(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7f)
        return false;
    return std::strchr("\"<>\\^`{|}", c) == nullptr;
}

// Builds the easy handle from the callback's answers; null when the request cannot be made.
Transfer* BuildTransfer(const char* url, DownloadCallback* cb, const Policy& policy)
{
    if (url == nullptr || cb == nullptr)
        return nullptr;
    const std::string escaped = EscapeUrl(url);
    CURLU* parsed = curl_url();
    const bool valid = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, escaped.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!valid)
        return nullptr;

    auto* t = new Transfer;
    t->callback = cb;
    t->cachedEasy = cb->IsSynchronous();
    t->easy = t->cachedEasy ? TakeSyncEasy() : curl_easy_init();
    if (t->easy == nullptr) {
        delete t;
        return nullptr;
    }
    CURL* e = t->easy;
    const uint32_t timeoutMs = std::max<uint32_t>(cb->GetTimeoutMs(), 1);
    t->idleNs = static_cast<uint64_t>(timeoutMs) * 1000000ull;

    curl_easy_setopt(e, CURLOPT_URL, escaped.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_SHARE, GetShared()->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    // The low-speed check keeps a timer running on an idle transfer, so the progress
    // function below (which keeps the exact idle time-out) is called at least once a second
    // even when nothing arrives. Its own limit, measured in whole seconds over a moving
    // window, is set wide enough never to cut a transfer that still moves.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs + 999) / 1000 + 2));
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);

    std::vector<Header> headers;
    const char* method = cb->GetMethod();
    const char* postData = cb->GetPostData();
    bool withBody = false;
    if (method != nullptr) {
        if (std::strcmp(method, "GET") == 0)
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        else if (std::strcmp(method, "HEAD") == 0)
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        else if (std::strcmp(method, "POST") == 0)
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        else
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
        withBody = postData != nullptr && (std::strcmp(method, "POST") == 0 || std::strcmp(method, "PUT") == 0 ||
                                           (std::strcmp(method, "DELETE") == 0 && policy.deleteCarriesBody));
    }
    if (withBody) {
        t->body = postData;
        t->body += "\r\n";
        const char* type = cb->GetContentType();
        SetHeader(headers, "Content-type", type != nullptr ? type : "text/html");
    } else if (method != nullptr && std::strcmp(method, "POST") == 0) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    if (withBody) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }

    if (const char* since = cb->GetIfModifiedSince())
        SetHeader(headers, "If-Modified-Since", since);
    const ByteRange range = cb->GetRange();
    if (range.first != -1 || range.last != -1) {
        if (range.first > range.last) {
            delete t;
            return nullptr;
        }
        char text[64];
        std::snprintf(text, sizeof text, "bytes=%lld-%lld", static_cast<long long>(range.first),
                      static_cast<long long>(range.last));
        SetHeader(headers, "Range", text);
    }
    const Cookie cookie = cb->GetCookie();
    if (cookie.name != nullptr && cookie.value != nullptr)
        SetHeader(headers, "Cookie", std::string(cookie.name) + "=" + cookie.value);
    if (!cb->DisableCookieHandling())
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    const char* authorization = cb->GetAuthorization();
    if (authorization != nullptr && authorization[0] != '\0')
        SetHeader(headers, "Authorization", authorization);
    if (const HeaderMap* extra = cb->GetHeaders()) {
        for (const auto& [name, value] : *extra)
            SetHeader(headers, name.c_str(), value);
    }
    // No "Expect: 100-continue" round trip before a body.
    if (withBody)
        SetHeader(headers, "Expect", "");
    for (const Header& header : headers) {
        // libcurl sends "Name;" as a header with an empty value, and drops "Name:".
        std::string line;
        if (header.name == "Expect")
            line = "Expect:";
        else if (header.value.empty())
            line = header.name + ";";
        else
            line = header.name + ": " + header.value;
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    if (t->headerList != nullptr)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    t->sync = cb->IsSynchronous();
    t->startNs = Time::GetTickNanoseconds();
    t->lastActivityNs = t->startNs;
    if (t->sync) {
        t->limits = GetMemoryLimits();
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBodySync);
    } else {
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBodyAsync);
    }
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    return t;
}

// The end of an asynchronous transfer, on the URL thread.
void FinishAsync(Transfer* t, CURLcode code)
{
    DownloadCallback* cb = t->callback;
    if (t->stopped)
        return;
    if (t->chunkResult >= 0) {
        cb->OnComplete(t->chunkResult);
        return;
    }
    if (code == CURLE_OK) {
        if (!t->checked && !CheckResponse(t))
            return;
        cb->OnComplete(kOk);
        return;
    }
    cb->OnComplete(MapError(t, code));
}

bool RunSync(Transfer* t)
{
    DownloadCallback* cb = t->callback;
    const CURLcode code = curl_easy_perform(t->easy);
    bool ok = false;
    if (t->overLimits) {
        cb->OnComplete(kRefused);
    } else if (code == CURLE_OK) {
        if (CheckResponse(t)) {
            const size_t size = std::min<size_t>(t->syncBody.size(), INT32_MAX);
            if (cb->OnData(reinterpret_cast<const uint8_t*>(t->syncBody.data()), static_cast<int32_t>(size))) {
                cb->OnComplete(kOk);
                ok = true;
            } else {
                cb->OnComplete(kRefused);
            }
        }
    } else {
        // Every loader error of a synchronous request is reported as no network.
        cb->OnComplete(kNoNetwork);
    }
    cb->OnFinished();
    return ok;
}

// ---- The URL thread

class UrlThread {
public:
    UrlThread()
    {
        multi_ = curl_multi_init();
        std::thread([this] { Run(); }).detach();
    }

    void Submit(Transfer* t)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(t);
        }
        curl_multi_wakeup(multi_);
    }

private:
    [[noreturn]] void Run()
    {
        std::vector<Transfer*> incoming;
        for (;;) {
            AutoreleasePool pool;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                incoming.swap(pending_);
            }
            for (Transfer* t : incoming) {
                if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    t->callback->OnComplete(kFailed);
                    delete t;
                }
            }
            incoming.clear();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                const CURLcode code = message->data.result;
                curl_multi_remove_handle(multi_, message->easy_handle);
                FinishAsync(t, code);
                delete t;
            }
            // At most one second a turn; Submit wakes the wait at once.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<Transfer*> pending_;
};

UrlThread* GetUrlThread()
{
    static UrlThread* thread = [] {
        GetShared();
        return new UrlThread;
    }();
    return thread;
}

} // namespace

// ---- Policy and limits

const Policy& DefaultPolicy()
{
    std::lock_guard<std::mutex> lock(g_policyMutex);
    return g_policy;
}

void SetDefaultPolicy(const Policy& policy)
{
    std::lock_guard<std::mutex> lock(g_policyMutex);
    g_policy = policy;
}

MemoryLimits GetMemoryLimits()
{
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    return g_limits;
}

void SetMemoryLimits(const MemoryLimits& limits)
{
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    g_limits = limits;
}

BodyBound::BodyBound() : BodyBound(GetMemoryLimits()) {}

BodyBound::BodyBound(const MemoryLimits& limits) : limits_(limits), startNs_(Time::GetTickNanoseconds()) {}

bool BodyBound::Accept(uint64_t kept, uint64_t adding) const
{
    if (kept + adding > limits_.maxBytes || kept + adding < kept)
        return false;
    return Time::GetTickNanoseconds() - startNs_ <= static_cast<uint64_t>(limits_.deadlineMs) * 1000000ull;
}

// ---- Driver

const char* DownloadCallback::GetMethod()
{
    if (GetPostData() != nullptr)
        return "POST";
    return WantsBody() ? "GET" : "HEAD";
}

std::string EscapeUrl(const char* text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (text == nullptr)
        return out;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (IsUrlByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool Download(const char* url, DownloadCallback* callback) { return Download(url, callback, DefaultPolicy()); }

bool Download(const char* url, DownloadCallback* callback, const Policy& policy)
{
    AutoreleasePool pool;
    UrlThread* thread = GetUrlThread();
    Transfer* t = BuildTransfer(url, callback, policy);
    if (t == nullptr)
        return false;
    if (t->sync) {
        const bool ok = RunSync(t);
        delete t;
        return ok;
    }
    thread->Submit(t);
    return true;
}

bool OpenInBrowser(const char* url)
{
    AutoreleasePool pool;
    if (url == nullptr || url[0] == '\0')
        return false;
    Platform::SpawnOptions options;
    options.searchPath = true;
    options.newSession = true;
    int32_t pid = -1;
    if (Platform::SpawnProcess("xdg-open", {"xdg-open", url}, options, &pid) != 0)
        return false;
    // Reap the opener when it ends; the browser it starts is not our child.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

} // namespace Vantrell::URL

namespace Vantrell::Process {

std::map<std::string, std::string>& GetLaunchArgumentTable()
{
    static auto* table = new std::map<std::string, std::string>;
    return *table;
}

} // namespace Vantrell::Process
