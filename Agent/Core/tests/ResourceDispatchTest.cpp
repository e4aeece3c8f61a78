// The resource database's registry and the dispatch of requests into the tree: every verb
// on a leaf, a composite, the root and a missing path, with the statuses and bodies.
#include "Agent/Core/ResourceDatabase.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/ResourceNode.h"
#include "AgentLogTestSupport.h"
#include "ResourceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using Agent::CompositeResource;
using Agent::ResourceDatabase;
using Agent::Scoped;
using Agent::UriKey;
using Agent::UriNode;
using ResourceTest::Call;
using ResourceTest::DatabaseFixture;
using ResourceTest::ParseObject;
using ResourceTest::TestLeaf;
using ResourceTest::Trace;

namespace {

// Sends requests through Call objects that carry a method, path and body, then checks the return
// value, the status, the reply and what the registry still finds. The dispatch tests share a root,
// a collection and a leaf built in SetUp, while the registry tests start from the fixture's
// database and insert their own nodes. Node lifetimes are observed through Trace counters and
// reference counts, where a test's own Scoped holders are part of the count. Log checks read the
// agent log file back after the calls, and the lifetime test creates and destroys the database
// instance itself.
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// "/" with the collection "/things" holding the leaf "/things/leaf".
class ResourceDispatch : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        root = new Agent::RootResource(UriKey("/"));
        // Only the root is inserted by hand. AddChild registers the nodes below it under the
        // parent's path, which is why the leaf keyed "leaf" is later found at "/things/leaf".
        database->Insert(UriKey("/"), root.get());
        things = new CompositeResource(UriKey("things", true));
        root->AddChild(things.get());
        leaf = new TestLeaf(UriKey("leaf", true), &leafTrace);
        things->AddChild(leaf.get());
    }
    void TearDown() override
    {
        // The test's references go before the base class cleans up, so none of these holders keeps
        // a node alive past that point.
        leaf.Reset();
        things.Reset();
        root.Reset();
        DatabaseFixture::TearDown();
    }

    Scoped<Agent::RootResource> root;
    Scoped<CompositeResource> things;
    Scoped<TestLeaf> leaf;
    // The leaf is given this object's address and reports into it, so it has to outlive the leaf's
    // use of it. As a member it is still there throughout TearDown.
    Trace leafTrace;
};

} // namespace

