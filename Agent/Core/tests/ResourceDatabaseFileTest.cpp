/*
 * Tests how the resource database is written to its JSON file, read back, and recovered after a
 * save that stopped halfway. Each fixture test has its own temporary folder and opens the one
 * database instance on a file there; dropping that instance without a save plays the crash, and
 * opening it again plays the next start. A save hook stops a save at a chosen step, so the files
 * it leaves behind can be loaded and compared with the items expected. Further tests cover damaged
 * entries, files that are refused, and tasks that are restored at start or awaited at shutdown.
 * The instance, the node factories, the task restorers and the save hook are shared by the
 * process, so they have to be put back or dropped between tests.
 */
#include "Agent/Core/ResourceDatabaseFile.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/AsyncTaskResource.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/ResourceDatabase.h"
#include "AgentLogTestSupport.h"
#include "ResourceTestSupport.h"
#include "System/Process.h"

#include "Agent/Products/GameResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Agent::CompositeResource;
using Agent::DatabaseSaveStep;
using Agent::ResourceDatabase;
using Agent::Scoped;
using Agent::UriKey;
using Agent::UriNode;

// ---- A stored node type of the tests: a composite with one text value.

class ValueNode : public CompositeResource {
public:
    explicit ValueNode(const UriKey& key, std::string text = std::string())
        : CompositeResource(key), value(std::move(text))
    {
    }
    // The same name is the member that Serialize writes and the name the factory is registered
    // under. All three must agree, or a saved node cannot be loaded.
    const char* GetTypeName() const override { return "testvalue"; }
    void Serialize(json::Object& out) override
    {
        json::Object stored;
        stored["value"] = json::String(value);
        out["testvalue"] = stored;
    }
    // A stored value without "value" throws, as a reader of a damaged entry does.
    void Load(const json::UnknownElement& data) override { value = data["value"].AsString().Value(); }

    std::string value;
};

// Makes the node with an empty value; the stored text comes in through Load.
UriNode* CreateValueNode(const UriKey& key) { return new ValueNode(key); }

// The save's text built the plain way: the whole document as one tree of every entry's
// value and links, written at once.
std::string DocumentText(ResourceDatabase& database)
{
    json::Object document;
    std::set<uint64_t> visited;
    // Goes through the entries in the database's own order, so a node under several keys is
    // written under the first of them. The hashes in visited keep its other keys from being
    // written again.
    for (const ResourceDatabase::Entry& entry : database.CopyEntries()) {
        if (visited.count(entry.key.GetHash()))
            continue;
        // The node's own key decides this, not the key of the entry, so a persistent node may be
        // written under a transient entry key.
        if (!entry.node->GetKey().IsPersistent())
            continue;
        json::Object value;
        entry.node->Serialize(value["resource"].AsObject());
        json::Array& links = value["links"].AsArray();
        for (const UriKey& link : entry.node->GetLinks()) {
            if (link.IsPersistent())
                links.Insert(json::String(link.GetText()));
            // A transient link is left out of the text but still marked, or its entry would write
            // the same node a second time.
            visited.insert(link.GetHash());
        }
        visited.insert(entry.key.GetHash());
        document.Insert(json::Object::Member(entry.key.GetText(), std::move(value)));
    }
    std::string text;
    json::Writer::Write(document, text);
    return text;
}

using Items = std::map<std::string, std::string>;

// A missing file reads as an empty string.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Follows links, and gives 0 for a path that does not exist. Only the permission bits are kept.
unsigned ModeOf(const fs::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Reads an object, so the tests wrap an expected array as {"x": [...]} and take "x" out of it.
json::Object ParseText(const std::string& text)
{
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// A database file in a fresh folder; the database is opened, "crashed" (dropped without a
// save) and opened again as the agent would be.
class DatabaseFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // There is one instance per process; one left by an earlier test would be open on a
        // different file.
        ASSERT_EQ(ResourceDatabase::Instance(), nullptr);
        // Has to happen before the first Open, because the load looks up a stored type name among
        // the registered factories.
        ResourceDatabase::RegisterNodeFactory("testvalue", &CreateValueNode);
        char pattern[] = "/tmp/agentdb-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder / "agent.db";
    }
    void TearDown() override
    {
        // The hook goes first: its context is a local of the test body, which is gone by now if an
        // assertion ended the test early.
        Agent::SetDatabaseSaveHook(nullptr, nullptr);
        ResourceDatabase::DestroyInstance();
        fs::remove_all(folder);
    }

    // Appends to the whole name, as in "agent.db.new"; the extension is not replaced.
    fs::path Sibling(const char* suffix) const { return fs::path(path.string() + suffix); }

    ResourceDatabase* Open()
    {
        database = ResourceDatabase::Open(path.c_str(), true, true, true);
        return database;
    }
    // The process ends without saving.
    void Crash()
    {
        // The pointer is cleared along with the instance, as it would dangle otherwise.
        ResourceDatabase::DestroyInstance();
        database = nullptr;
    }
    // Nodes fetched before this call belong to the old tree. A test has to look them up again to
    // see what was loaded.
    ResourceDatabase* Restart()
    {
        Crash();
        return Open();
    }
    // Works on the process-wide instance, not on the fixture's pointer.
    bool Save() { return Agent::SaveResourceDatabase(); }

    // Gives an empty pointer both for a missing key and for a node of another type.
    Scoped<CompositeResource> Composite(const char* key)
    {
        return Agent::ScopedCast<CompositeResource>(database->Find(UriKey(key)));
    }
    // "/items", a persistent composite of value nodes.
    Scoped<CompositeResource> ItemsRoot()
    {
        Scoped<CompositeResource> items = Composite("/items");
        if (!items) {
            items = new CompositeResource(UriKey("/items", true));
            database->Insert(UriKey("/items", true), items.get());
        }
        return items;
    }
    // Makes the children exactly the wanted ones: surplus names are removed, nodes already there
    // get their value changed in place, and missing ones are added under persistent keys. Saves
    // are thus tested with all three kinds of change.
    void SetItems(const Items& wanted)
    {
        Scoped<CompositeResource> items = ItemsRoot();
        for (const UriKey& name : items->GetChildNames()) {
            if (!wanted.count(name.GetText()))
                items->RemoveChild(name);
        }
        for (const auto& [name, value] : wanted) {
            Scoped<Agent::Resource> child = items->GetChild(UriKey(name));
            if (auto* node = dynamic_cast<ValueNode*>(child.get()))
                node->value = value;
            else
                items->AddChild(UriKey(name, true), new ValueNode(UriKey(name, true), value));
        }
    }
    // Without "/items" the result is empty. A name whose node is missing is passed over, so it
    // does not appear as an empty value.
    Items ReadItems()
    {
        Items items;
        Scoped<CompositeResource> root = Composite("/items");
        if (!root)
            return items;
        for (const UriKey& name : root->GetChildNames()) {
            Scoped<Agent::Resource> child = root->GetChild(name);
            if (auto* node = dynamic_cast<ValueNode*>(child.get()))
                items[name.GetText()] = node->value;
        }
        return items;
    }

    fs::path folder;
    fs::path path;
    ResourceDatabase* database = nullptr;
};

