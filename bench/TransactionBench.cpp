// The install transaction over 20,000 seeded files of 1 to 8 KiB in 200 folders, side by side
// with the system's tools on the same volume:
//   install: register, stage, write each file's bytes at its working path and commit with the
//            journal, against `cp -a` of the same tree;
//   undo:    UncreateAllObjects of the same staged run, against `rm -rf` of a copy.
// Interleaved rounds, each timed part starting after a sync so that both sides find the
// same amount of unwritten data; prints the median and best times and ratio = peer time / ours.
// Ours also syncs the journal and the touched folders, which `cp -a` does not.
//
//   TransactionBench [folder] [rounds]     (folder default /tmp, rounds default 5)
#include "BenchSupport.h"

#include "Engine/InstallerState.h"
#include "Operations/UninstallInfo.h"
#include "ScriptModel/InstallerText.h"
#include "Transaction/ConflictManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Vantrell::Bench::Clock;
using Vantrell::Bench::Median;
using Vantrell::Bench::Seconds;
namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;

struct SeededFile {
    std::string relative;
    std::string bytes;
};

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "TransactionBench: %s failed\n", what);
    std::exit(1);
}

std::vector<SeededFile> SeedFiles()
{
    std::mt19937 random(29);
    std::uniform_int_distribution<size_t> size(1024, 8192);
    std::vector<SeededFile> files;
    for (int folder = 0; folder < kFolders; ++folder)
        for (int file = 0; file < kFilesPerFolder; ++file) {
            SeededFile seeded{"d" + std::to_string(folder) + "/f" + std::to_string(file) + ".dat", std::string(size(random), '\0')};
            for (char& c : seeded.bytes)
                c = static_cast<char>(random());
            files.push_back(std::move(seeded));
        }
    return files;
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        Fail("write");
    ::close(fd);
}

// Seconds of each part of the last staged install: registration, staging, writing, commit.
double gPhase[4];

// Registers and stages every file under root and writes its bytes at its working path.
void Stage(const std::string& root, const std::string& state, const std::vector<SeededFile>& files)
{
    auto mark = Clock::now();
    ConflictManager::Reset();
    InstallerState::Instance().installPath = root;
    ConflictManager::SetJournalFolder(state);
    for (const SeededFile& file : files)
        if (ConflictManager::AddFile(1, root + "/" + file.relative, &UninstallInfo::NormalRecord(),
                                     ConflictResolution::ReplaceOwned(), false)
                .IsFailure())
            Fail("AddFile");
    gPhase[0] = Seconds(mark);
    mark = Clock::now();
    InstallerStatusList errors;
    if (ConflictManager::CreateAllObjects(errors).IsFailure())
        Fail("CreateAllObjects");
    gPhase[1] = Seconds(mark);
    mark = Clock::now();
    for (const SeededFile& file : files)
        WriteBytes(ToPosixPath(ConflictManager::GetTargetPath(1, root + "/" + file.relative)), file.bytes);
    gPhase[2] = Seconds(mark);
}

double OursInstall(const std::string& root, const std::string& state, const std::vector<SeededFile>& files)
{
    fs::remove_all(root);
    fs::create_directories(root);
    ::sync();
    const auto start = Clock::now();
    Stage(root, state, files);
    const auto commit = Clock::now();
    InstallerStatusList errors;
    if (!ConflictManager::ResolveConflicts(errors))
        Fail("ResolveConflicts");
    gPhase[3] = Seconds(commit);
    std::printf("install parts: register %.3f s, stage %.3f s, write %.3f s, commit %.3f s\n", gPhase[0], gPhase[1],
                gPhase[2], gPhase[3]);
    return Seconds(start);
}

double PeerCopy(const std::string& source, const std::string& target)
{
    fs::remove_all(target);
    ::sync();
    const auto start = Clock::now();
    if (Vantrell::Bench::RunProgram({"cp", "-a", source, target}, false) != 0)
        Fail("cp -a");
    return Seconds(start);
}

double OursUndo(const std::string& root, const std::string& state, const std::vector<SeededFile>& files)
{
    fs::remove_all(root);
    fs::create_directories(root);
    Stage(root, state, files);
    ::sync();
    const auto start = Clock::now();
    InstallerStatusList errors;
    (void)ConflictManager::UncreateAllObjects(errors);
    const double seconds = Seconds(start);
    if (!fs::is_empty(root))
        Fail("UncreateAllObjects");
    return seconds;
}

double PeerRemove(const std::string& source, const std::string& copy)
{
    fs::remove_all(copy);
    if (Vantrell::Bench::RunProgram({"cp", "-a", source, copy}, false) != 0)
        Fail("cp -a");
    ::sync();
    const auto start = Clock::now();
    if (Vantrell::Bench::RunProgram({"rm", "-rf", copy}, false) != 0)
        Fail("rm -rf");
    return Seconds(start);
}

void Row(const char* label, const std::vector<double>& ours, const std::vector<double>& peer)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(peer[i] / ours[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-8s ours median %.3f s best %.3f s | peer median %.3f s best %.3f s | ratio min %.2f median %.2f max %.2f"
                " (goal >= 0.80)\n",
                label, Median(ours), *std::min_element(ours.begin(), ours.end()), Median(peer),
                *std::min_element(peer.begin(), peer.end()), ratios.front(), Median(ratios), ratios.back());
}

} // namespace

int main(int argc, char** argv)
{
    const std::string base = argc > 1 ? argv[1] : "/tmp";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::string pattern = base + "/transaction-bench-XXXXXX";
    if (!mkdtemp(pattern.data()))
        Fail("mkdtemp");
    const std::string work = pattern;
    const std::string source = work + "/source", state = work + "/state", ours = work + "/ours", peer = work + "/peer";
    fs::create_directories(state);
    const std::vector<SeededFile> files = SeedFiles();
    for (const SeededFile& file : files) {
        fs::create_directories(fs::path(source + "/" + file.relative).parent_path());
        const int fd = ::open((source + "/" + file.relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, file.bytes.data(), file.bytes.size()) != static_cast<ssize_t>(file.bytes.size()))
            Fail("seeding");
        ::close(fd);
    }
    std::vector<double> installOurs, installPeer, undoOurs, undoPeer;
    for (int round = 0; round < rounds; ++round) {
        installOurs.push_back(OursInstall(ours, state, files));
        installPeer.push_back(PeerCopy(source, peer));
        undoOurs.push_back(OursUndo(ours, state, files));
        undoPeer.push_back(PeerRemove(source, peer));
    }
    std::printf("%d files in %d folders, %d rounds\n", kFolders * kFilesPerFolder, kFolders, rounds);
    Row("install", installOurs, installPeer);
    Row("undo", undoOurs, undoPeer);
    ConflictManager::Reset();
    fs::remove_all(work);
    return 0;
}
