#pragma once
// The download engine's helpers that the setup program needs as well: the system proxy
// lookup and the two localisation functions. This library stands on the core library only
// (no torrent engine), so both programs can link it.
#include <string>
#include <vector>

namespace DownloadSupport {

// The proxies the system settings give for a URL, each as "host:port" (a scheme, user name
// and password in the setting are never part of the answer). The scheme picks the setting:
// "https" https_proxy, else http_proxy for "http"; all_proxy serves any scheme without one.
// A host matched by no_proxy ("*", an exact name, or a suffix at a label boundary; an
// optional ":port" must match as well) gets no proxy. False, with the list empty, when
// there is none.
bool GetSystemProxyForUrl(const std::string& url, std::vector<std::string>* proxies);

// The host and port of a proxy setting ("http://user:pass@host:3128/" -> "host:3128"); the
// port defaults to 1080 for socks schemes, else 80. Empty for a setting without a host.
std::string ProxyHostPort(const std::string& setting);

// What the localisation functions read of the program's text table: its current locale
// ("enUS", "deDE", ...) and the current locale's text for a key.
class LocalizedTexts {
public:
    virtual ~LocalizedTexts() = default;
    virtual std::string CurrentLocale() const = 0;
    // False when the current map has no text for the key.
    virtual bool FindText(const std::string& key, std::string* text) const = 0;
};

// The table that LocalizeDecimalSeparator reads; the program registers its own at start-up
// (null: none). The table must outlive its registration.
void RegisterLocalizedTexts(const LocalizedTexts* table);
const LocalizedTexts* RegisteredLocalizedTexts();

// The key's text in the table's current locale, or the key in braces ("{key}") when there is
// none (also for a null table).
std::string LookupLocalized(const LocalizedTexts* table, const std::string& key);

// A copy of the text in which every '.' is a ',' when the registered table's current locale
// is "deDE"; unchanged for any other locale or without a registered table.
std::string LocalizeDecimalSeparator(const std::string& text);

} // namespace DownloadSupport
