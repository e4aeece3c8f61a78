// "/agent", the top of the resource tree that initialisation builds, and the link through
// which an agent asks another one on this machine.
#include "Agent/Core/AgentRootResource.h"

#include "Agent/Core/AgentCommunication.h"
#include "Agent/Core/AgentInit.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentMain.h"
#include "Agent/Core/AgentOptions.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/HttpServer.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/PendingCollections.h"
#include "Agent/Core/SettingsStore.h"
#include "AgentLogTestSupport.h"
#include "ResourceTestSupport.h"
#include "System/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Agent::AgentRootResource;
using Agent::ClientRegistryLock;
using Agent::ResourceDatabase;
using Agent::Scoped;
using Agent::UriKey;
using Agent::UriNode;
using ResourceTest::Call;
using ResourceTest::ParseObject;

namespace {

// Keeps the order in which the object yields its members, so comparing the result checks order as
// well as presence.
std::vector<std::string> MemberNames(const json::Object& object)
{
    std::vector<std::string> names;
    for (const auto& member : object)
        names.push_back(member.name);
    return names;
}

// The name the system reports for this process. Restored records are accepted only when their name
// fits their pid, so the tests need the real one.
std::string OwnProcessName()
{
    char name[1024] = {};
    Vantrell::System::GetProcessName(Vantrell::Process::GetCurrentProcessId(), name, sizeof name);
    return name;
}

// A registered client of the process's registry: this test process under a name of its own.
std::vector<uint8_t> RegisterSelf(const char* uri = nullptr)
{
    // RegisterClient fills the token, which later identifies this client in requests. The lock
    // ends with this function, so callers can take their own afterwards.
    std::vector<uint8_t> token(Agent::kTokenSize);
    ClientRegistryLock lock(true);
    EXPECT_TRUE(lock);
    EXPECT_TRUE(lock->RegisterClient(lock, OwnProcessName().c_str(), token.data(),
                                     Vantrell::Process::GetCurrentProcessId()));
    if (uri)
        lock->AddUriInterest(token.data(), uri);
    return token;
}

// Keeps the value of every notification in order, so a test sees both how often it was told and
// what.
class CountingListener : public Agent::AgentSettingsListener {
public:
    void OnOptInChanged(bool optIn) override { calls.push_back(optIn); }
    std::vector<bool> calls;
};

// The tree as a normal agent builds it, in a database without a file.
class AgentRootFixture : public ResourceTest::DatabaseFixture {
protected:
    // The base comes first because the tree is built in the database it provides. The node is held
    // in agent so that tests can call it directly as well as through a dispatched request.
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        Agent::RegisterStoredNodeTypes();
        ASSERT_TRUE(Agent::BuildResourceTree(false));
        agent = Agent::FindAgentRoot();
        ASSERT_TRUE(agent);
    }
    void TearDown() override
    {
        // The test's own reference goes before the base tears down, so that it does not outlast
        // the database.
        agent.Reset();
        DatabaseFixture::TearDown();
    }

    Scoped<AgentRootResource> agent;
};

} // namespace

// ---- GET

TEST_F(AgentRootFixture, GetAnswersTheStatusInOrder)
{
    Call call(Agent::kMethodGet, "/agent");
    ASSERT_EQ(call.Dispatch(), 0);
    EXPECT_EQ(call.response.status, 200);
    const json::Object reply = call.Json();
    // No task, no token: the collections that exist, then the agent's own members.
    EXPECT_EQ(MemberNames(reply), (std::vector<std::string>{"update", "install", "backfill", "download", "pid",
                                                            "state", "version", "type", "opt_in_feedback", "port"}));
    // Nothing has set a port or started an update in this fixture, hence the state without a task
    // and port 0 below.
    EXPECT_EQ(reply["pid"].AsNumber().Value(), Vantrell::Process::GetCurrentProcessId());
    EXPECT_EQ(reply["state"].AsNumber().Value(), Agent::kAgentStateNoUpdateTask);
    EXPECT_EQ(reply["type"].AsString().Value(), "retail");
    EXPECT_FALSE(reply["opt_in_feedback"].AsBoolean().Value());
    EXPECT_EQ(reply["port"].AsNumber().Value(), 0);
    EXPECT_TRUE(reply["install"].AsObject().Empty());
}

