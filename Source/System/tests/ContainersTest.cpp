/*
 * Exercises the helpers of System/Containers.h on small data sets whose results can be worked out
 * by hand. The tests on the fixture record destructions: destructors append their id to a vector
 * the fixture owns, so a single list comparison checks which elements died and in what order. The
 * remaining tests build plain records on the stack and share no state.
 */
#include "System/Containers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vantrell::Util;

namespace {

// The destructors below write through this without a null check, so each Tracked or Shared object
// has to die between SetUp and TearDown.
std::vector<int>* gDestroyed = nullptr;

struct Tracked {
    explicit Tracked(int id) : id(id) {}
    virtual ~Tracked() { gDestroyed->push_back(id); }
    int id;
};

struct Shared : Vantrell::Lock::RefCounted {
    explicit Shared(int id) : id(id) {}
    ~Shared() override { gDestroyed->push_back(id); }
    int id;
};

class ContainersFixture : public ::testing::Test {
protected:
    void SetUp() override { gDestroyed = &destroyed; }
    void TearDown() override { gDestroyed = nullptr; }
    std::vector<int> destroyed;
};

} // namespace

using ContainersOwned = ContainersFixture;

TEST_F(ContainersOwned, ClearDestroysTheNonNullElementsAndResetsTheCounters)
{
    {
        OwnedPtrVector<Tracked> v;
        EXPECT_EQ(0u, v.counters[0]);
        v.Add(new Tracked(1));
        v.Add(nullptr);
        v.Add(new Tracked(3));
        // Nonzero values make the reset done by Clear visible.
        v.counters[0] = 5;
        v.counters[1] = 6;
        v.Clear();
        // The null element adds no id, and the others go in the order they were added.
        EXPECT_EQ((std::vector<int>{1, 3}), destroyed);
        EXPECT_TRUE(v.Empty());
        EXPECT_EQ(0u, v.counters[0]);
        EXPECT_EQ(0u, v.counters[1]);
        // The vector stays usable after Clear. Leaving the scope then destroys only 4, as 1 and 3
        // are already gone.
        v.Add(new Tracked(4));
    }
    EXPECT_EQ((std::vector<int>{1, 3, 4}), destroyed);
}

using ContainersRefPtr = ContainersFixture;

TEST_F(ContainersRefPtr, DestroyReleasesOneReferenceOfEachElementInOrder)
{
    auto* kept = new Shared(2);
    // This extra reference lets element 2 outlive the vector. The count goes from 2 to 1 when the
    // vector dies, and the Release below destroys it, giving 1, 3, 2.
    kept->AddRef();
    {
        RefPtrVector<Shared> v;
        v.Add(new Shared(1));
        v.Add(kept);
        v.Add(nullptr);
        v.Add(new Shared(3));
        EXPECT_EQ(2u, kept->RefCount());
    }
    EXPECT_EQ((std::vector<int>{1, 3}), destroyed);
    EXPECT_EQ(1u, kept->RefCount());
    kept->Release();
    EXPECT_EQ((std::vector<int>{1, 3, 2}), destroyed);
}

TEST(ContainersLists, PushPointerAndListContains)
{
    struct Node {
        Node* next;
        int depth;
        int code;
    };
    // The chain runs newest (8) to middle (4) to oldest (2100).
    Node oldest{nullptr, 0, 2100};
    Node middle{&oldest, 1, 4};
    Node newest{&middle, 2, 8};

    EXPECT_TRUE(ListContains(&newest, &Node::next, &Node::code, 2100));
    EXPECT_TRUE(ListContains(&newest, &Node::next, &Node::code, 8));
    EXPECT_FALSE(ListContains(&middle, &Node::next, &Node::code, 8));
    // A bare nullptr gives no node type to deduce, hence the explicit arguments. The extra
    // parentheses keep the macro from splitting at their comma.
    EXPECT_FALSE((ListContains<Node, int>(nullptr, &Node::next, &Node::code, 8)));
    EXPECT_TRUE(ListContains(&newest, &Node::next, &Node::code, 4, &Node::depth, 1));
    // Both members must match in the same node: code 4 sits at depth 1, and depth 2 belongs to the
    // node with code 8.
    EXPECT_FALSE(ListContains(&newest, &Node::next, &Node::code, 4, &Node::depth, 2));

    std::vector<Node*> nodes;
    EXPECT_TRUE(PushPointer(nodes, &oldest));
    EXPECT_TRUE(PushPointer<Node>(nodes, nullptr));
    EXPECT_EQ(2u, nodes.size());
}

