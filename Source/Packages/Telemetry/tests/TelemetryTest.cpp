// Statistics fields, the announce requests (against a stand-in tracker on 127.0.0.1, in both
// builds), the install identifier and the machine identity.
#include "Packages/Telemetry/InstallId.h"
#include "Packages/Telemetry/MachineId.h"
#include "Packages/Telemetry/Tracker.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Reporting state, fields and environment are shared by the whole process, so the fixture clears
// them around each test.
class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tracker::ResetForTesting();
        // ResetForTesting does not touch the field list, so the names are removed one by one. A
        // test that sets a new name has to add it here, or its field may appear in another test's
        // report.
        for (const char* name : {"stg", "sta", "err", "msg", "a", "b", "c", "d"})
            ReportV2::RemoveField(name);
    }
    // A host left in the environment would replace the regional hosts that other tests expect.
    void TearDown() override { unsetenv("VANTRELL_TRACKER_HOST"); }
};

TEST_F(TelemetryTest, FieldsMoveToTheEndAndAreEncoded)
{
    Tracker::Initialize("VIDA", "1234", "enUS");
    ReportV2::SetInt("stg", 1000);
    ReportV2::SetInt("sta", 0);
    EXPECT_EQ(ReportV2::StatsWithFields(), "&stats=app=VIDA,ver=1234,lang=enUS,stg=1000,sta=0");
    // Setting "stg" again must move it behind "sta", not change it in place.
    ReportV2::SetInt("stg", 5);
    // 2 to the power 40 does not fit in 32 bits, so a value narrowed on the way would show up.
    ReportV2::SetInt64("b", 1ll << 40);
    // The value contains the separators of both the query and the stats list; encoded, it must
    // remain a single field.
    ReportV2::SetString("c", "x&key=1,y=2 z");
    EXPECT_EQ(ReportV2::StatsWithFields(),
              "&stats=app=VIDA,ver=1234,lang=enUS,sta=0,stg=5,b=1099511627776,c=x%26key%3D1%2Cy%3D2%20z");
    ReportV2::SetString("d", std::string(400, 'v').c_str());
    // "d=" and 400 letters make 402 characters before the cut.
    EXPECT_EQ(ReportV2::Fields().back()->Format().size(), 255u);
    for (const char* name : {"stg", "sta", "b", "c", "d"})
        ReportV2::RemoveField(name);
    EXPECT_TRUE(ReportV2::Fields().empty());
    // The first seven characters pass unchanged; the space, 0x01 and 0xFF grow to three characters
    // each.
    EXPECT_EQ(Tracker::UrlEncode(std::string("aZ9_.-/ \x01\xff", 10)), "aZ9_.-/%20%01%FF");
}

TEST_F(TelemetryTest, AnnounceUrlsKeysAndPeerIds)
{
    // The unknown locale must not be remembered as a choice, or the next call could not pick the
    // us host.
    EXPECT_EQ(Tracker::GetAnnounceUrl("enAU"), "");
    EXPECT_EQ(Tracker::GetAnnounceUrl("ENus"), "http://us.tracker.vantrell.invalid:3724/announce");
    EXPECT_EQ(Tracker::GetAnnounceUrl("deDE"), "http://us.tracker.vantrell.invalid:3724/announce"); // chosen once
    // The URL is chosen once, so another region can be tried only after a reset.
    Tracker::ResetForTesting();
    EXPECT_EQ(Tracker::GetAnnounceUrl("zhTW"), "http://tw.tracker.vantrell.invalid:3724/announce");
    Tracker::ResetForTesting();
    // Set before the URL is chosen, because the variable is read only at that moment.
    setenv("VANTRELL_TRACKER_HOST", "127.0.0.1:4000", 1);
    EXPECT_EQ(Tracker::GetAnnounceUrl("frFR"), "http://127.0.0.1:4000/announce");

    const std::string key = Tracker::GetKey();
    ASSERT_EQ(key.size(), 8u);
    EXPECT_EQ(key.find_first_not_of("012345678"), std::string::npos);
    EXPECT_EQ(Tracker::GetKey(), key);

    // The two 0x99 bytes lie at positions 10 and 11, past the ten that are used, so they must not
    // show up in the peer id.
    const uint8_t id[16] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30, 0x40, 0x5f, 0x99, 0x99};
    Tracker::SetInstallId(id);
    EXPECT_STREQ(Tracker::GetPeerId(), "0001ABCDEF102030405F");
    const std::string started = Tracker::BuildAnnounceRequest("&stats=app=X", true);
    EXPECT_EQ(started, "http://127.0.0.1:4000/announce?info_hash=DOTRYTARNHOLDKEEPERS&peer_id=0001ABCDEF102030405F"
                       "&key=" + key + "&port=3724&uploaded=0&downloaded=0&left=1&event=started&stats=app=X");
    const std::string stopped = Tracker::BuildAnnounceRequest("&stats=app=X", false);
    EXPECT_EQ(stopped.find("&stats="), std::string::npos);
    EXPECT_NE(stopped.find("&uploaded=0&downloaded=1&left=0&event=stopped"), std::string::npos);
}

