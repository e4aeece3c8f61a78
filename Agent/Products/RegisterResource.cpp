/*
 * Takes requests posted to "/register" and turns them into products published under "/game". A
 * request whose instructions must be fetched runs on a thread of its own: the reply names a task
 * node, whose status later gives the game's address or an error code. A request that carries its
 * instructions is handled before the reply. Both ways lead through RegisterGameHandler::Run, which
 * gets the instructions, looks for a product already registered, ranks the possible install
 * folders and adds the game node. A uid already on record skips this and is answered directly or
 * pointed at a new folder.
 */
#include "Agent/Products/RegisterResource.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AsyncTaskResource.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/PendingCollections.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/UsageReport.h"
#include "Agent/Products/GameResource.h"
#include "Agent/Products/VersionResource.h"
#include "Shared/SRegCompat/SRegCompat.h"
#include "System/File.h"
#include "System/Strings.h"

#include <algorithm>
#include <unistd.h>

namespace Agent {

namespace {

constexpr int32_t kErrorBadRequest = 2311;
constexpr int32_t kErrorConflict = 2410;
constexpr int32_t kErrorMoveUnreadable = 2424;
constexpr int32_t kErrorNoLocation = 800;
constexpr int32_t kErrorUnreadableDb = 806;
constexpr int32_t kErrorPreference = 2131;
constexpr int32_t kUsageStageMove = 6;

constexpr int32_t kStatusWaiting = 1008;
constexpr int32_t kStatusRunning = 1001;
constexpr int32_t kStatusDone = 1009;

UriNode* CreateRegisterRoot(const UriKey& key) { return new RegisterRootResource(key); }

void AddInterest(const RequestContext& context, const std::string& uri)
{
    ClientRegistryLock clients(true);
    if (clients)
        clients->AddUriInterest(context.token, uri.c_str());
}

// Publishes the task under "/register/<uid>" (replacing an earlier one) and starts it.
void StartTask(CompositeResource& root, RegisterGameHandler* handler, const std::string& uid,
               const RequestContext& context, ResourceResult& result)
{
    const Scoped<AsyncRegisterGameHandler> task(new AsyncRegisterGameHandler(handler, uid));
    const UriKey name(uid, true);
    root.AddChild(name, new AsyncTaskResource(root.GetKey() / name, task.get()));
    const std::string uri = "/register/" + uid;
    result.object["response_uri"] = json::String(uri);
    AddInterest(context, uri);
    // The node and the client's interest are set up before the thread starts, so both are in place
    // when the task finishes. If the start fails, response_uri stays in the reply beside the
    // error.
    if (!task->Start()) {
        result.object["error"] = json::Number(kErrorTaskThreadFailed);
        LogAndPrint(kAgentErrorsLogFile, 0, "AsyncTaskResource - Failed to Create Thread.\n");
    }
}

// Moves a recorded product to the folder the client names.
void MoveProduct(Product& product, const std::string& uid, const std::string& folder, ResourceResult& result)
{
    UsageReport::Instance().Report(kUsageStageMove, 1);
    // The operation is held by this scope, so it lasts until the move returns. When it is not
    // granted, the reply names the address it conflicts with and the product stays as it was.
    const Scoped<Operation> operation = Product::BeginOperation(&product, kOperationMove);
    if (operation->GetState() != kOperationGranted) {
        result.object["error"] = json::Number(kErrorConflict);
        result.object["conflict_uri"] = json::String(operation->GetConflictUri());
        return;
    }
    // The new folder must already hold a database for this uid, as no files are copied here. If
    // that fails, the game is removed from "/game" and the client has to register it again.
    if (product.SetInstallDir(folder) && product.ReadAgentDbForUid(uid))
        return;
    GameRootResource::RemoveGame(uid);
    const std::string file = folder + "/.agent.db";
    json::Object details;
    details["file"] = json::String(file);
    result.object["error_details"] = details;
    result.object["error"] = json::Number(kErrorMoveUnreadable);
    UsageReport::Instance().Report(kUsageStageMove, kErrorMoveUnreadable);
    LogAndPrint(kAgentErrorsLogFile, 0, "InstallRootResource - Failed to read file (%s).\n", file.c_str());
}

} // namespace

// ---- RegisterRootResource

void RegisterRootResource::PostData(const RequestContext& context, ResourceResult& result)
{
    // Problems with a well-formed request keep status 200 and are told through "error"; 400 is for
    // a request that lacks the needed fields or has a uid that is not plain.
    result.status = 200;
    static const json::Object kEmpty;
    const json::Object& body = context.body ? *context.body : kEmpty;
    std::string uid;
    if (!GetRequestUid(body, uid)) {
        std::string patchUrl, productCode, localeHint, regionHint;
        if (!JsonMapGetString(body, "instructions_patch_url", patchUrl) ||
            !JsonMapGetString(body, "instructions_product", productCode)) {
            result.status = 400;
            result.object["error"] = json::Number(kErrorBadRequest);
            return;
        }
        JsonMapGetString(body, "primary_locale_hint", localeHint);
        JsonMapGetString(body, "patch_region_hint", regionHint);
        const Scoped<InstructionFinder> finder(
            new GameBlobInstructionFinder(productCode, patchUrl, localeHint, regionHint));
        const Scoped<RegisterGameHandler> handler(new RegisterGameHandler(finder.get(), SettingsSource::Trusted));
        StartTask(*this, handler.get(), finder->GetUid(), context, result);
        return;
    }
    // The uid becomes part of node names and addresses, so it is tested before it is used for
    // either.
    if (!IsPlainUid(uid)) {
        result.status = 400;
        result.object["error"] = json::Number(kErrorBadRequest);
        return;
    }
    if (const Scoped<Product> product = GameResource::FindProduct(uid)) {
        std::string folder;
        // The comparison is by exact text: with "/opt/game" on record, "/opt/game/" counts as a
        // move.
        if (!JsonMapGetString(body, "install_dir", folder) || folder == product->installDir) {
            result.object["result_uri"] = json::String("/game/" + uid);
            return;
        }
        MoveProduct(*product, uid, folder, result);
        return;
    }
    std::string url;
    if (JsonMapGetString(body, "instructions_url", url)) {
        const Scoped<InstructionFinder> finder(new UrlInstructionFinder(uid, url));
        const Scoped<RegisterGameHandler> handler(new RegisterGameHandler(finder.get(), SettingsSource::Trusted));
        StartTask(*this, handler.get(), uid, context, result);
        // This address is handed out before the task has ended, so the game need not exist there
        // yet.
        result.object["result_uri"] = json::String("/game/" + uid);
        return;
    }
    // The instructions are the client's own body: its "config" is a request body too.
    const Scoped<InstructionFinder> finder(new JsonInstructionFinder(uid, body));
    const Scoped<RegisterGameHandler> handler(new RegisterGameHandler(finder.get(), SettingsSource::RequestBody));
    if (const int32_t code = handler->Run())
        result.object["error"] = json::Number(code);
    else
        result.object["result_uri"] = json::String(handler->GetGameUri());
}

void RegisterRootResource::RegisterNodeTypes() { SetRootCollectionFactory("register", &CreateRegisterRoot); }

// ---- RegisterGameHandler

RegisterGameHandler::RegisterGameHandler(InstructionFinder* finder, SettingsSource source)
    : finder_(finder), source_(source)
{
}

int32_t RegisterGameHandler::Run()
{
    if (const int32_t code = finder_->Find(instructions_))
        return code;
    if (!JsonGetStringArray(instructions_, "valid_uids", validUids_))
        return kErrorBadRequest;
    // A product already registered under one of the accepted uids ends the work with success,
    // before any folder is searched.
    for (const std::string& uid : validUids_) {
        if (GameResource::FindProduct(uid)) {
            gameUri_ = "/game/" + uid;
            return 0;
        }
    }
    if (const int32_t code = LocateInstall())
        return code;
    const bool known = std::any_of(validUids_.begin(), validUids_.end(),
                                   [&](const std::string& uid) { return Vantrell::String::EqualI(uid.c_str(), product_->uid.c_str()); });
    if (!known) {
        LogAndPrint(kAgentLogFile, 0, "Register - Determining install options\n");
        if (const int32_t code = DetectInstallOptions(*product_, instructions_))
            return code;
    }
    // PostData tests just the uid sent by the client, and this one may have come from elsewhere,
    // so it is tested again before it becomes a node name.
    if (!IsPlainUid(product_->uid))
        return kErrorBadRequest;

    ResourceDatabase* database = ResourceDatabase::Instance();
    const Scoped<CompositeResource> games =
        database ? ScopedCast<CompositeResource>(database->Find(UriKey("/game"))) : Scoped<CompositeResource>();
    if (!games)
        return 0;
    const UriKey name(product_->uid, true);
    const Scoped<GameResource> game(new GameResource(games->GetKey() / name));
    // The product is set before the node is added, so that a request for the game cannot meet a
    // node without one.
    game->SetProduct(product_.get());
    games->AddChild(name, game.get());
    gameUri_ = game->GetKey().GetText();
    RequestDatabaseFlush();
    return 0;
}

int32_t RegisterGameHandler::LocateInstall()
{
    // An install already on disk: no install operation under way.
    product_ = new Product(finder_->GetUid(), false);
    json::Object config;
    JsonGetObject(instructions_, "config", config);
    product_->RefreshFromConfig(config, source_);

    // The order decides between equal ranks, since a later folder has to be strictly better: the
    // preference folder comes first, then install_dir, search_dirs and last the folders derived
    // from other installs.
    std::vector<std::string> candidates;
    JsonGetStringArray(instructions_, "search_dirs", candidates);
    std::string text;
    if (JsonMapGetString(instructions_, "install_dir", text))
        candidates.insert(candidates.begin(), text);
    if (JsonMapGetString(instructions_, "folder_name", text)) {
        std::vector<std::string> dirs;
        GameRootResource::CollectInstallDirs(dirs);
        for (std::string dir : dirs) {
            std::replace(dir.begin(), dir.end(), '\\', '/');
            const size_t slash = dir.find_last_of('/');
            if (slash == std::string::npos)
                continue;
            // Looks beside the products already installed: with "C:\Games\One" on record and a
            // folder_name of "Two" this gives "C:/Games/Two".
            const std::string candidate = dir.substr(0, slash + 1) + text;
            const bool present = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
                return Vantrell::String::EqualI(c.c_str(), candidate.c_str());
            });
            if (!present)
                candidates.push_back(candidate);
        }
    }
    // A candidate must rank below this value to be chosen, so with 4 a missing or claimed folder
    // is not taken and bestPath stays empty.
    int32_t bestRank = 4;
    if (instructions_.Find("registry_info") != instructions_.End()) {
        // A preference value that names the folder goes first; one that cannot be read
        // makes every candidate that ranks no better than 4 a failure to read it.
        KeyValueFlags preference;
        char folder[1024];
        if (JsonGetKeyValueFlags(instructions_, "registry_info", preference) &&
            SRegCompat::LoadString(preference.key.c_str(), preference.value.c_str(), preference.flags, folder,
                                   sizeof folder))
            candidates.insert(candidates.begin(), folder);
        else
            bestRank = 5;
    } else if (candidates.empty()) {
        return kErrorBadRequest;
    }
    std::string bestPath;
    for (const std::string& candidate : candidates) {
        if (bestRank == 0)
            break;
        // Ranking points product_ at the candidate, which is why the best path is set once more
        // after the loop. A rank of 0 ends the loop, so product_ still holds the data read from
        // that folder.
        const int32_t rank = RankCandidate(candidate);
        LogAndPrint(kAgentLogFile, 0, "Register InstallLocation for '%s' returned %d\n", candidate.c_str(), rank);
        if (rank < bestRank) {
            LogAndPrint(kAgentLogFile, 0, "Register Best Location updated to '%s'\n", candidate.c_str());
            bestRank = rank;
            bestPath = candidate;
        }
    }
    product_->SetInstallDir(bestPath);
    switch (bestRank) {
    case 0:
    case 1: return 0;
    case 2: return kErrorUnreadableDb;
    case 5: return kErrorPreference;
    default: return kErrorNoLocation;
    }
}