// ---- Stored form

TEST_F(DatabaseFileTest, SavesPersistentNodesInTheStoredFormAndLoadsThemBack)
{
    Open();
    // Each key is joined to the path of its parent, so "a" under "items" under "/" is stored as
    // "/items/a".
    auto* root = new Agent::RootResource(UriKey("/", true));
    database->Insert(UriKey("/", true), root);
    auto* items = new CompositeResource(UriKey("items", true));
    root->AddChild(items);
    items->AddChild(UriKey("a", true), new ValueNode(UriKey("a", true), "one"));
    items->AddChild(UriKey("b", true), new ValueNode(UriKey("b", true), "two \"quoted\"\n"));
    // A transient child must be absent twice: as an entry of its own and as a name in the list of
    // its parent.
    items->AddChild(UriKey("temp", false), new ValueNode(UriKey("temp", false), "transient"));
    ASSERT_TRUE(Save());

    const std::string text = ReadText(path);
    const json::Object stored = ParseText(text);
    EXPECT_EQ(stored.Size(), 4u); // "/", "/items", "/items/a", "/items/b"
    EXPECT_EQ(stored.Find("/items/temp"), stored.End());
    const json::Object& itemsEntry = stored["/items"].AsObject();
    EXPECT_EQ(itemsEntry["resource"]["composite"].AsArray(),
              ParseText(R"({"x": ["a", "b"]})")["x"].AsArray());
    EXPECT_EQ(itemsEntry["links"].AsArray(), ParseText(R"({"x": ["/items"]})")["x"].AsArray());
    EXPECT_EQ(stored["/"]["resource"]["root"].AsArray(), ParseText(R"({"x": ["items"]})")["x"].AsArray());
    EXPECT_EQ(stored["/items/b"]["resource"]["testvalue"]["value"].AsString().Value(), "two \"quoted\"\n");

    // The layout is the JSON writer's own, as if the whole object had been written at once.
    std::string rewritten;
    // Parsing the file and writing it again must give the same bytes, so the saved layout and
    // escapes are those of WriteJsonText.
    Agent::WriteJsonText(stored, rewritten);
    EXPECT_EQ(text, rewritten);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_FALSE(fs::exists(Sibling(".new")));
    EXPECT_FALSE(fs::exists(Sibling(".old")));

    Restart();
    EXPECT_EQ(ReadItems(), (Items{{"a", "one"}, {"b", "two \"quoted\"\n"}}));
    Scoped<CompositeResource> restoredRoot = Composite("/");
    ASSERT_TRUE(restoredRoot);
    EXPECT_EQ(restoredRoot->GetTypeName(), std::string("root"));
    // Both ways must lead to one object: the child held by the root and the entry in the database
    // may not be two copies.
    EXPECT_EQ(restoredRoot->GetChild(UriKey("items")).get(), Composite("/items").get());
    EXPECT_FALSE(database->Find(UriKey("/items/temp")));
}

TEST_F(DatabaseFileTest, NodeUnderSeveralKeysIsWrittenOnceWithItsPersistentLinks)
{
    Open();
    auto* node = new ValueNode(UriKey("abc", true), "v");
    // One node under a persistent and a transient key. It must make a single entry whose links
    // name the persistent key only.
    const UriKey update("/update/abc", true);
    const UriKey install("/install/abc", false);
    database->Insert(install, node);
    database->Insert(update, node);
    ASSERT_TRUE(Save());

    const json::Object stored = ParseText(ReadText(path));
    ASSERT_EQ(stored.Size(), 1u);
    // Entries are ordered by their hash read as a signed number, so a hash with the top bit set
    // counts as negative and comes first. The entry takes its name from the key that comes first,
    // even if that is the transient one.
    const std::string expectedName =
        int64_t(update.GetHash()) < int64_t(install.GetHash()) ? update.GetText() : install.GetText();
    EXPECT_EQ(stored.Begin()->name, expectedName);
    EXPECT_EQ(stored.Begin()->element["links"].AsArray(), ParseText(R"({"x": ["/update/abc"]})")["x"].AsArray());

    // A node swapped in under the key in other letters: the entry keeps the key's first
    // spelling, the link is written as the node holds it.
    Crash();
    fs::remove(path);
    Open();
    database->Insert(UriKey("/Case/Key", true), new ValueNode(UriKey("Key", true), "old"));
    database->Swap(UriKey("/case/KEY", true), new ValueNode(UriKey("KEY", true), "new"));
    ASSERT_TRUE(Save());
    const json::Object swapped = ParseText(ReadText(path));
    ASSERT_EQ(swapped.Size(), 1u);
    EXPECT_EQ(swapped.Begin()->name, "/Case/Key");
    EXPECT_EQ(swapped.Begin()->element["links"].AsArray(), ParseText(R"({"x": ["/case/KEY"]})")["x"].AsArray());

    // Nothing persistent: an empty object.
    Crash();
    fs::remove(path);
    Open();
    // A key made without the second argument is transient, as the empty document shows.
    database->Insert(UriKey("/only/transient"), new ValueNode(UriKey("transient")));
    EXPECT_EQ(Agent::SerializeDatabase(*database), "{}");
}

