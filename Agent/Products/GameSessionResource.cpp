/*
 * Launches games on POST and publishes each session as a node that reads from, and acts on, the
 * product record. A launch passes through reading the body, finding the product, claiming the
 * game-session operation and starting the session; AddSession() then puts a SessionInstance below
 * the product's SessionTracker. The instances keep only the session number and a counted product,
 * so status comes from the product at each request. How a node goes decides the game's fate:
 * DELETE ends the session with its game killed, while plain destruction ends the session and
 * leaves the game running.
 */
#include "Agent/Products/GameSessionResource.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/PendingCollections.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceDatabaseFile.h"
#include "Agent/Core/UsageReport.h"
#include "Agent/Products/GameResource.h"
#include "System/Process.h"
#include "System/Strings.h"

#include <cstdio>
#include <utility>

namespace Agent {

namespace {

// The kError values go into the "error" member of an answer. Only a bad body and a missing uid
// also change the status to 400; an unknown product, a conflict and a failed launch answer with
// status 200, so a client has to look at "error".
constexpr int32_t kErrorBadRequest = 2311;
constexpr int32_t kErrorNoUid = 2312;
constexpr int32_t kErrorLaunchFailed = 2115;
constexpr int32_t kErrorConflict = 2410;
constexpr int32_t kErrorUnknownProduct = 2421;
constexpr int32_t kUsageStageSession = 5;

UriNode* CreateSessionRoot(const UriKey& key) { return new GameSessionRootResource(key); }

// The database's fix-up after a load: the stored sessions of each restored product.
void RestoreSessions(UriNode* sessionRoot, UriNode* game)
{
    // A cast of a null pointer or of a node of another class gives null, and the pair is then
    // ignored.
    auto* root = dynamic_cast<GameSessionRootResource*>(sessionRoot);
    auto* resource = dynamic_cast<GameResource*>(game);
    if (root && resource)
        resource->RestoreSessions(*root);
}

std::string NumberText(int32_t number)
{
    // The longest value, "-2147483648", takes 11 characters and the closing zero, so 16 are
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    return text;
}

// The launch members of a POST body; false (with the answer set) when the body is refused.
struct LaunchRequest {
    std::string uid;
    bool run64bit = false;
    std::vector<std::string> arguments;
};

bool ReadLaunchRequest(const json::Object& body, LaunchRequest& request, ResourceResult& result)
{
    using Vantrell::String::EqualI;
    // Names are compared ignoring case, and a member with an unknown name or the wrong type is
    // passed over without an error. A uid sent as a number therefore ends up as a missing uid.
    for (const json::Object::Member& member : body) {
        const json::UnknownElement& value = member.element;
        if (value.IsBoolean() && EqualI(member.name.c_str(), "run64bit")) {
            request.run64bit = value.AsBoolean().Value();
        } else if (value.IsString() && EqualI(member.name.c_str(), "uid")) {
            request.uid = value.AsString().Value();
        } else if (value.IsArray() && EqualI(member.name.c_str(), "launch_arguments")) {
            // Two names that differ only in case both arrive here; clearing makes the later list
            // replace the earlier one instead of adding to it.
            request.arguments.clear();
            for (const json::UnknownElement& element : value.AsArray()) {
                // The launcher takes plain texts only: a control character (its own
                // separator among them) would change how many arguments arrive.
                if (!element.IsString() || !Vantrell::Process::IsPlainArgumentText(element.AsString().Value().c_str())) {
                    result.status = 400;
                    result.object["error"] = json::Number(kErrorBadRequest);
                    return false;
                }
                request.arguments.push_back(element.AsString().Value());
            }
        }
    }
    return true;
}

} // namespace

// ---- GameSessionRootResource

GameSessionRootResource::GameSessionRootResource(const UriKey& key) : BaseRootResource(key)
{
    Vantrell::Lock::MutexInit(&collectionMutex_);
}

GameSessionRootResource::~GameSessionRootResource() { Vantrell::Lock::MutexDestroy(&collectionMutex_); }

void GameSessionRootResource::PostData(const RequestContext& context, ResourceResult& result)
{
    // Success is assumed first; the failures further down that only add an "error" member keep
    // this status.
    result.status = 200;
    LaunchRequest request;
    // Without a body the request stays empty and is answered below as one without a uid.
    if (context.body && !ReadLaunchRequest(*context.body, request, result))
        return;
    if (request.uid.empty()) {
        result.status = 400;
        result.object["error"] = json::Number(kErrorNoUid);
        return;
    }
    Scoped<Product> product = GameResource::FindProduct(request.uid);
    if (!product) {
        result.object["error"] = json::Number(kErrorUnknownProduct);
        return;
    }
    // The override is followed for one step, and only when the product that it names can be found;
    // otherwise the posted product is launched. Everything after this, the operation, the session
    // and its tracker, belongs to the product chosen here.
    if (!product->uidOverride.empty()) {
        if (Scoped<Product> other = GameResource::FindProduct(product->uidOverride))
            product = other;
    }
    // Claimed before anything starts, so a conflicting operation prevents the launch. The answer
    // then names the other operation's URI, so that the client can see what stands in the way.
    const Scoped<Operation> operation = Product::BeginOperation(product.get(), kOperationGameSession);
    if (operation->GetState() != kOperationGranted) {
        result.object["error"] = json::Number(kErrorConflict);
        result.object["conflict_uri"] = json::String(operation->GetConflictUri());
        return;
    }
    int32_t number = 0;
    // The session exists in the product before it is published, and the number that it got there
    // becomes the name of its node.
    if (product->StartSession(operation.get(), request.run64bit, request.arguments, number)) {
        AddSession(product.get(), number);
        result.object["response_uri"] = json::String(operation->GetOperationUri());
        return;
    }
    const std::string launchPath = product->GetDefaultExecutableName(request.run64bit);
    result.object["error"] = json::Number(kErrorLaunchFailed);
    result.object["launch_path"] = json::String(launchPath);
    UsageReport::Instance().Report(kUsageStageSession, kErrorLaunchFailed);
    LogAndPrint(kAgentErrorsLogFile, 0, "GameSessionRootResource - Failed to execute (%s).\n", launchPath.c_str());
}

void GameSessionRootResource::AddSession(Product* product, int32_t number)
{
    if (!product)
        return;
    // The lock covers both the lookup and the adding. Otherwise two launches of one product could
    // each miss the tracker and each add their own.
    NodeLock lock(collectionMutex_);
    const UriKey name(product->uid, false);
    Scoped<SessionTracker> tracker = ScopedCast<SessionTracker>(GetChild(name));
    if (!tracker) {
        tracker = new SessionTracker(product);
        AddChild(name, tracker.get());
    }
    tracker->AddInstance(number);
}

void GameSessionRootResource::RemoveProductSessions(Product* product)
{
    if (!product)
        return;
    NodeLock lock(collectionMutex_);
    RemoveChild(UriKey(product->uid, false));
}

Scoped<GameSessionRootResource> GameSessionRootResource::Find()
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database)
        return nullptr;
    return ScopedCast<GameSessionRootResource>(database->Find(UriKey("/gamesession")));
}