TEST_F(AgentRootFixture, GetCarriesTheCallersTokenAndThePort)
{
    agent->SetPort(18555);
    // The path is matched without regard to case, so this reaches the same node as "/agent".
    Call call(Agent::kMethodGet, "/AGENT");
    // The bytes include zeros and values above 0x7F: each must give exactly two upper-case digits,
    // as 0x00, 0x01, 0xAB give "0001AB".
    const uint8_t token[16] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0xFF, 0x7F, 0x80};
    std::memcpy(call.request.clientToken, token, sizeof token);
    ASSERT_EQ(call.Dispatch(), 0);
    const json::Object reply = call.Json();
    const std::vector<std::string> names = MemberNames(reply);
    ASSERT_GE(names.size(), 2u);
    // With a token in the request, "authorization" is put in just before "port", which stays last.
    EXPECT_EQ(names[names.size() - 2], "authorization");
    EXPECT_EQ(names.back(), "port");
    EXPECT_EQ(reply["authorization"].AsString().Value(), "0001ABCDEF1032547698BADCFEFF7F80");
    EXPECT_EQ(reply["port"].AsNumber().Value(), 18555);
    // The dispatch's log shows the reply without the token.
    const std::string log = ReadAgentLog(kAgentLogFile);
    EXPECT_EQ(log.find("0001ABCDEF1032547698BADCFEFF7F80"), std::string::npos);
}

TEST_F(AgentRootFixture, GetListsTheChildrenOfTheCollections)
{
    const Scoped<Agent::Resource> install = Agent::ScopedCast<Agent::Resource>(database->Find(UriKey("/install")));
    ASSERT_TRUE(install);
    // The leaf is keyed by its own name only; the link in the reply must be the full path, built
    // from its place under "/install".
    const Scoped<UriNode> task(new ResourceTest::TestLeaf(UriKey("abc", true)));
    install->AddChild(task.get());
    Call call(Agent::kMethodGet, "/agent");
    ASSERT_EQ(call.Dispatch(), 0);
    const json::Object reply = call.Json();
    EXPECT_EQ(reply["install"]["abc"]["link"].AsString().Value(), "/install/abc");
}

// ---- POST

TEST_F(AgentRootFixture, PostChangesTheOptInOnceAndIgnoresOtherKinds)
{
    // The product is given the listener's address, so the listener is taken off again before it
    // goes out of scope.
    CountingListener listener;
    const Scoped<Agent::AgentProduct> product = agent->GetProduct();
    product->AddListener(&listener);
    const struct {
        const char* body;
        bool expected;
    } steps[] = {
        {R"({"opt_in_feedback": true})", true},
        {R"({"opt_in_feedback": true})", true},   // unchanged: nobody is told
        {R"({"opt_in_feedback": "no"})", true},   // not a boolean: ignored
        {R"({"opt_in_feedback": 0, "log_flush": "yes"})", true},
        {R"({"log_flush": true})", true},
        {R"({"opt_in_feedback": false})", false},
    };
    // The steps build on each other: each starts from the value the one before left. Each answers
    // 200 with an empty object, even when its members are ignored.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.body);
        Call call(Agent::kMethodPost, "/agent", step.body);
        ASSERT_EQ(call.Dispatch(), 0);
        EXPECT_EQ(call.response.status, 200);
        EXPECT_TRUE(call.Json().Empty());
        EXPECT_EQ(product->optInFeedback.load(), step.expected);
    }
    // The value starts as false, so only the first and the last of the six steps change it and
    // notify.
    EXPECT_EQ(listener.calls, (std::vector<bool>{true, false}));
    product->RemoveListener(&listener);

    Call get(Agent::kMethodGet, "/agent");
    get.Dispatch();
    EXPECT_FALSE(get.Json()["opt_in_feedback"].AsBoolean().Value());
}

TEST_F(AgentRootFixture, PutAndPatchAreRefused)
{
    for (int32_t method : {Agent::kMethodPut, Agent::kMethodPatch}) {
        // The body is a valid empty object, so the 405 can only be due to the method.
        Call call(method, "/agent", "{}");
        call.Dispatch();
        EXPECT_EQ(call.response.status, 405);
    }
}

// ---- DELETE

