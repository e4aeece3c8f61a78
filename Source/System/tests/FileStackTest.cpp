/*
 * Tests the layered file stack, a linked chain of nodes in which a request enters at the top and
 * is answered there or handed to the next node. The fixture puts a fresh bootstrap node in place
 * before a test and drops the global stack afterwards, so pushed layers do not carry over. Two
 * small layers built here, one counting requests and one answering a single operation, show which
 * node a request reached. The last test covers the per-thread error code and its chain of records,
 * which need no stack.
 */
#include "System/File.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::File;

namespace {

// A layer that counts the requests it sees and passes them on.
std::atomic<int> gSeen{0};
std::atomic<int> gShutdowns{0};

// Hands back the result of the layers below unchanged, so a counted request still gets its real
// answer. The counters are atomic because the concurrent test sends requests through here from
// several threads.
bool CountAndForward(const LayerRef& current, Request& request)
{
    ++gSeen;
    if (request.op == kOpShutdown)
        ++gShutdowns;
    return ForwardRequest(current, request);
}

constexpr LayerOps MakeCounting()
{
    LayerOps ops{};
    for (auto& op : ops.ops)
        op = CountAndForward;
    return ops;
}
const LayerOps kCounting = MakeCounting();

// A layer that answers only the file-type request, with type 1 for every path.
bool AlwaysFile(const LayerRef&, Request& request)
{
    request.info->type = kTypeFile;
    return true;
}
constexpr LayerOps MakeTypeOnly()
{
    LayerOps ops{};
    // Operation codes step by 4, so dividing by 4 gives the slot index. The other slots stay null,
    // and their requests are resolved from a layer further down.
    ops.ops[kOpGetFileType / 4] = AlwaysFile;
    return ops;
}
const LayerOps kTypeOnly = MakeTypeOnly();

class FileStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LayerRef empty;
        // An empty reference makes the swap install a new bootstrap node; the previous stack comes
        // back in `empty` and is released when SetUp returns.
        SwapStack(empty); // a fresh bootstrap node
        gSeen = 0;
        gShutdowns = 0;
        SetLastErrorCode(0);
    }
    void TearDown() override { DropGlobalStack(); }
};

// Lists descriptors from the top down, so tests compare the layers and their order. Node addresses
// stay out of it, which lets a clone compare equal to its source.
std::vector<const LayerOps*> Descriptors(const LayerRef& stack)
{
    std::vector<const LayerOps*> result;
    for (LayerNode* node = stack.Get(); node; node = node->next.Get())
        result.push_back(node->descriptor);
    return result;
}

} // namespace

TEST_F(FileStackTest, FirstRequestBuildsPosixOverNullAndIsServedByIt)
{
    // Asking for the stack does not build it. The bootstrap node stands alone until a request
    // arrives and replaces it by the default chain.
    EXPECT_EQ(Descriptors(GetStack()), std::vector<const LayerOps*>{&FileStack_Bootstrap::Descriptor});
    EXPECT_EQ(GetFileType("/"), kTypeDirectory);
    EXPECT_EQ(Descriptors(GetStack()),
              (std::vector<const LayerOps*>{&FileStack_Posix::Descriptor, &FileStack_Null::Descriptor}));

    // After a shutdown the next operation builds the chain again.
    EXPECT_TRUE(Shutdown());
    EXPECT_EQ(Descriptors(GetStack()), std::vector<const LayerOps*>{&FileStack_Bootstrap::Descriptor});
    EXPECT_EQ(GetFileType("/"), kTypeDirectory);
    EXPECT_EQ(Descriptors(GetStack()).size(), 2u);
}

TEST_F(FileStackTest, UnhandledAndInvalidRequestsFailWithoutTouchingTheCode)
{
    // 1234 is a marker: it must still be the last error after the refused requests below.
    SetLastErrorCode(1234);
    EXPECT_FALSE(Op104(nullptr, true));
    EXPECT_FALSE(Op108(nullptr, 0, 10));
    EXPECT_EQ(Op0("/"), 0);
    // This code lies one slot past shutdown, and the next one is no multiple of 4. Dispatch must
    // refuse both instead of using them to index the slot table.
    Request bad(kOpShutdown + 4);
    EXPECT_FALSE(Dispatch(GetStack(), bad));
    Request misaligned(kOpOpen + 1);
    EXPECT_FALSE(Dispatch(GetStack(), misaligned));
    // A stack of the null layer alone refuses everything.
    LayerRef null(NewLayer(&FileStack_Null::Descriptor));
    Request open(kOpOpen);
    open.path = "/";
    open.mode = kModeReadExisting;
    EXPECT_FALSE(Dispatch(null, open));
    EXPECT_EQ(GetLastError(), 1234);
    EXPECT_EQ(GetFileType(nullptr), kTypeMissing);
}

