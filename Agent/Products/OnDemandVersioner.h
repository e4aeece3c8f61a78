#pragma once
// The versioner of "patch on demand" products comes from the update tasks: after a good
// query it holds the product configuration filled from its answer and the name of the
// product's game blob. Until a maker is installed, such a product gets no versioner.
#include "Agent/Products/ProductConfig.h"
#include "Agent/Products/RemoteVersioner.h"

#include <functional>
#include <string>

namespace Agent {

class OnDemandVersioner : public BaseRemoteVersioner {
public:
    OnDemandVersioner(std::string serviceUrl, std::string productCode, std::string queryKey)
        : BaseRemoteVersioner(std::move(serviceUrl), std::move(productCode), std::move(queryKey))
    {
    }

    ProductConfig answerConfig;
    std::string gameBlobName;
};

// Makes the versioner from (service URL, product code, product key); null when it cannot.
using OnDemandVersionerMaker =
    std::function<RemoteVersionerRef(const std::string& serviceUrl, const std::string& productCode, const std::string& key)>;
void SetOnDemandVersionerMaker(OnDemandVersionerMaker maker);
RemoteVersionerRef MakeOnDemandVersioner(const std::string& serviceUrl, const std::string& productCode,
                                         const std::string& key);

} // namespace Agent