TEST_F(AgentRootFixture, DeleteEndsOnlyTheCallersRegistration)
{
    const Scoped<Agent::Resource> install = Agent::ScopedCast<Agent::Resource>(database->Find(UriKey("/install")));
    // None of these bodies holds the boolean true: one is empty, one says false, one is no JSON
    // and one has the text "true". Each must end the registration with status 200 and leave the
    // agent running.
    for (const char* body : {"", R"({"forced_shutdown": false})", "not json", R"({"forced_shutdown": "true"})"}) {
        SCOPED_TRACE(body);
        // Each round needs a new leaf, because the DELETE of the round before removed the last
        // one.
        const Scoped<UriNode> task(new ResourceTest::TestLeaf(UriKey("abc", true)));
        install->AddChild(task.get());
        ASSERT_TRUE(database->Find(UriKey("/install/abc")));
        const std::vector<uint8_t> token = RegisterSelf("/install/abc");
        {
            // The block gives the lock back before the request below is dispatched, which has to
            // change the registry itself.
            ClientRegistryLock lock(false);
            ASSERT_EQ(lock->GetInterestCount("/install/abc"), 1);
        }

        Call call(Agent::kMethodDelete, "/agent", body);
        // The token in the request tells the handler whose registration to end.
        std::memcpy(call.request.clientToken, token.data(), token.size());
        ASSERT_EQ(call.Dispatch(), 0);
        EXPECT_EQ(call.response.status, 200);

        // The token is no longer accepted and the interest count has gone from 1 to 0.
        ClientRegistryLock lock(false);
        EXPECT_FALSE(lock->IsAuthorized(token.data()));
        EXPECT_EQ(lock->GetInterestCount("/install/abc"), 0);
        // The task that nobody wants any more went with the registration; "/agent" stays.
        EXPECT_FALSE(database->Find(UriKey("/install/abc")));
        EXPECT_TRUE(database->Find(UriKey("/agent")));
        EXPECT_FALSE(Agent::GetAgentState()->IsShutdownRequested());
    }
    // Called directly with neither a request nor a response, the handler must still return true.
    EXPECT_TRUE(agent->HandleDelete(nullptr, nullptr));
}

