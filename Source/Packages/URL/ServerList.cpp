/*
 * Ranks servers, walks them until one responds or completes, and learns from each try.
 * DownloadWithServerList copies the ranked targets and wraps the caller's callback in a fresh
 * MultiServerCallback per server; that wrapper writes its measurements back to the entry with its
 * URL, where the next ranking reads them. The starting thread and the URL thread meet at two
 * locks: the list's mutex for entries and statistics, and each wrapper's forwarding lock for calls
 * into the caller. The first is released before the second is taken, so forwarded calls run
 * without the list's mutex.
 */
#include "Packages/URL/ServerList.h"

#include "System/Platform/HostResolver.h"
#include "System/Time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <strings.h>
#include <utility>

namespace Vantrell::URL {

namespace {

// Value of Score for a server without history.
constexpr double kUntriedScore = 146.41000000000008;
// (1.1 - 1.0) x 100 in double arithmetic: the latency factor of a server slower than the
// reference.
constexpr double kSlowLatencyFactor = 10.000000000000009;
// Bounds the address entries of one AddServer call; with the configured text itself, a call adds
// at most 17 entries.
constexpr size_t kMaxAddresses = 16;

std::atomic<ServerList::WeightSource> g_weightSource{nullptr};

int32_t RandomWeight()
{
    // Loaded once into a local, so that a concurrent SetWeightSource(nullptr) cannot make it null
    // between the test and the call.
    if (ServerList::WeightSource source = g_weightSource.load())
        return source();
    static std::mutex mutex;
    static std::minstd_rand generator(static_cast<uint32_t>(Time::GetTickNanoseconds()));
    // All lists share this generator and each draw changes its state, so a list's own mutex would
    // not be enough to protect it.
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(generator() % 100);
}

std::string DottedAddress(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

} // namespace

// ---- Window

void ServerList::Window::Add(double sample)
{
    // The samples form a ring: the 21st has count 20, maps to slot 0 and overwrites the oldest.
    // The sum is rebuilt from the used slots each time, so rounding errors do not pile up.
    samples[count % kCapacity] = sample;
    ++count;
    const int32_t used = std::min(count, kCapacity);
    double sum = 0.0;
    for (int32_t i = 0; i < used; ++i)
        sum += samples[i];
    average = sum / used;
}

// ---- ServerList

ServerList::ServerList(const Policy& policy) : policy_(policy)
{
    Lock::MutexInit(&mutex_);
    if (policy_.earlierServerList)
        referenceLatency_ = 100.0;
}

ServerList::~ServerList() { Lock::MutexDestroy(&mutex_); }

// The pointer leads into the vector, so it holds only while the mutex does: adding an entry may
// move the storage, and sorting changes which server sits at the address.
ServerList::Entry* ServerList::Find(const std::string& url)
{
    for (Entry& entry : entries_) {
        if (entry.url == url)
            return &entry;
    }
    return nullptr;
}

void ServerList::AddEntry(const std::string& url, const std::string& host)
{
    // Adding a known URL again changes nothing: the existing entry keeps its statistics and its
    // host.
    if (Find(url) != nullptr)
        return;
    Entry entry;
    entry.url = url;
    entry.host = host;
    entries_.push_back(std::move(entry));
}

void ServerList::AddServer(const char* url)
{
    if (url == nullptr)
        return;
    const std::string text = url;
    if (policy_.earlierServerList) {
        ServerListLock lock(this);
        AddEntry(text, {});
        return;
    }
    // The host part runs from after "http://" to the next "/". Only the name before a ":"
    // is resolved; the ":port" stays in the address URLs and in the "Host" header.
    const size_t scheme = text.find("http://");
    // Without the scheme the host starts at 0. For "host:8080/files/" hostPort is "host:8080",
    // name is "host" and port is ":8080"; each address entry becomes the address followed by
    // ":8080/files/".
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 7;
    size_t hostEnd = text.find('/', hostStart);
    if (hostEnd == std::string::npos)
        hostEnd = text.size();
    const std::string hostPort = text.substr(hostStart, hostEnd - hostStart);
    const size_t colon = hostPort.find(':');
    const std::string name = hostPort.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : hostPort.substr(colon);

    uint32_t addresses[kMaxAddresses];
    // Resolved before the mutex is taken, so a slow lookup does not hold up the statistics or
    // other users of the list. With no address found, only the configured text is added below.
    const size_t count = name.empty() ? 0 : Platform::ResolveIPv4(name.c_str(), addresses, kMaxAddresses);
    ServerListLock lock(this);
    for (size_t i = 0; i < count; ++i) {
        const std::string expanded = text.substr(0, hostStart) + DottedAddress(addresses[i]) + port + text.substr(hostEnd);
        AddEntry(expanded, hostPort);
    }
    // The configured text needs no "Host" override, as its URL already carries the name. It comes
    // after its addresses, an order that Rank keeps when weights and scores are equal.
    AddEntry(text, {});
}

void ServerList::AddServerURL(const char* url, std::string* path)
{
    if (url == nullptr)
        return;
    const std::string text = url;
    const size_t slash = text.rfind('/');
    // "a/b/file" gives the path "file" and the server "a/b/", with the slash kept because the path
    // is later appended as it stands. Text without a slash is a server as a whole, and *path is
    // left untouched.
    if (slash == std::string::npos) {
        AddServer(text.c_str());
        return;
    }
    if (path != nullptr)
        *path = text.substr(slash + 1);
    AddServer(text.substr(0, slash + 1).c_str());
}

void ServerList::SetWeightSource(WeightSource source) { g_weightSource.store(source); }

double ServerList::Score(const Entry& entry, double bestRate, double referenceLatencyMs)
{
    const double attempts = entry.attempts;
    // Avoids dividing by zero and gives a new server the score of a flawless one: 1.1 x 110 x 1.1
    // x 1.1 = 146.41. It is therefore tried early instead of staying behind servers with history.
    if (attempts == 0.0)
        return kUntriedScore;
    const double reference = referenceLatencyMs * 1000000.0;
    double latency;
    // The factor falls from 110 at no latency to 10 at the reference and stays there, so a very
    // slow server never gets a zero or negative factor.
    if (entry.latency.average > reference)
        latency = kSlowLatencyFactor;
    else if (reference == 0.0)
        latency = 110.0; // no reference and no latency yet
    else
        latency = (1.1 - entry.latency.average / reference) * 100.0;
    // A server that has not finished a transfer counts as if it had the best rate; its failures
    // and time-outs alone have to pull it down.
    double rate = 1.0;
    if (entry.rate.average != 0.0)
        rate = bestRate != 0.0 ? entry.rate.average / bestRate : 0.0;
    // The 1.1 and 0.1 offsets keep one bad term from wiping out the rest. With 4 attempts, 1
    // failure, no time-out, 200 ms against 1000 ms and half the best rate: 0.85 x 90 x 1.1 x 0.6 =
    // 50.49.
    return (1.1 - entry.failures / attempts) * latency * (1.1 - entry.timeouts / attempts) * (rate + 0.1);
}

bool ServerList::WeightGreater(const Entry& a, const Entry& b) const
{
    // The draw lets weaker servers lead now and then, which spreads the load: weight 90 at score
    // 50.49 gives 4544.1 and beats weight 30 at 146.41 with 4392.3. A draw of 0 cancels the score
    // entirely.
    return a.weight * Score(a, bestRate_, referenceLatency_) > b.weight * Score(b, bestRate_, referenceLatency_);
}

double ServerList::EarlierScore(const Entry& entry) const
{
    // A term whose divisor is 0 (a new server, no rate or no reference yet) counts as 1, so
    // the key is never NaN.
    const double a = entry.attempts;
    const double failures = a != 0.0 ? 1.0 - entry.failures / a : 1.0;
    const double timeouts = a != 0.0 ? 1.0 - entry.timeouts / a : 1.0;
    // Once a best rate exists, a server without a finished transfer gets 0 here, and its whole key
    // becomes 0.
    const double rate = bestRate_ != 0.0 ? entry.rate.average / bestRate_ : 1.0;
    const double reference = referenceLatency_ * 1000000.0; // latencies are nanoseconds
    // Not clamped: 150 ms against a reference of 100 ms gives -0.5, which sorts the server behind
    // those with a positive key.
    const double latency = reference != 0.0 ? 1.0 - entry.latency.average / reference : 1.0;
    return failures * timeouts * rate * latency;
}

void ServerList::Rank()
{
    // Ranking is optional, so a busy mutex is not waited for; the walk then uses the order already
    // there.
    if (Lock::MutexTryLockNow(&mutex_) == nullptr)
        return;
    // Weights are drawn before the sort and stay fixed during it. Drawing inside the comparison
    // would give contradictory answers, which std::stable_sort does not allow.
    for (Entry& entry : entries_)
        entry.weight = RandomWeight();
    std::stable_sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return WeightGreater(a, b); });
    Lock::MutexUnlock(&mutex_);
}

