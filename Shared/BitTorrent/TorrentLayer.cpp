/*
 * Runs one libtorrent session on a worker thread of its own and reports what happens through the
 * event sink. Public calls check what they can on the caller's thread and then queue a closure;
 * the worker's loop runs the queued closures, turns the engine's alerts into events and presence
 * marks, asks for status rows and flushes the presence records. The torrent list and the settings
 * are touched from that loop and need no lock, while mutex_ guards the queue and the start and
 * stop flags. Events therefore arrive on the worker thread, with mutex_ released.
 */
#include "Shared/BitTorrent/TorrentLayer.h"

#include "Shared/BitTorrent/PresenceDiskIO.h"
#include "Shared/BitTorrent/TorrentCheck.h"
#include "Shared/DownloadSupport/DownloadSupport.h"
#include "System/Platform/ThreadName.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace Shared::BitTorrent {

namespace {
// Serves both as the longest sleep of the worker's loop and as the shortest gap between two rounds
// of PostUpdates, however often alerts wake the loop.
constexpr auto kUpdateInterval = std::chrono::milliseconds(500);
constexpr auto kFlushInterval = std::chrono::seconds(3);
// Also the time a retry gets before HandleAlerts judges whether the disk has room again.
constexpr auto kDiskRetryInterval = std::chrono::seconds(5);
constexpr auto kSeedReturnInterval = std::chrono::seconds(3);
// The most a web-seed request asks for (longer ones stalled now and then until the web-seed
// timeout on a busy machine).
constexpr int kWebSeedRequestBytes = 4 * 1024 * 1024;

// An exceeded disk quota (EDQUOT) counts as a full disk too: both may pass once space is freed, so
// the torrent is retried rather than failed.
bool IsDiskFull(const lt::error_code& ec)
{
    return ec == boost::system::errc::no_space_on_device || ec == lt::error_code(ENOSPC, lt::generic_category()) ||
           ec == lt::error_code(EDQUOT, lt::generic_category());
}
} // namespace

// Probes the range in ascending order and returns the first port that a TCP socket can bind on
// this IPv4 address, or 0 when there is none, the address does not parse or no socket can be made.
// The probe socket is closed again, so the port is chosen here but not held.
uint16_t SelectListenPort(const std::string& address, uint16_t portMin, uint16_t portMax)
{
    // A missing or reversed bound shrinks the range to one port: 0 and 6000 give 6000 alone, 7000
    // and 6000 give 7000 alone, and two zeros mean that no port is wanted.
    if (portMin == 0)
        portMin = portMax;
    if (portMax == 0 || portMax < portMin)
        portMax = portMin;
    if (portMin == 0)
        return 0;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        return 0;
    // The counter is wider than a port: with portMax at 65535 a 16-bit one would wrap to 0 and the
    // loop would not end.
    for (uint32_t port = portMin; port <= portMax; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        where.sin_port = htons(static_cast<uint16_t>(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        ::close(fd);
        if (bound)
            return static_cast<uint16_t>(port);
    }
    return 0;
}

// The worker's record of one added torrent. It lives behind a unique_ptr in torrents_, so
// references to it stay valid while the list grows, until Remove or the end of Run drops it.
struct TorrentLayer::Torrent {
    TorrentId id = 0;
    lt::torrent_handle handle;
    std::shared_ptr<TorrentPresence> presence;
    lt::sha1_hash infoHash;
    // Set while a forced full check is due or running; SyncPresenceAfterCheck clears it.
    bool forced = false;
    // Holds from the first disk-full error until a later look in HandleAlerts finds the engine
    // running without an error.
    bool diskFull = false;
    // Not reset once set, so OnFinished is sent at most once for a torrent even if the engine
    // finishes it again, for instance after a change of priorities.
    bool finishedReported = false;
    bool checked = false; // pieces finished before the check ended come from the check
    bool noSource = false;
    int64_t passes = 0; // pieces passed since the torrent was added
    // The connection's byte total, and the torrent's pass count, as they stood when the mark was
    // last reset. The growth since then is what the connection sent without any piece passing.
    struct SeedMark {
        int64_t bytes = 0;
        int64_t passes = 0;
    };
    std::map<std::string, SeedMark> webSeedMarks; // by connection endpoint
    // Holds the seeds named in the torrent as well as the caller's. PostUpdates restores missing
    // ones from this set, and CountDirect takes an empty set to mean that all payload came from
    // peers.
    std::set<std::string> webSeeds;               // as added
    // Subtracted from webSeeds when seeds are restored, as a dropped one would otherwise return
    // within seconds.
    std::set<std::string> droppedSeeds;           // dropped for an endless body
    std::chrono::steady_clock::time_point lastSeedReturn;
    // Starts at the time of adding, so a new torrent gets the full delay before it is reported as
    // having no source.
    std::chrono::steady_clock::time_point lastSource = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDiskRetry;
    int64_t totalBytes = 0;
    // Payload fetched from peers: the sum of their connections' deltas since the last round,
    // with each connection's last total by endpoint; web seeds account for the rest.
    int64_t peerBytes = 0;
    // An entry outlives its connection, so that a later connection from the same endpoint is
    // compared with the old total.
    std::map<std::string, int64_t> peerTotals;
};

// Nothing runs until Start. The events pointer is kept as given and used by the worker until Stop
// has joined it, so the object behind it must outlive that.
TorrentLayer::TorrentLayer(LayerSettings settings, TorrentEvents* events, std::shared_ptr<PresenceStore> store)
    : settings_(std::move(settings)), events_(events), store_(std::move(store)), registry_(std::make_shared<PresenceRegistry>())
{
}

TorrentLayer::~TorrentLayer() { Stop(10000); }

// Blocks until the worker has made its session or failed to. A further call while the worker has
// not been joined gives the first call's result.
bool TorrentLayer::Start()
{
    std::unique_lock lock(mutex_);
    if (worker_.joinable())
        return !startFailed_;
    worker_ = std::thread([this] { Run(); });
    // Written under the lock that the worker must take before it enters its loop, so FlushPresence
    // there sees the right id.
    workerId_ = worker_.get_id();
    wake_.wait(lock, [this] { return started_ || startFailed_; });
    return !startFailed_;
}

// The limit decides the result, not how long the call takes: false means that the end came later
// than limitMs, but the worker has been joined either way. It must not be called from an event
// handler, which runs on the worker and would wait for itself.
bool TorrentLayer::Stop(int limitMs)
{
    {
        std::unique_lock lock(mutex_);
        if (!worker_.joinable())
            return true;
        stopping_ = true;
        wake_.notify_all();
    }
    bool inTime;
    {
        std::unique_lock lock(mutex_);
        inTime = wake_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return finished_; });
    }
    // Past the bound the engine is still given the time it needs: the session must end on
    // the thread that made it.
    worker_.join();
    return inTime;
}

