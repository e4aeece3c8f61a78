#pragma once
// OVERVIEW: "/register" adopts a product that is on disk but not recorded, or moves a
// recorded product to another folder. The instructions (Agent/Products/InstructionFinder.h)
// name the acceptable uids and the candidate folders; each candidate is ranked, the best
// one becomes the install folder, its ".agent.db" is read or its locales detected, and the
// product's resource "/game/<uid>" is created. Registrations that fetch their instructions
// run as tasks "/register/<uid>"; inline ones run on the request worker.
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/ResourceNode.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Products/InstructionFinder.h"
#include "Agent/Products/Product.h"

#include <atomic>
#include <string>
#include <vector>

namespace Agent {

class RegisterRootResource : public BaseRootResource {
public:
    explicit RegisterRootResource(const UriKey& key) : BaseRootResource(key) {}
    const char* GetTypeName() const override { return "registerroot"; }
    void PostData(const RequestContext& context, ResourceResult& result) override;

    static void RegisterNodeTypes();
};

class RegisterGameHandler : public Vantrell::Lock::RefCounted {
public:
    // source: how far the instructions' "config" is trusted (a client's own object may not
    // name programs to start or actions to run).
    RegisterGameHandler(InstructionFinder* finder, SettingsSource source);

    // The registration: 0 (the game URI is set) or an error code.
    int32_t Run();
    const std::string& GetGameUri() const { return gameUri_; }
    InstructionFinder* GetFinder() const { return finder_.get(); }

private:
    int32_t LocateInstall();
    int32_t RankCandidate(const std::string& folder);

    Scoped<Product> product_;
    Scoped<InstructionFinder> finder_;
    std::vector<std::string> validUids_;
    std::string gameUri_;
    json::Object instructions_;
    SettingsSource source_;
};

class AsyncRegisterGameHandler : public IAsyncHandler {
public:
    AsyncRegisterGameHandler(RegisterGameHandler* handler, const std::string& uid);
    ~AsyncRegisterGameHandler() override;

    uint32_t Run() override;
    void OnCancel() override;
    // 1008 before the thread starts, 1001 while it runs, 1009 with "result_uri" or "error".
    int32_t GetStatus(json::Object& out) override;
    void WriteConfig(const char*, json::Object&) override {}
    const char* GetTypeName() override { return "register"; }

private:
    Scoped<RegisterGameHandler> handler_;
    std::atomic<int32_t> result_{0};
};

} // namespace Agent