void ServerList::Reorder()
{
    ServerListLock lock(this);
    ++calls_;
    // With a period of 5 the remainder is 1 on calls 1, 6 and 11. A period of 1 needs its own
    // test, because a remainder by 1 is never 1.
    if (calls_ % period_ == 1 || period_ == 1) {
        static std::mutex mutex;
        static std::minstd_rand generator(static_cast<uint32_t>(Time::GetTickNanoseconds()));
        std::lock_guard<std::mutex> guard(mutex);
        std::shuffle(entries_.begin(), entries_.end(), generator);
        return;
    }
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return EarlierScore(a) > EarlierScore(b); });
}

void ServerList::Clear()
{
    ServerListLock lock(this);
    entries_.clear();
    // Rates are scored relative to the best one, so a value left from removed servers would
    // depress the new ones. Tries still running no longer find their entry, and their statistics
    // are dropped.
    bestRate_ = 0.0;
}

std::vector<ServerList::Entry> ServerList::Snapshot()
{
    ServerListLock lock(this);
    return entries_;
}

std::vector<std::string> ServerList::Urls()
{
    ServerListLock lock(this);
    std::vector<std::string> urls;
    urls.reserve(entries_.size());
    for (const Entry& entry : entries_)
        urls.push_back(entry.url);
    return urls;
}

