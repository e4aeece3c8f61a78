#include "System/Util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace Vantrell;
using Util::TransferStats;

TEST(UtilNumberText, ConvertsBetweenNumbersAndText)
{
    EXPECT_EQ("ff", String::FormatHex64(255));
    EXPECT_EQ("0", String::FormatHex64(0));
    EXPECT_EQ("ffffffffffffffff", String::FormatHex64(UINT64_MAX));
    EXPECT_EQ("-9223372036854775808", String::FormatInt64(INT64_MIN));
    EXPECT_EQ("9223372036854775807", String::FormatInt64(INT64_MAX));
    EXPECT_EQ("1.50", String::FormatDouble(1.5));
    // The sign survives rounding to two decimals, so a small negative number reads as negative
    // zero.
    EXPECT_EQ("-0.00", String::FormatDouble(-0.001));

    EXPECT_EQ(9000000000LL, String::ToInt64("9000000000"));
    // Parsing skips a leading space and stops at the first character that is not a digit.
    EXPECT_EQ(-12LL, String::StringToInt64(std::string(" -12x")));
    EXPECT_EQ(42, String::ToInt(std::string("42abc")));
    EXPECT_EQ(7, String::CToInt("7"));
    EXPECT_EQ(0, String::CToInt(nullptr));
    EXPECT_EQ(0, String::ToInt64(nullptr));
}

namespace {

uint32_t gTick = 0;
uint32_t FakeTick() { return gTick; }

class UtilTransferStats : public ::testing::Test {
protected:
    // The tick and its source must be in place before Init, which takes the start tick from them:
    // the first test expects 1000 straight after this.
    void SetUp() override
    {
        gTick = 1000;
        TransferStats::SetTickSource(&FakeTick);
        TransferStats::Init();
    }
    // The statistics are shared by the whole process, so the fake tick is detached first and the
    // totals and samples are then reset for whatever test runs next.
    void TearDown() override
    {
        TransferStats::SetTickSource(nullptr);
        TransferStats::Init();
    }
    static void AddAt(uint32_t tick, uint64_t bytes)
    {
        gTick = tick;
        TransferStats::AddBytes(bytes);
    }
};

} // namespace

TEST_F(UtilTransferStats, SamplesAreAtLeast101MsApart)
{
    EXPECT_EQ(1000u, TransferStats::StartTick());
    EXPECT_EQ(0u, TransferStats::Rate());

    AddAt(1200, 100);
    EXPECT_EQ(1u, TransferStats::NewestIndex());
    AddAt(1250, 50); // 50 ms later: counted, no sample
    EXPECT_EQ(150u, TransferStats::Total());
    EXPECT_EQ(1u, TransferStats::NewestIndex());
    EXPECT_EQ(100u, TransferStats::GetSample(1).total);

    AddAt(1300, 1); // 100 ms after the newest sample: still none
    EXPECT_EQ(1u, TransferStats::NewestIndex());
    AddAt(1301, 9); // 101 ms
    EXPECT_EQ(2u, TransferStats::NewestIndex());
    // The bytes that made no sample of their own are not lost: 100 + 50 + 1 + 9 = 160.
    EXPECT_EQ(160u, TransferStats::GetSample(2).total);
    EXPECT_EQ(1301u, TransferStats::GetSample(2).tick);
}

TEST_F(UtilTransferStats, RateLeavesOutTheNewestSample)
{
    AddAt(1200, 1000);
    EXPECT_EQ(0u, TransferStats::Rate()); // one sample: nothing besides the newest

    AddAt(1500, 3000); // two samples: the newest against the start tick, 4000 B in 500 ms
    EXPECT_EQ(8000u, TransferStats::Rate());
    EXPECT_EQ("b,8000", TransferStats::FormatRate());

    // The 96000 bytes belong to the newest sample and stay out. The other two lie at 1200 and
    // 1500, so 3000 / 300 = 10 bytes per millisecond, or 10000 per second.
    AddAt(2000, 96000); // three: the two older samples, 3000 B in 300 ms
    EXPECT_EQ(10000u, TransferStats::Rate());
}