// May also be called from the worker, since the loop runs closures without holding mutex_. Calls
// run in the order they were queued; those queued before Start wait for the loop, and those queued
// after its last round are not run.
void TorrentLayer::Queue(Call call)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    wake_.notify_all();
}

// Builds the settings afresh from settings_ and hands them to the running session. It belongs on
// the worker thread, as it reads settings_ and may choose a new listening port.
void TorrentLayer::ApplySettings()
{
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::ssrf_mitigation, true);
    // HandleAlerts can react to these categories alone. piece_progress, for one, carries the alert
    // that marks a piece as present, so removing it would leave the presence records without new
    // pieces.
    pack.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(static_cast<uint32_t>(lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage |
                                                        lt::alert_category::piece_progress | lt::alert_category::file_progress)));
    // Memory that peers and web seeds can make us hold stays bounded.
    pack.set_int(lt::settings_pack::max_peer_recv_buffer_size, 2 * 1024 * 1024);
    pack.set_int(lt::settings_pack::max_out_request_queue, 500);
    pack.set_int(lt::settings_pack::max_allowed_in_request_queue, 500);
    pack.set_int(lt::settings_pack::send_buffer_watermark, 1024 * 1024);
    pack.set_int(lt::settings_pack::max_queued_disk_bytes, 4 * 1024 * 1024);
    // PostUpdates derives its limit for a seed that sends without result from the same constant,
    // so the two change together.
    pack.set_int(lt::settings_pack::urlseed_max_request_bytes, kWebSeedRequestBytes);
    pack.set_int(lt::settings_pack::alert_queue_size, 4000);
    // In seconds. Ending the session waits for the trackers' answers to the stop message, and Stop
    // waits for the session.
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    pack.set_int(lt::settings_pack::urlseed_wait_retry, 5);
    // Zero or a negative number selects 50 connections here, whereas for the two rate limits below
    // it selects 0, which the engine takes as unlimited.
    pack.set_int(lt::settings_pack::connections_limit, settings_.connectionsLimit > 0 ? settings_.connectionsLimit : 50);
    pack.set_int(lt::settings_pack::download_rate_limit, settings_.downloadRateLimit > 0 ? settings_.downloadRateLimit : 0);
    pack.set_int(lt::settings_pack::upload_rate_limit, settings_.uploadRateLimit > 0 ? settings_.uploadRateLimit : 0);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);

    std::string listen;
    uint16_t port = 0;
    if (settings_.p2pEnabled) {
        // A port already in use by the session is kept. Probing again would find it taken by the
        // session's own socket, and any change of a rate limit would then move the listener.
        port = listenPort_.load();
        if (port == 0)
            port = SelectListenPort(settings_.listenAddress, settings_.portMin, settings_.portMax);
        if (port != 0)
            listen = settings_.listenAddress + ":" + std::to_string(port);
    }
    // With peer-to-peer off, or no free port found, the interface list is empty and the session
    // accepts no connections. The stored port goes to 0 to match, so the next call that needs one
    // probes again.
    if (listen.empty())
        port = 0;
    listenPort_.store(port);
    pack.set_str(lt::settings_pack::listen_interfaces, listen);

    // The web seeds' proxy also carries tracker requests, never peer connections. The engine
    // counts web seeds as peer connections and has one switch for both, so web seeds use
    // the proxy only while peer-to-peer is off (no peer is contacted then); with it on they
    // go direct.
    const size_t colon = settings_.webSeedProxy.rfind(':');
    if (!settings_.webSeedProxy.empty() && colon != std::string::npos && colon > 0) {
        pack.set_int(lt::settings_pack::proxy_type, lt::settings_pack::http);
        pack.set_str(lt::settings_pack::proxy_hostname, settings_.webSeedProxy.substr(0, colon));
        pack.set_int(lt::settings_pack::proxy_port, std::atoi(settings_.webSeedProxy.c_str() + colon + 1));
        pack.set_bool(lt::settings_pack::proxy_peer_connections, !settings_.p2pEnabled);
        pack.set_bool(lt::settings_pack::proxy_tracker_connections, true);
        pack.set_bool(lt::settings_pack::proxy_hostnames, true);
    } else {
        // Has to be set explicitly, because the session keeps any setting that a pack leaves out
        // and would go on using the earlier proxy.
        pack.set_int(lt::settings_pack::proxy_type, lt::settings_pack::none);
    }
    if (session_)
        session_->apply_settings(std::move(pack));
}