size_t ServerList::Size()
{
    ServerListLock lock(this);
    return entries_.size();
}

double ServerList::BestRate()
{
    ServerListLock lock(this);
    return bestRate_;
}

double ServerList::ReferenceLatency()
{
    ServerListLock lock(this);
    return referenceLatency_;
}

void ServerList::SetReferenceLatency(double milliseconds)
{
    ServerListLock lock(this);
    referenceLatency_ = milliseconds;
}

// ---- MultiServerURL

MultiServerURL::MultiServerURL(const char* text, const char* alternatives, const Policy& policy)
    : url(text != nullptr ? text : ""), servers(new ServerList(policy))
{
    servers->AddRef();
    std::vector<std::string> markers;
    const std::string all = alternatives != nullptr ? alternatives : "";
    size_t start = 0;
    for (;;) {
        const size_t bar = all.find('|', start);
        markers.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    std::string prefix;
    bool found = false;
    for (const std::string& marker : markers) {
        // Alternatives are tested in their listed order, not by position in the text. With
        // "eu/|us/" and "base/eu/app/file" the prefix is "base/", the path "app/file", and the
        // servers are "base/eu/" and "base/us/".
        const size_t at = url.find(marker);
        if (at != std::string::npos) {
            prefix = url.substr(0, at);
            path = url.substr(at + marker.size());
            found = true;
            break;
        }
    }
    // A marker at the very start of the text leaves no prefix to build servers from, so it is
    // treated like no match.
    if (!found || prefix.empty()) {
        servers->AddServerURL(url.c_str(), &path);
        return;
    }
    for (const std::string& marker : markers)
        servers->AddServer((prefix + marker).c_str());
}

MultiServerURL::MultiServerURL(const char* text, const Policy& policy)
    : url(text != nullptr ? text : ""), servers(new ServerList(policy))
{
    servers->AddRef();
    servers->AddServerURL(url.c_str(), &path);
}

MultiServerURL::~MultiServerURL() { servers->Release(); }

// ---- MultiServerCallback

MultiServerCallback::MultiServerCallback(DownloadCallback* inner, std::string serverUrl, std::string host,
                                         ServerList* servers)
    : inner_(inner), serverUrl_(std::move(serverUrl)), host_(std::move(host)), servers_(servers),
      startNs_(Time::GetTickNanoseconds())
{
    Lock::EventCreate(&response_);
    Lock::MutexInit(&forward_);
    // The wrapper can outlive the walk and the caller's use of the list, and it still reports
    // statistics when the request ends; its own reference keeps the list alive until then.
    servers_->AddRef();
}

MultiServerCallback::~MultiServerCallback()
{
    servers_->Release();
    Lock::MutexDestroy(&forward_);
    Lock::EventDestroy(&response_);
}

int32_t MultiServerCallback::Release()
{
    const int32_t left = Lock::AtomicDecrement(&references_);
    if (left == 0)
        delete this;
    return left;
}

void MultiServerCallback::Detach()
{
    // Waits for a forwarded call in progress. After this returns, no locked forwarding method
    // reaches the caller's callback again.
    Lock::MutexLock(&forward_);
    attached_.store(false);
    inner_ = nullptr;
    Lock::MutexUnlock(&forward_);
}

bool MultiServerCallback::WaitForResponse(uint32_t timeoutMs)
{
    if (Lock::EventWaitTimeout(timeoutMs, &response_) != nullptr)
        return false;
    ServerListLock lock(servers_);
    // Looked up by URL, not by a kept pointer or index, since the list may have been reordered,
    // extended or cleared since the try began.
    if (ServerList::Entry* entry = servers_->Find(serverUrl_))
        entry->timeouts += 1.0;
    return true;
}

namespace {

// Runs a forwarding call under the callback's lock.
class ForwardLock {
public:
    explicit ForwardLock(Lock::Mutex* mutex) : mutex_(mutex) { Lock::MutexLock(mutex_); }
    ~ForwardLock() { Lock::MutexUnlock(mutex_); }
    ForwardLock(const ForwardLock&) = delete;
    ForwardLock& operator=(const ForwardLock&) = delete;

private:
    Lock::Mutex* mutex_;
};

} // namespace

const char* MultiServerCallback::GetIfModifiedSince()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetIfModifiedSince() : nullptr;
}