// The shutdown flag is process-wide and never cleared, so these run in a child process.
TEST_F(AgentRootFixture, ForcedShutdownStopsTheAgentAndKeepsTheRestartCommand)
{
    // The child's findings reach the parent only through its exit code, so the conditions are
    // gathered into one bool and 0 means that all held. The restart command is set before the
    // request to show that a forced shutdown leaves it alone, while the caller's registration
    // still ends.
    EXPECT_EXIT(
        {
            Agent::GetAgentState()->SetRestart("/x/Agent.app", "--a");
            const std::vector<uint8_t> token = RegisterSelf();
            Call call(Agent::kMethodDelete, "/agent", R"({"forced_shutdown": true})");
            std::memcpy(call.request.clientToken, token.data(), token.size());
            call.Dispatch();
            ClientRegistryLock lock(false);
            const bool ok = call.response.status == 200 && Agent::GetAgentState()->IsShutdownRequested() &&
                            Agent::GetAgentState()->RestartCommand() == "/x/Agent.app" &&
                            Agent::GetAgentState()->RestartArguments() == "--a" && !lock->IsAuthorized(token.data()) &&
                            ReadAgentLog(kAgentLogFile).find("AgentRootResource - force shutdown requested.\n") !=
                                std::string::npos;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AgentRootRestart, RestartArgumentsFollowTheOptIn)
{
    // RequestRestart takes the command from the product's restartPath and also requests the
    // shutdown, so this needs a child process too. Without the opt-in the earlier arguments
    // "--before" are kept; with it they are replaced. The second call on the same state shows that
    // the replacement follows the flag.
    EXPECT_EXIT(
        {
            Agent::AgentProduct product;
            product.restartPath = "/d/Agent.app";
            Agent::GetAgentState()->SetRestart("", "--before");
            Agent::RequestRestart(product);
            const bool kept = Agent::GetAgentState()->RestartCommand() == "/d/Agent.app" &&
                              Agent::GetAgentState()->RestartArguments() == "--before" &&
                              Agent::GetAgentState()->IsShutdownRequested();
            product.optInFeedback = true;
            Agent::RequestRestart(product);
            const bool beta = Agent::GetAgentState()->RestartArguments() == "--trevaneall";
            std::exit(kept && beta ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Stored form

TEST_F(AgentRootFixture, SerializeWritesTheSettingsAndTheClientsWithUris)
{
    // The fields set here differ from their defaults, so a value that was not written would show.
    // The patch URL is left as the tree's construction set it.
    const Scoped<Agent::AgentProduct> product = agent->GetProduct();
    product->patchUrlBeta = "http://beta/patch";
    product->uninstallVersion = 7;
    product->optInFeedback = true;
    // "config_xml" comes from this process-wide store, not from the product, and must come out as
    // the same text that was loaded.
    SettingsStore::Instance().Load("<settings><setting name=\"a\" value=\"1\"/></settings>");
    // A client needs at least one URI to show up under "active_processes", so this one registers
    // an interest.
    RegisterSelf("/update/abc");

    json::Object out;
    agent->Serialize(out);
    ASSERT_EQ(MemberNames(out), std::vector<std::string>{"agentroot"});
    // Everything is nested under "agentroot". Load further down is given this inner element, not
    // the object around it.
    const json::Object& settings = out["agentroot"].AsObject();
    EXPECT_EQ(MemberNames(settings), (std::vector<std::string>{"patch_url", "patch_url_beta", "uninstall_version",
                                                               "opt_in_feedback", "config_xml", "active_processes"}));
    EXPECT_EQ(settings["patch_url"].AsString().Value(), Agent::DefaultPatchUrl("enUS"));
    EXPECT_EQ(settings["patch_url_beta"].AsString().Value(), "http://beta/patch");
    EXPECT_EQ(settings["uninstall_version"].AsNumber().Value(), 7);
    EXPECT_TRUE(settings["opt_in_feedback"].AsBoolean().Value());
    EXPECT_EQ(settings["config_xml"].AsString().Value(), "<settings><setting name=\"a\" value=\"1\"/></settings>");
    const json::Array& active = settings["active_processes"].AsArray();
    ASSERT_EQ(active.Size(), 1u);
    EXPECT_EQ(active[0]["pid"].AsNumber().Value(), Vantrell::Process::GetCurrentProcessId());
    EXPECT_EQ(active[0]["uris"].AsArray()[0].AsString().Value(), "/update/abc");

    // Read back by a node the database's factory makes.
    const Scoped<UriNode> made(ResourceDatabase::CreateNode("AgentRoot", UriKey("/agent")));
    // The cast gives a plain pointer; made keeps the node alive for as long as restored is used.
    auto* restored = dynamic_cast<AgentRootResource*>(made.get());
    ASSERT_NE(restored, nullptr);
    restored->Load(out["agentroot"]);
    const Scoped<Agent::AgentProduct> restoredProduct = restored->GetProduct();
    EXPECT_EQ(restoredProduct->patchUrl, Agent::DefaultPatchUrl("enUS"));
    EXPECT_EQ(restoredProduct->uninstallVersion, 7u);
    EXPECT_TRUE(restoredProduct->optInFeedback.load());
    // The record passes the check on reading because its pid and name belong to this process,
    // which is still running.
    EXPECT_EQ(restored->GetRestoredClients("/update/abc").size(), 1u);
}

TEST_F(AgentRootFixture, LoadReadsWhatItCanAndStopsAtABadRecord)
{
    // A record is checked against the running process of its pid, so the valid ones must carry
    // this process's real pid and name. The other records each break one rule.
    const std::string self = std::to_string(Vantrell::Process::GetCurrentProcessId());
    const std::string name = OwnProcessName();
    const std::string text = R"({"patch_url": 5, "patch_url_beta": "http://b", "uninstall_version": -3,
        "opt_in_feedback": "yes", "active_processes": [
        {"pid": )" + self + R"(, "process_name": ")" + name + R"(", "uris": ["/install/a", "/update/b", "/install/a"]},
        {"pid": )" + self + R"(, "process_name": "another-program", "uris": ["/install/c"]},
        {"pid": 0, "process_name": ")" + name + R"(", "uris": ["/install/d"]},
        {"pid": )" + self + R"(, "process_name": ")" + name + R"("},
        {"pid": )" + self + R"(, "process_name": ")" + name + R"(", "uris": ["/install/e"]}]})";
    // The second argument is the patch URL the node starts with. "patch_url" is a number in the
    // text, so this value must survive the load.
    const Scoped<AgentRootResource> node(new AgentRootResource(UriKey("agent", true), "http://keep"));
    node->Load(json::UnknownElement(ParseObject(text.c_str())));
    const Scoped<Agent::AgentProduct> product = node->GetProduct();
    EXPECT_EQ(product->patchUrl, "http://keep");
    EXPECT_EQ(product->patchUrlBeta, "http://b");
    // A negative version ends as 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(product->uninstallVersion, 0u);
    EXPECT_FALSE(product->optInFeedback.load());
    // Filed once under each of its URIs; a pid of another name, pid 0 and everything from
    // the record without "uris" on are not.
    EXPECT_EQ(node->GetRestoredClients("/install/a").size(), 1u);
    EXPECT_EQ(node->GetRestoredClients("/update/b").size(), 1u);
    EXPECT_TRUE(node->GetRestoredClients("/install/c").empty());
    EXPECT_TRUE(node->GetRestoredClients("/install/d").empty());
    EXPECT_TRUE(node->GetRestoredClients("/install/e").empty());
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile).find("Database parse failure\n"), std::string::npos);

    // A large number is clamped; a "config_xml" that is no string ends the load.
    const Scoped<AgentRootResource> second(new AgentRootResource(UriKey("agent", true)));
    second->Load(json::UnknownElement(
        ParseObject(R"({"uninstall_version": 5e10, "config_xml": 1, "active_processes": "x", "opt_in_feedback": true})")));
    const Scoped<Agent::AgentProduct> secondProduct = second->GetProduct();
    // 5e10 is above the largest 32-bit unsigned value, 4294967295, and is cut to it.
    EXPECT_EQ(secondProduct->uninstallVersion, 4294967295u);
    // "opt_in_feedback" stands after the bad "config_xml" in the text but is still read. Load goes
    // by its own order of names, not by that of the document, and reaches this one before it
    // stops.
    EXPECT_TRUE(secondProduct->optInFeedback.load());
}

TEST_F(AgentRootFixture, RestoredClientsAreRegisteredForTheirTasks)
{
    const std::string self = std::to_string(Vantrell::Process::GetCurrentProcessId());
    const std::string text = R"({"active_processes": [{"pid": )" + self + R"(, "process_name": ")" +
                             OwnProcessName() + R"(", "uris": ["/install/a", "/update/b"]}]})";
    // Loading only files the clients under their URIs. They enter the registry when
    // RegisterRestoredClients is called for one of those URIs.
    agent->Load(json::UnknownElement(ParseObject(text.c_str())));

    // Nobody is filed under this URI, which the return value reports.
    EXPECT_FALSE(agent->RegisterRestoredClients("/install/zzz"));
    EXPECT_TRUE(agent->RegisterRestoredClients("/install/a"));
    EXPECT_TRUE(agent->RegisterRestoredClients("/update/b"));
    // Taken only after the calls above, since they register clients themselves.
    ClientRegistryLock lock(false);
    Agent::ClientRecord record;
    ASSERT_TRUE(lock->GetClient(Vantrell::Process::GetCurrentProcessId(), &record));
    // Registering the same process for its second task keeps the first one's interest.
    EXPECT_EQ(record.uris, (std::vector<std::string>{"/install/a", "/update/b"}));
    EXPECT_EQ(lock->GetInterestCount("/install/a"), 1);
    EXPECT_EQ(lock->GetInterestCount("/update/b"), 1);
}

