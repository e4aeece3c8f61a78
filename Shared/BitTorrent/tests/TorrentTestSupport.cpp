#include "TorrentTestSupport.h"

#include "System/Hash.h"
#include "TestSupport/TestServers.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace TorrentTest {

void WriteFile(const std::string& path, const std::vector<char>& data)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteTree(const std::string& root, const std::string& name, const std::vector<TreeFile>& files, uint32_t seed)
{
    std::mt19937 random(seed);
    for (const TreeFile& file : files) {
        std::vector<char> data(file.size);
        for (char& c : data)
            c = static_cast<char>(random());
        WriteFile(root + "/" + name + "/" + file.path, data);
    }
}

std::vector<char> MakeTorrent(const std::string& root, const std::string& name, int pieceSize, const std::vector<std::string>& trackers,
                              const std::vector<std::string>& webSeeds)
{
    lt::file_storage storage;
    lt::add_files(storage, root + "/" + name);
    lt::create_torrent creator(storage, pieceSize, lt::create_torrent::v1_only | lt::create_torrent::canonical_files);
    for (const std::string& tracker : trackers)
        creator.add_tracker(tracker);
    for (const std::string& seed : webSeeds)
        creator.add_url_seed(seed);
    lt::set_piece_hashes(creator, root);
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), creator.generate());
    return out;
}

void WritePadFiles(const std::string& root, const std::vector<char>& torrent)
{
    lt::torrent_info info(lt::span<char const>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())), lt::from_span);
    for (const lt::file_index_t index : info.files().file_range())
        if (info.files().pad_file_at(index))
            WriteFile(root + "/" + info.files().file_path(index), std::vector<char>(static_cast<size_t>(info.files().file_size(index)), 0));
}

std::string Md5OfFile(const std::string& path)
{
    const std::string data = ReadFile(path);
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, data.data(), data.size());
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

Program::Program(std::vector<std::string> argv, const std::string& logPath)
{
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = logPath.empty() ? "/dev/null" : logPath;
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

Program::~Program() { Stop(); }

bool Program::Running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Program::Stop()
{
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

#define RECORD std::lock_guard lock(mutex); threads.insert(std::this_thread::get_id())

void EventLog::OnTorrentAdded(Shared::BitTorrent::TorrentId, const std::vector<Shared::BitTorrent::FileInfo>& list, bool seed)
{
    RECORD;
    files = list;
    added = true;
    seedOnly = seed;
    changed.notify_all();
}
void EventLog::OnCheckingStarted(Shared::BitTorrent::TorrentId) { RECORD; ++checkingStarted; }
void EventLog::OnPiecePassed(Shared::BitTorrent::TorrentId, int32_t piece) { RECORD; passed.push_back(piece); }
void EventLog::OnHashFailed(Shared::BitTorrent::TorrentId, int32_t piece) { RECORD; failed.push_back(piece); }
void EventLog::OnStatus(Shared::BitTorrent::TorrentId, const Shared::BitTorrent::TorrentStatus& status)
{
    RECORD;
    last = status;
    changed.notify_all();
}
void EventLog::OnFinished(Shared::BitTorrent::TorrentId)
{
    RECORD;
    finished = true;
    changed.notify_all();
}
void EventLog::OnError(Shared::BitTorrent::TorrentId, int32_t code, const std::string& message)
{
    RECORD;
    errorCode = code;
    errorMessage = message;
    changed.notify_all();
}

bool EventLog::WaitFinished(int limitMs)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return finished || errorCode != 0; }) && finished;
}

bool EventLog::WaitState(Shared::BitTorrent::TorrentState state, int limitMs)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this, state] { return last.state == state || errorCode != 0; }) &&
           last.state == state;
}

Tracker::Tracker() : port_(TestSupport::FreeLoopbackPort()) {}

std::string Tracker::Url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

bool Tracker::Start(const std::vector<char>& torrent)
{
    const lt::torrent_info info(lt::span<char const>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())), lt::from_span);
    const std::string hex = lt::aux::to_hex(info.info_hashes().v1);
    // The tracker drops its rights before it reads the list.
    fs::permissions(folder_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string list = hex + "\n";
    WriteFile(folder_.Path() + "/whitelist", std::vector<char>(list.begin(), list.end()));
    program_ = std::make_unique<Program>(std::vector<std::string>{"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port_), "-P",
                                                                  std::to_string(port_), "-w", folder_.Path() + "/whitelist"},
                                         folder_.Path() + "/tracker.log");
    return TestSupport::WaitForLoopbackPort(port_, 5000);
}

std::vector<std::string> Aria2(const std::string& torrent, const std::string& folder, uint16_t port, bool seed)
{
    std::vector<std::string> argv = {"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                     "--listen-port=" + std::to_string(port), "--dir=" + folder, "--stop=90", "--summary-interval=0",
                                     "--console-log-level=warn", "--file-allocation=none", "--bt-tracker-interval=1",
                                     "--auto-file-renaming=false", "--allow-overwrite=true"};
    if (seed) {
        argv.insert(argv.end(), {"--bt-seed-unverified=true", "--seed-ratio=0.0", "--check-integrity=false"});
    } else {
        argv.insert(argv.end(), {"--seed-time=0"});
    }
    argv.push_back(torrent);
    return argv;
}

std::vector<std::string> Transmission(const std::string& torrent, const std::string& folder, uint16_t port, const std::string& configFolder)
{
    // Peer exchange, DHT and local discovery off.
    fs::create_directories(configFolder);
    std::ofstream(configFolder + "/settings.json") << R"({"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,)"
                                                      R"( "port-forwarding-enabled": false, "bind-address-ipv4": "127.0.0.1", "rpc-enabled": false,)"
                                                      R"( "encryption": 1, "peer-port": )"
                                                   << port << "}\n";
    return {"transmission-cli", "-g", configFolder, "-w", folder, "-p", std::to_string(port), "-M", "-v", "-ep", torrent};
}

bool WaitTransmissionSeeding(const std::string& logPath, int limitMs)
{
    for (int i = 0; i < limitMs / 50; ++i) {
        if (ReadFile(logPath).find("Seeding") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace TorrentTest