TEST_F(FileStackTest, PushedLayerSeesRequestsAndPopsOnlyFromTheTop)
{
    GetFileType("/");
    PushLayer(&kCounting);
    EXPECT_EQ(GetFileType("/"), kTypeDirectory);
    EXPECT_EQ(gSeen, 1);
    EXPECT_TRUE(FindLayer(&kCounting));
    EXPECT_TRUE(FindLayer(&FileStack_Posix::Descriptor));

    PushLayer(&kTypeOnly);
    EXPECT_EQ(GetFileType("/"), kTypeFile); // answered on top
    EXPECT_EQ(gSeen, 1);
    EXPECT_FALSE(PopLayer(&kCounting)); // not on top: nothing changes
    EXPECT_EQ(GetFileType("/"), kTypeFile);

    // A request that holds the chain keeps a popped layer alive.
    LayerRef held = GetStack();
    EXPECT_TRUE(PopLayer(&kTypeOnly));
    // The pop unlinks the node from the global stack only. `held` still owns it, so a request sent
    // through `held` keeps getting the type-only answer.
    EXPECT_EQ(held->descriptor, &kTypeOnly);
    EXPECT_EQ(StackGetFileType(held, "/"), kTypeFile);
    held.Release();

    EXPECT_EQ(GetFileType("/"), kTypeDirectory);
    EXPECT_TRUE(PopLayer(&kCounting));
    EXPECT_FALSE(FindLayer(&kCounting));
    EXPECT_EQ(GetFileType("/"), kTypeDirectory);
}

TEST_F(FileStackTest, LayerPushedBeforeTheFirstRequestSitsOnTheDefaultChain)
{
    PushLayer(&kCounting);
    // Pushing onto the bootstrap node builds the default chain under the new layer. The count of 1
    // after one request shows that the building itself sent nothing through the pushed layer.
    EXPECT_EQ(Descriptors(GetStack()),
              (std::vector<const LayerOps*>{&kCounting, &FileStack_Posix::Descriptor, &FileStack_Null::Descriptor}));
    EXPECT_EQ(GetFileType("/"), kTypeDirectory);
    EXPECT_EQ(gSeen, 1);
}

TEST_F(FileStackTest, ShutdownReachesEveryLayer)
{
    PushLayer(&kCounting);
    EXPECT_TRUE(Shutdown());
    EXPECT_EQ(gShutdowns, 1);
    EXPECT_FALSE(FindLayer(&kCounting));
}

TEST_F(FileStackTest, CloneResolveAndReplaceSlots)
{
    LayerRef stack = MakeDefaultChain();
    PushLayerOnto(stack, &kTypeOnly);
    // The type-only layer has no open entry. ResolveSlot finds one further down, here the POSIX
    // function, and copies it into the top node.
    ASSERT_EQ(stack->ops[kOpOpen / 4], nullptr);
    ResolveSlot(stack, kOpOpen);
    EXPECT_EQ(stack->ops[kOpOpen / 4], FileStack_Posix::Descriptor.ops[kOpOpen / 4]);
    ResolveAllSlots(stack);
    for (uint32_t i = 0; i < kOpCount; ++i)
        EXPECT_NE(stack->ops[i], nullptr) << i;

    // Clones are fresh nodes from the descriptors; slot changes stay behind.
    LayerRef clone = CloneStack(stack);
    EXPECT_EQ(Descriptors(clone), Descriptors(stack));
    EXPECT_NE(clone.Get(), stack.Get());
    EXPECT_EQ(clone->ops[kOpOpen / 4], nullptr);
    // One reference, held by the clone's top node: the lower nodes are not shared with the source
    // stack.
    EXPECT_EQ(clone->next->refCount.load(), 1);

    // The entry copied into the top and the POSIX node's own entry are both replaced.
    ReplaceAllSlotsInStack(clone, &FileStack_Posix::Descriptor, &kCounting);
    EXPECT_EQ(clone->next->descriptor, &kCounting);
    EXPECT_EQ(clone->next->ops[kOpOpen / 4], CountAndForward);
    // Replaces one operation, both in the POSIX node and in the copy that ResolveSlot put on top,
    // while close keeps its POSIX entry. The call on the clone above changed the node's descriptor
    // as well.
    ReplaceSlotInStack(stack, &FileStack_Posix::Descriptor, &kCounting, kOpOpen);
    EXPECT_EQ(stack->ops[kOpOpen / 4], CountAndForward);
    EXPECT_EQ(stack->next->ops[kOpOpen / 4], CountAndForward);
    EXPECT_EQ(stack->next->ops[kOpClose / 4], FileStack_Posix::Descriptor.ops[kOpClose / 4]);
}

TEST_F(FileStackTest, SwapExchangesTheGlobalStack)
{
    LayerRef mine(NewLayer(&kTypeOnly));
    // The exchange goes both ways: `mine` receives the bootstrap node. The second swap undoes it,
    // so the same absent path changes from kTypeFile to kTypeMissing.
    SwapStack(mine);
    EXPECT_EQ(GetFileType("/nothing/here"), kTypeFile);
    EXPECT_EQ(mine->descriptor, &FileStack_Bootstrap::Descriptor);
    SwapStack(mine);
    EXPECT_EQ(mine->descriptor, &kTypeOnly);
    EXPECT_EQ(GetFileType("/nothing/here"), kTypeMissing);
}

