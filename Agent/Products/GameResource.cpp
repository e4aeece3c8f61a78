/*
 * Serves installed games as nodes below "/game", each GameResource holding one Product. Requests
 * take the product through GetProduct and work on that reference, while changes and uninstalls
 * first need a granted Operation. Validity is checked on use: a game whose install folder is gone,
 * or whose folder another valid game has taken over, is removed by the request or search that
 * notices it. GameRootResource lists the games, removes them and answers which of them claims a
 * folder.
 */
#include "Agent/Products/GameResource.h"

#include "Agent/Core/AgentOptions.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/PendingCollections.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Products/GameSessionResource.h"
#include "Agent/Products/RegisterResource.h"
#include "System/Strings.h"

#include <atomic>
#include <set>
#include <utility>

namespace Agent {

namespace {

constexpr int32_t kErrorBadRequest = 2311;
constexpr int32_t kErrorConflict = 2410;

// Shared by FindProduct and RemoveGame.
Vantrell::Lock::Mutex& LookupLock()
{
    // Allocated once and never freed, so the lock stays usable while other static objects are
    // destroyed at exit. FindProduct holds it while calling RemoveGame, which locks it again on
    // the same thread, so the mutex has to be re-entrant.
    static Vantrell::Lock::Mutex* mutex = [] {
        auto* created = new Vantrell::Lock::Mutex;
        Vantrell::Lock::MutexInit(created);
        return created;
    }();
    return *mutex;
}

// The products already being checked by IsFolderClaimed on this thread. Two "migrate
// update" products on one folder would otherwise ask each other without end: one already
// under test counts as not claiming.
thread_local std::set<const GameResource*> t_underTest;

// Null when there is no database, which callers treat as a collection without games.
Scoped<CompositeResource> FindGameRoot()
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database)
        return nullptr;
    return ScopedCast<CompositeResource>(database->Find(UriKey("/game")));
}

std::string GameUri(const std::string& uid) { return "/game/" + uid; }

// Null until SetUninstallStarter is called. It is atomic because setting it and reading it in
// DeleteData share no lock.
std::atomic<UninstallStarter> g_uninstallStarter{nullptr};

UriNode* CreateGame(const UriKey& key) { return new GameResource(key); }
UriNode* CreateGameRoot(const UriKey& key) { return new GameRootResource(key); }

// The settings a client may change; false (with the answer filled in) at the first member
// that fails.
bool ApplyRestrictedSettings(Product& product, const json::Object& body, json::Object& answer)
{
    using Vantrell::String::EqualI;
    // Members are applied in the order of the body, and those before a failing one stay applied: a
    // refusal does not undo them.
    for (const json::Object::Member& member : body) {
        const char* name = member.name.c_str();
        const json::UnknownElement& value = member.element;
        // The value's type is tested before the name. A known setting with the wrong type, such as
        // "alternate" given as a string, is therefore answered with "invalid_key", not
        // "invalid_type".
        if (value.IsBoolean()) {
            const bool flag = value.AsBoolean().Value();
            if (EqualI(name, "alternate"))
                product.SetAlternate(flag);
            else if (EqualI(name, "opt_in_feedback"))
                product.SetOptInFeedback(flag);
            else {
                answer["invalid_key"] = json::String(member.name);
                return false;
            }
        } else if (value.IsArray()) {
            if (!EqualI(name, "active_data_sets"))
                answer["invalid_key"] = json::String(member.name);
            return false;
        } else if (value.IsString()) {
            const std::string& text = value.AsString().Value();
            bool applied;
            const char* refused;
            if (EqualI(name, "selected_locale")) {
                applied = product.SetSelectedLocale(text);
                refused = "selected_locale";
            } else if (EqualI(name, "selected_asset_locale")) {
                applied = product.SetSelectedAssetLocale(text);
                refused = "selected_asset_locale";
            } else if (EqualI(name, "region")) {
                // Only the regions of the fixed table: the text never becomes a URL.
                applied = product.SetRegion(text);
                refused = "region";
            } else if (EqualI(name, "uid_override")) {
                applied = product.SetUidOverride(text);
                refused = "uid_override";
            } else {
                answer["invalid_key"] = json::String(member.name);
                return false;
            }
            if (!applied) {
                // The answer uses the fixed lower-case name, however the client spelled it, with
                // the refused text as its value.
                answer[refused] = json::String(text);
                return false;
            }
        } else {
            // Reached by numbers, nulls and nested objects, none of which any setting here
            // accepts.
            answer["invalid_type"] = json::String(member.name);
            return false;
        }
    }
    return true;
}

} // namespace

