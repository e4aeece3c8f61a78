#pragma once
// OVERVIEW: running games in the local API. POST "/gamesession" (GameSessionRootResource)
// launches a product's game; each product with sessions has a tracker "/gamesession/<uid>"
// (SessionTracker), and each session is the child "<number>" of it (SessionInstance). The
// sessions themselves live in the product record; these nodes only publish them, and none
// of them is stored: stored sessions come back with their product and are attached again.
#include "Agent/Core/ResourceNode.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Products/Product.h"
#include "System/Lock.h"

#include <atomic>

namespace Agent {

class GameSessionRootResource : public BaseRootResource {
public:
    explicit GameSessionRootResource(const UriKey& key);
    ~GameSessionRootResource() override;
    const char* GetTypeName() const override { return "gamesessionroot"; }
    // Launches a game: {"uid", "run64bit", "launch_arguments"}.
    void PostData(const RequestContext& context, ResourceResult& result) override;

    // Publishes the product's session under its tracker, made when missing.
    void AddSession(Product* product, int32_t number);
    // Removes the product's tracker and its instances; the games keep running.
    void RemoveProductSessions(Product* product);

    // The "/gamesession" collection of the database, or none.
    static Scoped<GameSessionRootResource> Find();
    // Registers the collection class and the database's session fix-up.
    static void RegisterNodeTypes();

private:
    Vantrell::Lock::Mutex collectionMutex_;
};

class SessionTracker : public CompositeResource {
public:
    explicit SessionTracker(Product* product);
    void Serialize(json::Object&) override {}
    void PostData(const RequestContext&, ResourceResult& result) override { result.status = 200; }
    // Ends every session of the product with its game killed.
    bool DeleteData(const RequestContext& context, ResourceResult* result) override;
    void AddInstance(int32_t number);

private:
    Scoped<Product> product_;
};

class SessionInstance : public Resource {
public:
    SessionInstance(const UriKey& key, int32_t number, Product* product);
    // Ends the session with the game left running, unless DELETE ended it already: by
    // then the number may belong to a newer session.
    ~SessionInstance() override;
    void Serialize(json::Object&) override {}
    const char* GetTypeName() const override { return "default"; }
    void GetData(const RequestContext& context, ResourceResult& result) override;
    void PostData(const RequestContext&, ResourceResult& result) override { result.status = 405; }
    // Ends the session with its game killed.
    bool DeleteData(const RequestContext& context, ResourceResult* result) override;
    using Resource::WriteJson;
    void WriteJson(json::Object& out, int depth, const std::string& name) override;

private:
    int32_t number_;
    Scoped<Product> product_;
    std::atomic<bool> ended_{false};
};

} // namespace Agent
