/*
 * Tests bitfields that several openers of one file share through an object in /dev/shm, named by a
 * key made from the path and the bitfield's byte count. The first user fills the object from its
 * own bits, later ones join and adopt what is there, and the last to detach removes it. Helper
 * processes act as the other side, and the lines exchanged with them fix the order of steps. The
 * last test goes through System::Startup to see which factory real partial files get.
 */
#include "Packages/Storage/Bitfield.h"
#include "Packages/Storage/PartialFile.h"
#include "StorageTestUtil.h"

#include "System/PathKey.h"
#include "System/SystemInfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>

using namespace Vantrell;
using namespace Vantrell::Storage;
using StorageTest::Child;
using StorageTest::TempDir;

namespace {

// Takes bytes, not bits, rounded up: 100 bits make 13, 64 make 8 and 40 make 5. With the wrong
// count the key names another object.
std::string ObjectPath(const std::string& path, uint32_t bytes)
{
    return "/dev/shm/" + String::MakePathKey(path.c_str(), bytes);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Installs the shared factory for one test and puts the local one back afterwards.
class SharedFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { InstallSharedFactory(); }
    void TearDown() override { RemoveSharedFactory(); }

    // The source only supplies the starting bits and is destroyed before the return, so the result
    // must not depend on it. The caller hands the result back to the factory's Destroy.
    Bitfield* Share(const std::string& path, uint32_t bits, std::initializer_list<uint32_t> set = {})
    {
        IBitfieldFactory* factory = GetBitfieldFactory();
        Bitfield* source = factory->Create(bits);
        for (uint32_t n : set)
            SetBit(source, n);
        Bitfield* shared = factory->CreateForFile(path.c_str(), bits, source);
        factory->Destroy(source);
        return shared;
    }
};

} // namespace

