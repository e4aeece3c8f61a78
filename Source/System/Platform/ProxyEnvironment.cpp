/*
 * Collects the four proxy variables from the process environment into one struct, unparsed.
 */
#include "System/Platform/ProxyEnvironment.h"

#include <cstdlib>

namespace Vantrell::Platform {
namespace {
std::string Read(const char* lower, const char* upper)
{
    const char* value = std::getenv(lower);
    // An empty lower-case variable counts as unset, so the upper-case one is still asked; with
    // neither present the result is "".
    if (!value || !*value)
        value = std::getenv(upper);
    return value ? value : "";
}
} // namespace

ProxyEnvironment ReadProxyEnvironment()
{
    ProxyEnvironment environment;
    environment.httpProxy = Read("http_proxy", "HTTP_PROXY");
    environment.httpsProxy = Read("https_proxy", "HTTPS_PROXY");
    environment.allProxy = Read("all_proxy", "ALL_PROXY");
    environment.noProxy = Read("no_proxy", "NO_PROXY");
    return environment;
}

} // namespace Vantrell::Platform
