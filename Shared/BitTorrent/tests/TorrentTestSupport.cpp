#include "TorrentTestSupport.h"

#include "System/Hash.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/create_torrent.hpp>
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

} // namespace TorrentTest