TEST_F(ResourceDispatch, VerbTable)
{
    // Written into the response before each dispatch and different from every status in the table,
    // so a row can tell "left alone" from a status that was set.
    constexpr int32_t kUntouched = -77;
    // Result and status are separate: 0 means the request was answered by a node, even with 400 or
    // 405, while -1 covers both a missing path (404) and an unrecognized method on an existing
    // node (status untouched).
    struct Case {
        int32_t method;
        const char* path;
        const char* body;
        int32_t result;       // of DispatchRequest
        int32_t status;       // kUntouched: the dispatch did not answer
        const char* reply;    // the reply body as JSON; null: no body written
        bool pathRemains;     // the path is still registered afterwards
    };
    // All rows run against one tree, so none may change it; DELETE appears only where it is
    // refused or finds nothing. The rows also pin the order of checks. The path comes first:
    // kMethodOther on "/missing" gives 404, yet on the leaf leaves the status alone. For POST the
    // body comes next: an empty, non-object or malformed body gives 400 even on the leaf, which
    // answers a proper object with 405. Paths match without regard to case, but links keep the
    // registered spelling, and an empty path does not mean the root.
    const Case cases[] = {
        // leaf
        {Agent::kMethodGet, "/things/leaf", "", 0, 200, R"({"leaf": {"link": "/things/leaf"}})", true},
        {Agent::kMethodGet, "/THINGS/Leaf", "", 0, 200, R"({"leaf": {"link": "/things/leaf"}})", true},
        {Agent::kMethodPost, "/things/leaf", R"({"a": 1})", 0, 405, "{}", true},
        {Agent::kMethodPost, "/things/leaf", "", 0, 400, R"({"error": 2311})", true},
        {Agent::kMethodPost, "/things/leaf", "[1]", 0, 400, R"({"error": 2311})", true},
        {Agent::kMethodPost, "/things/leaf", "{broken", 0, 400, R"({"error": 2311})", true},
        {Agent::kMethodPut, "/things/leaf", R"({"a": 1})", 0, 405, nullptr, true},
        {Agent::kMethodPatch, "/things/leaf", R"({"a": 1})", 0, 405, nullptr, true},
        {Agent::kMethodOther, "/things/leaf", "", -1, kUntouched, nullptr, true},
        {9, "/things/leaf", "", -1, kUntouched, nullptr, true},
        // composite
        {Agent::kMethodGet, "/things", "", 0, 200, R"({"leaf": {"link": "/things/leaf"}})", true},
        {Agent::kMethodPost, "/things", R"({"a": 1})", 0, 200, "{}", true},
        {Agent::kMethodPost, "/things", "", 0, 400, R"({"error": 2311})", true},
        {Agent::kMethodPut, "/things", "", 0, 405, nullptr, true},
        {Agent::kMethodPatch, "/things", "", 0, 405, nullptr, true},
        // root
        {Agent::kMethodGet, "/", "", 0, 200, R"({"things": {"link": "/things"}})", true},
        {Agent::kMethodPost, "/", R"({"a": 1})", 0, 405, "{}", true},
        {Agent::kMethodPut, "/", "", 0, 405, nullptr, true},
        {Agent::kMethodPatch, "/", "", 0, 405, nullptr, true},
        {Agent::kMethodDelete, "/", "", 0, 405, "{}", true},
        // missing
        {Agent::kMethodGet, "/missing", "", -1, 404, nullptr, false},
        {Agent::kMethodPost, "/missing", R"({"a": 1})", -1, 404, nullptr, false},
        {Agent::kMethodPut, "/missing", "", -1, 404, nullptr, false},
        {Agent::kMethodDelete, "/missing", "", -1, 404, nullptr, false},
        {Agent::kMethodPatch, "/missing", "", -1, 404, nullptr, false},
        {Agent::kMethodOther, "/missing", "", -1, 404, nullptr, false},
        {Agent::kMethodGet, "", "", -1, 404, nullptr, false},
    };
    for (const Case& c : cases) {
        // The rows share the same assertions, so this is what names the failing one.
        SCOPED_TRACE(std::string(Agent::MethodName(c.method)) + " " + c.path + " " + c.body);
        Call call(c.method, c.path, c.body);
        call.response.status = kUntouched;
        EXPECT_EQ(call.Dispatch(), c.result);
        EXPECT_EQ(call.response.status, c.status);
        // A written but empty object and no body at all are different outcomes: "{}" demands a
        // body, null demands that the pointer stayed null.
        if (c.reply) {
            // ASSERT rather than EXPECT, because the next line needs the body; a failure here also
            // skips the remaining rows.
            ASSERT_NE(call.response.body, nullptr);
            EXPECT_EQ(call.Json(), ParseObject(c.reply));
        } else {
            EXPECT_EQ(call.response.body, nullptr);
        }
        EXPECT_EQ(bool(database->Find(UriKey(c.path))), c.pathRemains);
    }
}

TEST_F(ResourceDispatch, DeleteLeafThenComposite)
{
    Call deleteLeaf(Agent::kMethodDelete, "/things/leaf");
    EXPECT_EQ(deleteLeaf.Dispatch(), 0);
    EXPECT_EQ(deleteLeaf.response.status, 200);
    EXPECT_EQ(deleteLeaf.Json(), json::Object());
    EXPECT_FALSE(database->Find(UriKey("/things/leaf")));
    // The fixture still holds the leaf, so this counts its removal from the tree, not its
    // destruction.
    EXPECT_EQ(leafTrace.removes, 1);

    Call getThings(Agent::kMethodGet, "/things");
    getThings.Dispatch();
    // Deleting by path also takes the child out of its parent's listing, not just out of the
    // registry.
    EXPECT_EQ(getThings.Json(), json::Object());

    Call again(Agent::kMethodDelete, "/things/leaf");
    EXPECT_EQ(again.Dispatch(), -1);
    EXPECT_EQ(again.response.status, 404);

    // The composite goes with a child of its own still registered.
    Scoped<TestLeaf> other(new TestLeaf(UriKey("other", true)));
    things->AddChild(other.get());
    Call deleteThings(Agent::kMethodDelete, "/things");
    EXPECT_EQ(deleteThings.Dispatch(), 0);
    EXPECT_EQ(deleteThings.response.status, 200);
    EXPECT_FALSE(database->Find(UriKey("/things")));
    EXPECT_FALSE(database->Find(UriKey("/things/other")));
    Call getRoot(Agent::kMethodGet, "/");
    getRoot.Dispatch();
    EXPECT_EQ(getRoot.Json(), json::Object());
}

