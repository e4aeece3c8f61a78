/*
 * Creates the top-level collections by table index, using a component's factory where one is set
 * and a placeholder node otherwise. Database factories take the same path, so restored and newly
 * created nodes get the same class.
 */
#include "Agent/Core/PendingCollections.h"

#include "Agent/Core/ResourceDatabase.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace Agent {

namespace {

// Static storage starts these as null, which means "use the placeholder".
std::atomic<RootCollectionFactory> g_factories[kRootCollectionCount];

} // namespace

void SetRootCollectionFactory(const char* name, RootCollectionFactory factory)
{
    // A name that is not in the table is ignored without notice.
    for (size_t i = 0; i < kRootCollectionCount; ++i) {
        if (std::strcmp(kRootCollections[i].name, name) == 0)
            g_factories[i].store(factory);
    }
}

void PendingCollection::PostData(const RequestContext&, ResourceResult& result) { result.status = 501; }

UriNode* CreateRootCollection(size_t index, const UriKey& key)
{
    if (index >= kRootCollectionCount)
        return nullptr;
    if (const RootCollectionFactory factory = g_factories[index].load())
        return factory(key);
    return new PendingCollection(key, kRootCollections[index].typeName);
}

namespace {

// The database's factory receives just a key, so the table index is fixed at compile time, giving
// each entry its own function.
template <size_t Index>
UriNode* CreateStored(const UriKey& key)
{
    return CreateRootCollection(Index, key);
}

template <size_t... Index>
void RegisterAll(std::index_sequence<Index...>)
{
    ((kRootCollections[Index].stored
          ? ResourceDatabase::RegisterNodeFactory(kRootCollections[Index].typeName, &CreateStored<Index>)
          : void()),
     ...);
}

} // namespace

void RegisterRootCollectionTypes() { RegisterAll(std::make_index_sequence<kRootCollectionCount>()); }

} // namespace Agent