void SetUninstallStarter(UninstallStarter starter) { g_uninstallStarter.store(starter); }

// ---- GameResource

GameResource::GameResource(const UriKey& key) : CompositeResource(key)
{
    Vantrell::Lock::MutexInit(&productMutex_);
    Vantrell::Lock::MutexInit(&serializeMutex_);
}

GameResource::~GameResource()
{
    // Released by hand because members are destroyed only after this body, when both mutexes would
    // already be gone.
    product_.Reset();
    Vantrell::Lock::MutexDestroy(&serializeMutex_);
    Vantrell::Lock::MutexDestroy(&productMutex_);
}

// The lock covers only the copying of the reference. The caller's reference keeps the product
// alive if SetProduct replaces it afterwards, but changes to the product itself are not guarded by
// this lock.
Scoped<Product> GameResource::GetProduct()
{
    NodeLock lock(productMutex_);
    return product_;
}

void GameResource::SetProduct(Product* product)
{
    NodeLock lock(productMutex_);
    product_ = product;
}

// An existing product is updated in place, so references handed out earlier see the loaded record.
// A new one takes the node's name as its uid.
void GameResource::Load(const json::UnknownElement& data)
{
    NodeLock lock(productMutex_);
    if (!product_)
        product_ = new Product(GetNameKey().GetText(), false);
    product_->LoadRecord(data);
}

void GameResource::Serialize(json::Object& out)
{
    // The order is serializeMutex_ first, then productMutex_. Code that needs both must keep to
    // it, or two threads could block each other.
    NodeLock serialize(serializeMutex_);
    NodeLock lock(productMutex_);
    json::Object record;
    if (product_)
        product_->WriteStateJson(record);
    // Written even without a product, as an empty object under the type name.
    out[GetTypeName()] = std::move(record);
}

void GameResource::WriteJson(json::Object& out, int depth, const std::string& name)
{
    json::Object object;
    // At depth 0 only the link is written, which needs neither the product nor its lock.
    if (depth > 0) {
        NodeLock lock(productMutex_);
        if (product_)
            product_->WriteClientJson(object);
    } else {
        object["link"] = json::String(GetKey().GetText());
    }
    out[name] = std::move(object);
}

void GameResource::RestoreSessions(GameSessionRootResource& root)
{
    NodeLock lock(productMutex_);
    if (product_)
        product_->AttachSessions(root);
}

// True when a "migrate update" product has lost its folder to another valid product. Products with
// any other update method are not superseded.
bool GameResource::IsSupersededMigration()
{
    const Scoped<Product> product = GetProduct();
    if (!product || product->updateMethod != "migrate update")
        return false;
    // A failed insert means this thread is already checking this game further up the call chain;
    // answering false ends the recursion.
    if (!t_underTest.insert(this).second)
        return false;
    // Say A and B are both "migrate update" in one folder and A is asked. A is marked, the search
    // reaches B, and B's own check skips the marked A and finds no claim. B is then valid, so A is
    // superseded.
    const bool claimed = GameRootResource::IsFolderClaimed(product->installDir, product->uid);
    // The mark must go before returning; a game left in the set would be ignored by every later
    // folder check on this thread.
    t_underTest.erase(this);
    return claimed;
}

bool GameResource::IsValid()
{
    const Scoped<Product> product = GetProduct();
    // The folder test comes first, so the search through all other games runs only for a product
    // that is still on disk.
    return product && product->InstallDirExists() && !IsSupersededMigration();
}

// Reading has a side effect: a game found invalid is removed from the collection before the 404.
// The local reference keeps the product, and so the uid passed along, alive during the removal.
void GameResource::GetData(const RequestContext&, ResourceResult& result)
{
    const Scoped<Product> product = GetProduct();
    if (!product || !IsValid()) {
        if (product)
            GameRootResource::RemoveGame(product->uid);
        result.status = 404;
        return;
    }
    // WriteJson files its output under a name, so the product is written as "game" and taken out
    // again; the client gets the members without that wrapper.
    json::Object view;
    WriteJson(view, 1, "game");
    result.object = view["game"].AsObject();
    result.status = 200;
}