TEST_F(DatabaseFileTest, ALargeTreeIsWrittenInTheWritersLayout)
{
    Open();
    Items items;
    // Every seventh value, starting with n0, holds a quote, a backslash and a two-byte UTF-8
    // letter, so the escapes are tested along with the size.
    for (int i = 0; i < 1000; ++i)
        items["n" + std::to_string(i)] = i % 7 ? std::to_string(i) : "quote \" and \\ and \xC3\xA9";
    items["odd \"name\" \xC3\xA9\t"] = "named oddly";
    SetItems(items);
    // Nodes under several keys, some of them transient, and one whose key is swapped for
    // another spelling.
    for (int i = 0; i < 50; ++i) {
        // The number of persistent keys varies: i = 1 has only "/multi/1", i = 5 adds "/third/5"
        // while "/also/5" is transient, and i = 10 has three.
        auto* node = new ValueNode(UriKey("multi" + std::to_string(i), true), "m");
        database->Insert(UriKey("/multi/" + std::to_string(i), true), node);
        database->Insert(UriKey("/also/" + std::to_string(i), i % 2 == 0), node);
        if (i % 5 == 0)
            database->Insert(UriKey("/third/" + std::to_string(i), true), node);
    }
    database->Insert(UriKey("/Spelt/Once", true), new ValueNode(UriKey("Once", true), "a"));
    database->Swap(UriKey("/spelt/ONCE", true), new ValueNode(UriKey("ONCE", true), "b"));
    // A plain collection leaves out a child under a transient name; an empty one writes [].
    ItemsRoot()->AddChild(UriKey("passing", false), new ValueNode(UriKey("passing", false), "t"));
    database->Insert(UriKey("/empty", true), new CompositeResource(UriKey("/empty", true)));
    ASSERT_TRUE(Save());
    const std::string text = ReadText(path);
    EXPECT_EQ(text.find("passing"), std::string::npos);
    EXPECT_NE(text.find("\"composite\": []"), std::string::npos);
    std::string rewritten;
    Agent::WriteJsonText(ParseText(text), rewritten);
    EXPECT_EQ(text, rewritten);
    // The comparison before this one checks the layout; this one checks that the right entries,
    // links and order were written. Either could hold without the other.
    EXPECT_EQ(text, DocumentText(*database));
    Restart();
    EXPECT_EQ(ReadItems(), items);
}

// Saves of one database in a row, with changes between them: each writes the tree as it is
// then, the large collection's names (which it keeps between saves) included.
TEST_F(DatabaseFileTest, EachSaveWritesTheTreeAsChangedSinceTheLastOne)
{
    Open();
    Items items;
    for (int i = 0; i < 100; ++i)
        items["n" + std::to_string(i)] = std::to_string(i);
    SetItems(items);
    // Captures items by reference, so the caller must bring items up to date with the tree before
    // each call. An assertion that fails in here ends this call only, not the test.
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(Save());
        const std::string text = ReadText(path);
        EXPECT_EQ(text, DocumentText(*database));
        // The expected names come in the order the live collection gives them, without transient
        // ones, and the stored list must match that order as well.
        std::vector<std::string> expected;
        for (const UriKey& name : ItemsRoot()->GetChildNames()) {
            if (name.IsPersistent() && items.count(name.GetText()))
                expected.push_back(name.GetText());
        }
        const json::Object document = ParseText(text);
        std::vector<std::string> stored;
        for (const json::UnknownElement& name : document["/items"]["resource"]["composite"].AsArray())
            stored.push_back(name.AsString().Value());
        EXPECT_EQ(stored, expected);
    };
    check("first save");
    check("nothing changed");

    Scoped<CompositeResource> root = ItemsRoot();
    root->RemoveChild(UriKey("n3"));
    items.erase("n3");
    check("a child removed");
    root->AddChild(UriKey("late", true), new ValueNode(UriKey("late", true), "late"));
    items["late"] = "late";
    check("a child added");
    // Adding under a name already taken replaces the node. The list of names stays the same while
    // the value must change in the file.
    root->AddChild(UriKey("n4", true), new ValueNode(UriKey("n4", true), "replaced"));
    items["n4"] = "replaced";
    check("a child replaced");
    // Removed through the database and not through its parent: the collection keeps an empty place
    // for the name, which the save must leave out.
    database->Remove(UriKey("/items/n5"));
    EXPECT_FALSE(root->GetChild(UriKey("n5"))); // its holder is emptied
    items.erase("n5");
    check("a child gone from the database");
    root->RemoveChild(UriKey("n6"));
    // The name exists in the live tree again, but under a transient key, so neither the list nor
    // the entries may hold it.
    root->AddChild(UriKey("n6", false), new ValueNode(UriKey("n6", false), "transient"));
    items.erase("n6");
    check("a name taken again by a transient child");
    database->Insert(UriKey("/extra", true), new ValueNode(UriKey("/extra", true), "first"));
    check("a key inserted");
    database->Swap(UriKey("/extra", true), new ValueNode(UriKey("/extra", true), "second"));
    check("a key swapped");
    database->Remove(UriKey("/extra", true));
    check("a key removed");

    // The load fills the collection's holders itself.
    Restart();
    EXPECT_EQ(ReadItems(), items);
    check("after the load");
}

