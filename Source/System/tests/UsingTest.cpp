/*
 * Exercises a registry that counts the uses of named modules and runs a module's shutdown function
 * once no use is left. A module declared or found by name gets a record, reached through a hash
 * table; dependencies add edges that hold a use on the module they point to. Releasing the last
 * use shuts the module down and drops its edges, which may make further modules due. The fixture
 * tests work on a fresh registry and compare the order in the shutdown log, while the last test
 * uses the registry shared by the whole process.
 */
#include "System/Using.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace Vantrell;
using Using::Registry;

namespace {

// A module name whose hash starts probing at the given slot, different from those in `avoid`.
std::string NameForSlot(uint32_t slot, const std::vector<std::string>& avoid = {})
{
    // Tries mod0, mod1 and so on until a hash fits. The search gives the same answer each time, so
    // a caller that wants a second name for a slot must pass the first in `avoid`.
    for (int i = 0;; ++i) {
        std::string name = "mod" + std::to_string(i);
        if (Using::HashName(name.c_str()) % Registry::kSlotCount != slot)
            continue;
        bool taken = false;
        for (const std::string& other : avoid)
            taken = taken || other == name;
        if (!taken)
            return name;
    }
}

// Shutdown functions carry no context, so the tests log into this list.
std::vector<std::string> gShutdownLog;
// Lets a shutdown function reach the registry under test, as it receives no arguments. Set in
// SetUp and cleared in TearDown, before the fixture destroys the registry.
Registry* gActive = nullptr;

void ShutA() { gShutdownLog.push_back("A"); }
void ShutB() { gShutdownLog.push_back("B"); }
void ShutC() { gShutdownLog.push_back("C"); }
void ShutX() { gShutdownLog.push_back("X"); }
void ShutAReleasingX()
{
    // Logged before the release, because the release runs X's shutdown inside this call and the
    // expected order is A, X.
    gShutdownLog.push_back("A");
    gActive->ReleaseUse("X");
}

class UsingRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry = std::make_unique<Registry>();
        gActive = registry.get();
        gShutdownLog.clear();
    }
    void TearDown() override { gActive = nullptr; }

    std::unique_ptr<Registry> registry;
};

} // namespace

TEST(UsingHash, KnownValuesAndStartSlots)
{
    struct Case {
        const char* name;
        uint32_t hash;
        uint32_t slot;
    } cases[] = {
        {"", 16777619u, 19},
        {"abc", 3184875853u, 13},
        {nullptr, 16777619u, 19}, // a null name counts as empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.hash, Using::HashName(c.name)) << (c.name ? c.name : "(null)");
        EXPECT_EQ(c.slot, Using::HashName(c.name) % Registry::kSlotCount);
    }
}

TEST_F(UsingRegistry, NewModulesTakeIdsInOrderAndProbeToTheNextFreeSlot)
{
    // Ids follow the order of creation and are independent of slots: the empty name gets id 0 but
    // sits in slot 19, since 16777619 % 64 = 19.
    Using::ModuleRecord* empty = registry->FindOrAddModule("");
    EXPECT_EQ(0, empty->id);
    EXPECT_STREQ("", empty->name);
    EXPECT_EQ(0, empty->useCount);
    EXPECT_EQ(&Using::NoShutdown, empty->shutdown);
    EXPECT_EQ(16777619u, registry->Slot(19).hash);

    // Two more names that also start at slot 19 land in slots 20 and 21.
    const std::string second = NameForSlot(19);
    const std::string third = NameForSlot(19, {second});
    Using::ModuleRecord* r2 = registry->FindOrAddModule(second.c_str());
    Using::ModuleRecord* r3 = registry->FindOrAddModule(third.c_str());
    EXPECT_EQ(1, r2->id);
    EXPECT_EQ(2, r3->id);
    EXPECT_EQ(1, registry->Slot(20).id);
    EXPECT_EQ(2, registry->Slot(21).id);
    EXPECT_EQ(3u, registry->UsedSlotCount());

    // Found again past the collisions, without new records.
    EXPECT_EQ(r3, registry->FindOrAddModule(third.c_str()));
    EXPECT_EQ(empty, registry->FindOrAddModule(nullptr));
    EXPECT_EQ(3u, registry->ModuleCount());

    // Probing wraps from slot 63 to slot 0.
    const std::string last = NameForSlot(63);
    const std::string wrapped = NameForSlot(63, {last});
    EXPECT_EQ(3, registry->FindOrAddModule(last.c_str())->id);
    EXPECT_EQ(4, registry->FindOrAddModule(wrapped.c_str())->id);
    EXPECT_EQ(3, registry->Slot(63).id);
    EXPECT_EQ(4, registry->Slot(0).id);
}