TEST_F(UtilTransferStats, RateUsesWholeBytesPerMillisecond)
{
    // The division comes before the scaling to seconds and drops the fraction: 999 / 1000 is 0,
    // and 0 * 1000 stays 0. Scaling first would give 999 here and 832 for the second check.
    AddAt(1200, 100);
    AddAt(2200, 999);
    AddAt(2400, 0);
    EXPECT_EQ(0u, TransferStats::Rate()); // 999 B in 1000 ms
    AddAt(2600, 0);
    EXPECT_EQ(0u, TransferStats::Rate()); // 999 B in 1200 ms
}

TEST_F(UtilTransferStats, RateAcrossTheWrappedRing)
{
    uint32_t tick = 1000;
    for (int i = 0; i < 60; ++i) {
        tick += 200;
        // The last two of the 60 samples carry 50000 bytes. The 60th is the newest and is left
        // out, so just the 59th shows up in the rate: 98000 bytes in 9800 ms, which makes 10000.
        AddAt(tick, i < 58 ? 1000 : 50000);
    }
    EXPECT_EQ(60u % TransferStats::kSampleCount, TransferStats::NewestIndex());
    // Oldest and newest considered are 49 samples apart, the last of them carrying 50000 B.
    EXPECT_EQ(uint32_t((48 * 1000 + 50000) / (49 * 200) * 1000), TransferStats::Rate());
}

TEST_F(UtilTransferStats, StartReportStampsTheStartAndSamples)
{
    AddAt(1200, 10);
    gTick = 5000;
    // The report moves the start tick and takes a sample although no bytes were added, while the
    // total of 10 is kept.
    TransferStats::StartReport();
    EXPECT_TRUE(TransferStats::Reported());
    EXPECT_EQ(5000u, TransferStats::StartTick());
    EXPECT_EQ(2u, TransferStats::NewestIndex());
    EXPECT_EQ(10u, TransferStats::Total());
}

TEST(UtilRandom, FollowsTheRecurrenceFromItsSeed)
{
    Util::SeedRandom(1);
    EXPECT_EQ(0x41C6967Eu, Util::Random());
    EXPECT_EQ(0x2781C46Bu, Util::Random());
    EXPECT_EQ(0xF94B95FBu, Util::Random());

    // Seeding again with the same value restarts the sequence, whatever was drawn before.
    Util::SeedRandom(1);
    EXPECT_EQ(0x41C6967Eu, Util::Random());
}

namespace {

// The throttle takes a plain function, which cannot carry a fixture with it, so this pointer leads
// RecordSleep to the running test's list. It is null outside a UtilThrottle test, and RecordSleep
// must not be called then.
std::vector<uint32_t>* gSlept = nullptr;
bool RecordSleep(uint32_t ms)
{
    gSlept->push_back(ms);
    return true;
}

class UtilThrottle : public ::testing::Test {
protected:
    void SetUp() override { gSlept = &slept; }
    void TearDown() override { gSlept = nullptr; }
    std::vector<uint32_t> slept;
    Util::BandwidthThrottle throttle{&RecordSleep};
};

} // namespace

TEST_F(UtilThrottle, SleepsOffMoreThanTenMillisecondsOwed)
{
    throttle.SetRate(1000);
    throttle.Throttle(5, 0); // 5 ms owed: kept
    EXPECT_TRUE(slept.empty());
    EXPECT_NEAR(5e6, double(throttle.Budget()), 1e3);

    // At 1000 bytes per second a byte costs 1 ms. The second argument is elapsed time in
    // nanoseconds and pays off debt: 5 + 20 - 2 = 23.
    throttle.Throttle(20, 2000000); // +20 ms - 2 ms: 23 ms owed
    ASSERT_EQ(1u, slept.size());
    EXPECT_EQ(23u, slept[0]);
    // RecordSleep returns at once, yet the debt is gone: the throttle deducts the milliseconds it
    // asked for, and just a remainder below 1 ms may stay.
    EXPECT_GE(throttle.Budget(), 0);
    EXPECT_LT(throttle.Budget(), 1000000);
}

