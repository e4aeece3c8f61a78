#pragma once
// Stand-ins for the top-level collections whose components are not built yet ("/download",
// "/install", "/game", ...). Each is a collection with the stored type name of the one it
// stands for, so the tree has its shape, GET lists what is registered under it and the
// database keeps and restores it; POST answers 501 (Not Implemented) because nothing
// behind it can do the work, and DELETE answers 405 as for every top-level collection
// (docs/placeholders.md).
#include "Agent/Core/ResourceNode.h"

#include <cstddef>

namespace Agent {

class PendingCollection : public BaseRootResource {
public:
    PendingCollection(const UriKey& key, const char* typeName) : BaseRootResource(key), typeName_(typeName) {}
    const char* GetTypeName() const override { return typeName_; }
    // 501 and an empty object.
    void PostData(const RequestContext& context, ResourceResult& result) override;

private:
    const char* typeName_;
};

// The children of "/" after "agent", in the order initialisation ensures them.
struct RootCollectionInfo {
    const char* name;     // "download"
    const char* typeName; // "download"
    bool stored;          // the database's factory knows the type name
};
inline constexpr RootCollectionInfo kRootCollections[] = {
    {"download", "download", true},
    {"backfill", "backfillroot", true},
    {"game", "gameroot", true},
    {"gamesession", "gamesessionroot", true},
    {"install", "installroot", true},
    {"option", "optionroot", true},
    {"repair", "repairroot", true},
    {"update", "updateroot", true},
    {"register", "registerroot", false},
    {"version", "versionroot", true},
    {"spawned", "spawnedroot", true},
    {"createshortcut", "createshortcut", true},
    {"uninstall", "uninstallroot", true},
};
inline constexpr size_t kRootCollectionCount = sizeof kRootCollections / sizeof kRootCollections[0];

// Replaces the stand-in of the table's collection `name` by the class of its component
// (before the tree is built and the database is opened).
using RootCollectionFactory = UriNode* (*)(const UriKey& key);
void SetRootCollectionFactory(const char* name, RootCollectionFactory factory);

// A new collection (count 0) for entry `index` of the table, built on the key.
UriNode* CreateRootCollection(size_t index, const UriKey& key);
// Registers the database's factories for the stored type names of the table.
void RegisterRootCollectionTypes();

} // namespace Agent