// ---- Reading what cannot be read

TEST_F(DatabaseFileTest, UnreadableEntriesAreSkippedLoggedAndKeptInTheBadCopy)
{
    // Each entry after the first two fails to load in its own way. "COMPOSITE" in capitals is
    // still accepted, while "ASYNC_TASK" in capitals is not. "ghost" is named by its parent but
    // has no entry.
    const std::string text = R"({
        "/items": {"resource": {"COMPOSITE": ["a", "ghost"]}, "links": ["/items"]},
        "/items/a": {"resource": {"testvalue": {"value": "kept"}}, "links": ["/items/a"]},
        "/finished": {"resource": {}, "links": ["/finished"]},
        "/two": {"resource": {"composite": [], "root": []}, "links": ["/two"]},
        "/unknown": {"resource": {"nosuchtype": {}}, "links": ["/unknown"]},
        "/wrongcase": {"resource": {"ASYNC_TASK": {}}, "links": ["/wrongcase"]},
        "/throws": {"resource": {"testvalue": {}}, "links": ["/throws"]},
        "/number": 5
    })";
    WriteText(path, text);
    Open();

    EXPECT_EQ(ReadItems(), (Items{{"a", "kept"}}));
    for (const char* key : {"/finished", "/two", "/unknown", "/wrongcase", "/throws", "/number"})
        EXPECT_FALSE(database->Find(UriKey(key))) << key;
    const std::string errors = ReadAgentLog("Logs/AgentErrors.log");
    EXPECT_NE(errors.find("Database entry \"/unknown\" skipped: unknown resource type \"nosuchtype\""),
              std::string::npos);
    EXPECT_NE(errors.find("Database entry \"/two\" skipped: its resource has 2 members"), std::string::npos);
    EXPECT_NE(errors.find("Database parse failure\n"), std::string::npos);
    // An empty resource stands for a task that had finished. It is dropped without an error in the
    // log.
    EXPECT_EQ(errors.find("\"/finished\" skipped"), std::string::npos);

    // The copy holds the whole file as it was read, good entries included, so nothing is lost when
    // the next save leaves the bad ones out.
    EXPECT_EQ(ReadText(Sibling(".bad")), text);
    EXPECT_EQ(ModeOf(Sibling(".bad")), 0600u);

    // A child name without an entry of its own stays, empty: neither listed nor saved.
    Scoped<CompositeResource> items = Composite("/items");
    EXPECT_EQ(items->GetChildCount(), 2u);
    // Asks the same question as a GET request would, since the listing has to pass over the empty
    // child too.
    ResourceTest::Call get(Agent::kMethodGet, "/items");
    get.Dispatch();
    const json::Object listing = get.Json();
    EXPECT_NE(listing.Find("a"), listing.End());
    EXPECT_EQ(listing.Find("ghost"), listing.End());

    ASSERT_TRUE(Save());
    const json::Object saved = ParseText(ReadText(path));
    // Only "/items" and "/items/a" are left.
    EXPECT_EQ(saved.Size(), 2u);
    EXPECT_EQ(saved["/items"]["resource"]["composite"].AsArray(), ParseText(R"({"x": ["a"]})")["x"].AsArray());
    EXPECT_EQ(ReadText(Sibling(".bad")), text); // the save does not touch the copy
}

TEST_F(DatabaseFileTest, AFileThatIsNoJsonIsKeptAsTheBadCopyAndReplacedByTheNextSave)
{
    // Cut off in the middle of a value, so the file as a whole cannot be parsed and no entry is
    // taken from it.
    const std::string text = "{\"/items\": {\"resource\": ";
    WriteText(path, text);
    Open();
    EXPECT_EQ(database->GetEntryCount(), 0u);
    EXPECT_NE(ReadAgentLog("Logs/AgentErrors.log").find("Bad JSON in Database. Details: \""), std::string::npos);
    EXPECT_EQ(ReadText(Sibling(".bad")), text);

    SetItems({{"x", "new"}});
    ASSERT_TRUE(Save());
    Restart();
    EXPECT_EQ(ReadItems(), (Items{{"x", "new"}}));
    EXPECT_EQ(ReadText(Sibling(".bad")), text);
}

TEST_F(DatabaseFileTest, EntriesLeftForStartUpMakeNoBadCopy)
{
    // A task that had finished, and a collection that initialisation makes afresh.
    WriteText(path, R"({"/done": {"resource": {}, "links": ["/done"]},
                        "/register": {"resource": {"registerroot": []}, "links": ["/register"]}})");
    // Neither entry is loaded, but that is expected of both, so there must be no complaint in the
    // log and no copy.
    Open();
    EXPECT_EQ(database->GetEntryCount(), 0u);
    EXPECT_FALSE(fs::exists(Sibling(".bad")));
    EXPECT_EQ(ReadAgentLog("Logs/AgentErrors.log").find("\"/register\" skipped"), std::string::npos);
}

