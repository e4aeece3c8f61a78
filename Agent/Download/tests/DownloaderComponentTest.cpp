// The download stage against an nginx web seed on 127.0.0.1 with peer-to-peer off: the exact
// order of its notifications, the priority file's stages, cancels and refusals.
#include "Agent/Core/Scoped.h"
#include "Agent/Download/DownloadEngine.h"
#include "Agent/Download/DownloaderComponent.h"
#include "Packages/Json/Json.h"
#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

using namespace Agent;
using namespace TorrentTest;
using DownloadTest::kLimitMs;
using DownloadTest::kPieceSize;
using DownloadTest::LoopbackEngine;

namespace {

// Pieces: a.bin 0-3, b.bin 4-6, c.bin 7, d.bin 8-9 (pad files align each file to a piece).
const std::vector<TreeFile> kFiles = {{"a.bin", 100000}, {"b.bin", 70000}, {"c.bin", 1}, {"d.bin", 65536}};

// Tree seed 11 is also what the peer tests pass to WriteTree themselves, so a tree they write with
// kFiles has the same bytes as this one.
struct WebSeed : DownloadTest::WebSeed {
    explicit WebSeed(const std::string& extra = {}) : DownloadTest::WebSeed(kFiles, 11, extra) {}
};

// Records every notification as text, with the threads they came on.
class Recorder : public UpdateListener, public PieceListener {
public:
    void OnError(int, int error) override { Add("Error " + std::to_string(error)); }
    void SetImpediment(int, int impediment) override { Add("Impediment " + std::to_string(impediment)); }
    void OnProgress(int, int section, int64_t) override { Add("Progress " + std::to_string(section)); }
    void OnInitialized(int, const std::vector<int64_t>& missing, double) override
    {
        // One number per stage, the bytes still missing in it: an empty folder without a priority
        // file gives "Initialized 235537 0 0", from 100000 + 70000 + 1 + 65536.
        std::string text = "Initialized";
        for (const int64_t bytes : missing)
            text += " " + std::to_string(bytes);
        Add(text);
    }
    void OnSectionComplete(int, int section) override { Add("SectionComplete " + std::to_string(section)); }
    void OnComplete(int) override { Add("Complete"); }
    void OnPieceComplete(int piece, bool finished) override
    {
        // The finishing call becomes "AllPieces" whatever its piece number and does not run
        // onPiece. The hook runs after Add has released the mutex, so it may call Cancel or
        // SetThresholds, and notifications these send on the same thread can be recorded without a
        // deadlock.
        Add(finished ? "AllPieces" : "Piece " + std::to_string(piece));
        if (!finished && onPiece)
            onPiece();
    }
    void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>& files, int pieceSize) override
    {
        Add("FileList " + std::to_string(files.size()) + " " + std::to_string(pieceSize));
    }
    void OnPriorityInfo(Scoped<PriorityInfo>& info) override
    {
        // Locks by itself, since layout and sections need the mutex too. Calling Add while holding
        // it would lock a non-recursive mutex twice, so the event is pushed directly and the
        // thread is not noted here.
        std::lock_guard lock(mutex);
        // SetThresholds can make the component send its layout again during a run. Keeping the
        // first one lets a test compare the state before any piece arrived.
        if (layout.empty()) { // the first layout of the run
            layout = info->pieces;
            sections = info->sectionCount;
        }
        events.push_back("PriorityInfo");
    }
    void OnRateChanged(int) override { Add("Rate"); }
    void OnCheckingStarted() override { Add("CheckingStarted"); }
    void OnDownloadFinished() override { Add("DownloadFinished"); }