bool MultiServerCallback::WantsBody()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->WantsBody() : false;
}

void MultiServerCallback::OnLastModified(const char* value)
{
    ForwardLock lock(&forward_);
    if (DownloadCallback* inner = Inner())
        inner->OnLastModified(value);
}

void MultiServerCallback::OnContentLength(int64_t length)
{
    ForwardLock lock(&forward_);
    if (DownloadCallback* inner = Inner())
        inner->OnContentLength(length);
}

void MultiServerCallback::OnStatusCode(int32_t status)
{
    ForwardLock lock(&forward_);
    if (DownloadCallback* inner = Inner())
        inner->OnStatusCode(status);
}

void MultiServerCallback::OnFinished()
{
    // Called only by the thread that started the tries, which is also the only one that
    // detaches; the inner callback may block here until its OnComplete, which arrives on the
    // URL thread through the forwarding lock, so the lock is not taken.
    if (DownloadCallback* inner = Inner())
        inner->OnFinished();
}

void MultiServerCallback::OnResponse()
{
    const uint64_t now = Time::GetTickNanoseconds();
    {
        ServerListLock lock(servers_);
        if (ServerList::Entry* entry = servers_->Find(serverUrl_)) {
            // The clock starts in the constructor, so the sample includes connecting and sending.
            // The added nanosecond keeps it above 0, the value that stands for no latency yet.
            entry->latency.Add(static_cast<double>(now - startNs_ + 1));
            entry->maxLatency = std::max(entry->maxLatency, entry->latency.average);
        }
    }
    ForwardLock lock(&forward_);
    if (DownloadCallback* inner = Inner()) {
        // Signalled before the caller's OnResponse runs, so that a slow handler does not make the
        // starter give up on a server that has answered.
        Lock::EventSignal(&response_);
        inner->OnResponse();
    }
}

