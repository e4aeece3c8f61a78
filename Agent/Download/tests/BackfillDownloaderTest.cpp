// The background download task over a stand-in product, with an nginx web seed on 127.0.0.1.
#include "Agent/Core/Scoped.h"
#include "Agent/Download/BackfillDownloader.h"
#include "Agent/Download/DownloadEngine.h"
#include "Packages/Json/Json.h"
#include "Shared/BitTorrent/PiecePresence.h"
#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Agent;
namespace fs = std::filesystem;
using namespace TorrentTest;

namespace {

using DownloadTest::kLimitMs;
const std::vector<TreeFile> kFiles = {{"a.bin", 100000}, {"b.bin", 5000}};

// Records what the task tells its product. The flags and the counter are atomic because the task
// runs beside the test that reads them. complete and available start at the opposite of what a
// finished run leaves, so the test can tell that both were set.
struct FakeProduct : BackfillProduct {
    std::string torrent;
    // The result of the versioner step, set by a test before the task starts; 0 lets the run go
    // on.
    int32_t versionerResult = 0;
    std::atomic<bool> complete{false};
    std::atomic<bool> available{true};
    std::atomic<int> flushes{0};
    std::string GetTorrentPath() override { return torrent; }
    void SetBackgroundDownloadComplete(bool on) override { complete = on; }
    void SetBackgroundDownloadAvailable(bool on) override { available = on; }
    void RequestDatabaseFlush() override { ++flushes; }
    int32_t InitVersionerAllBits() override { return versionerResult; }
};

// The server, the engine and the product that a task needs. Member order matters: engine is a
// reference into loopback, so loopback has to be declared before it. A task is made after Start(),
// which gives the product its torrent path.
struct Fixture {
    DownloadTest::WebSeed web;
    DownloadTest::LoopbackEngine loopback;
    Agent::DownloadEngine& engine = loopback.engine;
    std::shared_ptr<FakeProduct> product = std::make_shared<FakeProduct>();
    explicit Fixture(const std::string& nginxExtra = {}, const std::string& engineSettings = {}, const std::vector<TreeFile>& files = kFiles)
        : web(files, 5, nginxExtra), loopback(false, engineSettings)
    {
    }
    bool Start()
    {
        if (!web.Start())
            return false;
        // Set after the server has started; when that fails the product's path stays empty and the
        // caller must stop.
        product->torrent = web.torrentPath;
        return true;
    }
};

json::Object Parse(const std::string& text)
{
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// Polls every 50 ms for at most kLimitMs, then joins. The result is Join's, even when the time ran
// out first.
bool WaitEnded(BackfillDownloader& task)
{
    for (int i = 0; i < kLimitMs / 50 && task.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return task.Join();
}

// A state that comes and goes between two polls is missed, so this suits states that last, such as
// failed or impeded. The state is read again at the end, so the last sleep counts too.
bool WaitState(BackfillDownloader& task, int32_t state)
{
    for (int i = 0; i < kLimitMs / 50 && task.GetState() != state; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return task.GetState() == state;
}

double Member(BackfillDownloader& task, const char* name)
{
    json::Object status;
    task.GetStatus(status);
    const auto found = status.Find(name);
    // -1.0 stands for a missing member, which lets a test check for absence with the same
    // comparison as for a value.
    return found == status.End() ? -1.0 : static_cast<double>(found->element.AsNumber());
}

TEST(BackfillDownloader, RefusedPostChangesNothingAndARunFinishes)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.Start());
    TempFolder folder;
    Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
    EXPECT_STREQ(task->GetTypeName(), "backfill");

    // The second body has a valid "paused" beside a number where a boolean belongs. Its reply
    // names the bad member alone, and "paused" must still be false afterwards: a body is checked
    // as a whole before anything in it is applied.
    const struct {
        const char* body;
        int32_t status;
        const char* reply;
    } posts[] = {
        {R"({"paused": "yes"})", 400, R"({"error": 2311, "paused": "yes"})"},
        {R"({"paused": true, "background_download": 3})", 400, R"({"error": 2311, "background_download": 3})"},
        {R"({"background_download": true})", 200, "{}"},
    };
    for (const auto& post : posts) {
        // A new object for each post, so one reply cannot leak into the next comparison.
        json::Object out;
        EXPECT_EQ(task->Post(Parse(post.body), out), post.status) << post.body;
        EXPECT_EQ(out, Parse(post.reply)) << post.body;
    }
    json::Object config;
    // "paused" is still false although the second body asked for true; "background_download" is
    // true through the third post, the one accepted.
    task->WriteConfig("config", config);
    EXPECT_EQ(config, Parse(R"({"config": {"paused": false, "background_download": true}})")) << "the refused POSTs changed nothing";

    json::Object none;
    EXPECT_TRUE(task->ShouldStart(none));
    json::Object status;
    task->GetStatus(status);
    // A task that has not been started yet already reports a state.
    EXPECT_EQ(static_cast<double>(status["state"].AsNumber()), 1008.0);

    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitEnded(*task));
    EXPECT_EQ(task->GetState(), BackfillState::kFinished);
    EXPECT_TRUE(fixture.product->complete.load());
    // Finishing flips both product flags, complete to true and available to false, and asks for
    // exactly one database flush.
    EXPECT_FALSE(fixture.product->available.load());
    EXPECT_EQ(fixture.product->flushes.load(), 1);
    json::Object done;
    task->GetStatus(done);
    EXPECT_EQ(static_cast<double>(done["progress"].AsNumber()), 1.0);
    EXPECT_EQ(static_cast<double>(done["download_remaining"].AsNumber()), 0.0);
    // After a success the status leaves "error" out instead of reporting a zero.
    EXPECT_EQ(done.Find("error"), done.End());
    fixture.web.ExpectSameFiles(folder.Path());
}

TEST(BackfillDownloader, VersionerErrorsFailAndPausedTasksWaitForTheClient)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.Start());
    TempFolder folder;
    {
        // The versioner's code must come through unchanged as the status's "error". This failure
        // ends the task, whereas the torrent error in the next block reports the same state 1200
        // but keeps the task alive.
        fixture.product->versionerResult = 2212;
        Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(WaitEnded(*task));
        json::Object status;
        task->GetStatus(status);
        EXPECT_EQ(static_cast<double>(status["state"].AsNumber()), 1200.0);
        EXPECT_EQ(static_cast<double>(status["error"].AsNumber()), 2212.0);
        EXPECT_FALSE(fixture.product->complete.load());
        // The next block uses the same product, and its task has to get past the versioner.
        fixture.product->versionerResult = 0;
    }
    {
        // A broken torrent: its error pauses the task (1200, "paused"); {"paused": false}
        // clears the error and tries again, here with the torrent mended.
        const std::string good = fixture.product->torrent;
        fixture.product->torrent = fixture.web.root.Path() + "/missing.torrent";
        Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
        ASSERT_TRUE(task->Start());
        for (int i = 0; i < kLimitMs / 50 && task->GetState() != BackfillState::kFailed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        json::Object status;
        task->GetStatus(status);
        EXPECT_EQ(static_cast<double>(status["state"].AsNumber()), 1200.0);
        EXPECT_EQ(static_cast<double>(status["error"].AsNumber()), 2101.0);
        EXPECT_TRUE(status["paused"].AsBoolean().Value());
        json::Object none;
        // A paused task is not to be started by the caller, even though its run is still alive and
        // waiting.
        EXPECT_FALSE(task->ShouldStart(none));
        EXPECT_TRUE(task->IsRunning()) << "the task waits for the client";
        // Mended before the post, because the task may read the path again as soon as "paused"
        // turns false; the other order could fail a second time on the missing file.
        fixture.product->torrent = good;
        json::Object out;
        EXPECT_EQ(task->Post(Parse(R"({"paused": false})"), out), 200);
        ASSERT_TRUE(WaitEnded(*task));
        EXPECT_EQ(task->GetState(), BackfillState::kFinished);
        EXPECT_TRUE(fixture.product->complete.load());
        json::Object done;
        task->GetStatus(done);
        // The successful retry removes both members left by the failure, so the client sees no
        // trace of it in the final status.
        EXPECT_EQ(done.Find("error"), done.End());
        EXPECT_EQ(done.Find("paused"), done.End());
    }
}

