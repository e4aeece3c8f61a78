// Keys, holders, nodes and composites of the resource tree, and the reply writer.
#include "Agent/Core/ResourceNode.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/ResourceDatabase.h"
#include "AgentLogTestSupport.h"
#include "ResourceTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

// ---- Keys

TEST(ResourceUriKey, EqualityIgnoresCaseTextAndFlag)
{
    // The second argument is the persistent flag. It travels with the key but takes no part in
    // comparisons, so a lookup may leave it out.
    EXPECT_EQ(UriKey("/GAME/abc"), UriKey("/game/ABC", true));
    EXPECT_NE(UriKey("/game/abc"), UriKey("/game/abd"));
    EXPECT_FALSE(UriKey().IsSet());
    EXPECT_TRUE(UriKey("").IsSet()); // the empty text has a hash of its own
    // A key can be unset and still carry the persistent flag; the two states are independent.
    EXPECT_FALSE(UriKey::Unset(true).IsSet());
    EXPECT_TRUE(UriKey::Unset(true).IsPersistent());
}

TEST(ResourceUriKey, DerivedKeys)
{
    struct Case {
        UriKey key;
        UriKey name;
        const char* child;
    };
    // The join puts exactly one slash between parent and name: a root, empty or unset parent gives
    // "/agent", and the trailing slash of "/game/" is not doubled.
    const Case cases[] = {
        {UriKey("/"), UriKey("agent"), "/agent"},
        {UriKey(""), UriKey("agent"), "/agent"},
        {UriKey(), UriKey("agent"), "/agent"},
        {UriKey("/game/"), UriKey("x"), "/game/x"},
        {UriKey("/game"), UriKey("abc"), "/game/abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        const UriKey child = c.key / c.name;
        EXPECT_EQ(child.GetText(), c.child);
        // A joined key must hash like the same text hashed directly, or lookups by full path would
        // miss it.
        EXPECT_EQ(child.GetHash(), UriKey::Hash(c.child));
    }

    // A joined key is persistent only when both of its parts are.
    EXPECT_TRUE((UriKey("/a", true) / UriKey("b", true)).IsPersistent());
    EXPECT_FALSE((UriKey("/a", true) / UriKey("b", false)).IsPersistent());
    EXPECT_FALSE((UriKey("/a", false) / UriKey("b", true)).IsPersistent());

    // The parent is the text before the last slash and keeps the flag. "/agent" and "/" have
    // nothing before it and give an empty text; a text without a slash gives an empty key that
    // also loses the flag.
    EXPECT_EQ(UriKey("/game/abc", true).ParentKey().GetText(), "/game");
    EXPECT_TRUE(UriKey("/game/abc", true).ParentKey().IsPersistent());
    EXPECT_EQ(UriKey("/agent").ParentKey().GetText(), "");
    EXPECT_EQ(UriKey("/").ParentKey().GetText(), "");
    EXPECT_EQ(UriKey("plain", true).ParentKey().GetText(), "");
    EXPECT_FALSE(UriKey("plain", true).ParentKey().IsPersistent());

    // The name is what follows the last slash, so "/" has an empty one. A text without a slash is
    // its own name and keeps its flag.
    EXPECT_EQ(UriKey("/game/abc").NameKey().GetText(), "abc");
    EXPECT_EQ(UriKey("/").NameKey().GetText(), "");
    EXPECT_EQ(UriKey("plain", true).NameKey().GetText(), "plain");
    EXPECT_TRUE(UriKey("plain", true).NameKey().IsPersistent());
}

TEST(ResourceUriKey, OrderIsTheSignedHash)
{
    // Find two texts whose hashes differ in the top bit: signed order puts the one with
    // the top bit set first, unsigned order would not.
    std::string high, low;
    // Each text lands in high or low by the top bit of its hash, replacing an earlier one there;
    // the loop ends once both sides have a text.
    for (int i = 0; high.empty() || low.empty(); ++i) {
        const std::string text = "/k" + std::to_string(i);
        (UriKey::Hash(text.c_str()) >> 63 ? high : low) = text;
    }
    EXPECT_TRUE(UriKey(high) < UriKey(low));
    EXPECT_FALSE(UriKey(low) < UriKey(high));
}

// ---- Holder

namespace {

// Offers just the AddRef and Release that Scoped calls. It does not delete itself at zero, so the
// tests can read the count afterwards.
struct Counted {
    uint32_t AddRef() { return ++count; }
    uint32_t Release()
    {
        --count;
        releases.push_back(name);
        return count;
    }
    int count = 0;
    const char* name = "";
    // A reference, so that several objects write to one list and the order of releases between
    // them shows.
    std::vector<std::string>& releases;
};

} // namespace

TEST(ResourceScoped, AssignmentTakesTheNewReferenceFirst)
{
    std::vector<std::string> releases;
    Counted a{0, "a", releases};
    Counted b{0, "b", releases};
    {
        Scoped<Counted> holder(&a);
        EXPECT_EQ(a.count, 1);
        // Had the holder released and retaken the same pointer, the list would have gained an
        // entry.
        holder = &a; // the pointer already held: nothing happens
        EXPECT_EQ(a.count, 1);
        EXPECT_TRUE(releases.empty());

        Scoped<Counted> copy = holder;
        EXPECT_EQ(a.count, 2);
        holder = &b;
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(b.count, 1);
        // A move hands the reference over: the count stays at 1 and the source is left empty.
        Scoped<Counted> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(a.count, 1);
        holder = nullptr;
        EXPECT_EQ(b.count, 0);
        EXPECT_FALSE(holder);
    }
    EXPECT_EQ(a.count, 0);
    // The first "a" comes from assigning b to the holder, "b" from assigning null, and the last
    // "a" from moved at the end of the block. The emptied copy and holder release nothing.
    EXPECT_EQ(releases, (std::vector<std::string>{"a", "b", "a"}));
}

// ---- Node keys and links

namespace {

// Gives back the references that links taken without a database hold.
void DropLinks(UriNode& node)
{
    // Each link holds a reference on the node, so links left behind would keep it alive after its
    // holder is gone. The false argument asks for no new main key.
    for (const UriKey& key : node.GetLinks())
        node.RemoveLink(key, false);
}

} // namespace

TEST(ResourceUriNode, UnregisteredNodeAnswersSlashAndItsName)
{
    // Without a link the node keeps only the last part of the given path, and its key is a slash
    // plus that name; "/game" is not remembered. The persistent flag survives.
    Scoped<TestLeaf> leaf(new TestLeaf(UriKey("/game/abc", true)));
    EXPECT_EQ(leaf->GetNameKey().GetText(), "abc");
    const UriKey key = leaf->GetKey();
    EXPECT_EQ(key.GetText(), "/abc");
    EXPECT_TRUE(key.IsPersistent());
    EXPECT_EQ(leaf->GetParentKey().GetText(), "");
    EXPECT_FALSE(leaf->HasLinks());
}

TEST(ResourceUriNode, PersistentLinkBecomesMainKeyAndRekeysBack)
{
    Trace trace;
    UriNode* node = new TestLeaf(UriKey("abc"), &trace);
    Scoped<UriNode> holder(node);

    // One reference belongs to the holder, the other to the new link.
    EXPECT_EQ(node->AddLink(UriKey("/install/abc")), 2u);
    EXPECT_EQ(node->GetKey().GetText(), "/install/abc");
    EXPECT_EQ(node->GetParentKey().GetText(), "/install");
    // The change from the provisional "/abc" to the first real link already counts as a rename.
    EXPECT_EQ(trace.renames, 1);

    // A persistent key takes over from a transient main key, and the old key stays in the set as a
    // link.
    EXPECT_EQ(node->AddLink(UriKey("/update/abc", true)), 3u);
    EXPECT_EQ(node->GetKey().GetText(), "/update/abc");
    EXPECT_EQ(node->GetParentKey().GetText(), "/update");
    EXPECT_EQ(trace.renames, 2);

    // A key already in the set changes nothing.
    EXPECT_EQ(node->AddLink(UriKey("/UPDATE/ABC", true)), 3u);
    // A transient key never replaces a persistent main key.
    node->AddLink(UriKey("/other/abc"));
    EXPECT_EQ(node->GetKey().GetText(), "/update/abc");
    // The holder and three links; adding "/UPDATE/ABC" again took no reference.
    EXPECT_EQ(node->RefCount(), 4u);

    // Removing a link that is not the main key changes only the set.
    node->RemoveLink(UriKey("/other/abc"), true);
    EXPECT_EQ(node->GetKey().GetText(), "/update/abc");
    EXPECT_EQ(trace.renames, 2);

    // The key is given without its persistent flag and still matches, since equality ignores it.
    // "/install/abc" is the only link left, so it becomes the main key even though it is
    // transient.
    node->RemoveLink(UriKey("/update/abc"), true);
    EXPECT_EQ(node->GetKey().GetText(), "/install/abc");
    EXPECT_EQ(trace.renames, 3);
    EXPECT_EQ(trace.removes, 0);

    // Removing an absent link gives back no reference.
    node->RemoveLink(UriKey("/nowhere"), true);
    EXPECT_EQ(node->RefCount(), 2u);

    // Losing the last link runs the remove hook, but the node lives on through the holder's
    // reference.
    node->RemoveLink(UriKey("/install/abc"), true);
    EXPECT_EQ(trace.removes, 1);
    EXPECT_EQ(node->RefCount(), 1u);
    EXPECT_FALSE(trace.destroyed);
}

TEST(ResourceUriNode, RemovingTheMainKeyWithoutRekeyKeepsIt)
{
    Scoped<UriNode> node(new TestLeaf(UriKey("abc")));
    node->AddLink(UriKey("/a/abc", true));
    node->AddLink(UriKey("/b/abc"));
    node->RemoveLink(UriKey("/a/abc"), false);
    EXPECT_EQ(node->GetKey().GetText(), "/a/abc");
    // The main key now names a link that is no longer in the set; only "/b/abc" remains there.
    EXPECT_EQ(node->GetLinks().size(), 1u);
    DropLinks(*node);
}

TEST(ResourceUriNode, RekeyPrefersAPersistentLink)
{
    Scoped<UriNode> node(new TestLeaf(UriKey("n")));
    node->AddLink(UriKey("/main/n", true));
    // Several transient links and one persistent one remain.
    for (int i = 0; i < 8; ++i)
        node->AddLink(UriKey("/t" + std::to_string(i) + "/n"));
    // One persistent link among eight transient ones: a rekey that took just any remaining link
    // would probably miss it.
    node->AddLink(UriKey("/kept/n", true));
    node->RemoveLink(UriKey("/main/n"), true);
    EXPECT_EQ(node->GetKey().GetText(), "/kept/n");
    DropLinks(*node);
}

TEST(ResourceUriNode, LastReleaseAbortsAndDeletesAtOnceWithoutCollector)
{
    const Agent::NodeReleaseQueue queue = Agent::GetNodeReleaseQueue();
    // With no release queue set, the last Release deletes the node itself before it returns.
    Agent::SetNodeReleaseQueue(nullptr);
    Trace trace;
    // A raw pointer on purpose: a Scoped would release the node a second time after it is gone.
    UriNode* node = new TestLeaf(UriKey("/gone"), &trace);
    node->AddRef();
    EXPECT_EQ(node->Release(), 0u);
    // Put back before the checks, because the queue is shared by the whole process and later tests
    // rely on it.
    Agent::SetNodeReleaseQueue(queue);
    EXPECT_TRUE(trace.destroyed);
    // The abort hook runs once, before the node is destroyed.
    EXPECT_EQ(trace.aborts, 1);
    EXPECT_EQ(trace.abortsKept, 0);
    EXPECT_NE(ReadAgentLog(kAgentLogFile).find("Delete 'leaf' Resource\n"), std::string::npos);
}

// ---- Reply writer

TEST(ResourceWriteReply, BodyFormatFollowsTheMimetypeLine)
{
    const json::Object object = ParseObject(R"({"a": 1})");
    // status is what the caller asks for and expectedStatus what the reply carries; they differ
    // when the requested format is refused.
    struct Case {
        const char* headers;
        int32_t status;
        int32_t expectedStatus;
        bool bodyWritten;
        const char* body; // null: the object's JSON text
    };
    // Header name and value are compared without case, and blanks after the colon are skipped. Of
    // two known formats the later one wins, so JSON then text gives an empty body. An unknown
    // format turns 200 into 406 even when JSON follows, but leaves an error such as 404 as it is.
    const Case cases[] = {
        {"mimetype: JSON", 200, 200, true, nullptr},
        {"MIMETYPE:\t json", 201, 201, true, nullptr},
        {"other: x\nmimetype: JSON\n", 200, 200, true, nullptr},
        {"mimetype: text", 200, 200, true, ""},
        {"mimetype: JSON\nmimetype: text", 200, 200, true, ""},
        {"", 200, 200, true, ""},
        {"other: JSON", 200, 200, true, ""},
        {"mimetype: xml", 200, 406, false, nullptr},
        {"mimetype: xml\nmimetype: JSON", 200, 406, false, nullptr},
        {"mimetype: xml", 404, 404, false, nullptr},
        {"mimetype: JSON ", 200, 406, false, nullptr}, // trailing blanks stay in the value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        Call call(Agent::kMethodGet, "/x");
        call.SetHeaderText(c.headers);
        Agent::WriteReply(c.status, &object, &call.response);
        EXPECT_EQ(call.response.status, c.expectedStatus);
        if (!c.bodyWritten) {
            // A refused format leaves the body pointer null, unlike the text format, which writes
            // an empty terminated string.
            EXPECT_EQ(call.response.body, nullptr);
            continue;
        }
        const std::string expected = c.body ? std::string(c.body) : [&] {
            std::string text;
            json::Writer::Write(object, text);
            return text;
        }();
        EXPECT_EQ(call.Body(), expected);
        // The buffer is sized for the text and its terminator, so even an empty body has a
        // capacity of 1.
        EXPECT_EQ(call.response.bodyCapacity, expected.size() + 1);
    }
}

TEST(ResourceWriteReply, GrowsOnlyWhenTooSmallAndAlwaysTerminates)
{
    Call call(Agent::kMethodGet, "/x");
    Agent::ErrorReply(400, &call.response, 2311);
    EXPECT_EQ(call.response.status, 400);
    EXPECT_EQ(call.Json(), ParseObject(R"({"error": 2311})"));
    const size_t capacity = call.response.bodyCapacity;
    const char* buffer = call.response.body;
    // The first reply sized the buffer exactly, so its last byte is the terminator.
    EXPECT_EQ(buffer[capacity - 1], '\0');

    // A shorter body fits the buffer that is there.
    Agent::ErrorReply(404, &call.response, 0);
    // Error code 0 gives an empty body, and the larger buffer is kept with its capacity unchanged.
    EXPECT_EQ(call.response.body, buffer);
    EXPECT_EQ(call.response.bodyCapacity, capacity);
    EXPECT_EQ(call.Body(), "");

    // A failed growth writes nothing.
    json::Object big;
    // Far larger than the buffer from the first reply, so the writer has to ask for more memory.
    big["text"] = json::String(std::string(4096, 'x'));
    call.response.reallocate = [](void*, size_t) -> void* { return nullptr; };
    Agent::WriteReply(200, &big, &call.response);
    // The old buffer and its capacity must survive a failed growth, or the response would lose its
    // memory.
    EXPECT_EQ(call.response.body, buffer);
    EXPECT_EQ(call.response.bodyCapacity, capacity);
    call.response.reallocate = &Vantrell::Memory::Reallocate;
}

// ---- Verb handlers without a database

TEST(ResourceVerbs, PostBodyMustBeAnObject)
{
    // An empty text, an array, a truncated object and a bare number all end in the same reply:
    // status 400 with error 2311.
    for (const char* body : {"", "[1, 2]", "{\"a\": ", "17"}) {
        SCOPED_TRACE(body);
        Scoped<TestLeaf> leaf(new TestLeaf(UriKey("/leaf")));
        Call call(Agent::kMethodPost, "/leaf", body);
        leaf->HandlePost(&call.request, &call.response);
        EXPECT_EQ(call.response.status, 400);
        EXPECT_EQ(call.Json(), ParseObject(R"({"error": 2311})"));
    }
}

TEST(ResourceVerbs, LoggedBodiesAreCutAndTheirSecretsMasked)
{
    const std::string token = "0123456789ABCDEF0123456789abcdef";
    // Two secrets under different keys, one in mixed case and with a blank before the colon,
    // followed by enough data to push the body over the logging limit.
    const std::string large = "{\"authorization\": \"" + token + "\", \"Child_Token\" : \"s3cr3t\", \"data\": \"" +
                              std::string(20000, 'd') + "\"}";
    Scoped<TestLeaf> leaf(new TestLeaf(UriKey("/leaf")));
    Call call(Agent::kMethodPost, "/leaf", large.c_str());
    leaf->HandlePost(&call.request, &call.response);
    FlushAgentLogs();
    const std::string log = ReadAgentLog(kAgentLogFile);
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    EXPECT_NE(log.find("\"authorization\": \"********************************\""), std::string::npos);
    // The cut text ends with the size of the full body, so the log still tells how much was sent.
    EXPECT_NE(log.find("... (" + std::to_string(large.size()) + " bytes)"), std::string::npos);
    EXPECT_EQ(log.find(std::string(4096, 'd')), std::string::npos);

    // A short body is shown whole; a bare token anywhere is masked too.
    EXPECT_EQ(LoggableBody("{\"a\": 1}", 8), "{\"a\": 1}");
    // The text is 2 + 32 + 1 = 35 characters. The added "0" extends the run of hex digits to 33,
    // and the whole run is masked, not just 32 of it.
    EXPECT_EQ(LoggableBody(("x " + token + "0").c_str(), 35), "x " + std::string(33, '*'));
    EXPECT_EQ(LoggableBody(nullptr, 0), "");
}

TEST(ResourceVerbs, DeleteWithoutRequestOrResponse)
{
    Scoped<TestLeaf> leaf(new TestLeaf(UriKey("/leaf")));
    // Both pointers may be null: the delete still succeeds and has no reply to fill in.
    EXPECT_TRUE(leaf->HandleDelete(nullptr, nullptr));
}

TEST(ResourceVerbs, HooksSeeTheClientToken)
{
    struct TokenLeaf : TestLeaf {
        using TestLeaf::TestLeaf;
        void GetData(const Agent::RequestContext& context, Agent::ResourceResult& result) override
        {
            // The first and last of the token's 16 bytes show that it was passed on from end to
            // end.
            result.object["first"] = json::Number(context.token[0]);
            result.object["last"] = json::Number(context.token[15]);
            // An unusual status, so that the check below can only pass with the hook's own value.
            result.status = 203;
        }
        void PostData(const Agent::RequestContext& context, Agent::ResourceResult& result) override
        {
            // Sends the parsed body back, so the reply shows that the hook got the object and not
            // just the text.
            result.object = *context.body;
            result.status = 201;
        }
    };
    Scoped<TokenLeaf> leaf(new TokenLeaf(UriKey("/leaf")));
    Call get(Agent::kMethodGet, "/leaf");
    get.request.clientToken[0] = 7;
    get.request.clientToken[15] = 9;
    leaf->HandleGet(&get.request, &get.response);
    EXPECT_EQ(get.response.status, 203);
    EXPECT_EQ(get.Json(), ParseObject(R"({"first": 7, "last": 9})"));

    Call post(Agent::kMethodPost, "/leaf", R"({"echo": [1, "two"]})");
    leaf->HandlePost(&post.request, &post.response);
    EXPECT_EQ(post.response.status, 201);
    EXPECT_EQ(post.Json(), ParseObject(R"({"echo": [1, "two"]})"));
}

// ---- Composites in a database

using ResourceComposite = DatabaseFixture;

namespace {

// Node and registration are both persistent, so children with a persistent name get persistent
// keys. The returned holder keeps the composite usable after the database drops it.
Scoped<CompositeResource> AddCollection(ResourceDatabase* database, const char* key)
{
    Scoped<CompositeResource> node(new CompositeResource(UriKey(key, true)));
    EXPECT_TRUE(database->Insert(UriKey(key, true), node.get()));
    return node;
}

json::Object GetJson(CompositeResource& node)
{
    // Calls the hook directly with an empty context, so no request, header or reply buffer is
    // involved.
    Agent::ResourceResult result;
    node.GetData(Agent::RequestContext(), result);
    EXPECT_EQ(result.status, 200);
    return result.object;
}

} // namespace

TEST_F(ResourceComposite, ListsOnlyRegisteredChildren)
{
    Scoped<CompositeResource> games = AddCollection(database, "/game");
    Trace& traceA = NewTrace();
    Trace& traceB = NewTrace();
    // The child is named only "a"; the composite joins that to its own key and registers the node
    // as "/game/a". No holder is kept here, so the test does not prolong the child's life.
    EXPECT_TRUE(games->AddChild(new TestLeaf(UriKey("a", true), &traceA)));
    EXPECT_TRUE(games->AddChild(new TestLeaf(UriKey("b", true), &traceB)));
    EXPECT_TRUE(database->Find(UriKey("/GAME/A")));
    EXPECT_EQ(GetJson(*games), ParseObject(R"({"a": {"link": "/game/a"}, "b": {"link": "/game/b"}})"));

    // The node of "b" leaves the database behind the composite's back.
    database->Remove(UriKey("/game/b"));
    EXPECT_EQ(GetJson(*games), ParseObject(R"({"a": {"link": "/game/a"}})"));
    // The name stays, with an empty holder that the next save does not write.
    EXPECT_EQ(games->GetChildCount(), 2u);
    EXPECT_FALSE(games->GetChild(UriKey("b")));
    // Neither the database nor the composite's slot refers to "b" any more, so it is gone.
    EXPECT_TRUE(traceB.destroyed);
    json::Object stored;
    games->Serialize(stored);
    EXPECT_EQ(stored, ParseObject(R"({"composite": ["a"]})"));
}

TEST_F(ResourceComposite, NullChildRemovesTheRegisteredOne)
{
    Scoped<CompositeResource> games = AddCollection(database, "/game");
    Trace& trace = NewTrace();
    games->AddChild(new TestLeaf(UriKey("a", true), &trace));
    // A null child is a removal: the node leaves the database and the slot is emptied, which drops
    // its last reference.
    EXPECT_TRUE(games->AddChild(UriKey("a"), nullptr));
    EXPECT_FALSE(database->Find(UriKey("/game/a")));
    EXPECT_TRUE(trace.destroyed);
    EXPECT_FALSE(games->GetChild(UriKey("a")));
    // A null child for a name without a node changes nothing.
    EXPECT_TRUE(games->AddChild(UriKey("none"), nullptr));
    // The one entry is the emptied slot of "a"; asking to remove "none" created no entry.
    EXPECT_EQ(games->GetChildCount(), 1u);
}

TEST_F(ResourceComposite, ReplacingAChildSwapsTheNode)
{
    Scoped<CompositeResource> games = AddCollection(database, "/game");
    Trace& first = NewTrace();
    Trace& second = NewTrace();
    games->AddChild(new TestLeaf(UriKey("a"), &first));
    json::Object stored;
    games->Serialize(stored);
    EXPECT_EQ(stored, ParseObject(R"({"composite": []})")); // a transient child is not stored

    // Held by the test so that its address stays valid for the comparisons below.
    Scoped<TestLeaf> replacement(new TestLeaf(UriKey("a", true), &second));
    games->AddChild(replacement.get());
    // The database and the slot were its only owners, and the new child took its place in both.
    EXPECT_TRUE(first.destroyed);
    EXPECT_EQ(database->Find(UriKey("/game/a")).get(), replacement.get());
    EXPECT_EQ(games->GetChild(UriKey("a")).get(), replacement.get());
    stored = json::Object();
    games->Serialize(stored);
    EXPECT_EQ(stored, ParseObject(R"({"composite": ["a"]})")); // the entry took the persistent flag

    // Adding the same node again keeps it registered.
    games->AddChild(replacement.get());
    // Had the node been removed and inserted again, its remove hook would have run.
    EXPECT_EQ(second.removes, 0);
    EXPECT_EQ(database->Find(UriKey("/game/a")).get(), replacement.get());
}

TEST_F(ResourceComposite, ChildKeyTakesThePersistFlagOfBoth)
{
    Scoped<CompositeResource> transientRoot(new CompositeResource(UriKey("/tmp")));
    database->Insert(UriKey("/tmp"), transientRoot.get());
    Scoped<TestLeaf> leaf(new TestLeaf(UriKey("x")));
    // The true asks for a persistent child, but the parent "/tmp" is transient and the child's key
    // needs both.
    transientRoot->AddChild(leaf.get(), true);
    EXPECT_EQ(leaf->GetKey().GetText(), "/tmp/x");
    EXPECT_FALSE(leaf->GetKey().IsPersistent());
}

TEST_F(ResourceComposite, RenameMovesTheChildren)
{
    Scoped<CompositeResource> install = AddCollection(database, "/install");
    Scoped<CompositeResource> task(new CompositeResource(UriKey("abc")));
    install->AddChild(task.get());
    Trace& trace = NewTrace();
    task->AddChild(new TestLeaf(UriKey("part"), &trace));
    EXPECT_TRUE(database->Find(UriKey("/install/abc/part")));

    // The composite gains a persistent key: it becomes the main key, its child follows.
    database->Insert(UriKey("/update/abc", true), task.get());
    EXPECT_EQ(task->GetKey().GetText(), "/update/abc");
    // The child's old path goes away although "/install/abc" itself was not removed from the
    // composite; children are registered under the main key.
    EXPECT_FALSE(database->Find(UriKey("/install/abc/part")));
    const Scoped<UriNode> moved = database->Find(UriKey("/update/abc/part"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->GetKey().GetText(), "/update/abc/part");
    EXPECT_FALSE(trace.destroyed);
    // A child that lost its last link would run its remove hook, so the move must not leave it
    // without a link on the way.
    EXPECT_EQ(trace.removes, 0);
}

TEST_F(ResourceComposite, LastLinkTakesTheChildrenAlong)
{
    Scoped<CompositeResource> games = AddCollection(database, "/game");
    Trace& trace = NewTrace();
    games->AddChild(new TestLeaf(UriKey("a"), &trace));
    // This was the composite's only link, and losing it removes the children too. The holder keeps
    // the composite itself alive, so its child count can still be read.
    database->Remove(UriKey("/game"));
    EXPECT_FALSE(database->Find(UriKey("/game/a")));
    EXPECT_EQ(trace.removes, 1);
    EXPECT_TRUE(trace.destroyed);
    EXPECT_EQ(games->GetChildCount(), 0u);
}

TEST_F(ResourceComposite, DeletedCompositeDropsItsChildrenOnce)
{
    Scoped<CompositeResource> games = AddCollection(database, "/game");
    Trace& trace = NewTrace();
    games->AddChild(new TestLeaf(UriKey("a"), &trace));
    Call call(Agent::kMethodDelete, "/game");
    EXPECT_TRUE(games->HandleDelete(&call.request, &call.response));
    EXPECT_EQ(call.response.status, 200);
    EXPECT_FALSE(database->Find(UriKey("/game")));
    EXPECT_FALSE(database->Find(UriKey("/game/a")));
    // The delete request and the loss of the last link both lead to removal, yet the child's hook
    // must run only once.
    EXPECT_EQ(trace.removes, 1);
}

TEST_F(ResourceComposite, LoadKeepsNamesUntilLinked)
{
    Scoped<CompositeResource> games(new CompositeResource(UriKey("/game")));
    json::UnknownElement stored;
    json::Reader::Read(stored, R"(["a", 5, "b"])");
    games->Load(stored);
    const std::vector<UriKey> names = games->GetChildNames();
    // The number 5 is not skipped: each element of the array makes an entry.
    ASSERT_EQ(names.size(), 3u);
    for (const UriKey& name : names) {
        EXPECT_TRUE(name.IsPersistent());
        // The slot exists because the name was loaded, but it stays empty until a node is linked.
        EXPECT_FALSE(games->GetOrCreateChildSlot(name));
    }
    database->Insert(UriKey("/game", true), games.get());
    EXPECT_EQ(GetJson(*games), json::Object());
    json::Object out;
    games->Serialize(out);
    // Names without a node are not written back, so saving before linking stores an empty list.
    EXPECT_EQ(out, ParseObject(R"({"composite": []})"));

    // Linking fills a slot: the child is then listed and stored.
    Scoped<TestLeaf> a(new TestLeaf(UriKey("/game/a", true)));
    database->Insert(UriKey("/game/a", true), a.get());
    // The slot is returned by reference, so assigning to it fills the composite's own entry.
    games->GetOrCreateChildSlot(UriKey("a", true)) = a.get();
    EXPECT_EQ(GetJson(*games), ParseObject(R"({"a": {"link": "/game/a"}})"));
}

TEST_F(ResourceComposite, RootCollectionsRefuseDelete)
{
    Scoped<Agent::RootResource> root(new Agent::RootResource(UriKey("/")));
    database->Insert(UriKey("/"), root.get());
    EXPECT_STREQ(root->GetTypeName(), "root");
    Call call(Agent::kMethodDelete, "/");
    // The refusal shows in three places: a false result, status 405 and the root still being
    // registered.
    EXPECT_FALSE(root->HandleDelete(&call.request, &call.response));
    EXPECT_EQ(call.response.status, 405);
    EXPECT_TRUE(database->Find(UriKey("/")));
}

TEST(ResourceUriNode, LastReleaseGoesToTheReleaseQueue)
{
    // Static, because a lambda without captures can still reach it and can be passed as a plain
    // function. It is cleared so that a repeated run starts empty.
    static std::vector<UriNode*> queued;
    queued.clear();
    const Agent::NodeReleaseQueue previous = Agent::GetNodeReleaseQueue();
    Agent::SetNodeReleaseQueue([](UriNode* node) {
        queued.push_back(node);
        // True means that the queue has taken the node, so Release must leave it alone; false
        // would make Release destroy it at once.
        return true;
    });
    Trace trace;
    UriNode* node = new TestLeaf(UriKey("/queued"), &trace);
    node->AddRef();
    node->Release();
    // Restored before the assertion, which would otherwise leave the test early with the lambda
    // still installed.
    Agent::SetNodeReleaseQueue(previous);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], node);
    // The abort hook runs at the last release, without waiting for the deferred delete.
    EXPECT_EQ(trace.aborts, 1);
    EXPECT_FALSE(trace.destroyed);
    EXPECT_NE(ReadAgentLog(kAgentLogFile).find("Queue 'leaf' Resource for delete\n"), std::string::npos);
    delete node; // what the collector does on its thread
    EXPECT_TRUE(trace.destroyed);
}