// The worker's whole life: it makes the session, serves the loop and takes the session down again.
// The session is created, used and ended on this one thread.
void TorrentLayer::Run()
{
    Vantrell::Platform::SetCurrentThreadName("Torrent Layer Worker");
    try {
        lt::session_params params;
        // The default parameters bring the library's stock plugins along; they are cleared so that
        // the two added below are the ones loaded.
        params.extensions.clear();
        params.disk_io_constructor = PresenceDiskIOConstructor(registry_);
        {
            // The session starts working as soon as it is constructed, and with its defaults it
            // would open a listener and start the discovery services before ApplySettings could
            // turn them off.
            lt::settings_pack pack;
            pack.set_str(lt::settings_pack::listen_interfaces, "");
            pack.set_bool(lt::settings_pack::enable_dht, false);
            pack.set_bool(lt::settings_pack::enable_lsd, false);
            pack.set_bool(lt::settings_pack::enable_upnp, false);
            pack.set_bool(lt::settings_pack::enable_natpmp, false);
            params.settings = std::move(pack);
        }
        session_ = std::make_unique<lt::session>(std::move(params));
        // Rate limits hold for every peer and web seed, those on the local network included.
        lt::ip_filter classes;
        // The filter gives a bit mask with one bit for each peer class. Both address families map
        // to the global class, the one that the session's rate limits govern.
        const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
        classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
        classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
        session_->set_peer_class_filter(classes);
        session_->add_extension(&lt::create_ut_pex_plugin);
        session_->add_extension(&lt::create_smart_ban_plugin);
        ApplySettings();
        // Called on an engine thread, so it just raises the flag and wakes the loop; the alerts
        // themselves are popped on the worker.
        session_->set_alert_notify([this] {
            std::lock_guard lock(mutex_);
            alertsPending_ = true;
            wake_.notify_all();
        });
    } catch (const std::exception&) {
        // finished_ is set along with startFailed_, so a later Stop does not wait out its limit
        // for a loop that was never entered.
        session_.reset();
        std::lock_guard lock(mutex_);
        startFailed_ = true;
        finished_ = true;
        wake_.notify_all();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        wake_.notify_all();
    }

    auto lastUpdate = std::chrono::steady_clock::now();
    auto lastFlush = lastUpdate;
    // One round runs the queued calls first and handles alerts after them, so a torrent added in a
    // round is already in torrents_ when its first alerts are looked up.
    for (;;) {
        std::deque<Call> calls;
        bool stop = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kUpdateInterval, [this] { return stopping_ || alertsPending_ || !calls_.empty(); });
            // The queue is taken out under the lock and run without it, so a closure or an event
            // handler can queue further calls without a deadlock; those wait for the next round.
            calls.swap(calls_);
            // Cleared before HandleAlerts pops: an alert that arrives meanwhile raises the flag
            // again and brings on another round instead of being left until the timeout.
            alertsPending_ = false;
            // Read under the same lock as the queue, so calls queued before Stop are still run in
            // this last round.
            stop = stopping_;
        }
        for (Call& call : calls)
            call();
        HandleAlerts();
        const auto now = std::chrono::steady_clock::now();
        if (now - lastUpdate >= kUpdateInterval) {
            lastUpdate = now;
            // The answer comes as a state_update_alert, usually in a later round, and HandleAlerts
            // turns it into OnStatus.
            PostUpdates();
        }
        if (now - lastFlush >= kFlushInterval) {
            lastFlush = now;
            FlushPresence();
        }
        if (stop)
            break;
    }

    // The presence records are written first, while the torrents still exist; the torrents and
    // their handles are then released before the session ends.
    FlushPresence();
    for (auto& torrent : torrents_)
        registry_->Unregister(torrent->infoHash);
    torrents_.clear();
    session_->set_alert_notify([] {});
    // abort() begins the shutdown and returns a proxy that keeps the engine alive, so releasing
    // session_ does not block. The wait happens when the proxy is destroyed in the scope below,
    // and finished_ is set after that.
    lt::session_proxy proxy = session_->abort();
    session_.reset();
    {
        // The proxy's end waits for the engine's threads.
        lt::session_proxy ending = std::move(proxy);
    }
    listenPort_.store(0);
    std::lock_guard lock(mutex_);
    finished_ = true;
    wake_.notify_all();
}