// The web seed answers nothing while a flag file exists (nginx closes the connection): no
// source is reachable, the task reports 1100 while that lasts and finishes once it ends.
TEST(BackfillDownloader, NoReachableSourceIsImpededWhileItLasts)
{
    TempFolder flags;
    const std::string closed = flags.Path() + "/closed";
    // Written before the server and the task start, so even the first request is turned away.
    WriteFile(closed, {'1'});
    // nginx tests for the file on each request, so removing it later opens the seed again without
    // a reload.
    Fixture fixture("if (-f " + closed + ") { return 444; }", R"(<setting name="NoSourceDelayMs" value="1000"/>)");
    ASSERT_TRUE(fixture.Start());
    TempFolder folder;
    Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitState(*task, BackfillState::kImpeded)) << task->GetState();
    // Longer than the 1000 ms set as NoSourceDelayMs, which shows that the task stays impeded and
    // does not just pass through that state.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Member(*task, "state"), 1100.0) << "impeded while no source is reachable";
    // Impeded is a state of its own, not a failure: the status has no "error" member, which
    // Member() returns as -1.0.
    EXPECT_EQ(Member(*task, "error"), -1.0);
    fs::remove(closed);
    ASSERT_TRUE(WaitEnded(*task));
    EXPECT_EQ(task->GetState(), BackfillState::kFinished);
    EXPECT_TRUE(fixture.product->complete.load());
    fixture.web.ExpectSameFiles(folder.Path());
}