TEST_F(DatabaseFileTest, StoredProductsLoadAsProducts)
{
    // The product stands before the collection that lists it. The two must be joined whatever
    // their order in the file, as the check on GetChild shows.
    WriteText(path, R"({
        "/game/abc": {"resource": {"game": {"uid": "abc", "install_dir": "/games/abc"}}, "links": ["/game/abc"]},
        "/game": {"resource": {"gameroot": ["abc"]}, "links": ["/game"]}
    })");
    Open();
    const Scoped<Agent::GameResource> game = Agent::ScopedCast<Agent::GameResource>(database->Find(UriKey("/game/abc")));
    ASSERT_TRUE(game);
    ASSERT_TRUE(game->GetProduct());
    EXPECT_EQ(game->GetProduct()->uid, "abc");
    EXPECT_EQ(game->GetProduct()->installDir, "/games/abc");
    EXPECT_EQ(Composite("/game")->GetChild(UriKey("abc")).get(), game.get());

    ASSERT_TRUE(Save());
    const json::Object saved = ParseText(ReadText(path));
    const json::Object& record = saved.Find("/game/abc")->element["resource"]["game"].AsObject();
    EXPECT_EQ(record.Find("install_dir")->element.AsString().Value(), "/games/abc");
}

// ---- Crash safety

struct StopAt {
    DatabaseSaveStep step;
};

// The hook is asked about each step; false ends the save there. The context is the caller's
// StopAt, which must live until the hook is cleared.
bool StopBefore(DatabaseSaveStep step, void* context)
{
    return step != static_cast<StopAt*>(context)->step;
}

struct CrashCase {
    // The step at which the save is given up, and which is therefore not carried out.
    DatabaseSaveStep step;
    bool tornNew;      // the unflushed ".new" lost part of its text in the crash
    bool newSurvives;  // what a load finds afterwards: the interrupted save, or the one before
};

class DatabaseCrashTest : public DatabaseFileTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(DatabaseCrashTest, ACrashAtAnyStepLosesAtMostTheSaveInProgress)
{
    const CrashCase& crash = GetParam();
    // Each step is tried with and without an earlier file, because the first save has nothing to
    // fall back on and recovers differently.
    for (const bool withPrevious : {true, false}) {
        SCOPED_TRACE(withPrevious ? "replacing a file" : "first save");
        // Both rounds use the same path, so nothing of the first may be left over. The database is
        // closed at this point: it is not open yet in the first round, and Crash at the end of the
        // loop closes it for the second.
        fs::remove_all(folder);
        fs::create_directory(folder);
        Open();
        const Items previous = {{"a", "1"}, {"b", "2"}};
        // Against the previous items this changes "a", drops "b" and adds "c", so a mixture of the
        // two saves would match neither.
        const Items next = {{"a", "1*"}, {"c", "3"}};
        if (withPrevious) {
            SetItems(previous);
            ASSERT_TRUE(Save());
        }
        SetItems(next);
        StopAt stop{crash.step};
        Agent::SetDatabaseSaveHook(&StopBefore, &stop);
        EXPECT_FALSE(Save());
        Agent::SetDatabaseSaveHook(nullptr, nullptr);
        for (const char* suffix : {"", ".new", ".old"}) {
            if (fs::exists(Sibling(suffix))) {
                EXPECT_EQ(ModeOf(Sibling(suffix)), 0600u) << suffix;
            }
        }
        // Half of the file is cut away, as when a crash comes before the text has reached the
        // disk.
        if (crash.tornNew && fs::exists(Sibling(".new")))
            fs::resize_file(Sibling(".new"), fs::file_size(Sibling(".new")) / 2);

        Restart();
        // Without an earlier file, a ".new" that was written whole is all there is.
        const bool newIsWhole = crash.step != DatabaseSaveStep::kWriteNew && !crash.tornNew;
        // Stopping at kSyncNew with the text whole shows the difference: with an earlier file the
        // previous items come back, but on a first save the whole ".new" is loaded and gives the
        // next ones. With the text torn, a first save leaves nothing.
        const Items expected = crash.newSurvives || (!withPrevious && newIsWhole) ? next
                               : withPrevious                                     ? previous
                                                                                  : Items{};
        EXPECT_EQ(ReadItems(), expected);
        // What was loaded holds the path again, and the next save and load go on from it.
        if (!expected.empty()) {
            // One entry for each item and one for "/items" itself: two items make 3.
            EXPECT_EQ(ParseText(ReadText(path)).Size(), expected.size() + 1);
        }
        // A further save must work from the recovered state and clear away the ".new" and ".old"
        // left by the interrupted one.
        SetItems({{"z", "after"}});
        ASSERT_TRUE(Save());
        EXPECT_FALSE(fs::exists(Sibling(".new")));
        EXPECT_FALSE(fs::exists(Sibling(".old")));
        Restart();
        EXPECT_EQ(ReadItems(), (Items{{"z", "after"}}));
        Crash();
    }
}

// kMoveIntoPlace is the turning point: stopped at any earlier step the previous save comes back,
// and from there on the new one does. kSyncNew appears twice, with whole and with torn text.
INSTANTIATE_TEST_SUITE_P(
    Steps, DatabaseCrashTest,
    ::testing::Values(CrashCase{DatabaseSaveStep::kWriteNew, false, false},
                      CrashCase{DatabaseSaveStep::kSyncNew, false, false},
                      CrashCase{DatabaseSaveStep::kSyncNew, true, false},
                      CrashCase{DatabaseSaveStep::kMoveToOld, false, false},
                      CrashCase{DatabaseSaveStep::kMoveIntoPlace, false, true},
                      CrashCase{DatabaseSaveStep::kSyncFolder, false, true},
                      // The file at the path is complete: it wins over the ".old" left beside it.
                      CrashCase{DatabaseSaveStep::kDeleteOld, false, true}));