uint32_t MultiServerCallback::GetTimeoutMs()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetTimeoutMs() : 60000;
}

ByteRange MultiServerCallback::GetRange()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetRange() : ByteRange{};
}

const char* MultiServerCallback::GetAuthorization()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetAuthorization() : nullptr;
}

const HeaderMap* MultiServerCallback::GetHeaders()
{
    ForwardLock lock(&forward_);
    // Built once and kept in the object, so the returned pointer stays valid after the lock is
    // released and even after a detach.
    if (!headers_.empty())
        return &headers_;
    if (DownloadCallback* inner = Inner()) {
        if (const HeaderMap* map = inner->GetHeaders())
            headers_ = *map;
    }
    // emplace does not overwrite: a "Host" entry supplied by the caller wins over the one for the
    // address.
    if (!host_.empty())
        headers_.emplace("Host", host_);
    return &headers_;
}

bool MultiServerCallback::IsCancelled()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    // Once detached the answer is true, so the transfer is stopped at the next check and does not
    // fetch a body nobody reads.
    return inner != nullptr ? inner->IsCancelled() : true;
}

const char* MultiServerCallback::GetPostData()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetPostData() : nullptr;
}

const char* MultiServerCallback::GetContentType()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetContentType() : nullptr;
}

const char* MultiServerCallback::GetMethod()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetMethod() : "HEAD";
}

bool MultiServerCallback::IsLocalTransport()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->IsLocalTransport() : true;
}

Cookie MultiServerCallback::GetCookie()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->GetCookie() : Cookie{};
}

bool MultiServerCallback::DisableCookieHandling()
{
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->DisableCookieHandling() : true;
}

bool MultiServerCallback::OnData(const uint8_t* bytes, int32_t length)
{
    // Counted even when detached, and without the lock: OnData and OnComplete both run on the URL
    // thread, one at a time.
    if (length > 0)
        received_ += static_cast<uint64_t>(length);
    ForwardLock lock(&forward_);
    DownloadCallback* inner = Inner();
    return inner != nullptr ? inner->OnData(bytes, length) : false;
}

void MultiServerCallback::OnComplete(int32_t result)
{
    const uint64_t now = Time::GetTickNanoseconds();
    {
        ServerListLock lock(servers_);
        ServerList::Entry* entry = servers_->Find(serverUrl_);
        // The comparison relies on the order of Result: kCancelled and kBadRequest lie above
        // kNoNetwork and leave the server's record alone. A cancelled, abandoned try thus adds no
        // failure to the time-out already counted.
        if (entry != nullptr && result <= kNoNetwork) {
            if (result == kOk) {
                // Bytes per second in floating point: the product with 10^9 would overflow
                // 64 bits near 18 GB.
                const double rate = static_cast<double>(received_) * 1e9 / static_cast<double>(now - startNs_ + 1);
                // 5,000,000 bytes in 2 seconds give a sample of about 2,500,000. The added
                // nanosecond in the divisor rules out a division by zero.
                entry->rate.Add(rate);
                entry->maxRate = std::max(entry->maxRate, entry->rate.average);
                // Takes the moving average, not the single sample, so one lucky transfer does not
                // set the mark by itself. The value only rises until Clear.
                servers_->bestRate_ = std::max(servers_->bestRate_, entry->rate.average);
            } else if (result != kNotModified && result != kRefused) {
                entry->failures += 1.0;
            }
        }
    }
    {
        ForwardLock lock(&forward_);
        if (DownloadCallback* inner = Inner()) {
            inner->OnComplete(result);
            // Completion wakes the starter even when the result is a failure, so an error ends the
            // walk; only silence leads to the next server.
            Lock::EventSignal(&response_);
        }
    }
    // Gives up the request's reference and may delete this object, so it must come last, after the
    // block above has released the forwarding lock that lives in it.
    Release();
}