    // The notifications without the status rows (progress, rate), whose count depends on timing.
    std::vector<std::string> Structure()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // rfind with position 0 matches at the start of the text alone, so this is a prefix test.
        for (const std::string& event : events)
            if (event.rfind("Progress", 0) != 0 && event != "Rate")
                out.push_back(event);
        return out;
    }
    std::vector<int> Pieces()
    {
        std::lock_guard lock(mutex);
        std::vector<int> out;
        // The space after "Piece" is part of the prefix: the number starts at index 6, so "Piece
        // 12" gives 12. "PriorityInfo" and "AllPieces" do not match.
        for (const std::string& event : events)
            if (event.rfind("Piece ", 0) == 0)
                out.push_back(std::stoi(event.substr(6)));
        return out;
    }
    size_t Count()
    {
        // Counts status rows as well, unlike Structure, so a test can show that nothing at all
        // arrives after a cancel.
        std::lock_guard lock(mutex);
        return events.size();
    }

    // Guards the recorded data while the worker is adding to it. The tests read threads, layout
    // and sections directly, without the lock, but not before Join. onPiece is assigned before
    // Start and left alone afterwards.
    std::mutex mutex;
    std::vector<std::string> events;
    std::set<std::thread::id> threads;
    std::vector<int32_t> layout;
    int32_t sections = 0;
    std::function<void()> onPiece;

private:
    void Add(const std::string& event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
        threads.insert(std::this_thread::get_id());
    }
};

// One run of the component with a recorder attached. The component is given plain pointers to the
// recorder, so the recorder is declared first: members are destroyed in reverse order, and the
// recorder outlives the run's own reference to the component.
struct StageRun {
    Recorder recorder;
    Scoped<DownloaderComponent> component;
    StageRun(const std::string& torrent, const std::string& folder, DownloadEngine& engine)
        : component(new DownloaderComponent(torrent, folder, engine.GetConfiguration(), &engine))
    {
        // Registered before Start, so that the first notification is not missed.
        component->AddUpdateListener(&recorder);
        component->AddPieceListener(&recorder);
    }
    // Starts the component, polls for up to 1200 rounds of 50 ms (about 60 seconds) and joins. The
    // result tells whether starting and joining worked, not whether the download did: a refused
    // torrent still gives true here, and its failure is found in GetErrorCode and in the recorded
    // events.
    bool Finish()
    {
        if (!component->Start())
            return false;
        for (int i = 0; i < kLimitMs / 50 && component->IsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return component->Join();
    }
};

// Runs the component twice on one folder. The first run fetches everything; the second finds the
// files in place and must report them as present without a piece notification.
TEST(DownloaderComponent, EmptyFolderThenCompleteFolder)
{
    WebSeed web;
    ASSERT_TRUE(web.Start());
    LoopbackEngine loopback;
    TempFolder folder;
    {
        StageRun run(web.torrentPath, folder.Path(), loopback.engine);
        ASSERT_TRUE(run.Finish());
        EXPECT_EQ(run.component->GetErrorCode(), 0);
        std::vector<std::string> events = run.recorder.Structure();
        // Four leading and three trailing events are compared below, so at least seven are needed
        // before the iterators are formed.
        ASSERT_GE(events.size(), 7u);
        const std::vector<std::string> head(events.begin(), events.begin() + 4);
        // Without a priority file everything belongs to stage 0, so its number is the whole tree,
        // 235537 bytes, and the other two stages are empty. Pad bytes are not in the sum.
        EXPECT_EQ(head, (std::vector<std::string>{"FileList 4 32768", "CheckingStarted", "Initialized 235537 0 0", "PriorityInfo"}));
        const std::vector<std::string> tail(events.end() - 3, events.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"DownloadFinished", "Complete", "AllPieces"}));
        std::vector<int> pieces = run.recorder.Pieces();
        // Sorted because the order of pieces within one stage is not part of this check. Comparing
        // the full list still catches a missing piece or one reported twice.
        std::sort(pieces.begin(), pieces.end());
        EXPECT_EQ(pieces, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // The recorded notifications came from a single thread, and that thread is not the
        // caller's.
        EXPECT_EQ(run.recorder.threads.size(), 1u);
        EXPECT_NE(*run.recorder.threads.begin(), std::this_thread::get_id());
        EXPECT_EQ(run.recorder.sections, 1);
        web.ExpectSameFiles(folder.Path());
    }
    {
        // Everything present: zeros, three leading sections, the layout's OnComplete, then
        // the finished row; checking still follows the list.
        StageRun run(web.torrentPath, folder.Path(), loopback.engine);
        ASSERT_TRUE(run.Finish());
        EXPECT_EQ(run.recorder.Structure(),
                  (std::vector<std::string>{"FileList 4 32768", "CheckingStarted", "Initialized 0 0 0", "SectionComplete 0", "SectionComplete 1",
                                            "SectionComplete 2", "Complete", "PriorityInfo", "DownloadFinished", "Complete", "AllPieces"}));
        EXPECT_TRUE(run.component->IsSeedOnly());
        // A layout value is the section shifted left by one, with the lowest bit set for a present
        // piece. Section 0 and present gives 1.
        for (const int32_t value : run.recorder.layout)
            EXPECT_EQ(value, 1);
    }
}