TEST_F(DatabaseFileTest, AnOldFileAloneIsLoadedAndMovedBackToThePath)
{
    Open();
    SetItems({{"a", "saved"}});
    ASSERT_TRUE(Save());
    Crash();
    // Leaves no file at the path, a whole ".old" and a torn ".new". The load has to pass over the
    // torn one and take the ".old".
    fs::rename(path, Sibling(".old"));
    WriteText(Sibling(".new"), "{\"torn"); // an interrupted write of the save after it

    Open();
    EXPECT_EQ(ReadItems(), (Items{{"a", "saved"}}));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(Sibling(".old")));
    EXPECT_FALSE(fs::exists(Sibling(".bad"))); // nothing of the file at the path was lost
}

// Many rounds of changes and saves, each save stopped at a random step (or not at all),
// with the unflushed text torn at random: after every restart the tree holds every change
// made before the interrupted save began, or every change of that save.
TEST_F(DatabaseFileTest, RandomCrashRoundsNeverLoseAConfirmedChange)
{
    // The seed differs from run to run and is part of each failure message, so a failing run can
    // be repeated by putting it in here.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Open();
    Items confirmed; // what the last completed save holds
    int next = 0;
    for (int round = 0; round < 300; ++round) {
        Items changed = confirmed;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            // 0 adds a name, 1 changes a value, 2 deletes a name. An empty map can only be added
            // to, which also keeps the remainder by its size below from dividing by zero.
            const int what = static_cast<int>(random() % 3);
            if (what == 0 || changed.empty()) {
                // The counter is not reset, so a deleted name is not used again and an old item
                // that came back would be noticed.
                changed["n" + std::to_string(next++)] = std::to_string(random());
            } else {
                auto it = changed.begin();
                std::advance(it, random() % changed.size());
                if (what == 1)
                    it->second = std::to_string(random());
                else
                    changed.erase(it);
            }
        }
        SetItems(changed);

        const bool hadFile = fs::exists(path);
        // The two extra values stand for no crash, so some of the rounds run their save to the
        // end.
        const int stopAt = static_cast<int>(random() % (Agent::kDatabaseSaveStepCount + 2));
        StopAt stop{static_cast<DatabaseSaveStep>(stopAt)};
        const bool crashes = stopAt < Agent::kDatabaseSaveStepCount;
        if (crashes)
            Agent::SetDatabaseSaveHook(&StopBefore, &stop);
        EXPECT_EQ(Save(), !crashes);
        Agent::SetDatabaseSaveHook(nullptr, nullptr);
        // Text can be torn only while it has not been synced, that is up to a stop at kSyncNew.
        // Half of those rounds cut it, to any length from 0 to the full size.
        if (crashes && stop.step <= DatabaseSaveStep::kSyncNew && fs::exists(Sibling(".new")) && random() % 2)
            fs::resize_file(Sibling(".new"), random() % (fs::file_size(Sibling(".new")) + 1));

        // Two out of three completed saves go on with the same instance, so later saves also build
        // on a tree that was not freshly loaded.
        if (!crashes && random() % 3) {
            confirmed = changed;
            continue; // the agent runs on
        }
        Restart();
        const Items loaded = ReadItems();
        const bool inProgressSurvives = !crashes || stop.step >= DatabaseSaveStep::kMoveIntoPlace;
        // With an earlier file, or a save that got far enough, exactly one result is right. On an
        // interrupted first save it depends on whether ".new" was whole, so the old and the new
        // items are both accepted, but no mixture.
        if (inProgressSurvives || hadFile)
            ASSERT_EQ(loaded, inProgressSurvives ? changed : confirmed) << "round " << round << " step " << stopAt;
        else
            ASSERT_TRUE(loaded == confirmed || loaded == changed) << "round " << round << " step " << stopAt;
        // The next round is measured against what was really loaded, which may be the interrupted
        // save.
        confirmed = loaded;
        // ModeOf gives 0 for a missing file, which is allowed only while there are no items to
        // keep.
        ASSERT_EQ(ModeOf(path), confirmed.empty() && !fs::exists(path) ? 0u : 0600u);
    }
}

// ---- Without a file, and the flush event

TEST_F(DatabaseFileTest, WithTheFileSwitchedOffASaveLogsTheTextAndWritesNothing)
{
    database = ResourceDatabase::Open(path.c_str(), true, false, false);
    database->Insert(UriKey("/logged_only", true), new ValueNode(UriKey("logged_only", true), "shown"));
    ASSERT_TRUE(Save());
    // Not even a temporary file may be made; the text goes to the log alone.
    EXPECT_TRUE(fs::is_empty(folder));
    const std::string log = ReadAgentLog("Logs/Agent.log");
    EXPECT_NE(log.find("Serialized Database:\n-------------------------------------------\n\n{"), std::string::npos);
    EXPECT_NE(log.find("\"/logged_only\""), std::string::npos);

    // Unlike a save that only logs its text, which counts as done, a save that is switched off
    // reports failure.
    database->SetSaveEnabled(false);
    EXPECT_FALSE(Save());
}

TEST_F(DatabaseFileTest, TheFlushEventSavesTheDatabase)
{
    Open();
    SetItems({{"flushed", "yes"}});
    Agent::AgentDatabaseFlushEvent flush;
    // The flush must do the whole save before Run returns, because the restart drops the instance
    // without another one.
    EXPECT_TRUE(flush.Run());
    Restart();
    EXPECT_EQ(ReadItems(), (Items{{"flushed", "yes"}}));
}

// ---- Tasks

