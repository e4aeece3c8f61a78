#pragma once
// OVERVIEW: the products in the local API. Every product is the resource "/game/<uid>"
// (GameResource), a child of the collection "/game" (GameRootResource). The resource holds
// the product record, stores it in agent.db under the type "game", answers the client view
// on GET and takes a few user settings on POST. The collection offers the lookups that the
// other product resources and tasks use: a product by uid, removal of an entry, whether a
// folder belongs to another product, and the install folders of all products.
//
// Locks: the serialise mutex before the product mutex; one process-wide lookup lock keeps a
// lookup and a removal of an entry from interleaving.
#include "Agent/Core/ResourceNode.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Products/Product.h"
#include "System/Lock.h"

#include <string>
#include <vector>

namespace Agent {

class GameSessionRootResource;

// Starts the uninstall task of a product whose record describes its uninstall; true when
// it started. Until the uninstall tasks exist none is set and nothing starts.
using UninstallStarter = bool (*)(Operation* operation, Product* product);
void SetUninstallStarter(UninstallStarter starter);

class GameResource : public CompositeResource {
public:
    explicit GameResource(const UriKey& key);
    ~GameResource() override;

    Scoped<Product> GetProduct();
    void SetProduct(Product* product);

    void Serialize(json::Object& out) override;
    const char* GetTypeName() const override { return "game"; }
    void GetData(const RequestContext& context, ResourceResult& result) override;
    void PostData(const RequestContext& context, ResourceResult& result) override;
    // Uninstalls the product: at once when its record describes no uninstall (true, the
    // resource goes, when that succeeded), otherwise through the uninstall task.
    bool DeleteData(const RequestContext& context, ResourceResult* result) override;
    using CompositeResource::WriteJson;
    // depth > 0: the product's client view; otherwise {"link": <URI>}.
    void WriteJson(json::Object& out, int depth, const std::string& name) override;
    // Restores the record: a product named by the key's leaf when none is held.
    void Load(const json::UnknownElement& data) override;
    // Publishes the product's stored sessions under "/gamesession" (after a load).
    void RestoreSessions(GameSessionRootResource& root);

    // The install folder exists and no other product took the folder over by a migration.
    bool IsValid();
    bool IsSupersededMigration();

    // The product of "/game/<uid>", counted; none when there is no such product or its
    // install folder is gone (the entry is then removed).
    static Scoped<Product> FindProduct(const std::string& uid);

    // Registers the stored type "game" and the collection classes of "/game",
    // "/gamesession" and "/register".
    static void RegisterNodeTypes();

private:
    Scoped<Product> product_;
    Vantrell::Lock::Mutex productMutex_;
    Vantrell::Lock::Mutex serializeMutex_;
};

class GameRootResource : public BaseRootResource {
public:
    explicit GameRootResource(const UriKey& key) : BaseRootResource(key) {}
    const char* GetTypeName() const override { return "gameroot"; }
    // 405.
    void PostData(const RequestContext& context, ResourceResult& result) override;
    using BaseRootResource::WriteJson;
    // The listing, written after the children are taken: concurrent listings of many
    // products do not wait for each other on the children lock.
    void WriteJson(json::Object& out, int depth, const std::string& name) override;

    // Removes "/game/<uid>" from the database and from the collection.
    static void RemoveGame(const std::string& uid);
    // True when a valid product other than uid has the folder (compared ignoring case) as
    // its install folder. Products found invalid on the way are removed.
    static bool IsFolderClaimed(const std::string& folder, const std::string& uid);
    // The install folder of every product, in the collection's order.
    static void CollectInstallDirs(std::vector<std::string>& out);
};

} // namespace Agent