// The check runs on the caller's thread, so a refusal is known at once: the result is 0 and the
// code tells why. A nonzero id means that the torrent was accepted and queued; a duplicate or an
// engine failure is reported later through OnError with that id.
TorrentId TorrentLayer::Add(const AddRequest& request, int32_t* code, std::string* message)
{
    CheckedTorrent checked;
    std::string reason;
    std::string folder = request.folder;
    // "/data//" becomes "/data", while a lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    int32_t result;
    if (folder.empty() || folder[0] != '/') {
        reason = "the folder is not an absolute path";
        result = Code::kTorrentPathEscapes;
    } else if (!request.torrentPath.empty()) {
        result = CheckTorrentFile(request.torrentPath, folder, &checked, &reason);
    } else {
        result = CheckTorrent(request.torrentData.data(), request.torrentData.size(), folder, &checked, &reason);
    }
    if (code)
        *code = result;
    if (message)
        *message = reason;
    if (result != 0)
        return 0;

    const TorrentId id = nextId_.fetch_add(1);
    Queue([this, id, checked = std::move(checked), folder, request]() mutable {
        const lt::file_storage& files = checked.info->files();
        // Indexed by the torrent's file index. Padding files keep their slot, with an empty path,
        // so that the indices still agree; their bytes are left out of totalBytes.
        std::vector<std::string> paths(static_cast<size_t>(files.num_files()));
        auto torrent = std::make_unique<Torrent>();
        for (const lt::file_index_t index : files.file_range()) {
            const int i = static_cast<int>(index);
            if (files.pad_file_at(index))
                continue;
            auto renamed = checked.renamed.find(i);
            paths[static_cast<size_t>(i)] = folder + "/" + (renamed != checked.renamed.end() ? renamed->second : files.file_path(index));
            torrent->totalBytes += files.file_size(index);
        }
        auto presence = std::make_shared<TorrentPresence>(checked.info, paths, *store_);
        presence->forceCheck = request.forceFullCheck;
        presence->ClearBeyondDisk(); // a file removed or cut short since keeps no claim
        torrent->id = id;
        torrent->presence = presence;
        torrent->infoHash = checked.info->info_hashes().v1;
        torrent->forced = request.forceFullCheck;

        lt::add_torrent_params params;
        params.ti = checked.info;
        params.save_path = folder;
        params.storage_mode = request.sparse ? lt::storage_mode_sparse : lt::storage_mode_allocate;
        // 7 is the engine's highest priority, so a larger value such as 9 is lowered to it.
        for (const uint8_t priority : request.piecePriorities)
            params.piece_priorities.push_back(lt::download_priority_t(std::min<uint8_t>(priority, 7)));
        // Assigned rather than added to the defaults, which include paused and auto_managed: the
        // torrent starts at once and outside the engine's own queue. update_subscribe is what
        // makes it appear in the status rows behind OnStatus.
        params.flags = lt::torrent_flags::update_subscribe | lt::torrent_flags::apply_ip_filter | lt::torrent_flags::duplicate_is_error;
        // A forced check's outcome is read from the engine once the check has ended; the
        // torrent stays paused until then, so that no piece fetched meanwhile counts as checked.
        if (request.forceFullCheck)
            params.flags |= lt::torrent_flags::stop_when_ready;
        // The engine must use the same names as the paths handed to the presence record above;
        // otherwise it would write one file while the record watches another that differs in
        // letter case.
        for (const auto& [index, path] : checked.renamed)
            params.renamed_files[lt::file_index_t(index)] = path;
        for (const std::string& seed : request.webSeeds)
            params.url_seeds.push_back(seed);
        // Without a forced check the engine is told which pieces exist: with three pieces and just
        // the middle one recorded, the bits are 0, 1, 0. With a forced check the field stays empty
        // and the engine has to find out by hashing.
        if (!request.forceFullCheck) {
            params.have_pieces.resize(checked.info->num_pieces(), false);
            for (int piece = 0; piece < checked.info->num_pieces(); ++piece)
                if (presence->IsPiecePresent(piece))
                    params.have_pieces.set_bit(lt::piece_index_t(piece));
        }
        if (settings_.useSystemProxy) {
            // The session has one proxy: the one the system gives for the first web seed.
            std::string url = !request.webSeeds.empty() ? request.webSeeds.front() : std::string();
            // The caller's first seed is preferred, then the first one named in the torrent. A
            // torrent without web seeds leaves the session's proxy as it is.
            for (const lt::web_seed_entry& seed : checked.info->web_seeds())
                if (url.empty())
                    url = seed.url;
            std::vector<std::string> proxies;
            const std::string proxy = !url.empty() && DownloadSupport::GetSystemProxyForUrl(url, &proxies) ? proxies.front() : std::string();
            // An empty answer is applied too and turns the proxy off. An unchanged one is skipped
            // to spare the session a new round of settings.
            if (!url.empty() && proxy != settings_.webSeedProxy) {
                settings_.webSeedProxy = proxy;
                ApplySettings();
            }
        }
        // Must come before Register: the failure path below unregisters by the same hash and would
        // take away the entry of the torrent that is already running.
        if (registry_->Find(torrent->infoHash)) {
            events_->OnError(id, Code::kTorrentDuplicate, "the torrent is already added");
            return;
        }
        // The session's disk I/O was built on this registry and may be asked about the torrent as
        // soon as the engine has it, so the entry has to exist before add_torrent.
        registry_->Register(torrent->infoHash, presence);
        lt::error_code ec;
        torrent->handle = session_->add_torrent(std::move(params), ec);
        if (ec) {
            registry_->Unregister(torrent->infoHash);
            events_->OnError(id, Code::kDownloadFailed, ec.message());
            return;
        }
        for (const lt::web_seed_entry& seed : checked.info->web_seeds())
            torrent->webSeeds.insert(seed.url);
        torrent->webSeeds.insert(request.webSeeds.begin(), request.webSeeds.end());
        std::vector<FileInfo> list;
        for (const lt::file_index_t index : files.file_range()) {
            if (files.pad_file_at(index))
                continue;
            FileInfo info;
            const int i = static_cast<int>(index);
            info.path = paths[static_cast<size_t>(i)];
            info.size = static_cast<uint64_t>(files.file_size(index));
            info.offset = static_cast<uint64_t>(files.file_offset(index));
            info.fileIndex = i;
            const lt::peer_request first = files.map_file(index, 0, 0);
            info.firstPiece = static_cast<int>(first.piece);
            // With pieces of 1048576 bytes, a file of 1000000 bytes at offset 1500000 starts in
            // piece 1, and its last byte, 2499999, lies in piece 2. An empty file there gets first
            // 1 and last 0, so a loop from first to last does nothing.
            info.lastPiece = info.size == 0 ? info.firstPiece - 1
                                            : static_cast<int>(files.map_file(index, files.file_size(index) - 1, 0).piece);
            list.push_back(std::move(info));
        }
        // True when the records claim all pieces, so nothing is left to download. A forced check
        // rules it out, since the records are then the very thing in question.
        const bool seedOnly = !request.forceFullCheck && presence->PresentPieces() == checked.info->num_pieces();
        Torrent& stored = *torrent;
        torrents_.push_back(std::move(torrent));
        events_->OnTorrentAdded(stored.id, list, seedOnly);
        // The engine checks every torrent it adds: against the presence records, or by
        // hashing every piece when forced.
        events_->OnCheckingStarted(stored.id);
    });
    return id;
}