// ---- Self-update

TEST_F(AgentRootFixture, UpdateThreadThatCannotStartIsReported)
{
    EXPECT_FALSE(agent->StartUpdateThread());
    // A failed start leaves no task behind, so a later look at the agent does not find an update
    // that never ran.
    EXPECT_FALSE(agent->GetUpdateTask());
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile)
                  .find("StartUpdateThread Failed to start self-update thread in AgentRootResource.\r\n"),
              std::string::npos);
    // Refresh ran: the beta URL got its default and the restart path is the data folder's.
    const Scoped<Agent::AgentProduct> product = agent->GetProduct();
    EXPECT_EQ(product->patchUrlBeta, Agent::DefaultBetaPatchUrl());
    EXPECT_EQ(product->restartPath, Agent::GetDataFolder() + Agent::GetBundleName());
    agent->CancelUpdateThread(); // nothing held: nothing to do
}

TEST(AgentRootPatchUrl, LocaleIsTheFirstLabel)
{
    EXPECT_EQ(Agent::DefaultPatchUrl("frFR"), std::string("http://frFR.") + Agent::kDefaultPatchServerHost + ":1119/patch");
    EXPECT_EQ(Agent::DefaultBetaPatchUrl(),
              std::string("http://public-test.") + Agent::kDefaultPatchServerHost + ":1119/patch");
}