// Makes a folder unwritable for this process while the object lives: a read-only bind mount
// over it as root, whom file modes do not stop, else its mode.
class ReadOnlyFolder {
public:
    // A failed step leaves Ok() false and the cause in Reason(), so a test can skip where the
    // system does not permit this. errno is read right after the failing call, before another call
    // can change it.
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path))
    {
        if (::geteuid() != 0) {
            ok_ = ::chmod(path_.c_str(), 0555) == 0;
            reason_ = ok_ ? "" : std::strerror(errno);
            return;
        }
        // Binding the folder onto itself makes it a mount of its own, so the read-only flag can
        // apply to it without touching the file system around it.
        if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            reason_ = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        // Set before the remount: should that fail, the bind mount exists all the same and
        // MakeWritable() has to remove it.
        mounted_ = true;
        // Linux ignores MS_RDONLY in the call that creates a bind mount, so it takes this second
        // call to make the mount read-only.
        ok_ = ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        reason_ = ok_ ? "" : std::string("read-only remount: ") + std::strerror(errno);
    }
    ~ReadOnlyFolder() { MakeWritable(); }
    bool Ok() const { return ok_; }
    const std::string& Reason() const { return reason_; }
    // Undoes whichever method the constructor used. It can be called early by a test and again by
    // the destructor, since the cleared flags turn the second call into a no-op.
    void MakeWritable()
    {
        // Tested before ok_, because both are true after a successful mount and the mode was not
        // changed then. MNT_DETACH takes the mount out of the tree even while something still has
        // files open in it.
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        else if (ok_)
            ::chmod(path_.c_str(), 0755);
        mounted_ = ok_ = false;
    }

private:
    std::string path_;
    bool ok_ = false;
    bool mounted_ = false;
    std::string reason_;
};

TEST(BackfillDownloader, AReadOnlyFolderFailsUntilItIsWritableAgain)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.Start());
    TempFolder folder;
    // The torrent's files go under "tree", so it is created in advance to have something to lock;
    // the folder above it stays writable.
    fs::create_directories(folder.Path() + "/tree");
    // Declared after the temporary folder and therefore destroyed before it, so the mount is gone
    // by the time the folder is deleted.
    ReadOnlyFolder readOnly(folder.Path() + "/tree");
    if (!readOnly.Ok())
        GTEST_SKIP() << "the folder cannot be made unwritable here: " << readOnly.Reason();
    // Covers a process that is not root but may override file modes: the chmod succeeds and still
    // stops nothing. Root took the mount instead, so it is left out of this check.
    if (::access((folder.Path() + "/tree").c_str(), W_OK) == 0 && ::geteuid() != 0)
        GTEST_SKIP() << "the folder's mode does not stop this process";
    Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitState(*task, BackfillState::kFailed)) << task->GetState();
    json::Object status;
    task->GetStatus(status);
    ASSERT_NE(status.Find("error"), status.End());
    // The write error must reach the client as the torrent layer's own code, together with
    // "paused", as the broken torrent's did.
    EXPECT_EQ(static_cast<double>(status["error"].AsNumber()), static_cast<double>(Shared::BitTorrent::Code::kStorageWrite));
    ASSERT_NE(status.Find("paused"), status.End());
    EXPECT_TRUE(status["paused"].AsBoolean().Value());
    EXPECT_TRUE(task->IsRunning()) << "the task waits for the client";
    EXPECT_FALSE(fixture.product->complete.load());

    // Writable first, then the post: the retry may begin at once.
    readOnly.MakeWritable();
    json::Object out;
    EXPECT_EQ(task->Post(Parse(R"({"paused": false})"), out), 200);
    ASSERT_TRUE(WaitEnded(*task));
    EXPECT_EQ(task->GetState(), BackfillState::kFinished);
    EXPECT_TRUE(fixture.product->complete.load());
    fixture.web.ExpectSameFiles(folder.Path());
}

