// Operations: the conflict table, the active list and the "operations" view.
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"
#include "System/Process.h"

#include <gtest/gtest.h>

using namespace Agent;
using ProductTest::Text;

namespace {

// Starts operations on a product and checks each answer against the product's list of active
// kinds, which begins as {0}. BeginOperation weighs the wanted kind against that list and hands
// back an Operation holding the state and the blocking kind. A granted or joined one adds its kind
// at the end of the list and takes one entry away when it is released, while a refused one leaves
// the list alone. The later tests build addresses and the JSON view from the same kinds, and
// rebuild a session's entry from a stored record.
struct ConflictCase {
    std::vector<OperationKind> active; // added on top of the seeded [0]
    bool multibox;
    bool sideBySide;
    OperationKind wanted;
    OperationState state;
    OperationKind blocking;
    std::vector<OperationKind> after;
};

TEST(Operations, ConflictTable)
{
    // A refusal outweighs a join: with {0, 7, 2} active a backfill could join the 7, yet the 2
    // refuses it, while with {0, 3, 7} nothing refuses and it joins. The blocking kind is filled
    // for a join as well as for a refusal. The number 42 has no name here and still follows rules:
    // granted over {0}, refused once 9 is active.
    const ConflictCase cases[] = {
        {{}, false, false, kOperationUpdate, kOperationGranted, kOperationNone, {0, 2}},
        {{}, false, false, kOperationModify, kOperationGranted, kOperationNone, {0, 9}},
        {{}, false, false, kOperationInstall, kOperationRefused, kOperationGame, {0}},
        {{2}, false, false, kOperationUpdate, kOperationJoined, kOperationUpdate, {0, 2, 2}},
        {{2}, false, false, kOperationRepair, kOperationRefused, kOperationUpdate, {0, 2}},
        {{4}, false, false, kOperationGameSession, kOperationRefused, kOperationGameSession, {0, 4}},
        {{4}, true, false, kOperationGameSession, kOperationGranted, kOperationNone, {0, 4, 4}},
        {{4}, false, true, kOperationUpdate, kOperationGranted, kOperationNone, {0, 4, 2}},
        {{4}, false, false, kOperationUpdate, kOperationRefused, kOperationGameSession, {0, 4}},
        {{3, 7}, false, false, kOperationBackfill, kOperationJoined, kOperationBackfill, {0, 3, 7, 7}},
        {{7, 2}, false, false, kOperationBackfill, kOperationRefused, kOperationUpdate, {0, 7, 2}},
        {{8}, false, false, kOperationVersion, kOperationRefused, kOperationMove, {0, 8}},
        {{}, false, false, 42, kOperationGranted, kOperationNone, {0, 42}},
        {{9}, false, false, 42, kOperationRefused, kOperationModify, {0, 9}},
    };
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE("wanted " + std::to_string(c.wanted) + " over " + std::to_string(c.active.size()));
        Scoped<Product> product(new Product("p", false));
        product->supportsMultibox = c.multibox;
        product->sideBySidePatching = c.sideBySide;
        // These entries go in without an Operation behind them, so nothing takes them out again
        // while the case runs.
        product->activeOperations.insert(product->activeOperations.end(), c.active.begin(), c.active.end());
        Scoped<Operation> operation = Product::BeginOperation(product.get(), c.wanted);
        EXPECT_EQ(operation->GetState(), c.state);
        EXPECT_EQ(operation->GetBlockingKind(), c.blocking);
        // The list is read while the operation is still held; releasing it first would already
        // have removed the entry that the granted and joined rows expect at the end.
        EXPECT_EQ(product->GetActiveOperations(), c.after);
    }
}