// Lower is better: 0 when the folder's database was read for an accepted uid, 1 when it has none,
// 2 when it has one that cannot be read, and 4 when the folder is missing, is claimed or has a
// readable database that does not fit. LocateInstall accepts 0 and 1 and turns 2 into code 806.
int32_t RegisterGameHandler::RankCandidate(const std::string& folder)
{
    if (!Vantrell::File::IsDirectory(folder.c_str()) || GameRootResource::IsFolderClaimed(folder, std::string()))
        return 4;
    if (product_->SetInstallDir(folder) && product_->ReadAgentDb(validUids_))
        return 0;
    if (!product_->HasAgentDb())
        return 1;
    return product_->IsAgentDbReadable() ? 4 : 2;
}

// ---- AsyncRegisterGameHandler

AsyncRegisterGameHandler::AsyncRegisterGameHandler(RegisterGameHandler* handler, const std::string& uid)
    : IAsyncHandler("Register Game " + uid, true), handler_(handler)
{
}

// The thread uses handler_ and result_, so it has to end before they are destroyed; joining in the
// base class would come too late.
AsyncRegisterGameHandler::~AsyncRegisterGameHandler() { Join(); }

uint32_t AsyncRegisterGameHandler::Run()
{
    result_ = handler_->Run();
    return 0;
}

// This reaches the finder alone: once the instructions are there, the folder search in
// RegisterGameHandler runs to its end.
void AsyncRegisterGameHandler::OnCancel() { handler_->GetFinder()->Cancel(); }

int32_t AsyncRegisterGameHandler::GetStatus(json::Object& out)
{
    // result_ is read after the thread has finished and not before, so an earlier request reports
    // running or waiting without a code.
    if (HasFinished()) {
        if (result_ == 0)
            out["result_uri"] = json::String(handler_->GetGameUri());
        else
            out["error"] = json::Number(result_.load());
        out["status"] = json::Number(kStatusDone);
    } else if (HasStarted()) {
        out["status"] = json::Number(kStatusRunning);
    } else {
        out["status"] = json::Number(kStatusWaiting);
    }
    return 200;
}

} // namespace Agent