// Pieces: a.bin 0-12, b.bin 13-19; at 64 KiB/s the download takes about ten seconds.
const std::vector<TreeFile> kRestartFiles = {{"a.bin", 400000}, {"b.bin", 200000}};
// Must be the size the web seed's torrent is built with, because HeldPieces() and
// RequestedPieces() both turn byte offsets into piece numbers with it.
constexpr int kRestartPieceSize = 32768;
// The paths travel in the environment because the child is this same test program, whose command
// line carries the gtest options.
constexpr const char* kChildTorrent = "BACKFILL_CHILD_TORRENT";
constexpr const char* kChildFolder = "BACKFILL_CHILD_FOLDER";

// Run by the restart test as a process of its own, which that test kills mid-download: the
// task is made as a POST makes it, its stored "config" written beside the folder first.
TEST(BackfillDownloader, DISABLED_ChildOfTheRestartTest)
{
    // The DISABLED_ prefix keeps gtest from running this by default. If someone runs the disabled
    // tests by hand, the missing variables make it skip.
    const char* torrent = std::getenv(kChildTorrent);
    const char* folder = std::getenv(kChildFolder);
    if (!torrent || !folder)
        GTEST_SKIP() << "run by BackfillDownloader.ARestartResumesWithoutFetchingHeldPieces";
    DownloadTest::LoopbackEngine loopback;
    auto product = std::make_shared<FakeProduct>();
    product->torrent = torrent;
    Scoped<BackfillDownloader> task(new BackfillDownloader(product, folder, loopback.engine.GetConfiguration(), &loopback.engine));
    json::Object out;
    ASSERT_EQ(task->Post(Parse(R"({"background_download": true})"), out), 200);
    json::Object config;
    task->WriteConfig("config", config);
    std::string text;
    json::Writer::Write(config, text);
    // On disk before the download starts, so the file is complete whenever the kill comes.
    WriteFile(std::string(folder) + ".config", std::vector<char>(text.begin(), text.end()));
    ASSERT_TRUE(task->Start());
    WaitEnded(*task);
}

// Whether every block of the piece is present in its file's record.
std::set<int> HeldPieces(const std::string& folder)
{
    std::set<int> held;
    Shared::BitTorrent::PartialFilePresenceStore store;
    int first = 0;
    for (const TreeFile& file : kRestartFiles) {
        std::unique_ptr<Shared::BitTorrent::PiecePresence> record = store.Open(folder + "/tree/" + file.path, file.size);
        // Rounds up, since a file's last piece may be short: (400000 + 32767) / 32768 gives 13
        // pieces for a.bin, and b.bin has 7.
        const int pieces = static_cast<int>((file.size + kRestartPieceSize - 1) / kRestartPieceSize);
        for (int p = 0; record && p < pieces; ++p) {
            const uint64_t offset = static_cast<uint64_t>(p) * kRestartPieceSize;
            // The last piece is checked for the bytes the file really has: piece 12 of a.bin
            // starts at 393216 and has 6784 bytes left, not 32768.
            if (record->IsRangePresent(offset, std::min<uint64_t>(kRestartPieceSize, file.size - offset)))
                held.insert(first + p);
        }
        // Advances even when no record could be opened, so b.bin's pieces start at 13 either way
        // and match RequestedPieces().
        first += pieces;
    }
    return held;
}

