#pragma once
// OVERVIEW
// Servers that offer the same files under one relative path. A ServerList holds them as URL
// prefixes with running statistics (response latency, transfer rate, failures, time-outs);
// DownloadWithServerList ranks them by a randomised score, starts the download on the best
// one and moves on to the next when it stays silent past the wait. MultiServerCallback wraps
// the caller's callback for each try, feeds the statistics and is cut loose from the caller
// when its server is abandoned. MultiServerURL turns a configured URL text into a list and a
// relative path.
//
// The setup program's build keeps an earlier form of the list (Policy::earlierServerList):
// no address expansion, no "Host" header, no bypass, no ranking before the walk; after the
// walk the list is shuffled on calls 1, 6, 11, ... and sorted by its own formula otherwise.
#include "Packages/URL/URL.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::URL {

class ServerList : public Lock::RefCounted {
public:
    // A moving average over the last `kCapacity` samples.
    struct Window {
        static constexpr int32_t kCapacity = 20;
        int32_t count = 0;
        double samples[kCapacity] = {};
        double average = 0.0;
        void Add(double sample);
    };

    struct Entry {
        std::string url;       // prefix; the relative path is appended unchanged
        Window latency;        // nanoseconds from start to response
        Window rate;           // bytes per second of successful transfers
        double failures = 0.0;
        double attempts = 0.0;
        double timeouts = 0.0;
        double maxLatency = 0.0;
        double maxRate = 0.0;
        int32_t weight = 100;  // random draw of the last Rank
        std::string host;      // "Host" to send for an address entry ("name" or "name:port")
    };

    explicit ServerList(const Policy& policy = DefaultPolicy());
    ~ServerList() override;

    // Adds the server; the agent's form also adds one entry per IPv4 address of its host.
    void AddServer(const char* url);
    // Splits the URL at its last "/": the file name goes to *path, the prefix to AddServer.
    void AddServerURL(const char* url, std::string* path);
    // Re-orders by weight x Score with fresh random weights; does nothing when another
    // thread holds the mutex.
    void Rank();
    // Destroys every entry and resets the best rate (the reference latency stays).
    void Clear();
    // The first entry with exactly this url; the caller holds the mutex.
    Entry* Find(const std::string& url);

    // The source of Rank's random weights (0 to 99); null restores the default generator.
    // Tests give a constant to keep the order of equal servers.
    using WeightSource = int32_t (*)();
    static void SetWeightSource(WeightSource source);

    static double Score(const Entry& entry, double bestRate, double referenceLatencyMs);
    bool WeightGreater(const Entry& a, const Entry& b) const;
    // The earlier form's sort key; a term whose divisor is 0 counts as 1.
    double EarlierScore(const Entry& entry) const;

    // Copies taken under the mutex.
    std::vector<Entry> Snapshot();
    std::vector<std::string> Urls();
    size_t Size();

    Lock::Mutex* Mutex() { return &mutex_; }
    // The entries themselves; only with the mutex held.
    std::vector<Entry>& EntriesLocked() { return entries_; }

    const Policy& GetPolicy() const { return policy_; }
    double BestRate();
    double ReferenceLatency();
    void SetReferenceLatency(double milliseconds);

private:
    friend class MultiServerCallback;
    friend bool DownloadWithServerList(ServerList*, const char*, DownloadCallback*, uint32_t);

    void AddEntry(const std::string& url, const std::string& host);
    void Reorder(); // the earlier form, after a walk

    std::vector<Entry> entries_;
    Lock::Mutex mutex_;
    double bestRate_ = 0.0;
    double referenceLatency_ = 1000.0;
    Policy policy_;
    uint32_t calls_ = 0;     // earlier form: walks so far
    uint32_t period_ = 5;    // earlier form: every period-th walk shuffles
};

// Holds a list's mutex for a scope.
class ServerListLock {
public:
    explicit ServerListLock(ServerList* list) : mutex_(list->Mutex()) { Lock::MutexLock(mutex_); }
    ~ServerListLock() { Lock::MutexUnlock(mutex_); }
    ServerListLock(const ServerListLock&) = delete;
    ServerListLock& operator=(const ServerListLock&) = delete;

private:
    Lock::Mutex* mutex_;
};

class MultiServerURL {
public:
    // A configured text and its "|"-separated alternatives: the first alternative found in
    // the text splits it into prefix and path, and each alternative after the prefix gives
    // one server. Without one, the text is split at its last "/".
    MultiServerURL(const char* text, const char* alternatives, const Policy& policy = DefaultPolicy());
    explicit MultiServerURL(const char* url, const Policy& policy = DefaultPolicy());
    ~MultiServerURL();
    MultiServerURL(const MultiServerURL&) = delete;
    MultiServerURL& operator=(const MultiServerURL&) = delete;

    std::string url;
    std::string path;
    ServerList* servers; // one reference held
};

// The callback of one try against one server of a list. Forwards to the caller's callback
// while attached; once detached it answers as an abandoned request (cancelled, no body).
class MultiServerCallback : public DownloadCallback {
public:
    MultiServerCallback(DownloadCallback* inner, std::string serverUrl, std::string host, ServerList* servers);
    ~MultiServerCallback() override;

    // Drops one reference (two after construction: the request's and the starter's).
    int32_t Release();
    // Waits for the first response or completion; true (and one time-out counted for the
    // server) when it did not come in time.
    bool WaitForResponse(uint32_t timeoutMs);
    // Cuts the try loose from the caller's callback.
    void Detach();
    bool IsAttached() const { return attached_.load(); }

    const char* GetIfModifiedSince() override;
    bool WantsBody() override;
    void OnLastModified(const char* value) override;
    void OnContentLength(int64_t length) override;
    void OnResponse() override;
    void OnStatusCode(int32_t status) override;
    uint32_t GetTimeoutMs() override;
    ByteRange GetRange() override;
    const char* GetAuthorization() override;
    const HeaderMap* GetHeaders() override;
    bool IsCancelled() override;
    bool IsSynchronous() override { return false; }
    void OnFinished() override;
    const char* GetPostData() override;
    const char* GetContentType() override;
    const char* GetMethod() override;
    bool IsLocalTransport() override;
    Cookie GetCookie() override;
    bool DisableCookieHandling() override;
    bool OnData(const uint8_t* bytes, int32_t length) override;
    void OnComplete(int32_t result) override;

private:
    // The inner callback while attached, with the forwarding lock held by the caller.
    DownloadCallback* Inner() const { return attached_.load() ? inner_ : nullptr; }

    DownloadCallback* inner_;
    Lock::Event response_;
    std::atomic<bool> attached_{true};
    std::atomic<int32_t> references_{2};
    std::string serverUrl_;
    std::string host_;
    ServerList* servers_;
    uint64_t startNs_;
    uint64_t received_ = 0;
    HeaderMap headers_;
    // Held while a call is forwarded, so that Detach never returns while the URL thread is
    // inside the caller's callback.
    Lock::Mutex forward_;
};

// Downloads the path from the list, failing over to the next server when the current one
// stays silent for timeoutMs. Returns whether the last request was started; the outcome
// arrives through the callback. A null or empty list, or a path that is a full "http://"
// URL, goes straight to Download (the earlier form answers false for an empty list).
bool DownloadWithServerList(ServerList* list, const char* path, DownloadCallback* callback, uint32_t timeoutMs);

} // namespace Vantrell::URL