// ---- The tree of initialisation

TEST_F(AgentRootFixture, TreeIsBuiltOnceAndOnlyMissingChildrenAreAdded)
{
    const size_t entries = database->GetEntryCount();
    EXPECT_EQ(entries, 2 + Agent::kRootCollectionCount); // "/", "/agent" and the collections
    // Each collection must stand directly under the root with the type its table row names, and
    // with a persistent key, unlike the "/admin" node of an elevated agent.
    for (const auto& info : Agent::kRootCollections) {
        const Scoped<UriNode> node = database->Find(UriKey(std::string("/") + info.name));
        ASSERT_TRUE(node) << info.name;
        EXPECT_STREQ(node->GetTypeName(), info.typeName);
        EXPECT_TRUE(node->GetKey().IsPersistent()) << info.name;
    }
    // Holding this reference keeps the node's address in use, so an equal pointer later proves
    // that it is the same node and not a new one in its place.
    const Scoped<UriNode> install = database->Find(UriKey("/install"));
    const Scoped<Agent::Resource> root = Agent::ScopedCast<Agent::Resource>(database->Find(UriKey("/")));
    auto* composite = dynamic_cast<Agent::CompositeResource*>(root.get());
    ASSERT_NE(composite, nullptr);

    // Building again over a complete tree must change nothing: the count stays and the nodes are
    // the same objects.
    ASSERT_TRUE(Agent::BuildResourceTree(false));
    EXPECT_EQ(database->GetEntryCount(), entries);
    EXPECT_EQ(database->Find(UriKey("/install")).get(), install.get());
    EXPECT_EQ(Agent::FindAgentRoot().get(), agent.get());

    // With one child gone the count is one lower. The next build must add just that child and
    // leave its siblings as they are, which the last check shows for "/install".
    composite->RemoveChild(UriKey("repair"));
    ASSERT_FALSE(database->Find(UriKey("/repair")));
    ASSERT_TRUE(Agent::BuildResourceTree(false));
    EXPECT_EQ(database->GetEntryCount(), entries);
    EXPECT_TRUE(database->Find(UriKey("/repair")));
    EXPECT_EQ(database->Find(UriKey("/install")).get(), install.get());
}

TEST_F(AgentRootFixture, CollectionsStandingInRefusePosts)
{
    // A POST gets 501 here, while DELETE gets 405 and leaves the collection in the tree.
    Call post(Agent::kMethodPost, "/install", R"({"uid": "x"})");
    post.Dispatch();
    EXPECT_EQ(post.response.status, 501);
    Call remove(Agent::kMethodDelete, "/install");
    remove.Dispatch();
    EXPECT_EQ(remove.response.status, 405);
    EXPECT_TRUE(database->Find(UriKey("/install")));
}

TEST(AgentInitTree, ElevatedAgentHasOnlyATransientAdmin)
{
    // This test has no fixture, so it makes and destroys the database itself. File use and saving
    // are turned off before the tree is built.
    ResourceDatabase* database = ResourceDatabase::CreateInstance("");
    database->SetFileEnabled(false);
    database->SetSaveEnabled(false);
    ASSERT_TRUE(Agent::BuildResourceTree(true));
    // The two entries are the root and "/admin"; no "/agent" and no collections exist in this
    // tree.
    EXPECT_EQ(database->GetEntryCount(), 2u);
    const Scoped<UriNode> admin = database->Find(UriKey("/admin"));
    ASSERT_TRUE(admin);
    EXPECT_FALSE(admin->GetKey().IsPersistent());
    EXPECT_FALSE(Agent::FindAgentRoot());
    ResourceDatabase::DestroyInstance();
    EXPECT_FALSE(Agent::BuildResourceTree(false)); // no database
}