// An unknown id is ignored. The presence records are flushed before the entry goes, and alerts
// still under way for the torrent are dropped later because FindByHandle no longer finds it.
void TorrentLayer::Remove(TorrentId id)
{
    Queue([this, id] {
        for (auto it = torrents_.begin(); it != torrents_.end(); ++it) {
            if ((*it)->id != id)
                continue;
            (*it)->presence->Flush();
            registry_->Unregister((*it)->infoHash);
            session_->remove_torrent((*it)->handle); // files stay
            torrents_.erase(it);
            return;
        }
    });
}

// The list applies from piece 0 on: three entries for a torrent of ten pieces change pieces 0 to 2
// and leave the others as they are, and entries past the last piece are ignored.
void TorrentLayer::SetPiecePriorities(TorrentId id, std::vector<uint8_t> priorities)
{
    Queue([this, id, priorities = std::move(priorities)] {
        for (auto& torrent : torrents_) {
            if (torrent->id != id)
                continue;
            const int count = std::min(static_cast<int>(priorities.size()), torrent->presence->Info().num_pieces());
            std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> list;
            list.reserve(static_cast<size_t>(count));
            for (int piece = 0; piece < count; ++piece)
                list.emplace_back(lt::piece_index_t(piece), lt::download_priority_t(std::min<uint8_t>(priorities[static_cast<size_t>(piece)], 7)));
            torrent->handle.prioritize_pieces(list);
        }
    });
}

void TorrentLayer::SetP2PEnabled(bool enabled)
{
    // An unchanged value returns early, so repeating a call does not trouble the trackers. A
    // change also moves web seeds onto or off the proxy, because ApplySettings ties that to the
    // same switch.
    Queue([this, enabled] {
        if (settings_.p2pEnabled == enabled)
            return;
        settings_.p2pEnabled = enabled;
        if (!enabled)
            listenPort_.store(0);
        ApplySettings();
        // Trackers learn of the new listening port at once rather than at their next interval.
        if (enabled)
            for (auto& torrent : torrents_)
                torrent->handle.force_reannounce();
    });
}

// Zero or a negative value lifts the limit. The new limits cover the whole session, not a single
// torrent.
void TorrentLayer::SetRateLimits(int32_t downloadLimit, int32_t uploadLimit)
{
    Queue([this, downloadLimit, uploadLimit] {
        settings_.downloadRateLimit = downloadLimit;
        settings_.uploadRateLimit = uploadLimit;
        ApplySettings();
    });
}

// Takes a piece that is already in the files on disk and gives it to the engine, which hashes it
// like a downloaded one. The presence mark is thus not set here but in HandleAlerts, once the
// engine reports the piece as finished.
void TorrentLayer::AddPresentPiece(TorrentId id, int32_t piece)
{
    Queue([this, id, piece] {
        for (auto& torrent : torrents_) {
            if (torrent->id != id || piece < 0 || piece >= torrent->presence->Info().num_pieces())
                continue;
            const lt::file_storage& files = torrent->presence->Info().files();
            // The buffer has the piece's true size, which may be shorter for the last one, and
            // starts as zeros. Padding files have nothing on disk and count as zeros in the hash,
            // so their part is skipped but still advances the position.
            std::vector<char> data(static_cast<size_t>(files.piece_size(lt::piece_index_t(piece))), 0);
            size_t at = 0;
            for (const lt::file_slice& slice : files.map_block(lt::piece_index_t(piece), 0, static_cast<int>(data.size()))) {
                if (!files.pad_file_at(slice.file_index)) {
                    FILE* file = std::fopen(torrent->presence->PathOf(static_cast<int>(slice.file_index)).c_str(), "rb");
                    if (!file)
                        return;
                    // The piece is handed over whole or not at all: a file that is missing, too
                    // short or unreadable ends the call without an event, and the piece stays as
                    // it was.
                    const bool read = ::fseeko(file, slice.offset, SEEK_SET) == 0 &&
                                      std::fread(data.data() + at, 1, static_cast<size_t>(slice.size), file) == static_cast<size_t>(slice.size);
                    std::fclose(file);
                    if (!read)
                        return;
                }
                at += static_cast<size_t>(slice.size);
            }
            torrent->handle.add_piece(lt::piece_index_t(piece), std::move(data));
        }
    });
}