// Fetches the queries the tracker script has recorded, one per line, oldest first. The fetch
// itself must not be recorded, since the counts below leave no room for it.
std::vector<std::string> Queries(uint16_t port)
{
    std::vector<std::string> lines;
    std::istringstream text(TestSupport::LoopbackGet(port, "/__queries"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(TelemetryTest, SendsReachTheTrackerInBothBuilds)
{
    TestSupport::ScriptServer tracker(TestSupport::ScriptFolder() + "/announce_tracker.py");
    ASSERT_TRUE(tracker.Start());
    setenv("VANTRELL_TRACKER_HOST", ("127.0.0.1:" + std::to_string(tracker.Port())).c_str(), 1);

    // Nothing before initialisation.
    ReportV2::Send();
    // Neither the enabled flag nor an announce URL is set at this point.
    EXPECT_TRUE(Queries(tracker.Port()).empty());

    ASSERT_NE(Tracker::Initialize("VIDA", "77", "enUS"), "");
    ReportV2::SetInt("stg", 1000);
    ReportV2::SetInt("sta", 0);
    ReportV2::Send();
    ReportV2::RemoveField("sta");
    ReportV2::RemoveField("stg");
    ReportV2::SendStageNumber(3, 1, 0);
    ReportV2::SendStageNumber(3, 1, 42);
    ReportV2::SendMessage("a b");
    auto queries = Queries(tracker.Port());
    // Four reports with two announces each. The agent build waits for every answer, so even
    // positions hold started and odd ones stopped.
    ASSERT_EQ(queries.size(), 8u);
    EXPECT_NE(queries[0].find("&event=started&stats=app=VIDA,ver=77,lang=enUS,stg=1000,sta=0"), std::string::npos);
    EXPECT_NE(queries[1].find("&event=stopped"), std::string::npos);
    EXPECT_NE(queries[2].find("&stats=app=VIDA,ver=77,lang=enUS,stg=3,sta=1"), std::string::npos);
    EXPECT_EQ(queries[2].find(",err="), std::string::npos);
    EXPECT_NE(queries[4].find(",stg=3,sta=1,err=42"), std::string::npos);
    EXPECT_NE(queries[6].find(",msg=a%20b"), std::string::npos);

    // The setup program's build waits for neither announce; both arrive, in either order,
    // since the two requests run side by side.
    ReportV2::SendStage<Tracker::BootstrapperBuild>("setup", 2);
    bool arrived = false;
    // Polls for at most 500 times 20 ms, about ten seconds, and stops as soon as the eight earlier
    // queries have become ten.
    for (int i = 0; i < 500 && !arrived; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        arrived = Queries(tracker.Port()).size() == 10;
    }
    ASSERT_TRUE(arrived);
    queries = Queries(tracker.Port());
    const bool startedFirst = queries[8].find("&event=started") != std::string::npos;
    const std::string& started = startedFirst ? queries[8] : queries[9];
    const std::string& stopped = startedFirst ? queries[9] : queries[8];
    EXPECT_NE(started.find("&event=started&stats=app=VIDA,ver=77,lang=enUS,stg=setup,sta=2"), std::string::npos);
    EXPECT_NE(stopped.find("&event=stopped"), std::string::npos);
}

TEST(InstallId, KeptPrivateAndReplacedWhenUntrusted)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/InstallId_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    uint8_t first[16], again[16], other[16];
    ASSERT_TRUE(Tracker::LoadOrCreateInstallId(folder.string(), first));
    struct stat st {};
    ASSERT_EQ(stat((folder / "Tracker.id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 16);
    ASSERT_TRUE(Tracker::LoadOrCreateInstallId(folder.string(), again));
    EXPECT_EQ(std::memcmp(first, again, 16), 0);
    // Once others may read and write the file, its content must no longer be accepted, so the next
    // load has to give a different identifier.
    chmod((folder / "Tracker.id").c_str(), 0666);
    ASSERT_TRUE(Tracker::LoadOrCreateInstallId(folder.string(), other));
    EXPECT_NE(std::memcmp(first, other, 16), 0);
    fs::remove(folder / "Tracker.id");
    ASSERT_TRUE(Tracker::LoadOrCreateInstallId(folder.string(), again));
    EXPECT_NE(std::memcmp(other, again, 16), 0);
    // Exactly one entry: replacing the identifier must not leave a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    fs::remove_all(folder);
}

TEST(MachineId, RecordLayoutAndStableDigest)
{
    uint8_t record[MachineId::kRecordSize];
    MachineId::BuildRecord(record);
    char host[256];
    MachineId::GetHostName(host);
    // Compares all 256 bytes, so the zero filling after the name is checked as well.
    EXPECT_EQ(std::memcmp(record, host, 256), 0);
    // The two bytes between the six-byte address and the first integer stay zero.
    EXPECT_EQ(record[262], 0);
    EXPECT_EQ(record[263], 0);
    EXPECT_EQ(record[264], 1); // word 6 of the system description
    uint64_t capacity = 0;
    // Copied in native byte order, so the comparison expects a little-endian host.
    std::memcpy(&capacity, record + 288, 8);
    EXPECT_EQ(capacity, MachineId::GetBootVolumeInfo());
    EXPECT_GT(capacity, 0u);
    uint8_t a[16], b[16];
    ASSERT_TRUE(MachineId::Get(a));
    ASSERT_TRUE(MachineId::Get(b));
    // The two results are computed separately, so equality shows that the record came out the same
    // twice.
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

} // namespace