void GameResource::PostData(const RequestContext& context, ResourceResult& result)
{
    const Scoped<Product> product = GetProduct();
    if (!product) {
        result.status = 404;
        return;
    }
    if (!IsValid()) {
        GameRootResource::RemoveGame(product->uid);
        result.status = 404;
        return;
    }
    // Set before the operation is asked for, so a conflict is also answered with status 200; the
    // client recognises it by "error" and "conflict_uri" in the body.
    result.status = 200;
    const Scoped<Operation> operation = Product::BeginOperation(product.get(), kOperationModify);
    if (!operation)
        return;
    if (operation->GetState() == kOperationRefused) {
        result.object["conflict_uri"] = json::String(operation->GetConflictUri());
        result.object["error"] = json::Number(kErrorConflict);
        return;
    }
    // A POST without a body changes nothing and is still answered with 200.
    if (operation->GetState() != kOperationGranted || !context.body)
        return;
    // The option decides how much a client may change: the whole configuration as a request body,
    // or only the few settings of ApplyRestrictedSettings.
    if (GetOptions().allowGamePost) {
        // A request body: no programs to start, no actions to run.
        product->RefreshFromConfig(*context.body, SettingsSource::RequestBody);
        return;
    }
    json::Object answer;
    if (!ApplyRestrictedSettings(*product, *context.body, answer)) {
        result.status = 400;
        result.object["error"] = json::Number(kErrorBadRequest);
        // The refused key or value is put beside the error code, for example "region" with the
        // text that was not accepted.
        for (const json::Object::Member& member : answer)
            result.object[member.name] = member.element;
    }
}

// Returns true only when RunUninstall ran here and succeeded. An uninstall handed to the starter
// returns false although it was accepted, so false alone does not mean failure; the status and the
// members of the answer tell the cases apart.
bool GameResource::DeleteData(const RequestContext& context, ResourceResult* result)
{
    ResourceResult ignored;
    // Callers may pass no result; the answer then goes into a local one and is dropped.
    ResourceResult& answer = result ? *result : ignored;
    const Scoped<Product> product = GetProduct();
    if (!product || !IsValid()) {
        // Nothing left to uninstall: the entry goes, as for GET.
        if (product)
            GameRootResource::RemoveGame(product->uid);
        answer.status = 404;
        return false;
    }
    answer.status = 200;
    const Scoped<Operation> operation = Product::BeginOperation(product.get(), kOperationUninstall);
    if (operation->GetState() != kOperationGranted) {
        answer.object["error"] = json::Number(kErrorConflict);
        answer.object["conflict_uri"] = json::String(operation->GetConflictUri());
        return false;
    }
    // Sessions go only once the operation is granted, so a refused uninstall leaves them alone,
    // and they go before any uninstall step starts.
    if (const Scoped<GameSessionRootResource> sessions = GameSessionRootResource::Find())
        sessions->RemoveProductSessions(product.get());
    // Without configured uninstall steps the work is done at once, within this call. Otherwise it
    // is handed to the starter, and the client follows it through the operation's URI.
    if (product->uninstall.Empty())
        return product->RunUninstall();
    const UninstallStarter starter = g_uninstallStarter.load();
    if (starter && starter(operation.get(), product.get())) {
        const std::string uri = operation->GetOperationUri();
        // The client's interest is registered before the URI is sent back. If the registry cannot
        // be locked, the URI is still answered.
        ClientRegistryLock clients(true);
        if (clients)
            clients->AddUriInterest(context.token, uri.c_str());
        answer.object["response_uri"] = json::String(uri);
    }
    return false;
}