void TorrentLayer::FlushPresence()
{
    // From another thread the call queues itself and returns before anything is written. On the
    // worker it flushes directly, which is also how the queued call ends.
    if (std::this_thread::get_id() != workerId_) {
        Queue([this] { FlushPresence(); });
        return;
    }
    for (auto& torrent : torrents_)
        torrent->presence->Flush();
}

// The pointer must be to an alert derived from torrent_alert, as the cast is unchecked; listen and
// state-update alerts are not. The result is null for a torrent that has been removed.
TorrentLayer::Torrent* TorrentLayer::FindByHandle(const void* alert)
{
    const auto* torrentAlert = static_cast<const lt::torrent_alert*>(alert);
    for (auto& torrent : torrents_)
        if (torrent->handle == torrentAlert->handle)
            return torrent.get();
    return nullptr;
}

// Replaces the presence records with what the engine found. Pieces that failed the check are
// unmarked as well, so old claims do not survive it.
void TorrentLayer::SyncPresenceAfterCheck(Torrent& torrent)
{
    // The piece bits are filled in only when query_pieces asks for them.
    const lt::torrent_status status = torrent.handle.status(lt::torrent_handle::query_pieces);
    for (int piece = 0; piece < status.pieces.size(); ++piece)
        torrent.presence->MarkPiece(piece, status.pieces.get_bit(lt::piece_index_t(piece)));
    torrent.presence->Flush();
    torrent.forced = false;
    torrent.presence->forceCheck = false;
}