// The check's outcome is the layout: a piece fetched again must not count as present at it,
// also when the web seed is quicker than the worker that reads the outcome.
TEST(DownloaderComponent, ForcedCheckAfterOneFlippedByte)
{
    WebSeed web;
    ASSERT_TRUE(web.Start());
    LoopbackEngine loopback;
    TempFolder folder;
    {
        StageRun run(web.torrentPath, folder.Path(), loopback.engine);
        ASSERT_TRUE(run.Finish());
    }
    {
        // One flipped byte in piece 1 and a forced check: an override of the status row sees
        // the check's rising progress; the layout counts that piece only, and only it is
        // fetched again.
        struct Checking : DownloaderComponent::StatusHandler {
            // Filled while the component runs and read after Join, so it needs no lock.
            std::vector<float> progress;
            void OnStatusUpdate(int source, const Shared::BitTorrent::TorrentStatus& status, const int64_t done[kStageCount],
                                const bool ended[kStageCount], bool layoutKnown) override
            {
                // The base handler still gets each status, so that the override watches the normal
                // handling and does not replace it.
                StatusHandler::OnStatusUpdate(source, status, done, ended, layoutKnown);
                if (status.state == Shared::BitTorrent::TorrentState::Checking)
                    progress.push_back(status.progress);
            }
        };
        const std::string victim = folder.Path() + "/tree/a.bin";
        std::vector<char> data;
        {
            const std::string text = ReadFile(victim);
            data.assign(text.begin(), text.end());
        }
        // Offset 32768 + 5 = 32773 lies in piece 1, as a.bin starts the torrent and that piece
        // covers 32768 to 65535. An XOR with a nonzero value is certain to change the byte, while
        // the file keeps its size, so the damage shows in the content alone.
        data[kPieceSize + 5] ^= 0x21;
        WriteFile(victim, data);
        LoopbackEngine fresh;
        fresh.engine.GetConfiguration()->SetForceFullFileCheck(true);
        // The access log already holds the requests of the first download, so the check below
        // works with the difference.
        const size_t before = web.Requests("/tree/");
        Recorder recorder;
        Scoped<DownloaderComponent> component(
            new DownloaderComponent(web.torrentPath, folder.Path(), fresh.engine.GetConfiguration(), &fresh.engine));
        auto* checking = new Checking;
        // Set before Start, so that the override is in place when the check begins.
        component->SetListener(checking);
        component->AddUpdateListener(&recorder);
        component->AddPieceListener(&recorder);
        ASSERT_TRUE(component->Start());
        for (int i = 0; i < kLimitMs / 50 && component->IsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(component->Join());
        const std::vector<std::string> events = recorder.Structure();
        ASSERT_GE(events.size(), 3u);
        // Events 0 and 1 are the file list and the start of the check, so the layout is event 2.
        // The flipped byte makes its whole piece missing: 32768 bytes, not 1.
        EXPECT_EQ(events[2], "Initialized 32768 0 0") << ::testing::PrintToString(events) << checking->progress.size();
        EXPECT_EQ(recorder.Pieces(), (std::vector<int>{1}));
        // is_sorted accepts equal neighbours, so two status rows with the same progress pass and a
        // falling one fails.
        EXPECT_TRUE(std::is_sorted(checking->progress.begin(), checking->progress.end()));
        EXPECT_EQ(Md5OfFile(victim), Md5OfFile(web.root.Path() + "/tree/a.bin"));
        EXPECT_GT(web.Requests("/tree/"), before);
        // Up to two requests are accepted for the one piece; fetching the tree again file by file
        // would need more.
        EXPECT_LE(web.Requests("/tree/"), before + 2) << "one piece fetched again";
    }
}

// Covers three ways a run ends without completing: a cancel from inside a notification, a
// malformed torrent and a malformed priority file. In the two refusals the error is the sole
// structural event, so no file list or layout goes out before it.
TEST(DownloaderComponent, CancelFromAListenerAndRefusedTorrents)
{
    // At 32 KB per second on one connection the 235537 bytes take about seven seconds, so the
    // download is still under way when the first piece is reported.
    WebSeed web("limit_rate 32k;");
    ASSERT_TRUE(web.Start());
    LoopbackEngine loopback;
    TempFolder folder;
    {
        // Cancelled from inside the first piece notification, on the worker thread: nothing
        // is sent after it, and Cancel did not wait for the worker from the worker.
        StageRun run(web.torrentPath, folder.Path(), loopback.engine);
        DownloaderComponent* component = run.component.get();
        // The hook runs on the worker, inside OnPieceComplete. A Cancel that joined the worker
        // there would wait for itself, and Finish would not get to its end.
        run.recorder.onPiece = [component] { component->Cancel(); };
        ASSERT_TRUE(run.Finish());
        const size_t count = run.recorder.Count();
        // Long enough for a late status row to show up. Count includes those rows, so an unchanged
        // count means that neither progress nor rate was sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(run.recorder.Count(), count);
        EXPECT_EQ(run.recorder.Pieces().size(), 1u);
        const std::vector<std::string> events = run.recorder.Structure();
        // The piece is the last structural event: a cancelled run sends no DownloadFinished,
        // Complete or AllPieces.
        EXPECT_EQ(events.back().rfind("Piece ", 0), 0u) << events.back();
    }
    {
        const std::string bad = web.root.Path() + "/bad.torrent";
        // A bencoded value starts with a digit, i, l or d, so a file that starts with n cannot be
        // a torrent.
        WriteFile(bad, {'n', 'o', 't'});
        StageRun run(bad, folder.Path(), loopback.engine);
        ASSERT_TRUE(run.Finish());
        EXPECT_EQ(run.recorder.Structure(), (std::vector<std::string>{"Error 2102"}));
        EXPECT_EQ(run.component->GetErrorCode(), Shared::BitTorrent::Code::kTorrentMalformed);
    }
    {
        const std::string priority = web.root.Path() + "/bad.priority";
        // The line has the right shape, but its section is not a number. The torrent is the good
        // one from above, so the error can come from the priority file alone.
        WriteFile(priority, {'x', '\t', 'a', '\n'});
        loopback.engine.GetConfiguration()->SetPriorityFilePath(priority);
        StageRun run(web.torrentPath, folder.Path(), loopback.engine);
        ASSERT_TRUE(run.Finish());
        EXPECT_EQ(run.recorder.Structure(), (std::vector<std::string>{"Error 2221"}));
        loopback.engine.GetConfiguration()->SetPriorityFilePath("");
    }
}

// Checks that stages are fetched in order, that a file with an unchosen tag is left out, and that
// regrouping during the run sends a new layout. The expected numbers follow from the four lines of
// the priority file together with kFiles.
TEST(DownloaderComponent, PriorityFileStagesAndTags)
{
    WebSeed web("limit_rate 64k;");
    ASSERT_TRUE(web.Start());
    LoopbackEngine loopback;
    TempFolder folder;
    const std::string priority = web.root.Path() + "/tree.priority";
    // The last line names no file in the torrent but still counts: its section 3 is the highest,
    // which makes four sections. c.bin has no line and falls into that last section.
    const std::string text = "0\ttree/b.bin\n2\ttree/a.bin\n1\ttree/d.bin\thd\n3\ttree/nothing\n";
    WriteFile(priority, std::vector<char>(text.begin(), text.end()));
    Downloader::Configuration* configuration = loopback.engine.GetConfiguration();
    configuration->SetPriorityFilePath(priority);
    // d.bin asks for "hd", so with "sd" chosen it is not wanted.
    configuration->SetTags({"sd"});
    StageRun run(web.torrentPath, folder.Path(), loopback.engine);
    // Section 0 is stage 0, section 1 is stage 1, and anything above is stage 2. That puts b.bin
    // in stage 0 and both a.bin and c.bin in stage 2; stage 1 stays empty, since its one file,
    // d.bin, is not wanted.
    run.component->SetThresholds({0, 1});
    // Once the three stage-0 pieces are in, regroup: sections 0-2 in stage 0.
    int passed = 0;
    DownloaderComponent* component = run.component.get();
    // b.bin fills three pieces (4 to 6), so the third notification marks the end of stage 0. The
    // test for equality makes the regrouping happen once, although the counter goes on rising.
    run.recorder.onPiece = [&passed, component] {
        if (++passed == 3)
            component->SetThresholds({2});
    };
    ASSERT_TRUE(run.component->Start());
    // A later task's setters do not reach the running download.
    configuration->SetTags({"hd"});
    configuration->SetPriorityFilePath("");
    for (int i = 0; i < kLimitMs / 50 && run.component->IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(run.component->Join());
    EXPECT_EQ(run.component->GetErrorCode(), 0);

    // Sections: b 0, a 2, c (no entry) the last (3), d not chosen (4 = the count).
    EXPECT_EQ(run.recorder.sections, 4);
    // Each value is the section times two, plus one if the piece is present; nothing is present
    // yet. a.bin in section 2 gives 4, b.bin 0, c.bin in section 3 gives 6, and the unwanted d.bin
    // carries the section count 4, which gives 8.
    EXPECT_EQ(run.recorder.layout, (std::vector<int32_t>{4, 4, 4, 4, 0, 0, 0, 6, 8, 8}));
    const std::vector<std::string> events = run.recorder.Structure();
    ASSERT_GE(events.size(), 3u);
    // Stage 0 misses b.bin with 70000 bytes, stage 1 nothing, and stage 2 a.bin and c.bin with
    // 100000 + 1. The 65536 bytes of d.bin are in none of them.
    EXPECT_EQ(events[2], "Initialized 70000 0 100001");
    const std::vector<int> pieces = run.recorder.Pieces();
    // Ten pieces less the two of d.bin.
    EXPECT_EQ(pieces.size(), 8u);
    // firstStage2 starts past the end so that min can lower it. With an order such as 5, 4, 6, 0
    // the last stage-0 index is 2 and the first stage-2 index is 3, which passes; one early piece
    // of a.bin would turn the comparison round.
    size_t lastStage0 = 0, firstStage2 = pieces.size();
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] >= 4 && pieces[i] <= 6)
            lastStage0 = i;
        else
            firstStage2 = std::min(firstStage2, i);
    }
    EXPECT_LT(lastStage0, firstStage2) << "every stage-0 piece before any stage-2 piece";
    EXPECT_EQ(web.Requests("/tree/d.bin"), 0u) << "a file whose tag is not chosen is never requested";
    std::vector<std::string> layouts;
    for (const std::string& event : events)
        if (event.rfind("Initialized", 0) == 0)
            layouts.push_back(event);
    ASSERT_EQ(layouts.size(), 2u) << "SetThresholds sends the layout again";
    // With the single threshold 2, sections 0 to 2 are stage 0 and section 3 is stage 1. No
    // section can reach stage 2, so the last number of the new layout is 0.
    EXPECT_EQ(layouts[1].substr(layouts[1].size() - 2), " 0") << layouts[1];
    configuration->SetTags({});
}