TEST_F(UtilThrottle, KeepsAtMostOneSecondOfCredit)
{
    throttle.SetRate(1000);
    // Five idle seconds would earn five seconds of credit. The budget counts nanoseconds, with
    // credit negative, and stops at one second.
    throttle.Throttle(0, 5000000000LL);
    EXPECT_EQ(-1000000000, throttle.Budget());
    throttle.Throttle(1500, 0); // 1.5 s owed against 1 s credit
    ASSERT_EQ(1u, slept.size());
    EXPECT_EQ(500u, slept[0]);
}

TEST_F(UtilThrottle, FixedDelayComesFirstAndNoRateMeansNoLimit)
{
    throttle.SetDelay(3);
    throttle.SetRate(0);
    // Without a rate the million bytes add no debt, so the fixed 3 ms is the single sleep and the
    // budget stays 0.
    throttle.Throttle(1000000, 0);
    EXPECT_EQ((std::vector<uint32_t>{3}), slept);
    EXPECT_EQ(0, throttle.Budget());
}

namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // Keeps the name pointer without copying the text, so the name must outlive the object; the
    // tests pass literals. The old value is copied before setenv, which may invalidate what getenv
    // returned. A null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class UtilSharedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrell-shared-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Answers the permission bits without the file type, or 0 when stat fails. Since 0 would pass
    // the permission checks, is_directory has to be checked as well.
    static mode_t ModeOf(const std::string& path)
    {
        struct stat info;
        return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    std::string root;
};

} // namespace

TEST_F(UtilSharedFolder, TheSharedRootSettingWins)
{
    const std::string users = root + "/machine/Users";
    // The trailing slash must not show up doubled in the resulting path.
    ScopedEnv shared("VANTRELL_SHARED_ROOT", (users + "/").c_str());
    ScopedEnv data("XDG_DATA_HOME", (root + "/data").c_str());

    EXPECT_EQ(users + "/Shared/Vantrell", System::GetSharedVantrellFolder());
    EXPECT_TRUE(std::filesystem::is_directory(users));
    const mode_t mode = ModeOf(users);
    EXPECT_EQ(0u, mode & 0022) << std::oct << mode; // never group- or world-writable
    // No bit outside 0755 may be set, but a stricter umask may clear more: 0750 passes, 0775 does
    // not.
    EXPECT_EQ(0755u & mode, mode);
    EXPECT_FALSE(std::filesystem::exists(users + "/Shared")); // only the users folder is made
    EXPECT_FALSE(std::filesystem::exists(root + "/data"));
}

TEST_F(UtilSharedFolder, DefaultsBelowTheUsersDataFolder)
{
    // An empty setting counts as not set, so the data folder decides.
    ScopedEnv shared("VANTRELL_SHARED_ROOT", "");
    {
        ScopedEnv data("XDG_DATA_HOME", (root + "/data").c_str());
        EXPECT_EQ(root + "/data/Vantrell/Users/Shared/Vantrell", System::GetSharedVantrellFolder());
        EXPECT_TRUE(std::filesystem::is_directory(root + "/data/Vantrell/Users"));
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "relative/data"); // not absolute: ignored
        ScopedEnv home("HOME", (root + "/home").c_str());
        EXPECT_EQ(root + "/home/.local/share/Vantrell/Users/Shared/Vantrell", System::GetSharedVantrellFolder());
    }
}

TEST_F(UtilSharedFolder, EmptyWhenTheFolderCannotBeMade)
{
    const std::string file = root + "/file";
    std::ofstream(file) << "x";
    ScopedEnv shared("VANTRELL_SHARED_ROOT", file.c_str());
    EXPECT_EQ("", System::GetSharedVantrellFolder());

    // Replaces the same variable a second time. Destruction runs in reverse order, so this object
    // puts back the file path and the first one then restores the original value. The path now
    // lies below a plain file, where no folder can be made.
    ScopedEnv below("VANTRELL_SHARED_ROOT", (file + "/Users").c_str());
    EXPECT_EQ("", System::GetSharedVantrellFolder());
}