TEST_F(ResourceDispatch, LogLines)
{
    Call missing(Agent::kMethodPatch, "/nowhere/at/all");
    missing.Dispatch();
    // The path must exist here; on a missing one the 404 branch would answer first and this line
    // would not be logged.
    Call unknown(Agent::kMethodOther, "/things/leaf");
    unknown.Dispatch();
    Call get(Agent::kMethodGet, "/things/leaf");
    get.Dispatch();
    const std::string log = ReadAgentLog(kAgentLogFile);
    EXPECT_NE(log.find("Request Issued to non-existent Uri: PATCH - /nowhere/at/all\n"), std::string::npos);
    EXPECT_NE(log.find("Unrecognized request type: 0\n"), std::string::npos);
    EXPECT_NE(log.find("Request Issued: GET /things/leaf\n\n"), std::string::npos);
    // The log has to contain the reply text exactly as the caller received it.
    EXPECT_NE(log.find("Response: 200\n" + get.Body() + "\n"), std::string::npos);
}

TEST_F(ResourceDispatch, ClientTokenNeverReachesTheLog)
{
    // A node that answers the caller's token, as "/agent" does.
    struct TokenEcho : TestLeaf {
        using TestLeaf::TestLeaf;
        void GetData(const Agent::RequestContext& context, Agent::ResourceResult& result) override
        {
            // 16 bytes at two digits each, plus the terminator: 33.
            char hex[33];
            // Each call writes two digits and a terminator, and the next call overwrites that
            // terminator. The last one, for i = 15, lands at index 32.
            for (int i = 0; i < 16; ++i)
                std::snprintf(hex + 2 * i, 3, "%02X", context.token[i]);
            result.object["authorization"] = json::String(hex);
            result.status = 200;
        }
    };
    Scoped<TokenEcho> echo(new TokenEcho(UriKey("/echo")));
    // Registered directly, without a parent: dispatch only needs the key to be in the registry.
    database->Insert(UriKey("/echo"), echo.get());
    Call call(Agent::kMethodGet, "/echo");
    // Gives the bytes A0 to AF, so i = 10 becomes AA; the expected string below is the same
    // sequence in upper case.
    for (int i = 0; i < 16; ++i)
        call.request.clientToken[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(call.Dispatch(), 0);
    const std::string hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
    // The caller must really get the token, otherwise its absence from the log would prove
    // nothing.
    EXPECT_NE(call.Body().find(hex), std::string::npos);
    const std::string log = ReadAgentLog(kAgentLogFile);
    EXPECT_EQ(log.find(hex), std::string::npos);
    // Shows that the reply was logged with a placeholder, rather than not logged at all.
    EXPECT_NE(log.find("(token)"), std::string::npos);
}

// ---- Registry

using ResourceRegistry = DatabaseFixture;

TEST_F(ResourceRegistry, SecondInsertFailsAndChangesNothing)
{
    Scoped<TestLeaf> first(new TestLeaf(UriKey("/dup")));
    Scoped<TestLeaf> second(new TestLeaf(UriKey("/dup")));
    // Either spelling is accepted for the second insert's log line. Taking the difference from an
    // earlier count keeps older lines in the file out of the result.
    const auto inserts = [] {
        const std::string log = ReadAgentLog(kAgentLogFile);
        return CountOf(log, "Database Insert: /dup\n") + CountOf(log, "Database Insert: /DUP\n");
    };
    const size_t insertsBefore = inserts();
    EXPECT_TRUE(database->Insert(UriKey("/dup"), first.get()));
    EXPECT_FALSE(database->Insert(UriKey("/DUP"), second.get()));
    // The refused insert is logged as well, so two lines appear although only one node was
    // registered.
    EXPECT_EQ(inserts() - insertsBefore, 2u);
    EXPECT_EQ(database->Find(UriKey("/dup")).get(), first.get());
    EXPECT_EQ(first->RefCount(), 3u);  // holder, entry, link
    EXPECT_EQ(second->RefCount(), 1u); // the test's holder only
    EXPECT_FALSE(second->HasLinks());
}

TEST_F(ResourceRegistry, SwapInsertsOrReplaces)
{
    Trace& oldTrace = NewTrace();
    database->Swap(UriKey("/s"), new TestLeaf(UriKey("/s"), &oldTrace)); // no entry: an insert
    const Scoped<UriNode> old = database->Find(UriKey("/s"));
    // The pointer is dereferenced next, so the test stops here if the swap inserted nothing.
    ASSERT_TRUE(old);
    EXPECT_EQ(old->RefCount(), 3u);

    Scoped<TestLeaf> replacement(new TestLeaf(UriKey("/s")));
    database->Swap(UriKey("/s"), replacement.get());
    EXPECT_EQ(database->Find(UriKey("/s")).get(), replacement.get());
    EXPECT_EQ(oldTrace.removes, 1);
    // The count falls from 3 to 1 because the replaced node loses both its entry and its link.
    EXPECT_EQ(old->RefCount(), 1u); // only the test's holder
    EXPECT_EQ(replacement->RefCount(), 3u);

    // Swapping the node that is there keeps its link as it was.
    database->Swap(UriKey("/s"), replacement.get());
    EXPECT_EQ(replacement->RefCount(), 3u);
    EXPECT_TRUE(replacement->HasLinks());
}

TEST_F(ResourceRegistry, RemovingTheMainKeyRekeys)
{
    Scoped<TestLeaf> node(new TestLeaf(UriKey("abc")));
    database->Insert(UriKey("/install/abc"), node.get());
    // The true flag makes this the node's main key, the one GetKey reports, although
    // "/install/abc" was registered earlier.
    database->Insert(UriKey("/update/abc", true), node.get());
    EXPECT_EQ(node->GetKey().GetText(), "/update/abc");
    // The node is still registered under its other key, so it survives and that key becomes the
    // main one.
    database->Remove(UriKey("/update/abc"));
    EXPECT_EQ(node->GetKey().GetText(), "/install/abc");

    // Removing a key that is not registered does nothing.
    database->Remove(UriKey("/update/abc"));
    // The test's holder plus the entry and link of the one key left; the repeated removal took
    // nothing further.
    EXPECT_EQ(node->RefCount(), 3u);
}

TEST_F(ResourceRegistry, LastRemoveAbortsAndDeletes)
{
    Trace& trace = NewTrace();
    // No Scoped holder is kept, so the database has the only references and the removal below
    // destroys the node. Only the trace may be read afterwards.
    database->Insert(UriKey("/gone"), new TestLeaf(UriKey("/gone"), &trace));
    database->Remove(UriKey("/gone"));
    EXPECT_TRUE(trace.destroyed);
    EXPECT_EQ(trace.aborts, 1);
    // aborts counts every abort and abortsKept those that keep the node's work, so the abort on a
    // last removal is of the other kind.
    EXPECT_EQ(trace.abortsKept, 0);
    EXPECT_EQ(trace.removes, 1);
}

TEST_F(ResourceRegistry, AbortAllAtShutdownReachesTasksAndHandlers)
{
    // Differs from a plain leaf in its type name alone, which is what AbortAll goes by.
    struct TaskLike : TestLeaf {
        using TestLeaf::TestLeaf;
        const char* GetTypeName() const override { return "async_task"; }
    };
    struct RootLike : TestLeaf {
        using TestLeaf::TestLeaf;
        const char* GetTypeName() const override { return "test_abort_root"; }
    };
    // Static so that the handler can reach it without a capture. It is reset on the next line
    // because a static keeps its value if the test runs again in the same process.
    static std::atomic<int> handled{0};
    handled = 0;
    ResourceDatabase::RegisterAbortHandler("test_abort_root", [](UriNode*) { ++handled; });

    Trace& task = NewTrace();
    Trace& rootTrace = NewTrace();
    Trace& plain = NewTrace();
    Scoped<TaskLike> taskNode(new TaskLike(UriKey("t"), &task));
    database->Insert(UriKey("/install/t"), taskNode.get());
    database->Insert(UriKey("/update/t", true), taskNode.get()); // two keys, one abort
    database->Insert(UriKey("/agentlike"), new RootLike(UriKey("/agentlike"), &rootTrace));
    database->Insert(UriKey("/plain"), new TestLeaf(UriKey("/plain"), &plain));

    // With false only the task is aborted, once despite its two keys, and the registered handler
    // is not run.
    database->AbortAll(false);
    EXPECT_EQ(task.abortsKept, 1);
    EXPECT_EQ(handled, 0);

    // With true the handlers run too. The handler takes the place of the node's own abort, so
    // rootTrace stays at 0, and a type that is neither a task nor registered is left alone.
    database->AbortAll(true);
    EXPECT_EQ(task.abortsKept, 2);
    EXPECT_EQ(task.aborts, 2);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(rootTrace.aborts, 0);
    EXPECT_EQ(plain.aborts, 0);
}

TEST(ResourceDatabaseLifetime, DestroyRemovesEverythingWithoutRekeying)
{
    ResourceDatabase* database = ResourceDatabase::CreateInstance("");
    // While an instance exists a second call returns it, whatever argument it is given.
    EXPECT_EQ(ResourceDatabase::CreateInstance("other"), database);
    // Declared before the node so that it is destroyed after it.
    Trace trace;
    Scoped<TestLeaf> node(new TestLeaf(UriKey("n"), &trace));
    database->Insert(UriKey("/a/n", true), node.get());
    // Without the flag the main key stays "/a/n". This leaves a second key that a re-key could
    // fall back to if closing removed entries the ordinary way.
    database->Insert(UriKey("/b/n"), node.get());
    Scoped<CompositeResource> games(new CompositeResource(UriKey("/game")));
    database->Insert(UriKey("/game"), games.get());
    Trace childTrace;
    games->AddChild(new TestLeaf(UriKey("x"), &childTrace));

    ResourceDatabase::DestroyInstance();
    EXPECT_EQ(ResourceDatabase::Instance(), nullptr);
    EXPECT_EQ(node->GetKey().GetText(), "/a/n"); // no re-key while closing
    EXPECT_FALSE(node->HasLinks());
    EXPECT_EQ(node->RefCount(), 1u);
    // The single rename is the one from "n" to "/a/n" at the first insert; closing added none.
    EXPECT_EQ(trace.renames, 1);
    // The test still holds the composite, yet its child is gone: closing also empties composites
    // that outlive the database.
    EXPECT_TRUE(childTrace.destroyed);

    // Without a database nothing is found and every request is a 404.
    Call call(Agent::kMethodGet, "/game");
    EXPECT_EQ(call.Dispatch(), -1);
    EXPECT_EQ(call.response.status, 404);
}

TEST(ResourceFactory, TypeNamesIgnoreCaseUnlessExact)
{
    Scoped<UriNode> composite(ResourceDatabase::CreateNode("COMPOSITE", UriKey("/c")));
    ASSERT_TRUE(composite);
    // The node reports its own type name, not the spelling it was requested with.
    EXPECT_STREQ(composite->GetTypeName(), "composite");
    Scoped<UriNode> root(ResourceDatabase::CreateNode("Root", UriKey("/")));
    ASSERT_TRUE(root);
    EXPECT_STREQ(root->GetTypeName(), "root");
    EXPECT_EQ(ResourceDatabase::CreateNode("no_such_type", UriKey("/x")), nullptr);

    // The final true asks for an exact match, so the upper-case request below finds no factory and
    // yields null.
    ResourceDatabase::RegisterNodeFactory(
        "test_exact", [](const UriKey& key) -> UriNode* { return new TestLeaf(key); }, true);
    EXPECT_EQ(ResourceDatabase::CreateNode("TEST_EXACT", UriKey("/x")), nullptr);
    // CreateNode returns a raw pointer; the holder takes a reference so the node is released at
    // the end.
    Scoped<UriNode> exact(ResourceDatabase::CreateNode("test_exact", UriKey("/x")));
    EXPECT_TRUE(exact);
}

TEST_F(ResourceRegistry, ConcurrentRequestsAndChanges)
{
    // Request workers read while another thread keeps replacing and removing children.
    Scoped<CompositeResource> games(new CompositeResource(UriKey("/game", true)));
    database->Insert(UriKey("/game", true), games.get());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // Each reader stops after 100 rounds at the latest, or sooner once the writer is done.
            for (int round = 0; round < 100 && !stop; ++round) {
                for (const char* path : {"/game", "/game/a", "/game/b"}) {
                    Call get(Agent::kMethodGet, path);
                    get.Dispatch();
                    // Children come and go during the reads, so both answers are valid; what
                    // matters is that no other status appears.
                    EXPECT_TRUE(get.response.status == 200 || get.response.status == 404);
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        // Even i adds "b" and odd i adds "a", so the same two names are replaced over and over.
        games->AddChild(new TestLeaf(UriKey(i % 2 ? "a" : "b", true)));
        // At i = 0 there is no "a" yet, at i = 3 the one just added goes at once, and at i = 6 the
        // one from i = 5 goes.
        if (i % 3 == 0)
            games->RemoveChild(UriKey("a"));
        // This removal goes through dispatch instead of the parent, so both ways of removing a
        // child run against the readers.
        if (i % 7 == 0) {
            Call del(Agent::kMethodDelete, "/game/b");
            del.Dispatch();
        }
    }
    // Set before the joins to cut the remaining rounds short. The joins are required: the readers
    // refer to this local flag, and destroying a joinable std::thread terminates the process.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
}