TEST_F(UsingRegistry, NamesWithTheSameHashAreOneModule)
{
    // Hashes n0, n1 and so on until two names share a 32-bit hash; a is the earlier name and b the
    // later. The registry tells modules apart by hash alone, so both uses land on one record,
    // which keeps the name it was created with.
    std::unordered_map<uint32_t, std::string> seen;
    std::string a, b;
    for (int i = 0; a.empty(); ++i) {
        std::string name = "n" + std::to_string(i);
        auto [it, added] = seen.emplace(Using::HashName(name.c_str()), name);
        if (!added)
            a = it->second, b = name;
    }
    Using::ModuleRecord* first = registry->AddUse(a.c_str());
    EXPECT_EQ(first, registry->AddUse(b.c_str()));
    EXPECT_EQ(2, first->useCount);
    EXPECT_EQ(a, first->name);
}

TEST_F(UsingRegistry, DependencyIsRecordedOncePerPair)
{
    registry->AddDependency("user", "used");
    registry->AddDependency("user", "used");
    registry->AddDependency("user", "other");
    Using::ModuleRecord* user = registry->FindOrAddModule("user");
    EXPECT_EQ(2, user->edgeCount);
    EXPECT_EQ(1, registry->FindOrAddModule("used")->useCount);
    EXPECT_EQ(2u, registry->EdgesUsed());
    // Appended at the tail, in order.
    EXPECT_EQ(registry->FindOrAddModule("used")->id, user->edges->usedId);
    EXPECT_EQ(registry->FindOrAddModule("other")->id, user->edges->next->usedId);
}

TEST_F(UsingRegistry, UsedModuleWaitsForItsUser)
{
    // Declare gives a module one use of its own, so with A's edge B stands at 2. Releasing B
    // leaves 1 and nothing runs. Releasing A brings A to 0, and dropping its edge then brings B to
    // 0. A null shutdown pointer afterwards marks a module already shut down.
    registry->Declare("A", ShutA);
    registry->Declare("B", ShutB);
    registry->AddDependency("A", "B");

    registry->ReleaseUse("B"); // B's own holder goes, A still uses it
    EXPECT_TRUE(gShutdownLog.empty());
    EXPECT_EQ(&ShutB, registry->FindOrAddModule("B")->shutdown);

    registry->ReleaseUse("A");
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), gShutdownLog);
    EXPECT_EQ(nullptr, registry->FindOrAddModule("A")->shutdown);
    EXPECT_EQ(0, registry->FindOrAddModule("A")->edgeCount);
    EXPECT_EQ(nullptr, registry->FindOrAddModule("A")->edges);
}

TEST_F(UsingRegistry, ChainShutsDownInDependencyOrderWhateverTheSlotOrder)
{
    // Slots of A, B and C ascending, then descending.
    const uint32_t orders[2][3] = {{5, 6, 7}, {40, 30, 20}};
    for (const auto& slots : orders) {
        // Starts over with an empty registry and log for each slot order.
        SetUp();
        const std::string a = NameForSlot(slots[0]);
        const std::string b = NameForSlot(slots[1]);
        const std::string c = NameForSlot(slots[2]);
        registry->Declare(a.c_str(), ShutA);
        // Set directly and not through Declare, so that b and c have no use of their own and are
        // held only by the edges added below.
        registry->FindOrAddModule(b.c_str())->shutdown = ShutB;
        registry->FindOrAddModule(c.c_str())->shutdown = ShutC;
        registry->AddDependency(a.c_str(), b.c_str());
        registry->AddDependency(b.c_str(), c.c_str());

        registry->ReleaseUse(a.c_str());
        EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), gShutdownLog) << "A at slot " << slots[0];
    }
}

TEST_F(UsingRegistry, RedeclaredModuleShutsDownAgain)
{
    registry->Declare("A", ShutA);
    registry->ReleaseUse("A");
    registry->Declare("A", ShutB);
    EXPECT_EQ(&ShutB, registry->FindOrAddModule("A")->shutdown);
    registry->ReleaseUse("A");
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), gShutdownLog);
}

TEST_F(UsingRegistry, ShutdownThatReleasesUsesRunsEachFunctionOnce)
{
    registry->Declare("X", ShutX);
    registry->Declare("A", ShutAReleasingX);
    registry->ReleaseUse("A"); // A's shutdown drops X's last use: a nested pass
    EXPECT_EQ((std::vector<std::string>{"A", "X"}), gShutdownLog);
    // An explicit extra pass finds nothing due: X ran in the nested pass and must not run a second
    // time.
    registry->RunDueShutdowns();
    EXPECT_EQ(2u, gShutdownLog.size());
}