// ---- Downloads through a list

namespace {

struct Target {
    std::string url;
    std::string host;
};

std::vector<Target> Targets(ServerList* list)
{
    std::vector<Target> targets;
    ServerListLock lock(list);
    for (const ServerList::Entry& entry : list->EntriesLocked())
        targets.push_back(Target{entry.url, entry.host});
    return targets;
}

void CountAttempt(ServerList* list, const std::string& url)
{
    // Uses the URL because positions in the walk's copy need not match the list any more; a server
    // removed meanwhile is skipped.
    ServerListLock lock(list);
    if (ServerList::Entry* entry = list->Find(url))
        entry->attempts += 1.0;
}

bool StartsWithHttpI(const char* path) { return path != nullptr && strncasecmp(path, "http://", 7) == 0; }

} // namespace

bool DownloadWithServerList(ServerList* list, const char* path, DownloadCallback* callback, uint32_t timeoutMs)
{
    const bool earlier = list != nullptr && list->GetPolicy().earlierServerList;
    // The earlier form skips this bypass, so there even a full URL is appended to a server prefix.
    // A null list falls back to the default policy.
    if (!earlier && (list == nullptr || list->Size() == 0 || StartsWithHttpI(path)))
        return Download(path, callback, list != nullptr ? list->GetPolicy() : DefaultPolicy());
    if (list == nullptr || callback == nullptr)
        return false;

    // Keeps the list alive through the walk even if its owner releases it meanwhile; each return
    // below must give this reference back.
    list->AddRef();
    if (!earlier) {
        // Ranks against the reference left by the previous walk, 1000 ms at first; the wait set on
        // the next line counts from the next ranking on.
        list->Rank();
        list->SetReferenceLatency(timeoutMs);
    }
    // The walk uses a copy taken under the mutex: servers added meanwhile never move the
    // entries under it, and the mutex is free for the statistics of the URL thread.
    const std::vector<Target> targets = Targets(list);
    if (targets.empty()) {
        list->Release();
        return false;
    }
    const std::string relative = path != nullptr ? path : "";
    const Policy policy = list->GetPolicy();

    size_t index = 0;
    auto* current = new MultiServerCallback(callback, targets[0].url, targets[0].host, list);
    // Counted before the request starts, so that its outcome on the URL thread finds at least one
    // attempt to be divided by.
    CountAttempt(list, targets[0].url);
    bool ok = false;
    for (;;) {
        ok = Download((targets[index].url + relative).c_str(), current, policy);
        // A request that did not start never calls OnComplete, which would have dropped this
        // reference. The starter's own reference keeps the object usable below.
        if (!ok)
            current->Release();
        // There is nothing to switch to after the last server, so it gets no wait here and is
        // limited by the request's own idle time-out.
        if (index + 1 >= targets.size())
            break;
        if (!current->WaitForResponse(timeoutMs))
            break;
        // Must come before the next try starts; otherwise two requests could deliver to the
        // caller's callback at once. The old wrapper lives on until its request completes.
        current->Detach();
        current->Release();
        ++index;
        current = new MultiServerCallback(callback, targets[index].url, targets[index].host, list);
        CountAttempt(list, targets[index].url);
    }
    // The wrapper itself always runs asynchronously, so a synchronous caller is made to wait here,
    // through its own OnFinished. A request that was not started is left out, since no OnComplete
    // would end that wait.
    if (ok && current->IsAttached() && callback->IsSynchronous())
        current->OnFinished();
    current->Release();
    // Done after the walk, so the new order serves the next call.
    if (earlier)
        list->Reorder();
    list->Release();
    return ok;
}

} // namespace Vantrell::URL