// Finds a product by uid and drops its entry if the install folder is gone. Unlike IsValid it does
// not ask whether another game claims the folder.
Scoped<Product> GameResource::FindProduct(const std::string& uid)
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database)
        return nullptr;
    // Held from the lookup to the removal, so no other thread can remove a game through RemoveGame
    // in between.
    NodeLock lock(LookupLock());
    const Scoped<GameResource> game = ScopedCast<GameResource>(database->Find(UriKey(GameUri(uid))));
    if (!game)
        return nullptr;
    Scoped<Product> product = game->GetProduct();
    if (product && product->InstallDirExists())
        return product;
    GameRootResource::RemoveGame(uid);
    return nullptr;
}

// One call registers everything "/game" needs, together with the session and register resources.
void GameResource::RegisterNodeTypes()
{
    ResourceDatabase::RegisterNodeFactory("game", &CreateGame);
    SetRootCollectionFactory("game", &CreateGameRoot);
    GameSessionRootResource::RegisterNodeTypes();
    RegisterRootResource::RegisterNodeTypes();
}

// ---- GameRootResource

void GameRootResource::PostData(const RequestContext&, ResourceResult& result) { result.status = 405; }

void GameRootResource::WriteJson(json::Object& out, int depth, const std::string& name)
{
    // At depth 0 the base class writes the collection; only a real listing is built here.
    if (depth <= 0) {
        BaseRootResource::WriteJson(out, depth, name);
        return;
    }
    // Each product's link is its URI below this collection, written here without asking
    // the product's node (whose lock every listing would otherwise take in turn).
    const std::string prefix = GetKey().GetText() + "/";
    json::Object entry;
    // A child "abc" of "/game" becomes "abc": {"link": "/game/abc"}. A child of any other type
    // writes itself into `entry`, so its `link` stays empty and is not added.
    for (const auto& [key, node] : GetRegisteredChildren()) {
        json::Object link;
        if (dynamic_cast<GameResource*>(node.get()))
            link["link"] = json::String(prefix + key.GetText());
        else
            node->WriteJson(entry, depth - 1, key.GetText());
        if (!link.Empty())
            entry[key.GetText()] = std::move(link);
    }
    out[name] = std::move(entry);
}

// A game is known both to the database and as a child of the root. Both entries must go:
// FindProduct looks in the first, while listings and folder checks walk the second.
void GameRootResource::RemoveGame(const std::string& uid)
{
    NodeLock lock(LookupLock());
    if (ResourceDatabase* database = ResourceDatabase::Instance())
        database->Remove(UriKey(GameUri(uid)));
    if (const Scoped<CompositeResource> root = FindGameRoot())
        root->RemoveChild(UriKey(uid));
}

// Asks whether a valid game other than `uid` is installed in `folder`. Invalid games met there are
// removed on the way, so the question can change the collection.
bool GameRootResource::IsFolderClaimed(const std::string& folder, const std::string& uid)
{
    const Scoped<CompositeResource> root = FindGameRoot();
    if (!root)
        return false;
    // The names are taken first, so removing an invalid child leaves the walk intact.
    for (const UriKey& name : root->GetChildNames()) {
        const Scoped<GameResource> game = ScopedCast<GameResource>(root->GetChild(name));
        if (!game)
            continue;
        const Scoped<Product> product = game->GetProduct();
        // Folders are compared as text, ignoring case; two different paths to one folder do not
        // match.
        if (!product || product->uid == uid || !Vantrell::String::EqualI(product->installDir.c_str(), folder.c_str()))
            continue;
        // Has to come before IsValid, which would answer false for some games under test only
        // after more recursion. A game skipped here neither claims the folder nor is removed.
        if (t_underTest.count(game.get()))
            continue;
        // Can lead back into this function for another "migrate update" game; t_underTest grows
        // with each level, which bounds the depth.
        if (game->IsValid())
            return true;
        RemoveGame(product->uid);
    }
    return false;
}

// Appends to `out` without clearing it. Folders are neither checked for existence nor freed of
// duplicates, and no game is removed.
void GameRootResource::CollectInstallDirs(std::vector<std::string>& out)
{
    const Scoped<CompositeResource> root = FindGameRoot();
    if (!root)
        return;
    for (const UriKey& name : root->GetChildNames()) {
        const Scoped<GameResource> game = ScopedCast<GameResource>(root->GetChild(name));
        if (const Scoped<Product> product = game ? game->GetProduct() : nullptr)
            out.push_back(product->installDir);
    }
}

} // namespace Agent