// Fetches a new set of statistics on each call, so two calls in one comparison are two separate
// readings. Compare counters with each other only once they have stopped moving.
double Statistic(DownloaderComponent& component, const char* name)
{
    json::Object stats;
    component.GetDownloadStatistics(stats);
    return static_cast<double>(stats[name].AsNumber());
}

// Peers only, through opentracker: the stage downloads an empty folder from a
// transmission-cli seed in the exact order, every byte "p2p"; then, once that seed is gone,
// aria2c downloads the whole torrent from the finished stage, which keeps seeding.
TEST(DownloaderComponent, PeersThroughTheTrackerBothWays)
{
    TempFolder seed, work, folder;
    Tracker tracker;
    WriteTree(seed.Path(), "tree", kFiles, 11);
    // The web seed list is empty, so peers are the one source. The tracker's URL goes into the
    // torrent before the tracker is started, because starting it takes the finished torrent.
    const std::vector<char> torrent = MakeTorrent(seed.Path(), "tree", kPieceSize, {tracker.Url()}, {});
    ASSERT_TRUE(tracker.Start(torrent));
    // The tree on disk holds the four files of kFiles. The torrent also lists pad files between
    // them, which the seeding client needs in order to have whole pieces.
    WritePadFiles(seed.Path(), torrent);
    const std::string torrentPath = work.Path() + "/tree.torrent";
    WriteFile(torrentPath, torrent);
    auto transmission = std::make_unique<Program>(
        Transmission(torrentPath, seed.Path(), TestSupport::FreeLoopbackPort(), work.Path() + "/transmission"), work.Path() + "/transmission.log");
    // The stage starts once the seed is ready, so its time limit is not spent waiting for the
    // other program to come up.
    ASSERT_TRUE(WaitTransmissionSeeding(work.Path() + "/transmission.log", 20000)) << ReadFile(work.Path() + "/transmission.log");

    LoopbackEngine loopback(true);
    StageRun run(torrentPath, folder.Path(), loopback.engine);
    ASSERT_TRUE(run.component->Start());
    for (int i = 0; i < kLimitMs / 50 && run.component->IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(run.component->Join());
    ASSERT_EQ(run.component->GetErrorCode(), 0) << ReadFile(work.Path() + "/transmission.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the statistics of a status row after the end
    // The empty stages 1 and 2 end at a status row or, when none came first, with stage 0
    // before the finished row: each once, in either order.
    std::vector<std::string> events = run.recorder.Structure();
    // A multiset keeps duplicates, so a section reported twice fails the comparison where a plain
    // set would hide it.
    std::multiset<std::string> sections;
    const auto finished = std::find(events.begin(), events.end(), "DownloadFinished");
    for (auto it = events.begin(); it != finished; ++it)
        if (it->rfind("SectionComplete", 0) == 0)
            sections.insert(*it);
    EXPECT_EQ(sections, (std::multiset<std::string>{"SectionComplete 0", "SectionComplete 1", "SectionComplete 2"}));
    // Pieces and section ends are taken out because their places in the list vary. What is left
    // has one valid order and is compared exactly.
    events.erase(std::remove_if(events.begin(), events.end(),
                                [](const std::string& event) { return event.rfind("Piece ", 0) == 0 || event.rfind("SectionComplete", 0) == 0; }),
                 events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"FileList 4 32768", "CheckingStarted", "Initialized 235537 0 0", "PriorityInfo", "DownloadFinished",
                                                "Complete", "AllPieces"}));
    EXPECT_EQ(run.recorder.Pieces().size(), 10u);
    EXPECT_EQ(run.recorder.threads.size(), 1u);
    for (const TreeFile& file : kFiles)
        EXPECT_EQ(Md5OfFile(folder.Path() + "/tree/" + file.path), Md5OfFile(seed.Path() + "/tree/" + file.path)) << file.path;
    EXPECT_EQ(Statistic(*run.component, "direct_download"), 0.0);
    EXPECT_EQ(Statistic(*run.component, "p2p_download"), Statistic(*run.component, "downloaded"));
    // A lower bound: the counter has to cover the file bytes and may hold more.
    EXPECT_GE(Statistic(*run.component, "p2p_download"), 235537.0);

    // Ended before aria2c starts. With the first seed still there, aria2c could take bytes from
    // it, and the upload count checked at the end could fall short of the tree's size.
    transmission.reset();
    TempFolder copy;
    // With false aria2c exits once it has the whole torrent, which is what the loop waits for; the
    // next test passes true to keep it seeding.
    Program aria(Aria2(torrentPath, copy.Path(), TestSupport::FreeLoopbackPort(), false), work.Path() + "/aria2.log");
    for (int i = 0; i < kLimitMs / 100 && aria.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(aria.Running()) << ReadFile(work.Path() + "/aria2.log");
    for (const TreeFile& file : kFiles)
        EXPECT_EQ(Md5OfFile(copy.Path() + "/tree/" + file.path), Md5OfFile(seed.Path() + "/tree/" + file.path)) << file.path;
    // The component has been joined but is still alive, and that is what serves aria2c. Destroying
    // the run earlier would take away the one remaining source.
    EXPECT_GE(Statistic(*run.component, "uploaded"), 235537.0);
}

// A web seed and an aria2c seed of one torrent: with peer-to-peer off only the web seed
// serves; switched on mid-download, both do.
TEST(DownloaderComponent, PeerToPeerSwitchedOnMidDownload)
{
    Tracker tracker;
    // At 16 KB per second on one connection the tree takes about 14 seconds, which leaves time to
    // watch the web seed alone and then both sources.
    WebSeed web("limit_rate 16k;");
    TempFolder work, folder;
    {
        // The tracker's list needs the torrent, which needs the tree: made twice, same bytes.
        WriteTree(work.Path(), "tree", kFiles, 11);
        // This torrent names no web seed, while the one from web.Start does. A torrent's info hash
        // covers just its info dictionary, so both stand for the same torrent at the tracker.
        ASSERT_TRUE(tracker.Start(MakeTorrent(work.Path(), "tree", kPieceSize, {tracker.Url()}, {})));
    }
    ASSERT_TRUE(web.Start({tracker.Url()}));
    // aria2c seeds straight from the folder nginx serves, so the pad files have to be there as
    // well.
    WritePadFiles(web.root.Path(), web.torrent);
    // The seed sends slowly too, so that its connection lasts over several status rows: the
    // layer counts a peer's bytes while it is connected.
    std::vector<std::string> seedArgs = Aria2(web.torrentPath, web.root.Path(), TestSupport::FreeLoopbackPort(), true);
    // Inserted one place before the end, so that the last argument stays last.
    seedArgs.insert(seedArgs.end() - 1, "--max-overall-upload-limit=16K");
    Program aria(seedArgs, work.Path() + "/aria2.log");

    LoopbackEngine loopback(false);
    StageRun run(web.torrentPath, folder.Path(), loopback.engine);
    ASSERT_TRUE(run.component->Start());
    // Waits for the first web seed bytes. The loop also stops when the run ends, so a failed
    // download shows up in the check below without using up the time limit.
    for (int i = 0; i < kLimitMs / 50 && Statistic(*run.component, "direct_download") == 0.0 && run.component->IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(Statistic(*run.component, "direct_download"), 0.0);
    EXPECT_EQ(Statistic(*run.component, "p2p_download"), 0.0) << "peer-to-peer off: the web seed only";
    // Gives a peer time to connect, so that the second zero means more than a reading taken right
    // at the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Statistic(*run.component, "p2p_download"), 0.0);
    // Kept to show later that the web seed went on delivering after the switch and was not
    // replaced by the peer.
    const double directAtSwitch = Statistic(*run.component, "direct_download");
    loopback.engine.SetP2PEnabled(true);
    double p2pSeen = 0;
    for (int i = 0; i < kLimitMs / 50 && run.component->IsRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The highest reading is kept, so one status row with peer bytes is enough wherever it
        // falls in the run.
        p2pSeen = std::max(p2pSeen, Statistic(*run.component, "p2p_download"));
    }
    EXPECT_GT(p2pSeen, 0.0) << ReadFile(work.Path() + "/aria2.log");
    ASSERT_TRUE(run.component->Join());
    EXPECT_EQ(run.component->GetErrorCode(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the statistics of a status row after the end
    EXPECT_GT(Statistic(*run.component, "p2p_download"), 0.0) << ReadFile(work.Path() + "/aria2.log");
    EXPECT_GT(Statistic(*run.component, "direct_download"), directAtSwitch);
    // Holds across three separate readings because the run is over and the last status row has had
    // time to arrive. The two sources have to add up to the total exactly.
    EXPECT_EQ(Statistic(*run.component, "downloaded"), Statistic(*run.component, "p2p_download") + Statistic(*run.component, "direct_download"));
    web.ExpectSameFiles(folder.Path());
}

} // namespace