// Handles the waiting alerts in order, then looks after torrents stopped by a full disk. The alert
// pointers belong to the session and stay valid until the next pop_alerts, so nothing may keep
// them beyond this call.
void TorrentLayer::HandleAlerts()
{
    // A status event from the engine's status of a torrent (its impediment code aside).
    auto statusOf = [this](Torrent& torrent, const lt::torrent_status& st) {
        TorrentStatus status;
        switch (st.state) {
        case lt::torrent_status::checking_files: status.state = TorrentState::Checking; break;
        case lt::torrent_status::checking_resume_data: status.state = TorrentState::Queued; break;
        case lt::torrent_status::finished: status.state = TorrentState::Finished; break;
        case lt::torrent_status::seeding: status.state = TorrentState::Seeding; break;
        default: status.state = TorrentState::Downloading; break;
        }
        // An error overrides the engine's state, which still names what the torrent was doing when
        // it failed.
        if (st.errc)
            status.state = TorrentState::Error;
        // During a check this is the check's own progress. Otherwise it is the wanted bytes that
        // are done: 30 of 120 MiB give 0.25, and a torrent with nothing wanted shows 0.
        status.progress = st.state == lt::torrent_status::checking_files
                              ? st.progress
                              : (st.total_wanted > 0 ? static_cast<float>(static_cast<double>(st.total_wanted_done) / static_cast<double>(st.total_wanted)) : 0.0f);
        status.doneBytes = st.total_wanted_done;
        status.wantedBytes = st.total_wanted;
        status.totalBytes = torrent.totalBytes;
        status.downloadRate = st.download_payload_rate;
        status.uploadRate = st.upload_payload_rate;
        status.downloadedBytes = st.total_payload_download;
        status.uploadedBytes = st.total_payload_upload;
        status.peers = st.num_peers;
        status.seeds = st.num_seeds;
        // Comes after the download total and rate have been filled in, because CountDirect
        // subtracts the peers' share from them.
        CountDirect(torrent, &status);
        return status;
    };
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert* alert : alerts) {
        if (auto* checked = lt::alert_cast<lt::torrent_checked_alert>(alert)) {
            if (Torrent* torrent = FindByHandle(checked)) {
                torrent->checked = true;
                // The order matters: the engine's result is saved while the torrent is still
                // stopped, and stop_when_ready is cleared before resuming so that it does not stop
                // the torrent again.
                if (torrent->forced) {
                    SyncPresenceAfterCheck(*torrent);
                    torrent->handle.unset_flags(lt::torrent_flags::stop_when_ready);
                    torrent->handle.resume();
                }
                // The presence records hold the check's outcome (synchronised above when forced).
                std::vector<bool> present(static_cast<size_t>(torrent->presence->Info().num_pieces()));
                for (size_t piece = 0; piece < present.size(); ++piece)
                    present[piece] = torrent->presence->IsPiecePresent(static_cast<int>(piece));
                events_->OnTorrentChecked(torrent->id, present);
            }
        } else if (auto* passed = lt::alert_cast<lt::piece_finished_alert>(alert)) {
            if (Torrent* torrent = FindByHandle(passed); torrent && torrent->checked) {
                // Sent once the piece passed its hash and its data were written.
                torrent->presence->MarkPiece(static_cast<int>(passed->piece_index), true);
                ++torrent->passes;
                events_->OnPiecePassed(torrent->id, static_cast<int32_t>(passed->piece_index));
            }
        } else if (auto* failed = lt::alert_cast<lt::hash_failed_alert>(alert)) {
            if (Torrent* torrent = FindByHandle(failed)) {
                // A piece that fails its hash loses its mark, so it is not offered as present the
                // next time the torrent is added.
                torrent->presence->MarkPiece(static_cast<int>(failed->piece_index), false);
                events_->OnHashFailed(torrent->id, static_cast<int32_t>(failed->piece_index));
            }
        } else if (auto* finished = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
            // The records are flushed before the caller hears of the finish, and a fresh status
            // goes out ahead of OnFinished.
            if (Torrent* torrent = FindByHandle(finished); torrent && !torrent->finishedReported) {
                torrent->finishedReported = true;
                torrent->presence->Flush();
                // The last status row may predate the last pieces; a torrent removed at its
                // finish would keep that one.
                TorrentStatus status = statusOf(*torrent, torrent->handle.status());
                status.code = torrent->diskFull ? Code::kImpedimentDiskSpace : (torrent->noSource ? Code::kImpedimentNoSource : Code::kNone);
                events_->OnStatus(torrent->id, status);
                events_->OnFinished(torrent->id);
            }
        } else if (auto* fileError = lt::alert_cast<lt::file_error_alert>(alert)) {
            if (Torrent* torrent = FindByHandle(fileError)) {
                if (IsDiskFull(fileError->error)) {
                    // The impediment is announced once. Further errors of the same kind merely
                    // push the next retry back.
                    if (!torrent->diskFull)
                        events_->OnImpediment(torrent->id, Code::kImpedimentDiskSpace);
                    torrent->diskFull = true;
                    torrent->lastDiskRetry = std::chrono::steady_clock::now();
                } else {
                    const bool reading = fileError->op == lt::operation_t::file_read;
                    events_->OnError(torrent->id, reading ? Code::kStorageRead : Code::kStorageWrite,
                                     std::string(fileError->filename()) + ": " + fileError->error.message());
                }
            }
        } else if (auto* torrentError = lt::alert_cast<lt::torrent_error_alert>(alert)) {
            if (Torrent* torrent = FindByHandle(torrentError))
                events_->OnError(torrent->id, Code::kDownloadFailed, torrentError->error.message());
        } else if (auto* listen = lt::alert_cast<lt::listen_succeeded_alert>(alert)) {
            if (listen->socket_type == lt::socket_type_t::tcp)
                events_->OnListen(listen->address.to_string(), static_cast<uint16_t>(listen->port));
        } else if (auto* external = lt::alert_cast<lt::external_ip_alert>(alert)) {
            events_->OnExternalAddress(external->external_address.to_string());
        } else if (auto* updates = lt::alert_cast<lt::state_update_alert>(alert)) {
            // One event per torrent per round: the engine sends only the changed ones.
            for (const lt::torrent_status& st : updates->status) {
                Torrent* torrent = nullptr;
                for (auto& candidate : torrents_)
                    if (candidate->handle == st.handle)
                        torrent = candidate.get();
                if (!torrent)
                    continue;
                TorrentStatus status = statusOf(*torrent, st);
                // Downloading with no peer or web-seed connection for a while: no source is
                // reachable, until one connects again.
                const auto now = std::chrono::steady_clock::now();
                const bool fetching = status.state == TorrentState::Downloading && !(st.flags & lt::torrent_flags::paused);
                // Time spent checking, paused or finished does not count towards the delay. With a
                // delay of 30 s and the last connection seen at 100 s, the first row from 130 s on
                // raises the impediment.
                if (!fetching || st.num_peers > 0) {
                    torrent->lastSource = now;
                    if (torrent->noSource) {
                        torrent->noSource = false;
                        events_->OnImpediment(torrent->id, Code::kNone);
                    }
                } else if (!torrent->noSource && now - torrent->lastSource >= std::chrono::milliseconds(settings_.noSourceDelayMs)) {
                    torrent->noSource = true;
                    events_->OnImpediment(torrent->id, Code::kImpedimentNoSource);
                }
                // A full disk takes precedence over a missing source when both hold.
                status.code = torrent->diskFull ? Code::kImpedimentDiskSpace : (torrent->noSource ? Code::kImpedimentNoSource : Code::kNone);
                events_->OnStatus(torrent->id, status);
            }
        }
    }
    // A full disk lasts until space returns: the torrent is retried now and then, and the
    // impediment ends once a retry runs without a new error.
    const auto now = std::chrono::steady_clock::now();
    for (auto& torrent : torrents_) {
        if (!torrent->diskFull || now - torrent->lastDiskRetry < kDiskRetryInterval)
            continue;
        // The engine stops a torrent on some disk errors and puts it in upload mode (no
        // more requests) on others; both end here.
        const lt::torrent_status status = torrent->handle.status({});
        if (status.errc || (status.flags & lt::torrent_flags::upload_mode)) {
            torrent->handle.clear_error();
            torrent->handle.unset_flags(lt::torrent_flags::upload_mode);
            torrent->handle.resume();
            torrent->lastDiskRetry = now;
        } else {
            torrent->diskFull = false;
            events_->OnImpediment(torrent->id, Code::kNone);
        }
    }
}