void GameSessionRootResource::RegisterNodeTypes()
{
    SetRootCollectionFactory("gamesession", &CreateSessionRoot);
    SetGameSessionRestorer(&RestoreSessions);
}

// ---- SessionTracker

SessionTracker::SessionTracker(Product* product)
    : CompositeResource(UriKey(product->uid, false)), product_(product)
{
}

void SessionTracker::AddInstance(int32_t number)
{
    const UriKey name(NumberText(number), false);
    // Looked up before an instance is built, not after: the destructor of a discarded second
    // instance would end the session that the first one stands for.
    if (GetChild(name))
        return;
    AddChild(name, new SessionInstance(name, number, product_.get()));
}

bool SessionTracker::DeleteData(const RequestContext& context, ResourceResult* result)
{
    // The sessions are ended before the base class removes the tracker. In the reverse order the
    // instances would go by their destructors, which leave the games running. The children get no
    // result object, so the answer comes from the base class alone.
    for (const UriKey& name : GetChildNames()) {
        if (const Scoped<Resource> child = GetChild(name))
            child->DeleteData(context, nullptr);
    }
    return CompositeResource::DeleteData(context, result);
}

// ---- SessionInstance

SessionInstance::SessionInstance(const UriKey& key, int32_t number, Product* product)
    : Resource(key), number_(number), product_(product)
{
}

SessionInstance::~SessionInstance()
{
    if (product_ && !ended_)
        product_->EndSession(number_, false);
}

void SessionInstance::GetData(const RequestContext&, ResourceResult& result)
{
    result.status = 200;
    product_->WriteSessionStatusJson(number_, result.object);
}

bool SessionInstance::DeleteData(const RequestContext&, ResourceResult* result)
{
    // Marks the number as used up, so that the destructor, which may run much later, does not end
    // a session a second time.
    ended_ = true;
    product_->EndSession(number_, true);
    // The tracker passes null when it ends all its sessions at once.
    if (result)
        result->status = 200;
    return true;
}

void SessionInstance::WriteJson(json::Object& out, int, const std::string& name)
{
    // The depth is ignored, so a listing shows the full status of a session and not just a link.
    json::Object status;
    product_->WriteSessionStatusJson(number_, status);
    out[name] = std::move(status);
}

} // namespace Agent
