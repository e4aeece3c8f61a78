#include "Agent/Core/PendingCollections.h"

#include "Agent/Core/ResourceDatabase.h"

#include <utility>

namespace Agent {

void PendingCollection::PostData(const RequestContext&, ResourceResult& result) { result.status = 501; }

UriNode* CreateRootCollection(size_t index, const UriKey& key)
{
    if (index >= kRootCollectionCount)
        return nullptr;
    return new PendingCollection(key, kRootCollections[index].typeName);
}

namespace {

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