TEST(AgentInitOptions, UnsafeNetworkOptionsWarnAndAreNotCombined)
{
    const struct {
        bool external;
        bool noAuth;
        bool starts;
    } cases[] = {{false, false, true}, {true, false, true}, {false, true, true}, {true, true, false}};
    // Each option alone only warns and lets the agent start; the two together make the check fail.
    // On a mismatch the two digits printed name the row, such as "11" for both.
    for (const auto& c : cases) {
        AgentOptions options;
        options.allowExternalAddresses = c.external;
        options.noHttpAuthorization = c.noAuth;
        EXPECT_EQ(Agent::CheckNetworkOptions(options), c.starts) << c.external << c.noAuth;
    }
    // Read once after the loop, so it holds the messages of all four rows.
    const std::string errors = ReadAgentLog(kAgentErrorsLogFile);
    EXPECT_NE(errors.find("Warning: \"--allowexternip\" was given"), std::string::npos);
    EXPECT_NE(errors.find("Warning: \"--nohttpauth\" was given"), std::string::npos);
    EXPECT_NE(errors.find("Refusing to start: \"--allowexternip\" together with \"--nohttpauth\""), std::string::npos);
}

// ---- The link to another agent

namespace {

// Answers each of the next connections on 127.0.0.1 with one canned reply and keeps what
// it received.
class CannedAgent {
public:
    explicit CannedAgent(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in address is still 0, so the system picks a free one. getsockname then reads
        // back which one it was.
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(socket_, 4);
        socklen_t size = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket listens and the port is known. A client can therefore
        // connect as soon as the constructor returns, even before Serve reaches accept.
        thread_ = std::thread([this] { Serve(); });
    }
    ~CannedAgent()
    {
        // Ends an accept that is still waiting, so that Serve returns even when fewer connections
        // came than there are replies. Otherwise Join would wait forever.
        shutdown(socket_, SHUT_RDWR);
        close(socket_);
        Join();
    }
    // Waits until every reply has gone out.
    void Join()
    {
        // Lets a test join first and the destructor again later. The serving thread fills requests
        // without a lock, so read them only after this has returned.
        if (thread_.joinable())
            thread_.join();
    }
    int32_t Port() const { return port_; }
    // The requests received so far, each up to the end of its body.
    std::vector<std::string> requests;

private:
    // Runs on the thread and handles one connection per reply, strictly in order. It ends after
    // the last reply or when accept fails.
    void Serve()
    {
        for (const std::string& reply : replies_) {
            const int connection = accept(socket_, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            size_t headEnd = std::string::npos;
            size_t length = 0;
            while (true) {
                // Complete once the head, its 4-byte blank line and the body are there. With the
                // head ending at 50 and a length of 25, that takes 79 bytes. Waiting for the body
                // matters because it may arrive in a later piece than the head.
                if (headEnd != std::string::npos && request.size() >= headEnd + 4 + length)
                    break;
                const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
                // The whole text is searched each time, so a blank line split over two receives is
                // still found.
                if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                    // Only a header before the blank line counts, not the same words in a body.
                    // The number starts 16 characters on, after the name, colon and space. Without
                    // the header the length stays 0, so a plain GET is complete at the blank line.
                    const size_t at = request.find("Content-Length: ");
                    if (at != std::string::npos && at < headEnd)
                        length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
                }
            }
            requests.push_back(request);
            // The flag keeps a client that has already hung up from ending the test process with
            // SIGPIPE.
            send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Closing also marks the end of a reply that carries no Content-Length, such as the
            // 401 below.
            close(connection);
        }
    }

    std::vector<std::string> replies_;
    int socket_ = -1;
    int32_t port_ = 0;
    std::thread thread_;
};

// Wraps a JSON text as a successful reply whose length header fits the body.
std::string StatusReply(const std::string& json)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
}

// Gives each test its own folder with the port file in it, through which one agent finds another,
// and a known version and branch to compare with.
class AgentInitIdenticalAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be an array that can be
        // changed.
        char pattern[] = "/tmp/agent-root-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Agent::HttpServerTesting::SetPortFilePath(folder_ + "/Agent.dat");
        *Agent::GetAgentVersionText() = "1.2.3.4";
        *Agent::GetAgentBranch() = "retail";
    }
    void TearDown() override
    {
        Agent::HttpServerTesting::SetPortFilePath("");
        // rmdir takes only an empty folder, so the port file goes first. A test may have removed
        // it already, which does no harm here.
        std::remove((folder_ + "/Agent.dat").c_str());
        rmdir(folder_.c_str());
    }
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // code under test reads the file. Opening it drops the port written before.
    void WritePortFile(int32_t port) { std::ofstream(folder_ + "/Agent.dat") << port; }

    std::string folder_;
};

} // namespace