class StoredTask : public Agent::IAsyncHandler {
public:
    explicit StoredTask(std::string name, int lingerMs = 0) : IAsyncHandler(std::move(name), false), lingerMs_(lingerMs)
    {
    }
    // Runs on the task's thread. With runUntilCancelled set it waits for the cancel request first;
    // then it lingers, and ended is set last, so the tests can tell a cancelled task from one
    // whose body is over.
    uint32_t Run() override
    {
        while (runUntilCancelled && !IsCancelRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs_));
        ended = true;
        return 0;
    }
    void OnCancel() override {}
    void WriteConfig(const char* name, json::Object& out) override
    {
        json::Object config;
        config["note"] = json::String("stored");
        out[name] = config;
    }
    // Must match the name under which the restorer is registered, as this is the type stored with
    // the task.
    const char* GetTypeName() override { return "testtask"; }

    // Set before Start; a task that is already running may have passed its loop. Both flags are
    // atomic since the test and the task use them from different threads.
    std::atomic<bool> runUntilCancelled{false};
    std::atomic<bool> ended{false};

private:
    int lingerMs_;
};

// Ignores the stored config. The new task does not wait for a cancel, so it ends by itself soon
// after it is started.
Agent::IAsyncHandler* RestoreStoredTask(const std::string& uid, const json::Object&)
{
    return new StoredTask("Restored " + uid);
}

// Looks every 2 ms and gives up after ten seconds, so a condition that fails to come true fails
// the test and does not hang it.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(DatabaseFileTest, TasksAreRestoredOnlyForAClientThatStillWantsThem)
{
    Agent::AsyncTaskResource::RegisterTaskRestorer("testtask", &RestoreStoredTask);
    char name[1024] = {};
    // The stored client carries the pid and name of this very process, so that it is found to be
    // still running. Its "uris" name only the wanted task, which leaves the orphan without a
    // client.
    ASSERT_TRUE(Vantrell::System::GetProcessName(static_cast<int32_t>(::getpid()), name, sizeof name));
    const std::string text = std::string(R"({
        "/agent": {"resource": {"agentroot": {"active_processes": [
            {"pid": )") + std::to_string(::getpid()) + R"(, "process_name": ")" + name +
                             R"(", "uris": ["/tasks/wanted"]}]}}, "links": ["/agent"]},
        "/tasks": {"resource": {"composite": ["wanted", "orphan"]}, "links": ["/tasks"]},
        "/tasks/wanted": {"resource": {"async_task": {"type": "testtask", "uid": "wanted", "config": {}}},
                          "links": ["/tasks/wanted"]},
        "/tasks/orphan": {"resource": {"async_task": {"type": "testtask", "uid": "orphan", "config": {}}},
                          "links": ["/tasks/orphan"]}
    })";
    WriteText(path, text);
    Open();
    // Opening only collects the stored tasks; they are decided on in RestorePendingTasks, when the
    // clients from "/agent" are known as well.
    EXPECT_EQ(database->PendingTaskLoads().size(), 2u);
    database->RestorePendingTasks();
    EXPECT_TRUE(database->PendingTaskLoads().empty());

    auto wanted = Agent::ScopedCast<Agent::AsyncTaskResource>(database->Find(UriKey("/tasks/wanted")));
    ASSERT_TRUE(wanted);
    Scoped<Agent::IAsyncHandler> task = wanted->GetHandler();
    ASSERT_TRUE(task);
    EXPECT_TRUE(WaitUntil([&] { return task->HasFinished(); }));
    EXPECT_FALSE(database->Find(UriKey("/tasks/orphan")));
    // The orphan is gone from the entries and also as a child of its collection.
    EXPECT_EQ(Composite("/tasks")->GetChild(UriKey("orphan")).get(), nullptr);
    {
        // The block ends the registry lock before the save below.
        Agent::ClientRegistryLock clients(false);
        ASSERT_TRUE(clients);
        EXPECT_EQ(clients->GetClientCount(), 1u);
    }

    ASSERT_TRUE(Save());
    const json::Object saved = ParseText(ReadText(path));
    EXPECT_EQ(saved.Find("/tasks/orphan"), saved.End());
    // The restored task has finished on its own since, so it is not stored again.
    ASSERT_NE(saved.Find("/tasks/wanted"), saved.End());
    EXPECT_TRUE(saved["/tasks/wanted"]["resource"].AsObject().Empty());
    // Takes the restorer out again, as the registration would outlast this test.
    Agent::AsyncTaskResource::RegisterTaskRestorer("testtask", nullptr);
}

TEST_F(DatabaseFileTest, ShutdownWaitsForCancelledTasksAndStoresThem)
{
    Open();
    // Goes on for 200 ms after the cancel, so a shutdown that did not wait would be caught by the
    // check on ended. The test's own reference keeps the task readable after the database is gone.
    Scoped<StoredTask> task(new StoredTask("Shutdown Task", 200));
    task->runUntilCancelled = true;
    auto* node = new Agent::AsyncTaskResource(UriKey("/tasks/running", true), task.get());
    database->Insert(UriKey("/tasks/running", true), node);
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitUntil([&] { return task->HasStarted(); }));

    ResourceDatabase::Shutdown();
    database = nullptr;
    EXPECT_EQ(ResourceDatabase::Instance(), nullptr);
    EXPECT_TRUE(task->ended); // the body had ended before the database went away
    const json::Object saved = ParseText(ReadText(path));
    ASSERT_NE(saved.Find("/tasks/running"), saved.End());
    // A task cancelled by the shutdown is stored with its type so that it can be restored, unlike
    // one that finished on its own and leaves an empty resource.
    EXPECT_EQ(saved["/tasks/running"]["resource"]["async_task"]["type"].AsString().Value(), "testtask");
}