TEST(ContainersBlockCache, MoveToBackShiftsTheFollowingEntriesForward)
{
    struct Case {
        size_t index;
        std::vector<int64_t> order;
    };
    // Index 3 is already the last entry and 7 lies past the end, so both leave the order alone.
    const Case cases[] = {
        {0, {20, 30, 40, 10}},
        {1, {10, 30, 40, 20}},
        {3, {10, 20, 30, 40}},
        {7, {10, 20, 30, 40}},
    };
    uint8_t block[4];
    for (const Case& c : cases) {
        // Only entry 20 is dirty and has data, which shows that whole entries move and not just
        // their blockStart.
        BlockCacheEntry entries[4] = {{10, 0, nullptr}, {20, 1, block}, {30, 0, nullptr}, {40, 0, nullptr}};
        MoveToBack(entries, 4, c.index);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(c.order[i], entries[i].blockStart) << c.index;
            const bool moved = entries[i].blockStart == 20;
            EXPECT_EQ(moved ? 1 : 0, entries[i].dirty);
            EXPECT_EQ(moved ? block : nullptr, entries[i].data);
        }
    }
}

namespace {
struct Server {
    std::string name;
    int weight;
};
} // namespace

TEST(ContainersNamedList, FindTriesTheRecordsInListOrder)
{
    // "BC" ends at offset 3, "BCy" at 4 and "A" at 5. Find returns the position behind the match,
    // or the text itself when nothing matches.
    const char* text = "xBCyA";
    NamedList<Server> list;
    EXPECT_EQ(text, list.Find(text));

    list.records = {{"A", 1}, {"BC", 2}};
    EXPECT_EQ(text + 5, list.Find(text)); // behind "A", though "BC" comes first in the text

    list.records = {{"BC", 2}, {"A", 1}};
    EXPECT_EQ(text + 3, list.Find(text));

    list.records = {{"q", 1}, {"BCy", 2}};
    EXPECT_EQ(text + 4, list.Find(text));

    list.records = {{"zz", 1}};
    EXPECT_EQ(text, list.Find(text));
    EXPECT_EQ(nullptr, list.Find(nullptr));

    list.Lock(); // the mutex is recursive: Find may run while the owner holds it
    EXPECT_EQ(text, list.Find(text));
    list.Unlock();
}

TEST(ContainersSmallRecords, SmallVectorAreasLieInsideTheRecord)
{
    SmallVector v;
    // Gives Init something to clear.
    v.text = "x";
    v.Init();
    EXPECT_EQ(4u, v.areas[0].capacity);
    EXPECT_EQ(256u, v.areas[1].capacity);
    EXPECT_EQ(256u, v.areas[2].capacity);
    const auto* begin = reinterpret_cast<const uint8_t*>(&v);
    for (const auto& area : v.areas) {
        EXPECT_GE(area.storage, begin);
        EXPECT_LE(area.storage + area.capacity, begin + sizeof v);
    }
    EXPECT_NE(v.areas[1].storage, v.areas[2].storage);
    EXPECT_TRUE(v.text.empty());

    const uint32_t words[2] = {0xDEADBEEF, 7};
    EXPECT_EQ(0xDEADBEEFu, GetFirstWord(words));
    WordPair pair{9, 9};
    MakePair(pair, 42);
    EXPECT_EQ(42u, pair.first);
    EXPECT_EQ(0u, pair.second);

    int calls = 0;
    // A lambda without captures converts to a function pointer, so its state has to come in
    // through the context.
    Callback cb{&calls, [](void* context) { return ++*static_cast<int*>(context); }};
    EXPECT_EQ(1, cb.Invoke());
    EXPECT_EQ(1, calls);
}