TEST_F(FileStackTest, LocalStackIsTheWholeStackWithoutStreaming)
{
    GetFileType("/");
    EXPECT_EQ(GetLocalFileStack().Get(), GetStack().Get());
    EXPECT_TRUE(IsLocalDirectory("/"));
    EXPECT_TRUE(LocalExists("/"));
    EXPECT_FALSE(IsLocalFile("/"));
}

TEST_F(FileStackTest, ThrottleLayerPassesRequestsThrough)
{
    PushLayer(&FileStack_Throttle::Descriptor);
    Handle* handle = nullptr;
    ASSERT_TRUE(Open("/proc/self/stat", kModeReadExisting, &handle));
    char buffer[16];
    EXPECT_TRUE(ReadExact(handle, buffer, sizeof buffer));
    EXPECT_TRUE(Close(handle));
    EXPECT_TRUE(PopLayer(&FileStack_Throttle::Descriptor));
}

// Pushes and pops run beside requests of other threads; every request is answered by a
// whole chain.
TEST_F(FileStackTest, ConcurrentPushPopAndRequests)
{
    GetFileType("/");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop)
                if (GetFileType("/") == kTypeMissing)
                    ++wrong;
        });
    std::thread other([&] {
        // Each of the two pushing threads has at most one layer on the stack. Whichever layer is
        // on top belongs to one of them, so one of the two waiting loops can go on.
        for (int i = 0; i < 2000; ++i) {
            PushLayer(&kTypeOnly);
            while (!PopLayer(&kTypeOnly)) // only the top pops: wait for the other layer
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        PushLayer(&kCounting);
        while (!PopLayer(&kCounting))
            std::this_thread::yield();
    }
    other.join();
    stop = true;
    for (auto& t : readers)
        t.join();
    // Requests that met the type-only layer answer 1; none may go unanswered.
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Descriptors(GetStack()).size(), 2u);
    EXPECT_EQ(GetFileType("/"), kTypeDirectory);
}

TEST(FileErrorTest, RecordsChainNewestFirstAndStayBounded)
{
    // Clears what earlier code left on this thread, so that the depth starts at 0.
    SetErrorRecord(nullptr);
    SetErrorReporting(true);
    ReportError(8, "first", kKindFileLayer);
    ErrorRecord* newest = GetErrorRecord();
    ASSERT_NE(newest, nullptr);
    EXPECT_STREQ(newest->fullText, "[0] err=8 text=first\n");
    EXPECT_EQ(GetLastError(), 8);

    ReportError(4, nullptr, kKindLockFile);
    // The head record is reused: its old content moves to a record behind it, so a pointer taken
    // once keeps showing the newest error.
    EXPECT_EQ(GetErrorRecord(), newest); // the newest keeps its address
    EXPECT_EQ(newest->depth, 1);
    EXPECT_EQ(newest->kind, kKindLockFile);
    EXPECT_STREQ(newest->text, "");
    EXPECT_STREQ(newest->fullText, "[1] err=4 text=\n[0] err=8 text=first\n");
    ASSERT_NE(newest->older, nullptr);
    EXPECT_STREQ(newest->older->text, "first");

    // Depth stands at 1 here, so 40 more reports end at depth 41 with code 100 + 39 = 139. The
    // chain is cut to 16 records while the depth counts on.
    for (int i = 0; i < 40; ++i)
        ReportError(100 + i, "again", kKindFileLayer);
    int count = 0;
    for (ErrorRecord* r = GetErrorRecord(); r; r = r->older)
        ++count;
    EXPECT_EQ(count, 16);
    EXPECT_EQ(GetErrorRecord()->depth, 41);
    EXPECT_EQ(std::strncmp(GetErrorRecord()->fullText, "[41] err=139 text=again\n", 24), 0);
    EXPECT_LE(std::strlen(GetErrorRecord()->fullText), 4095u);

    // Long texts are cut to the full-text bound.
    std::string huge(5000, 'x');
    ReportError(8, huge.c_str(), kKindFileLayer);
    EXPECT_EQ(std::strlen(GetErrorRecord()->fullText), 4095u);

    // The switch stops records but not the code.
    SetErrorReporting(false);
    ErrorRecord* before = GetErrorRecord();
    const int32_t depth = before->depth;
    ReportError(7, "quiet", kKindFileLayer);
    EXPECT_EQ(GetLastError(), 7);
    EXPECT_EQ(GetErrorRecord()->depth, depth);
    SetErrorReporting(true);

    // Slots are per thread.
    int32_t otherCode = -1;
    // Both variables start with values that a new thread must not report, so the checks below
    // prove that the thread read its own empty slots.
    ErrorRecord* otherRecord = newest;
    std::thread([&] {
        otherCode = GetLastError();
        otherRecord = GetErrorRecord();
        ReportError(9, "other thread", kKindFileLayer);
    }).join();
    EXPECT_EQ(otherCode, 0);
    EXPECT_EQ(otherRecord, nullptr);
    EXPECT_EQ(GetLastError(), 7);
    SetErrorRecord(nullptr);
    EXPECT_EQ(GetErrorRecord(), nullptr);
}
