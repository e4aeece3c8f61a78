#include "Shared/DownloadSupport/DownloadSupport.h"

#include "System/Platform/ProxyEnvironment.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace DownloadSupport {
namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port; // as written, "" when absent
};

// scheme "://" [userinfo "@"] host [":" port] ...; a bracketed IPv6 host keeps its brackets.
bool SplitUrl(const std::string& url, UrlParts* parts)
{
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        return false;
    parts->scheme = Lower(url.substr(0, schemeEnd));
    size_t start = schemeEnd + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        parts->host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            parts->port = authority.substr(close + 2);
    } else {
        const size_t colon = authority.rfind(':');
        parts->host = authority.substr(0, colon);
        if (colon != std::string::npos)
            parts->port = authority.substr(colon + 1);
    }
    parts->host = Lower(parts->host);
    return !parts->host.empty();
}

bool PortIsNumber(const std::string& port)
{
    return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

// One entry of no_proxy against the URL's host and port.
bool Excludes(std::string entry, const UrlParts& url, const std::string& urlPort)
{
    entry = Lower(entry);
    if (entry == "*")
        return true;
    std::string entryPort;
    if (!entry.empty() && entry[0] != '[') {
        if (const size_t colon = entry.rfind(':'); colon != std::string::npos) {
            entryPort = entry.substr(colon + 1);
            entry.erase(colon);
        }
    }
    while (!entry.empty() && (entry[0] == '.' || entry[0] == '*'))
        entry.erase(0, 1);
    if (entry.empty())
        return false;
    if (!entryPort.empty() && entryPort != urlPort)
        return false;
    if (url.host == entry)
        return true;
    return url.host.size() > entry.size() && url.host.compare(url.host.size() - entry.size(), entry.size(), entry) == 0 &&
           url.host[url.host.size() - entry.size() - 1] == '.';
}

std::atomic<const LocalizedTexts*> g_texts{nullptr};

} // namespace

std::string ProxyHostPort(const std::string& setting)
{
    std::string text = setting;
    std::string scheme = "http";
    if (const size_t schemeEnd = text.find("://"); schemeEnd != std::string::npos) {
        scheme = Lower(text.substr(0, schemeEnd));
        text.erase(0, schemeEnd + 3);
    }
    text = text.substr(0, text.find_first_of("/?#"));
    if (const size_t at = text.rfind('@'); at != std::string::npos)
        text.erase(0, at + 1); // credentials never leave this function
    std::string host = text;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return {};
        host = text.substr(0, close + 1);
        if (close + 1 < text.size() && text[close + 1] == ':')
            port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos)
        return {};
    if (port.empty())
        port = scheme.rfind("socks", 0) == 0 ? "1080" : "80";
    if (!PortIsNumber(port) || std::stoul(port) == 0 || std::stoul(port) > 65535)
        return {};
    return host + ":" + port;
}

bool GetSystemProxyForUrl(const std::string& url, std::vector<std::string>* proxies)
{
    proxies->clear();
    UrlParts parts;
    if (!SplitUrl(url, &parts))
        return false;
    const std::string urlPort = !parts.port.empty() ? parts.port : (parts.scheme == "https" ? "443" : "80");
    const Vantrell::Platform::ProxyEnvironment environment = Vantrell::Platform::ReadProxyEnvironment();

    std::string list = environment.noProxy;
    std::replace(list.begin(), list.end(), ' ', ',');
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start && Excludes(list.substr(start, end - start), parts, urlPort))
            return false;
        start = end + 1;
    }

    std::string setting;
    if (parts.scheme == "https")
        setting = environment.httpsProxy;
    else if (parts.scheme == "http")
        setting = environment.httpProxy;
    if (setting.empty())
        setting = environment.allProxy;
    const std::string answer = setting.empty() ? std::string() : ProxyHostPort(setting);
    if (answer.empty())
        return false;
    proxies->push_back(answer);
    return true;
}

void RegisterLocalizedTexts(const LocalizedTexts* table) { g_texts.store(table); }

const LocalizedTexts* RegisteredLocalizedTexts() { return g_texts.load(); }

std::string LookupLocalized(const LocalizedTexts* table, const std::string& key)
{
    std::string text;
    if (table && table->FindText(key, &text))
        return text;
    return "{" + key + "}";
}

std::string LocalizeDecimalSeparator(const std::string& text)
{
    const LocalizedTexts* table = g_texts.load();
    if (!table || table->CurrentLocale() != "deDE")
        return text;
    std::string copy = text;
    std::replace(copy.begin(), copy.end(), '.', ',');
    return copy;
}

} // namespace DownloadSupport