// Splits the downloaded payload into the part from web seeds, called direct here, and the part
// from peers. It keeps running totals in the torrent, so each call builds on the one before.
void TorrentLayer::CountDirect(Torrent& torrent, TorrentStatus* status)
{
    // Peers are counted and web seeds get the rest: bytes of a connection that closes between
    // two looks are then never taken for peer-to-peer bytes while no peer is connected. A
    // torrent without web seeds has only peer bytes, also those of a peer gone meanwhile.
    if (torrent.webSeeds.empty()) {
        status->directDownloadedBytes = 0;
        status->directDownloadRate = 0;
        return;
    }
    std::vector<lt::peer_info> peers;
    torrent.handle.get_peer_info(peers);
    int32_t rate = 0;
    for (const lt::peer_info& peer : peers) {
        if (peer.connection_type == lt::peer_info::web_seed || peer.connection_type == lt::peer_info::http_seed)
            continue;
        std::ostringstream key;
        key << peer.ip;
        // An endpoint seen for the first time starts at 0, so its whole total counts. Totals of
        // 100, then 250, then 40 after a reconnection add 100, 150 and 40, which makes 290.
        int64_t& last = torrent.peerTotals[key.str()];
        // A connection made again starts from zero.
        torrent.peerBytes += peer.total_download >= last ? peer.total_download - last : peer.total_download;
        last = peer.total_download;
        rate += peer.payload_down_speed;
    }
    // The two figures are read at different moments, so the peers' sum can run ahead; the minimum
    // keeps the rest from going below 0. With 1000 bytes downloaded, 290 from peers leave 710
    // direct, and 1100 leave 0.
    status->directDownloadedBytes = status->downloadedBytes - std::min(torrent.peerBytes, status->downloadedBytes);
    status->directDownloadRate = status->downloadRate - std::min(rate, status->downloadRate);
}

// Asks the engine for status rows and then watches over the web seeds of the torrents that are
// downloading.
void TorrentLayer::PostUpdates()
{
    if (torrents_.empty())
        return;
    session_->post_torrent_updates();
    // A web seed that keeps sending while no piece passes (an endless or padded body) would
    // hold its pieces for ever: past twice the larger of a piece and a request, plus 1 MiB,
    // without any piece passing, it is dropped from the torrent.
    for (auto& torrent : torrents_) {
        if (torrent->handle.status({}).state != lt::torrent_status::downloading)
            continue;
        const int64_t pieceLength = torrent->presence->Info().piece_length();
        // With pieces of 1 MiB the 4 MiB request is the larger, so the limit is 9 MiB; with pieces
        // of 16 MiB it is 33 MiB.
        const int64_t limit = 2 * std::max<int64_t>(pieceLength, kWebSeedRequestBytes) + 1024 * 1024;
        std::vector<lt::peer_info> peers;
        torrent->handle.get_peer_info(peers);
        std::set<std::string> seen;
        for (const lt::peer_info& peer : peers) {
            if (!(peer.connection_type & lt::peer_info::web_seed))
                continue;
            const std::string key = peer.ip.address().to_string() + ":" + std::to_string(peer.ip.port());
            seen.insert(key);
            auto& mark = torrent->webSeedMarks[key];
            // Any piece that passes, whoever sent it, resets the marks, and so does a total that
            // fell because the connection is new. With a mark at 20 MiB and a limit of 9 MiB, the
            // seed is dropped once its total exceeds 29 MiB with no piece passed since.
            if (mark.passes != torrent->passes || peer.total_download < mark.bytes) {
                mark.passes = torrent->passes;
                mark.bytes = peer.total_download;
                continue;
            }
            if (peer.total_download - mark.bytes <= limit)
                continue;
            for (const std::string& url : torrent->handle.url_seeds()) {
                // The URL whose port (and numeric host, when it has one) is the connection's.
                const size_t hostStart = url.find("://");
                if (hostStart == std::string::npos)
                    continue;
                // The authority is the part between the scheme and the next slash, or the end of
                // the URL if there is none. "seed:8080" gives host "seed" and port 8080; a bare
                // "seed" gets 443 for https and 80 otherwise.
                std::string authority = url.substr(hostStart + 3, url.find('/', hostStart + 3) - hostStart - 3);
                const size_t colon = authority.rfind(':');
                const std::string port = colon == std::string::npos ? (url.rfind("https", 0) == 0 ? "443" : "80") : authority.substr(colon + 1);
                const std::string host = authority.substr(0, colon);
                lt::error_code ec;
                const lt::address address = lt::make_address(host, ec);
                // A host name does not parse as an address and sets ec, and then the port alone
                // decides. For a numeric host the address has to match too.
                if (port == std::to_string(peer.ip.port()) && (ec || address == peer.ip.address())) {
                    torrent->handle.remove_url_seed(url);
                    torrent->droppedSeeds.insert(url);
                    // This ends the life of the entry that mark refers to, so mark must not be
                    // used after this point.
                    torrent->webSeedMarks.erase(key);
                    break;
                }
            }
        }
        // Marks of connections that are gone are removed, so a new connection from the same
        // endpoint is measured from its own start.
        for (auto it = torrent->webSeedMarks.begin(); it != torrent->webSeedMarks.end();)
            it = seen.count(it->first) ? std::next(it) : torrent->webSeedMarks.erase(it);
        // The engine drops a web seed that took part in a piece that failed, also when
        // another seed sent the bad part: web seeds come back after a pause.
        const auto now = std::chrono::steady_clock::now();
        if (now - torrent->lastSeedReturn >= kSeedReturnInterval) {
            torrent->lastSeedReturn = now;
            // What comes back is the recorded seeds, less those the engine still has and those
            // dropped above.
            const std::set<std::string> current = torrent->handle.url_seeds();
            for (const std::string& url : torrent->webSeeds)
                if (!current.count(url) && !torrent->droppedSeeds.count(url))
                    torrent->handle.add_url_seed(url);
        }
    }
}

} // namespace Shared::BitTorrent