TEST_F(DatabaseFileTest, ShutdownWaitForATaskThatDoesNotEndIsBoundedAndLogged)
{
    Open();
    // Lingers 300 ms longer than the shutdown is willing to wait, so the task is still running
    // when Shutdown returns.
    Scoped<StoredTask> task(new StoredTask("Stubborn Task", static_cast<int>(Agent::kShutdownTaskWaitMs) + 300));
    task->runUntilCancelled = true;
    database->Insert(UriKey("/tasks/stubborn", true),
                     new Agent::AsyncTaskResource(UriKey("/tasks/stubborn", true), task.get()));
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitUntil([&] { return task->HasStarted(); }));

    const auto begin = std::chrono::steady_clock::now();
    ResourceDatabase::Shutdown();
    database = nullptr;
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(task->ended);
    // The extra second leaves room for the save and for a slow machine.
    EXPECT_LT(waited, std::chrono::milliseconds(Agent::kShutdownTaskWaitMs + 1000));
    EXPECT_NE(ReadAgentLog("Logs/AgentErrors.log").find("\"Stubborn Task\""), std::string::npos);
    EXPECT_TRUE(fs::exists(path));
    // The task outlives the database here. It is awaited and joined so that its thread does not
    // run on into the next test.
    EXPECT_TRUE(WaitUntil([&] { return task->ended.load(); }));
    task->Join();
}

} // namespace

// ---- Files that are not trusted

TEST_F(DatabaseFileTest, UntrustedOrOversizedFilesAreSetAsideUnreadAndTheDatabaseStartsFresh)
{
    // A well-formed database: had it been read, ReadItems would show "planted".
    const std::string stored = R"({"/items": {"resource": {"composite": []}, "links": ["/items"]},
                                   "/items/a": {"resource": {"testvalue": {"value": "planted"}}, "links": ["/items/a"]}})";
    const fs::path refused = Sibling(Agent::kDatabaseRefusedSuffix);
    struct Case {
        const char* what;
        std::function<void()> plant;
        // The mode expected after the file was set aside: group and others lose their access, so
        // 0666 becomes 0600.
        unsigned refusedMode; // 0: not checked (a link)
    };
    const Case cases[] = {
        {"writable by others", [&] { WriteText(path, stored); ::chmod(path.c_str(), 0666); }, 0600},
        {"writable by the group", [&] { WriteText(path, stored); ::chmod(path.c_str(), 0620); }, 0600},
        {"a link to a file", [&] {
             WriteText(folder / "elsewhere", stored);
             ::symlink((folder / "elsewhere").c_str(), path.c_str());
         }, 0},
        {"a saved copy owned by another user", [&] {
             WriteText(Sibling(".old"), stored);
             ::chmod(Sibling(".old").c_str(), 0600);
             if (::chown(Sibling(".old").c_str(), 65534, 65534) != 0)
                 ::chmod(Sibling(".old").c_str(), 0622); // not root: refused for its mode instead
         }, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Closes the database of the round before, so that its files can be cleared away.
        Crash();
        for (const char* suffix : {"", ".new", ".old", ".refused", ".old.refused", ".bad"})
            fs::remove(Sibling(suffix));
        fs::remove(folder / "elsewhere");
        c.plant();
        Open();
        EXPECT_TRUE(ReadItems().empty()) << "the planted value was loaded";
        // A refused ".old" keeps its own suffix and becomes ".old.refused"; a refused file at the
        // path gets the plain suffix.
        const fs::path aside = fs::exists(Sibling(".old.refused")) ? Sibling(".old.refused") : refused;
        // is_symlink looks at the link itself, whereas exists would follow it to its target.
        EXPECT_TRUE(fs::is_symlink(aside) || fs::exists(aside));
        if (c.refusedMode) {
            EXPECT_EQ(ModeOf(aside), c.refusedMode);
        }
        EXPECT_FALSE(fs::exists(Sibling(".bad")));
        // The next save writes the agent's own file, and the refused one stays as it was.
        SetItems({{"b", "own"}});
        ASSERT_TRUE(Save());
        EXPECT_EQ(ModeOf(path), 0600u);
        // The link was moved aside, so the save made a plain file and did not write through to
        // "elsewhere".
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(Restart() != nullptr, true);
        EXPECT_EQ(ReadItems(), (Items{{"b", "own"}}));
    }
    // The log must be written out before it is read back.
    FlushAgentLogs();
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile).find("not loaded (others may write it)"), std::string::npos);

    // A file over the size bound is neither read nor copied.
    Crash();
    for (const char* suffix : {"", ".refused"})
        fs::remove(Sibling(suffix));
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // One byte over the limit, made by setting the length without writing any data. The mode
        // is 0600, so the size is the only reason to refuse it.
        ASSERT_EQ(::ftruncate(fd, off_t(Agent::kMaxDatabaseFileBytes) + 1), 0);
        ::close(fd);
    }
    Open();
    EXPECT_TRUE(ReadItems().empty());
    EXPECT_EQ(fs::file_size(refused), Agent::kMaxDatabaseFileBytes + 1);
    EXPECT_FALSE(fs::exists(Sibling(".bad")));
}

TEST_F(DatabaseFileTest, AFolderThatOthersMayWriteIsWarnedAbout)
{
    ::chmod(folder.c_str(), 0777);
    // The check is made while opening, so the folder can have its normal mode back directly
    // afterwards. The database still opens, and only a warning is logged.
    Open();
    ::chmod(folder.c_str(), 0700);
    FlushAgentLogs();
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile).find("may be written by other users"), std::string::npos);
}
