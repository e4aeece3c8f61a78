#pragma once
// The system's proxy settings. This system keeps them in the process environment, in the
// variables that command-line tools read: "http_proxy", "https_proxy", "all_proxy" and
// "no_proxy", each also in upper case. There is no proxy auto-configuration setting.
#include <string>

namespace Vantrell::Platform {

struct ProxyEnvironment {
    std::string httpProxy;  // for http URLs
    std::string httpsProxy; // for https URLs
    std::string allProxy;   // for any scheme without its own setting
    std::string noProxy;    // comma- or space-separated host suffixes, "*" for every host
};

// The current values; the lower-case variable wins over the upper-case one when both are set.
ProxyEnvironment ReadProxyEnvironment();

} // namespace Vantrell::Platform
