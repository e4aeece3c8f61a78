/*
 * Keeps one torrent layer for the process and stands between it and the code that adds torrents.
 * StartDownloader blocks until SignalStart, then builds the layer from the configuration.
 * AddTorrent records a sink for the new id, and the event handlers look that sink up and forward
 * to it. startMutex_ guards the layer and the start and stop flags, while sinkMutex_ guards the
 * sinks. A sink may call back into the engine while its event is being delivered, so sinkMutex_
 * comes before startMutex_: code holding startMutex_ must not take sinkMutex_.
 */
#include "Agent/Download/DownloadEngine.h"

#include "Agent/Core/AgentLog.h"

#include <algorithm>
#include <chrono>

namespace Agent {

namespace {
constexpr int kShutdownLimitMs = 8000;

// The mutex is allocated once and never deleted, so it stays usable while static objects are being
// destroyed at process exit.
std::mutex& EngineMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
DownloadEngine* g_engine = nullptr; // the process's reference; guarded by EngineMutex

const char* Text(bool on) { return on ? "true" : "false"; }
} // namespace

// The samples form a ring: next is the slot to write and wraps at kWindow. Until the window fills,
// the used slots are exactly 0 to count - 1, so the loop never averages an unused zero. After
// pushing 10 and 20, count is 2 and the mean is 15.
void MovingAverage::Push(MovingAverage& average, int64_t sample)
{
    average.samples[average.next] = sample;
    average.next = (average.next + 1) % kWindow;
    if (average.count < kWindow)
        ++average.count;
    // Summed in floating point because ten large 64-bit samples could overflow an int64_t. Count
    // is at least 1 here, so the division is defined.
    long double sum = 0;
    for (int i = 0; i < average.count; ++i)
        sum += static_cast<long double>(average.samples[i]);
    average.mean = static_cast<int64_t>(sum / average.count);
}

DownloadEngine* DownloadEngine::Create()
{
    std::lock_guard lock(EngineMutex());
    if (!g_engine) {
        g_engine = new DownloadEngine;
        // This reference belongs to g_engine and is separate from the caller's, taken below, so a
        // caller's Release does not use up the process's own.
        g_engine->AddRef();
    }
    g_engine->AddRef();
    return g_engine;
}

DownloadEngine* DownloadEngine::Instance()
{
    // The reference is taken under the same lock that reads the pointer, so the caller receives a
    // pointer it already holds.
    std::lock_guard lock(EngineMutex());
    if (g_engine)
        g_engine->AddRef();
    return g_engine;
}

DownloadEngine::DownloadEngine(std::shared_ptr<Shared::BitTorrent::PresenceStore> store)
    : configuration_(new Downloader::Configuration),
      store_(store ? std::move(store) : std::make_shared<Shared::BitTorrent::PartialFilePresenceStore>())
{
    configuration_->AddRef();
}

DownloadEngine::~DownloadEngine()
{
    // The layer reports to this object through a plain pointer, so it is stopped before the
    // members its events use go away.
    Shutdown();
    configuration_->Release();
}

void DownloadEngine::SignalStart()
{
    std::lock_guard lock(startMutex_);
    started_ = true;
    startChanged_.notify_all();
}

bool DownloadEngine::IsStarted() const
{
    std::lock_guard lock(startMutex_);
    return started_;
}

// The lock is kept while the layer is built, so concurrent callers get the same one. The pointer
// returned stays owned by the engine and is valid only until Shutdown. A failed start is
// remembered in layerFailed_, and later calls return null without trying again.
Shared::BitTorrent::TorrentLayer* DownloadEngine::StartDownloader(const std::atomic<bool>* cancel)
{
    std::unique_lock lock(startMutex_);
    // A cancel flag cannot signal the condition: it is looked at every 100 ms.
    while (!started_ && !shutDown_ && !(cancel && cancel->load()))
        startChanged_.wait_for(lock, std::chrono::milliseconds(100));
    // The wait ends for any of three reasons, so the flags are tested again. Shutdown and cancel
    // win even when the engine has been started.
    if (!started_ || shutDown_ || (cancel && cancel->load()))
        return nullptr;
    if (!layer_ && !layerFailed_) {
        // The settings are known once the agent's initialisation let the engine start.
        configuration_->LoadSettings();
        Shared::BitTorrent::LayerSettings settings;
        settings.listenAddress = configuration_->GetListenAddress();
        int32_t low = 0;
        int32_t high = 0;
        configuration_->GetPortRange(&low, &high);
        settings.portMin = static_cast<uint16_t>(low);
        settings.portMax = static_cast<uint16_t>(high);
        settings.p2pEnabled = configuration_->IsP2PEnabled();
        settings.downloadRateLimit = configuration_->GetDownloadRateLimit();
        settings.uploadRateLimit = configuration_->GetUploadRateLimit();
        settings.connectionsLimit = configuration_->GetConnectionsLimit();
        settings.noSourceDelayMs = configuration_->GetNoSourceDelayMs();
        settings.useSystemProxy = true;
        auto layer = std::make_unique<Shared::BitTorrent::TorrentLayer>(settings, static_cast<Shared::BitTorrent::TorrentEvents*>(this), store_);
        if (layer->Start()) {
            Log(kAgentDownloadLogFile, 0, "Torrent layer started: p2p %s, listen port %u\n", Text(settings.p2pEnabled),
                static_cast<unsigned>(layer->ListenPort()));
            layer_ = std::move(layer);
        } else {
            layerFailed_ = true;
            Log(kAgentDownloadLogFile, 0, "Torrent layer failed to start\n");
            Log(kAgentErrorsLogFile, 0, "Torrent layer failed to start\n");
        }
    }
    return layer_.get();
}

Shared::BitTorrent::TorrentId DownloadEngine::AddTorrent(const Shared::BitTorrent::AddRequest& request, Shared::BitTorrent::TorrentEvents* sink,
                                                         int32_t* code, std::string* message)
{
    // The pointer is read under startMutex_, which is released before sinkMutex_ is taken, to keep
    // the lock order.
    Shared::BitTorrent::TorrentLayer* layer;
    {
        std::lock_guard lock(startMutex_);
        layer = shutDown_ ? nullptr : layer_.get();
    }
    if (!layer) {
        if (code)
            *code = Shared::BitTorrent::Code::kSessionFailed;
        return 0;
    }
    // The configuration decides the storage mode and whether every piece is hashed.
    Shared::BitTorrent::AddRequest configured = request;
    configured.sparse = configuration_->GetPaused();
    configured.forceFullCheck = request.forceFullCheck || configuration_->GetForceFullFileCheck();
    // Held across both Add and the insertion into sinks_. An event the worker raises for the new
    // id waits in its handler until the sink is registered, instead of being dropped as unknown.
    std::lock_guard lock(sinkMutex_);
    int32_t result = 0;
    std::string reason;
    const Shared::BitTorrent::TorrentId id = layer->Add(configured, &result, &reason);
    if (id == 0) {
        Log(kAgentDownloadLogFile, 0, "Torrent refused (%d): %s\n", result, reason.c_str());
        Log(kAgentErrorsLogFile, 0, "Torrent refused (%d): %s\n", result, reason.c_str());
    } else {
        sinks_[id] = sink;
    }
    if (code)
        *code = result;
    if (message)
        *message = reason;
    return id;
}

// The sink goes first. Taking sinkMutex_ waits for an event being delivered on another thread, and
// after the erase no event finds the sink, so its owner may then be destroyed. The mutex is
// recursive, so a sink may also call this from inside its own event.
void DownloadEngine::RemoveTorrent(Shared::BitTorrent::TorrentId id)
{
    {
        std::lock_guard lock(sinkMutex_);
        sinks_.erase(id);
    }
    std::lock_guard lock(startMutex_);
    if (layer_)
        layer_->Remove(id);
}

void DownloadEngine::Shutdown()
{
    std::unique_ptr<Shared::BitTorrent::TorrentLayer> layer;
    {
        std::lock_guard lock(startMutex_);
        shutDown_ = true;
        startChanged_.notify_all();
        // Moving the layer out under the lock makes a second Shutdown find nothing to do. Stop
        // then runs without startMutex_, so a handler still calling SetPiecePriorities is not
        // blocked against the thread that waits for it.
        layer = std::move(layer_);
    }
    if (!layer)
        return;
    const auto began = std::chrono::steady_clock::now();
    const bool inTime = layer->Stop(kShutdownLimitMs);
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (inTime) {
        Log(kAgentDownloadLogFile, 0, "Torrent layer stopped in %lld ms\n", took);
    } else {
        Log(kAgentDownloadLogFile, 0, "Torrent layer did not stop within %d ms (stopped after %lld ms)\n", kShutdownLimitMs, took);
        Log(kAgentErrorsLogFile, 0, "Torrent layer did not stop within %d ms (stopped after %lld ms)\n", kShutdownLimitMs, took);
    }
    // Sinks are cleared only after Stop has returned, so events raised while stopping still reach
    // them. The lock was declared after layer, so it is released before the layer is destroyed.
    std::lock_guard lock(sinkMutex_);
    sinks_.clear();
}

void DownloadEngine::ReportSpeedSample(int64_t rate)
{
    lastSpeedSample_.store(rate);
    uint64_t peak = maximumSpeed_.load();
    // A failed exchange reloads peak with the current value, so the loop ends once this rate is
    // stored or another thread has stored one at least as high. Testing rate > 0 first keeps a
    // negative rate from becoming a huge unsigned peak.
    while (rate > 0 && static_cast<uint64_t>(rate) > peak && !maximumSpeed_.compare_exchange_weak(peak, static_cast<uint64_t>(rate))) {
    }
    // With a peak of 5000000 the floor is 500000, so a sample of 100000 enters the average as
    // 500000. A stalled moment therefore cannot pull the average down to nothing.
    const int64_t floor = static_cast<int64_t>(maximumSpeed_.load() / 10);
    std::lock_guard lock(averageMutex_);
    MovingAverage::Push(average_, std::max(rate, floor));
}

// Updates the current rate and the peak as ReportSpeedSample does, but leaves the moving average
// alone.
void DownloadEngine::SetRange(int64_t rate)
{
    lastSpeedSample_.store(rate);
    uint64_t peak = maximumSpeed_.load();
    while (rate > 0 && static_cast<uint64_t>(rate) > peak && !maximumSpeed_.compare_exchange_weak(peak, static_cast<uint64_t>(rate))) {
    }
}

void DownloaderProgress::SetRange(DownloadEngine* engine, int64_t rate)
{
    if (engine)
        engine->SetRange(rate);
}

int64_t DownloadEngine::GetAverageSpeed() const
{
    std::lock_guard lock(averageMutex_);
    return average_.mean;
}

bool DownloadEngine::IsP2PEnabled() const { return configuration_->IsP2PEnabled(); }

// With no layer running only the configuration changes; StartDownloader reads the switch from
// there when it builds one.
void DownloadEngine::SetP2PEnabled(bool on)
{
    configuration_->SetP2PEnabled(on); // logs the change
    std::lock_guard lock(startMutex_);
    if (layer_)
        layer_->SetP2PEnabled(on);
}

std::string DownloadEngine::GetLocalAddress() const
{
    std::lock_guard lock(addressMutex_);
    return localAddress_;
}

std::string DownloadEngine::GetPublicAddress() const
{
    std::lock_guard lock(addressMutex_);
    return publicAddress_;
}

// The caller must hold sinkMutex_ and keep it while using the result, since RemoveTorrent may
// otherwise retire the sink. Null means the torrent has no registered sink, and the handlers then
// drop the event.
Shared::BitTorrent::TorrentEvents* DownloadEngine::SinkOf(Shared::BitTorrent::TorrentId id)
{
    auto found = sinks_.find(id);
    return found == sinks_.end() ? nullptr : found->second;
}

// Like the other torrent events, this calls the sink with sinkMutex_ held, so a slow sink delays
// the events of the other torrents as well as AddTorrent and RemoveTorrent.
void DownloadEngine::OnTorrentAdded(Shared::BitTorrent::TorrentId id, const std::vector<Shared::BitTorrent::FileInfo>& files, bool seedOnly)
{
    Log(kAgentDownloadLogFile, 0, "Torrent %u added: %zu files%s\n", id, files.size(), seedOnly ? ", seed only" : "");
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnTorrentAdded(id, files, seedOnly);
}

void DownloadEngine::OnCheckingStarted(Shared::BitTorrent::TorrentId id)
{
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnCheckingStarted(id);
}

void DownloadEngine::OnTorrentChecked(Shared::BitTorrent::TorrentId id, const std::vector<bool>& present)
{
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnTorrentChecked(id, present);
}

// May be called from inside a sink's event, with sinkMutex_ already held; startMutex_ is then the
// second lock.
void DownloadEngine::SetPiecePriorities(Shared::BitTorrent::TorrentId id, std::vector<uint8_t> priorities)
{
    std::lock_guard lock(startMutex_);
    if (layer_)
        layer_->SetPiecePriorities(id, std::move(priorities));
}

void DownloadEngine::OnPiecePassed(Shared::BitTorrent::TorrentId id, int32_t piece)
{
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnPiecePassed(id, piece);
}

void DownloadEngine::OnHashFailed(Shared::BitTorrent::TorrentId id, int32_t piece)
{
    Log(kAgentDownloadLogFile, 0, "Torrent %u: piece %d failed its hash\n", id, piece);
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnHashFailed(id, piece);
}

void DownloadEngine::OnStatus(Shared::BitTorrent::TorrentId id, const Shared::BitTorrent::TorrentStatus& status)
{
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnStatus(id, status);
}

void DownloadEngine::OnFinished(Shared::BitTorrent::TorrentId id)
{
    Log(kAgentDownloadLogFile, 0, "Torrent %u finished\n", id);
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnFinished(id);
}

void DownloadEngine::OnError(Shared::BitTorrent::TorrentId id, int32_t code, const std::string& message)
{
    Log(kAgentDownloadLogFile, 0, "Torrent %u error %d: %s\n", id, code, message.c_str());
    Log(kAgentErrorsLogFile, 0, "Torrent %u error %d: %s\n", id, code, message.c_str());
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnError(id, code, message);
}

void DownloadEngine::OnImpediment(Shared::BitTorrent::TorrentId id, int32_t code)
{
    Log(kAgentDownloadLogFile, 0, "Torrent %u impediment %d\n", id, code);
    std::lock_guard lock(sinkMutex_);
    if (auto* sink = SinkOf(id))
        sink->OnImpediment(id, code);
}

void DownloadEngine::OnListen(const std::string& address, uint16_t port)
{
    Log(kAgentDownloadLogFile, 0, "Listening on %s:%u\n", address.c_str(), static_cast<unsigned>(port));
    std::lock_guard lock(addressMutex_);
    // Each report replaces the one before, so the getter returns the latest address. The port is
    // only logged.
    localAddress_ = address;
}

void DownloadEngine::OnExternalAddress(const std::string& address)
{
    std::lock_guard lock(addressMutex_);
    publicAddress_ = address;
}

} // namespace Agent