TEST(Operations, ReleaseRemovesOneEntryOfGrantedAndJoined)
{
    Scoped<Product> product(new Product("p", false));
    Scoped<Operation> first = Product::BeginOperation(product.get(), kOperationUpdate);
    Scoped<Operation> joined = Product::BeginOperation(product.get(), kOperationUpdate);
    Scoped<Operation> refused = Product::BeginOperation(product.get(), kOperationRepair);
    ASSERT_EQ(joined->GetState(), kOperationJoined);
    EXPECT_EQ(joined->GetConflictUri(), "/update/p");
    EXPECT_EQ(refused->GetConflictUri(), "/update/p");
    EXPECT_EQ(refused->GetGameUri(), "/game/p");
    // Released first on purpose: the list still shows both 2s, which proves that dropping a
    // refused operation removes nothing.
    refused = nullptr;
    EXPECT_EQ(product->GetActiveOperations(), (std::vector<OperationKind>{0, 2, 2}));
    // Two equal entries are present, so this tells removal of one entry from removal by value,
    // which would leave {0}.
    joined = nullptr;
    EXPECT_EQ(product->GetActiveOperations(), (std::vector<OperationKind>{0, 2}));
    first = nullptr;
    EXPECT_EQ(product->GetActiveOperations(), (std::vector<OperationKind>{0}));
}

TEST(Operations, UrisAndView)
{
    Scoped<Product> product(new Product("p", false));
    // Kinds 1 and 8 share the install address, and 9 and 10 have none, so they give a message text
    // instead of a path.
    const std::pair<OperationKind, const char*> uris[] = {
        {0, "/game/p"}, {1, "/install/p"}, {4, "/gamesession/p"}, {6, "/uninstall/p"}, {8, "/install/p"},
        {9, "Invalid request issued for p"}, {10, "Invalid request issued for p"}};
    for (const auto& [kind, uri] : uris)
        EXPECT_EQ(MakeProductUri("p", kind), uri);
    // The uid alone has 1100 characters, so the finished text is cut to 1023 instead of failing.
    EXPECT_EQ(MakeProductUri(std::string(1100, 'u'), 0).size(), 1023u);

    json::Object view;
    product->WriteOperationsJson(view);
    EXPECT_EQ(Text(view), R"({"operations":[]})");
    // Of these five entries, 0 and 10 produce no element. Kind 6 is listed under "uninstall" but
    // with the game address, unlike MakeProductUri, which gives "/uninstall/p" for it. The same
    // view object is written twice, so the second call has to replace the earlier array.
    product->activeOperations = {0, 1, 4, 6, 10};
    product->WriteOperationsJson(view);
    EXPECT_EQ(Text(view), R"({"operations":[{"install":"/install/p"},{"gamesession":"/gamesession/p"},)"
                          R"({"uninstall":"/game/p"}]})");
}

TEST(Operations, StoredSessionOfARunningProcessGetsItsOperation)
{
    // This test program itself is the "game": a stored session naming our own pid and start
    // time is kept and attached; one whose start time differs names a reused pid and is dropped.
    char self[4096];
    // readlink writes no terminating zero, so one byte is held back for the one stored below.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string exe = self;
    const std::string folder = exe.substr(0, exe.find_last_of('/'));
    const std::string name = exe.substr(exe.find_last_of('/') + 1);
    const int32_t pid = ::getpid();
    const auto start = Vantrell::Process::GetStartTime(pid);
    ASSERT_NE(start, 0);

    for (const bool sameStart : {true, false}) {
        SCOPED_TRACE(sameStart ? "same start" : "other start");
        const std::string record = R"({"install_dir":")" + folder + R"(","binary_launch_path":")" + name +
                                   R"(","sessions":{"1":{"pid":)" + std::to_string(pid) +
                                   R"(,"params":"-a","run64bit":false,"start_time":)" +
                                   std::to_string(sameStart ? start : start - 1000000000) + "}}}";
        Scoped<Product> product(new Product("p", false));
        product->LoadRecord(ProductTest::Parse(record));
        EXPECT_EQ(product->sessions.size(), sameStart ? 1u : 0u);
        // A kept session brings kind 4 into the list; a dropped one leaves just the seeded 0.
        const std::vector<OperationKind> expected =
            sameStart ? std::vector<OperationKind>{0, 4} : std::vector<OperationKind>{0};
        EXPECT_EQ(product->GetActiveOperations(), expected);
        if (sameStart) {
            json::Object stored;
            product->WriteStateJson(stored);
            EXPECT_EQ(stored["sessions"]["1"]["pid"].AsNumber().Value(), pid);
            // A second session is refused while the game runs.
            EXPECT_EQ(Product::BeginOperation(product.get(), kOperationGameSession)->GetState(), kOperationRefused);
            product->sessions.clear(); // the session's operation goes with it
            EXPECT_EQ(product->GetActiveOperations(), (std::vector<OperationKind>{0}));
        }
    }
}

} // namespace