TEST_F(AgentInitIdenticalAgent, IdenticalAgentIsRecognisedByVersionAndBranch)
{
    // Both the version and the branch must agree, the branch without regard to case: "RETAIL"
    // equals "retail". A reply that is no JSON counts as another agent.
    const struct {
        const char* reply;
        bool same;
    } cases[] = {
        {R"({"pid": 77, "version": "1.2.3.4", "type": "RETAIL", "authorization": "00"})", true},
        {R"({"pid": 77, "version": "1.2.3.5", "type": "retail"})", false},
        {R"({"pid": 77, "version": "1.2.3.4", "type": "beta"})", false},
        {R"(not json)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        CannedAgent other({StatusReply(c.reply)});
        WritePortFile(other.Port());
        EXPECT_EQ(Agent::IsIdenticalAgentRunning(), c.same);
        // The request list may be read only after the thread has ended.
        other.Join();
        ASSERT_EQ(other.requests.size(), 1u);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(other.requests[0].rfind("GET /agent HTTP/1.0\r\n", 0), 0u);
        // The request names its sender by pid in a header of its own.
        EXPECT_NE(other.requests[0].find("\r\npid: " + std::to_string(getpid()) + "\r\n"), std::string::npos);
    }

    // An error status, and nobody listening at all.
    {
        CannedAgent other({"HTTP/1.0 401 Unauthorized\r\n\r\n"});
        WritePortFile(other.Port());
        EXPECT_FALSE(Agent::IsIdenticalAgentRunning());
    }
    int32_t freePort = 0;
    {
        // Made only to learn a port number: with no replies to give, the thread ends at once, and
        // the end of the block closes the socket, leaving nobody on that port.
        CannedAgent gone({});
        freePort = gone.Port();
    }
    WritePortFile(freePort);
    EXPECT_FALSE(Agent::IsIdenticalAgentRunning());
    // Without a port file there is no port to ask, which must also count as no identical agent.
    std::remove((folder_ + "/Agent.dat").c_str());
    EXPECT_FALSE(Agent::IsIdenticalAgentRunning());
}

TEST(AgentLink, ForcedShutdownFirstObtainsAToken)
{
    // Two replies for two connections: the first hands out a token, the second accepts the
    // shutdown request that has to carry it.
    CannedAgent other({StatusReply(R"({"pid": 1, "authorization": "0123456789ABCDEF0123456789ABCDEF"})"),
                       "HTTP/1.0 200 OK\r\n\r\n{}"});
    EXPECT_TRUE(Agent::ForceShutdownRetailAgent(other.Port()));
    other.Join();
    ASSERT_EQ(other.requests.size(), 2u);
    const std::string& remove = other.requests[1];
    EXPECT_EQ(remove.rfind("DELETE /agent HTTP/1.0\r\n", 0), 0u);
    // The token must be passed on exactly as the first reply gave it.
    EXPECT_NE(remove.find("\r\nAuthorization: 0123456789ABCDEF0123456789ABCDEF\r\n"), std::string::npos);
    // Skipping the 4 bytes of the blank line leaves the body, which must be the boolean form that
    // the DELETE handler acts on.
    EXPECT_EQ(remove.substr(remove.find("\r\n\r\n") + 4), R"({"forced_shutdown": true})");
}

TEST(AgentLink, ReplyThatNeverComesTimesOut)
{
    // A listener that accepts nothing: the connection is made by the kernel, no reply comes.
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Once it listens, connecting succeeds although nothing here calls accept. The request thus
    // fails while waiting for the reply, not while connecting.
    ASSERT_EQ(listen(listening, 4), 0);
    socklen_t size = sizeof address;
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size);
    Agent::LocalReply reply;
    EXPECT_FALSE(Agent::SendLocalRequest(ntohs(address.sin_port), "GET", "/agent", "", "", 200, &reply));
    // Port 0 names no agent, so the request must fail as well.
    EXPECT_FALSE(Agent::SendLocalRequest(0, "GET", "/agent", "", "", 200, &reply));
    close(listening);
}