TEST_F(UsingRegistry, OverReleasedModuleIsDueAndNullShutdownMeansNoWork)
{
    // A null function is replaced by NoShutdown, because null in a record already means that the
    // shutdown has run.
    registry->Declare("A", nullptr);
    EXPECT_EQ(&Using::NoShutdown, registry->FindOrAddModule("A")->shutdown);
    registry->Declare("B", ShutB);
    registry->ReleaseUse("B");
    // The count goes from 1 through 0 to -1. The module is still due by its count, but its
    // function has been used up, so B is logged once.
    registry->ReleaseUse("B");
    EXPECT_EQ(-1, registry->FindOrAddModule("B")->useCount);
    EXPECT_EQ((std::vector<std::string>{"B"}), gShutdownLog);
    // A name first seen in a release is created (and, unused, shut down).
    registry->ReleaseUse("fresh");
    EXPECT_EQ(nullptr, registry->FindOrAddModule("fresh")->shutdown);
}

TEST_F(UsingRegistry, NamePoolHoldsNamesUpToItsSize)
{
    // 1024 bytes: 15 names of 63 characters plus terminators, then one of 63 that fills it.
    std::vector<std::string> names;
    // Each name is 60 letters and three digits, 64 bytes with its terminator. Fifteen take 960 of
    // the 1024 bytes, leaving room for exactly 63 characters and a terminator.
    for (int i = 0; i < 15; ++i)
        names.push_back(std::string(60, 'a' + i) + std::to_string(100 + i));
    for (const std::string& name : names)
        registry->FindOrAddModule(name.c_str());
    const std::string exact(1024 - 15 * 64 - 1, 'z');
    EXPECT_STREQ(exact.c_str(), registry->FindOrAddModule(exact.c_str())->name);
    EXPECT_STREQ(names[3].c_str(), registry->FindOrAddModule(names[3].c_str())->name);
}

using UsingRegistryDeathTest = UsingRegistry;

TEST_F(UsingRegistryDeathTest, RegistrationPastATableStopsTheProgram)
{
    // In this style the child process runs the test again from the start, so each death statement
    // begins with an empty registry and the parent's stays untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            for (int i = 0; i <= 32; ++i)
                registry->FindOrAddModule(("m" + std::to_string(i)).c_str());
        },
        "module registry full: no room in the module records for module \"m32\"");

    // 17 users and 8 used modules need only 25 of the 32 records, so the 136 distinct pairs
    // exhaust the edges first.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 17; ++i)
                for (int k = 0; k < 8; ++k)
                    registry->AddDependency(("u" + std::to_string(i)).c_str(), ("v" + std::to_string(k)).c_str());
        },
        "module registry full: no room in the use edges");

    // The first ten names take 62 bytes each and later ones 63. Sixteen names fill 998 bytes, so
    // the seventeenth does not fit, well before the records run out.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 20; ++i)
                registry->FindOrAddModule((std::string(60, 'x') + std::to_string(i)).c_str());
        },
        "module registry full: no room in the name pool");
}

// The process-wide registry: only a few records of its own, so the real modules keep room.
namespace {
int gDeclaredShutdowns = 0;
void DeclaredShutdown() { ++gDeclaredShutdowns; }
} // namespace

TEST(UsingProcessRegistry, GlobalUseAndModuleDeclarations)
{
    Using::ModuleRecord* global = Using::FindOrAddModule(Using::kGlobalUse);
    EXPECT_GE(global->useCount, 1);
    EXPECT_EQ(2, global->edgeCount);
    EXPECT_EQ(Using::FindOrAddModule("Vantrell::File")->id, global->edges->usedId);
    EXPECT_EQ(Using::FindOrAddModule("Vantrell::Memory")->id, global->edges->next->usedId);

    // The counter outlives a single run of this test, so only the change is compared.
    const int before = gDeclaredShutdowns;
    {
        // The object holds the module's one use for the length of this block; its destructor
        // releases it, which runs the shutdown. The two edges come from the declaration itself, as
        // none are added here.
        Using::DeclareModule declared("UsingTest::Declared", DeclaredShutdown);
        Using::ModuleRecord* record = Using::FindOrAddModule("UsingTest::Declared");
        EXPECT_EQ(1, record->useCount);
        EXPECT_EQ(2, record->edgeCount);
        EXPECT_EQ(Using::FindOrAddModule("Vantrell::ThreadLocalStorage")->id, record->edges->next->usedId);
        EXPECT_EQ(before, gDeclaredShutdowns);
    }
    EXPECT_EQ(before + 1, gDeclaredShutdowns);
}