// The pieces that web-seed requests of these access-log lines touched.
std::set<int> RequestedPieces(const std::vector<std::string>& lines)
{
    std::set<int> pieces;
    int first = 0;
    for (const TreeFile& file : kRestartFiles) {
        for (const std::string& line : lines) {
            // The space after the path makes it match as a whole, so a longer name that begins the
            // same way does not count.
            if (line.find("/tree/" + file.path + " ") == std::string::npos)
                continue;
            const size_t at = line.find("bytes=");
            // A request without a range counts as one for the whole file. An open range such as
            // "bytes=32768-" sets from alone and leaves to at the last byte.
            uint64_t from = 0, to = file.size - 1;
            if (at != std::string::npos)
                std::sscanf(line.c_str() + at, "bytes=%lu-%lu", &from, &to);
            // Both ends of an HTTP range are inclusive, hence <=: bytes=32768-65535 touches piece
            // 1 alone, as 65535 / 32768 is still 1.
            for (uint64_t p = from / kRestartPieceSize; p <= to / kRestartPieceSize; ++p)
                pieces.insert(first + static_cast<int>(p));
        }
        first += static_cast<int>((file.size + kRestartPieceSize - 1) / kRestartPieceSize);
    }
    return pieces;
}

TEST(BackfillDownloader, ARestartResumesWithoutFetchingHeldPieces)
{
    DownloadTest::WebSeed web(kRestartFiles, 9, "limit_rate 64k;", kRestartPieceSize);
    ASSERT_TRUE(web.Start());
    TempFolder work;
    // One level below the temporary folder, so that the ".config" file beside it is cleaned up as
    // well.
    const std::string folder = work.Path() + "/product";
    fs::create_directories(folder);
    {
        // The child is this same executable, filtered down to the one disabled test; env sets the
        // two variables for it alone.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        Program child({"env", std::string(kChildTorrent) + "=" + web.torrentPath, std::string(kChildFolder) + "=" + folder, self,
                       "--gtest_filter=BackfillDownloader.DISABLED_ChildOfTheRestartTest", "--gtest_also_run_disabled_tests"},
                      work.Path() + "/child.log");
        // Killed once its records hold a few pieces (they are written every few seconds).
        for (int i = 0; i < kLimitMs / 100 && HeldPieces(folder).size() < 4 && child.Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // If the child had already ended by itself, the kill would interrupt nothing, so its log
        // is shown instead. SIGKILL cannot be caught, which leaves the second run just what was on
        // disk at that moment.
        ASSERT_TRUE(child.Running()) << ReadFile(work.Path() + "/child.log");
        ::kill(child.Pid(), SIGKILL);
        child.Stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // nginx logs the cut request
    const std::set<int> held = HeldPieces(folder);
    ASSERT_GE(held.size(), 4u);
    // 13 + 7 = 20 pieces make the whole download; fewer held means that there is something to skip
    // and something left to fetch.
    ASSERT_LT(held.size(), 20u) << "killed mid-download";
    // Marks where the first run's log lines end, so its requests are not counted against the
    // second run.
    const size_t before = web.nginx.AccessLog().size();

    const std::string stored = ReadFile(folder + ".config");
    const json::Object config = Parse(stored);
    ASSERT_NE(config.Find("config"), config.End()) << stored;
    DownloadTest::LoopbackEngine loopback;
    auto product = std::make_shared<FakeProduct>();
    product->torrent = web.torrentPath;
    Scoped<BackfillDownloader> task(new BackfillDownloader(product, folder, loopback.engine.GetConfiguration(), &loopback.engine));
    json::Object out;
    // WriteConfig() wraps the settings in a "config" member, while Post() takes the settings
    // themselves, so the inner object is posted and the wrapped one is compared below.
    ASSERT_EQ(task->Post(config.Find("config")->element.AsObject(), out), 200);
    json::Object written;
    task->WriteConfig("config", written);
    EXPECT_EQ(written, config) << "the stored settings restored";
    json::Object none;
    ASSERT_TRUE(task->ShouldStart(none));
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitEnded(*task));
    EXPECT_EQ(task->GetState(), BackfillState::kFinished);
    web.ExpectSameFiles(folder);

    const std::vector<std::string> lines = web.nginx.AccessLog();
    const std::set<int> requested = RequestedPieces(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()));
    // Without this the loop below would also pass if no request had been recognised in the log.
    EXPECT_FALSE(requested.empty());
    for (const int piece : held)
        EXPECT_EQ(requested.count(piece), 0u) << "piece " << piece << " was held and fetched again";
}

} // namespace