TEST(PathKey, CaseAndBackslashesDoNotMatterButTheByteCountDoes)
{
    // Besides case and backslashes, the doubled slash is folded as well, so all these spellings
    // lead to one object.
    EXPECT_EQ(String::MakePathKey("/Tmp/Game\\Data//file.BIN", 10), String::MakePathKey("/tmp/game/data/file.bin", 10));
    EXPECT_NE(String::MakePathKey("/tmp/game/data/file.bin", 10), String::MakePathKey("/tmp/game/data/file.bin", 11));
    const std::string key = String::MakePathKey("/x", 1);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(SharedFactoryTest, TwoProcessesSeeEachOthersBitsThroughOneObject)
{
    TempDir dir;
    const std::string path = dir / "shared.bin";
    Bitfield* mine = Share(path, 100, {3});
    ASSERT_TRUE(mine);
    EXPECT_FALSE(mine->joined);
    const std::string object = ObjectPath(path, 13);
    struct stat st;
    ASSERT_EQ(::stat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        Child other({VANTRELL_STORAGEHELPER, "attach", path, "100", "5"});
        // The line proves that the child has joined, seen bit 3 and set bit 5, so the test of bit
        // 5 below cannot run too early.
        EXPECT_EQ(other.ReadLine(), "joined=1 bits=3,5");
        EXPECT_TRUE(TestBit(mine, 5));
        // Set before "go" is sent, so the child's next report has to include 7.
        SetBit(mine, 7);
        other.WriteLine("go");
        EXPECT_EQ(other.ReadLine(), "bits=3,5,7");
        // Once the child has ended, this process is the only one attached, and the object must
        // still exist.
        EXPECT_EQ(other.Wait(), 0);
    }
    EXPECT_TRUE(Exists(object)) << "still attached here";
    GetBitfieldFactory()->Destroy(mine);
    EXPECT_FALSE(Exists(object)) << "the last detacher removes the object";
}

TEST_F(SharedFactoryTest, KilledAttachersSlotIsClearedByTheNext)
{
    TempDir dir;
    const std::string path = dir / "dead.bin";
    {
        Child holder({VANTRELL_STORAGEHELPER, "hold", path, "64", "9"});
        ASSERT_EQ(holder.ReadLine(), "ready");
        // A kill leaves no chance to detach, so the object stays behind with the dead process's
        // slot and bit 9 in it.
        holder.Kill();
        holder.Wait();
    }
    ASSERT_TRUE(Exists(ObjectPath(path, 8))) << "a killed attacher leaves its object";
    // Attaching has to notice that the slot's owner is dead; otherwise this opener would join,
    // adopt bit 9 and never become the last to detach.
    Bitfield* mine = Share(path, 64, {1});
    ASSERT_TRUE(mine);
    EXPECT_FALSE(mine->joined) << "the sole live user fills the object";
    EXPECT_TRUE(TestBit(mine, 1));
    EXPECT_FALSE(TestBit(mine, 9)) << "the dead process's bits are gone";
    GetBitfieldFactory()->Destroy(mine);
    EXPECT_FALSE(Exists(ObjectPath(path, 8)));
}

TEST_F(SharedFactoryTest, OpenersInOneProcessShareAndKeepTheirSlotUntilTheLast)
{
    TempDir dir;
    const std::string path = dir / "Case.bin";
    Bitfield* first = Share(path, 40, {2});
    std::string other = path;
    // A backslash and upper case give another spelling with the same key, so the second opener
    // must join the first one's object.
    other.replace(other.rfind('/'), 1, "\\");
    for (char& c : other)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    Bitfield* second = Share(other, 40);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(second->joined);
    EXPECT_TRUE(TestBit(second, 2)) << "the second opener adopts the first one's bits";
    // 41 bits need six bytes where 40 need five, which changes the key.
    Bitfield* otherSize = Share(path, 41);
    ASSERT_TRUE(otherSize);
    EXPECT_FALSE(TestBit(otherSize, 2)) << "another byte count is another object";
    GetBitfieldFactory()->Destroy(otherSize);

    GetBitfieldFactory()->Destroy(first);
    EXPECT_TRUE(Exists(ObjectPath(path, 5))) << "the process still has an attachment";
    // Set after the first opener has left, so the third can only see it if the object lived on
    // through the second.
    SetBit(second, 4);
    Bitfield* third = Share(path, 40);
    EXPECT_TRUE(third->joined);
    EXPECT_TRUE(TestBit(third, 4));
    GetBitfieldFactory()->Destroy(second);
    GetBitfieldFactory()->Destroy(third);
    EXPECT_FALSE(Exists(ObjectPath(path, 5)));
}

TEST_F(SharedFactoryTest, DamagedObjectIsMadeAnew)
{
    TempDir dir;
    const std::string path = dir / "damaged.bin";
    const std::string name = "/" + String::MakePathKey(path.c_str(), 4);
    for (int damage = 0; damage < 2; ++damage) {
        // O_EXCL makes this fail if the object of the previous round is still there, so each round
        // starts from an object damaged here.
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        if (damage == 0) {
            ASSERT_EQ(::ftruncate(fd, 10), 0); // wrong size
        } else {
            // The size is right this time, header plus four bytes for 32 bits, so only the count
            // gives the damage away.
            ASSERT_EQ(::ftruncate(fd, off_t(SharedMapping::HeaderSize() + 4)), 0);
            const int32_t negative = -5; // attach count below 0
            ASSERT_EQ(::pwrite(fd, &negative, 4, 4), 4);
        }
        ::close(fd);
        Bitfield* field = Share(path, 32, {0});
        ASSERT_TRUE(field) << "damage " << damage;
        EXPECT_TRUE(TestBit(field, 0));
        GetBitfieldFactory()->Destroy(field);
        EXPECT_FALSE(Exists("/dev/shm" + name));
    }
}

// The threads here own the lowest four bits of each byte, 256 of the 512; the full count at the
// end needs the helper to set the rest. Both sides change the same bytes, so an update that is not
// atomic would write back a neighbour's old bit and lose its change.
TEST_F(SharedFactoryTest, TwoProcessesFlippingBitsOfTheSameBytesLoseNone)
{
    TempDir dir;
    const std::string path = dir / "flip.bin";
    constexpr uint32_t kBits = 512;
    constexpr int kRounds = 4000;
    Bitfield* mine = Share(path, kBits);
    ASSERT_TRUE(mine);
    Child other({VANTRELL_STORAGEHELPER, "flip", path, std::to_string(kBits), "4", std::to_string(kRounds)});
    ASSERT_EQ(other.ReadLine(), "ready");
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([mine, t] {
            for (int r = 0; r < kRounds; ++r)
                for (uint32_t n = t; n < kBits; n += 8) {
                    if (r % 2 == 0)
                        SetBit(mine, n);
                    else
                        ClearBit(mine, n);
                }
            // The last round, 3999, is odd and clears the bits, so they are set once more before
            // the count.
            for (uint32_t n = t; n < kBits; n += 8)
                SetBit(mine, n);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(CountBits(mine), kBits);
    GetBitfieldFactory()->Destroy(mine);
}

TEST(StorageStartup, StartupModeDecidesWhetherPartialFilesShareBitfields)
{
    // Must come before System::Startup, which picks the factory according to the mode.
    RegisterStorageFactories();
    TempDir dir;
    const std::string path = dir / "startup.bin";
    const std::vector<uint8_t> block(kBlockSize, 1);
    for (int mode : {0, 1}) {
        System::Startup(mode);
        EXPECT_EQ(dynamic_cast<SharedLocalityFactory*>(GetBitfieldFactory()) != nullptr, mode == 0);
        std::unique_ptr<PartialFile> a(PartialFile::Open(File::GetStack(), path.c_str(), 4 * kBlockSize, 1, nullptr));
        std::unique_ptr<PartialFile> b(PartialFile::Open(File::GetStack(), path.c_str(), 4 * kBlockSize, 1, nullptr));
        ASSERT_TRUE(a && b);
        // Mode 0 writes block 1 and mode 1 writes block 2. The first bit is already on disk in the
        // second round, so reusing block 1 would make b see it without any sharing.
        ASSERT_TRUE(a->WriteBlocks(block.data(), (1 + mode) * int64_t(kBlockSize), kBlockSize));
        EXPECT_EQ(b->IsBlockPresent(uint32_t(1 + mode)), mode == 0) << "mode " << mode;
        // Both files close before Shutdown puts the local factory back, so that their bitfields
        // are returned while the factory that made them is still installed.
        a.reset();
        b.reset();
        System::Shutdown();
        EXPECT_EQ(GetBitfieldFactory(), GetLocalBitfieldFactory());
    }
}
