#include "Shared/DownloadSupport/DownloadSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using DownloadSupport::GetSystemProxyForUrl;

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables for one case and restores the old ones after.
class ProxyVariables {
public:
    explicit ProxyVariables(const std::map<std::string, std::string>& values)
    {
        for (const char* name : kProxyVariables) {
            if (const char* old = std::getenv(name))
                saved_[name] = old;
            unsetenv(name);
        }
        for (const auto& [name, value] : values)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyVariables()
    {
        for (const char* name : kProxyVariables)
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
};

struct ProxyCase {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* url;
    const char* expected; // "" for no proxy
};

TEST(GetSystemProxyForUrl, PicksTheSettingByScheme)
{
    const ProxyCase cases[] = {
        {"none set", {}, "http://cdn.example.net/a", ""},
        {"http", {{"http_proxy", "http://proxy:3128"}}, "http://cdn.example.net/a", "proxy:3128"},
        {"upper case", {{"HTTP_PROXY", "proxy:8080"}}, "http://cdn.example.net/a", "proxy:8080"},
        {"lower before upper", {{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}}, "http://h/", "low:1"},
        {"https own", {{"http_proxy", "a:1"}, {"https_proxy", "b:2"}}, "https://h/x", "b:2"},
        {"https not from http", {{"http_proxy", "a:1"}}, "https://h/x", ""},
        {"all for any", {{"all_proxy", "socks5://s"}}, "https://h/x", "s:1080"},
        {"own before all", {{"all_proxy", "s:9"}, {"http_proxy", "p:8"}}, "http://h/", "p:8"},
        {"default port", {{"http_proxy", "http://proxy"}}, "http://h/", "proxy:80"},
        {"credentials dropped", {{"http_proxy", "http://user:secret@proxy:3128/"}}, "http://h/", "proxy:3128"},
        {"bad port", {{"http_proxy", "proxy:99999"}}, "http://h/", ""},
        {"ipv6 proxy", {{"http_proxy", "http://[::1]:3128"}}, "http://h/", "[::1]:3128"},
        {"not a url", {{"http_proxy", "p:1"}}, "cdn.example.net", ""},
    };
    for (const ProxyCase& c : cases) {
        ProxyVariables variables(c.environment);
        std::vector<std::string> proxies{"stale"};
        const bool found = GetSystemProxyForUrl(c.url, &proxies);
        EXPECT_EQ(found, *c.expected != '\0') << c.name;
        EXPECT_EQ(proxies.empty() ? "" : proxies[0], c.expected) << c.name;
        EXPECT_LE(proxies.size(), 1u) << c.name;
    }
}

TEST(GetSystemProxyForUrl, NoProxyExcludesHosts)
{
    const ProxyCase cases[] = {
        {"star", {{"no_proxy", "*"}}, "http://cdn.example.net/", ""},
        {"exact", {{"no_proxy", "localhost,cdn.example.net"}}, "http://cdn.example.net/", ""},
        {"suffix", {{"no_proxy", "example.net"}}, "http://cdn.example.net/", ""},
        {"leading dot", {{"no_proxy", ".example.net"}}, "http://cdn.example.net/", ""},
        {"not mid-label", {{"no_proxy", "ample.net"}}, "http://cdn.example.net/", "p:1"},
        {"case", {{"NO_PROXY", "CDN.Example.NET"}}, "http://cdn.example.net/", ""},
        {"spaces", {{"no_proxy", "a.org  cdn.example.net"}}, "http://cdn.example.net/", ""},
        {"port matches", {{"no_proxy", "h:8080"}}, "http://h:8080/", ""},
        {"port differs", {{"no_proxy", "h:8080"}}, "http://h/", "p:1"},
        {"default port", {{"no_proxy", "h:80"}}, "http://h/", ""},
        {"user info ignored", {{"no_proxy", "h"}}, "http://x@h/", ""},
        {"other host", {{"no_proxy", "other"}}, "http://h/", "p:1"},
    };
    for (const ProxyCase& c : cases) {
        std::map<std::string, std::string> environment = c.environment;
        environment["http_proxy"] = "p:1";
        ProxyVariables variables(environment);
        std::vector<std::string> proxies;
        GetSystemProxyForUrl(c.url, &proxies);
        EXPECT_EQ(proxies.empty() ? "" : proxies[0], c.expected) << c.name;
    }
}

class Texts : public DownloadSupport::LocalizedTexts {
public:
    std::string locale = "enUS";
    std::map<std::string, std::string> current;
    std::string CurrentLocale() const override { return locale; }
    bool FindText(const std::string& key, std::string* text) const override
    {
        auto found = current.find(key);
        if (found == current.end())
            return false;
        *text = found->second;
        return true;
    }
};

TEST(Localization, LookupAnswersTheTextOrTheKeyInBraces)
{
    Texts texts;
    texts.current = {{"Bytes", "Octets"}, {"Empty", ""}};
    EXPECT_EQ(DownloadSupport::LookupLocalized(&texts, "Bytes"), "Octets");
    EXPECT_EQ(DownloadSupport::LookupLocalized(&texts, "Empty"), "");
    EXPECT_EQ(DownloadSupport::LookupLocalized(&texts, "Missing"), "{Missing}");
    EXPECT_EQ(DownloadSupport::LookupLocalized(nullptr, "Bytes"), "{Bytes}");
}

TEST(Localization, DecimalSeparatorFollowsTheRegisteredLocale)
{
    Texts texts;
    DownloadSupport::RegisterLocalizedTexts(nullptr);
    EXPECT_EQ(DownloadSupport::LocalizeDecimalSeparator("1.5 MB"), "1.5 MB");
    DownloadSupport::RegisterLocalizedTexts(&texts);
    const std::pair<const char*, const char*> cases[] = {{"enUS", "1.5.2"}, {"deDE", "1,5,2"}, {"frFR", "1.5.2"}, {"dede", "1.5.2"}};
    for (const auto& [locale, expected] : cases) {
        texts.locale = locale;
        EXPECT_EQ(DownloadSupport::LocalizeDecimalSeparator("1.5.2"), expected) << locale;
    }
    DownloadSupport::RegisterLocalizedTexts(nullptr);
}

} // namespace
