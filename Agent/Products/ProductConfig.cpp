/*
 * Turns a product's XML configuration document into download settings, and checks downloaded texts
 * against MD5 digests. Validate drops texts that no longer match, takes the configuration digest
 * from the URL and hands the text to Parse, where expat calls one handler per known element. The
 * handlers fill a ParseState, whose contents replace the members once the parser has accepted the
 * document. A freshly read second configuration is merged through Adopt, which compares digests to
 * decide which texts and parsed values to take over. The lookups at the end read the parsed
 * members and take no lock themselves.
 */
#include "Agent/Products/ProductConfig.h"

#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/FetchHelpers.h"
#include "System/Hash.h"
#include "System/Strings.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Agent {

std::string DigestText(const uint8_t digest[16])
{
    // Two digits per byte, high half first: the byte 0x3F becomes "3F". ParseDigestText accepts
    // this form, so a stored digest can be read back.
    static const char kHex[] = "0123456789ABCDEF";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
}

bool ParseDigestText(const std::string& text, uint8_t digest[16])
{
    // Length and digits are tested before anything is written, so a refused text leaves the digest
    // as it was. The lambda takes unsigned char because isxdigit is undefined for negative values.
    if (text.size() != 32 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return false;
    Util::DigestFromHex(text.c_str(), digest);
    return true;
}

std::string LowerCaseText(std::string text)
{
    for (char& c : text)
        c = Vantrell::String::ToLowerASCII(c);
    return text;
}

bool IsZeroDigest(const uint8_t digest[16])
{
    return std::all_of(digest, digest + 16, [](uint8_t b) { return b == 0; });
}

namespace {

// Collects the result of one parser run. inVersion is set between the start and end tags of a
// "version" element that names the wanted product; servers, thresholds and settings outside it are
// ignored. found stays set afterwards and becomes the result of Parse.
struct ParseState {
    std::string product;
    bool found = false;
    bool inVersion = false;
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> servers;
    std::map<uint64_t, ProductConfig::PriorityFile> priorityFiles;
    std::vector<ProductConfig::Threshold> thresholds;
};

const char* Attribute(const XML_Char** attributes, const char* name)
{
    // expat passes the attributes as name, value, name, value and a closing null pointer, hence
    // the step of two.
    for (int i = 0; attributes[i] != nullptr; i += 2)
        if (std::strcmp(attributes[i], name) == 0)
            return attributes[i + 1];
    return nullptr;
}

// Fails for a missing attribute and for text that does not begin with a number; "12abc" reads as
// 12. The value -1 is reported as a failure too, so callers treat it like a missing attribute.
bool ReadInteger(const char* text, int64_t* value)
{
    if (text == nullptr)
        return false;
    char* end = nullptr;
    const long long number = std::strtoll(text, &end, 10);
    if (end == text)
        return false;
    *value = number;
    return number != -1;
}

void OnServer(ParseState& state, const XML_Char** attributes)
{
    if (!state.inVersion)
        return;
    std::string url, id;
    for (int i = 0; attributes[i] != nullptr && (url.empty() || id.empty()); i += 2) {
        if (std::strcmp(attributes[i], "url") == 0)
            url = attributes[i + 1];
        else if (std::strcmp(attributes[i], "id") == 0)
            id = attributes[i + 1];
    }
    if (url.empty() || id.empty())
        return;
    // File names are appended directly to the server URL, so it must end in a slash: "x/data" is
    // stored as "x/data/".
    if (url.back() != '/')
        url += '/';
    state.servers.emplace_back(id, url);
}

void OnVersion(ParseState& state, const XML_Char** attributes)
{
    const char* product = Attribute(attributes, "product");
    if (product != nullptr && state.product == product) {
        state.inVersion = true;
        state.found = true;
    }
}

void OnThreshold(ParseState& state, const XML_Char** attributes)
{
    if (!state.inVersion)
        return;
    int64_t speed = 0, red = 0, yellow = 0;
    if (!ReadInteger(Attribute(attributes, "speed"), &speed) || !ReadInteger(Attribute(attributes, "red"), &red) ||
        !ReadInteger(Attribute(attributes, "yellow"), &yellow))
        return;
    const ProductConfig::Threshold entry{static_cast<int32_t>(red), static_cast<int32_t>(yellow), speed};
    // Finds the first slower entry and inserts before it, which keeps the list sorted from fast to
    // slow: 70 added to 100, 50 gives 100, 70, 50. SelectSpeedLevels depends on this order. An
    // equal speed goes behind the entry already there.
    auto place = std::find_if(state.thresholds.begin(), state.thresholds.end(),
                              [&](const ProductConfig::Threshold& t) { return t.speed < speed; });
    state.thresholds.insert(place, entry);
}

void OnSetting(ParseState& state, const XML_Char** attributes)
{
    if (!state.inVersion)
        return;
    const char* name = Attribute(attributes, "name");
    const char* value = Attribute(attributes, "value");
    // A repeated name overwrites the earlier value, and a setting without a value is kept as empty
    // text.
    if (name != nullptr && *name != '\0')
        state.settings[name] = value != nullptr ? value : "";
}

// Does not look at inVersion: the element's own product attribute goes into the key instead. An
// entry whose URL contains no MD5 is dropped, since the digest comes from there.
void OnPriorityFile(ParseState& state, const XML_Char** attributes)
{
    const char* product = Attribute(attributes, "product");
    const char* type = Attribute(attributes, "type");
    const char* url = Attribute(attributes, "url");
    if (product == nullptr || type == nullptr || *product == '\0' || *type == '\0')
        return;
    ProductConfig::PriorityFile entry;
    if (url == nullptr || !Util::FindMd5InText(url, entry.md5))
        return;
    entry.url = url;
    // Uses the first server read so far, so a priority file placed before the servers gets its
    // bare url here.
    entry.fullUrl = (state.servers.empty() ? std::string() : state.servers.front().second) + url;
    state.priorityFiles[Vantrell::String::HashI((std::string(product) + type).c_str())] = entry;
}

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto& state = *static_cast<ParseState*>(data);
    static const struct {
        const char* name;
        void (*handler)(ParseState&, const XML_Char**);
    } kHandlers[] = {{"server", OnServer},
                     {"version", OnVersion},
                     {"threshold", OnThreshold},
                     {"setting", OnSetting},
                     {"priorityfile", OnPriorityFile}};
    for (const auto& row : kHandlers)
        if (std::strcmp(row.name, name) == 0)
            row.handler(state, attributes);
}

void XMLCALL EndElement(void* data, const XML_Char* name)
{
    if (std::strcmp(name, "version") == 0)
        static_cast<ParseState*>(data)->inVersion = false;
}

// Empties the text (and zeroes the digest) when the text does not match a non-zero digest.
void Verify(std::string& text, uint8_t digest[16])
{
    // A zero digest offers nothing to compare with, so the text stays.
    if (IsZeroDigest(digest))
        return;
    uint8_t actual[16];
    Vantrell::Hash::MD5(actual, text.data(), text.size());
    if (std::memcmp(actual, digest, 16) != 0) {
        text.clear();
        // With the digest zeroed as well, a later Adopt sees a difference from a good copy and
        // takes its text over.
        std::memset(digest, 0, 16);
    }
}

} // namespace

ProductConfig::ProductConfig() = default;

bool ProductConfig::Parse(const std::string& productName)
{
    if (configText.empty()) {
        // What expat would say of an empty document, without making a parser for it.
        return false;
    }
    ParseState state;
    state.product = productName;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, StartElement, EndElement);
    // XML_Parse takes an int length, hence the cap. The final 1 tells expat that no more text
    // follows, so a document that breaks off early is an error.
    const bool parsed =
        XML_Parse(parser, configText.data(), static_cast<int>(std::min<size_t>(configText.size(), INT32_MAX)), 1) !=
        XML_STATUS_ERROR;
    XML_ParserFree(parser);
    if (!parsed)
        return false;
    // A rejected document returned above, so the earlier values survive it. A document that parses
    // but does not name the product still replaces them, and Parse returns false.
    settings = std::move(state.settings);
    servers = std::move(state.servers);
    priorityFiles = std::move(state.priorityFiles);
    thresholds = std::move(state.thresholds);
    Scoped<Vantrell::URL::ServerList> list(new Vantrell::URL::ServerList());
    for (const auto& server : servers)
        list->AddServer(server.second.c_str());
    serverList = list;
    return state.found;
}

bool ProductConfig::Validate(const std::string& productName)
{
    Verify(thirdText, thirdMd5);
    Verify(gameData, gameDataMd5);
    uint8_t fromUrl[16];
    // The digest embedded in the URL replaces the stored one before the text is checked, so a text
    // left over from another URL is dropped.
    if (Util::FindMd5InText(configUrl.c_str(), fromUrl)) {
        std::memcpy(configMd5, fromUrl, 16);
        Verify(configText, configMd5);
    }
    // The digest is zero here when the check just failed or none was known; the URL is then
    // forgotten too. After a failed check Parse finds empty text and returns false.
    if (IsZeroDigest(configMd5))
        configUrl.clear();
    return Parse(productName);
}

namespace {
// Fetches through the server list when the URL begins with one of its servers, passing just the
// rest of the path; otherwise fetches the whole URL directly. The list is locked for the search
// and released before the download starts.
bool DownloadInto(std::string& text, const std::string& url, const uint8_t digest[16],
                  Vantrell::URL::ServerList* list)
{
    text.clear();
    std::string path = url;
    if (list != nullptr) {
        Vantrell::URL::ServerListLock lock(list);
        for (const auto& entry : list->EntriesLocked()) {
            if (!entry.url.empty() && url.compare(0, entry.url.size(), entry.url) == 0) {
                path = url.substr(entry.url.size());
                break;
            }
        }
        // A match always shortens the path because empty entries are skipped, so an unchanged path
        // means that no server matched.
        if (path == url)
            list = nullptr;
    }
    const bool ok = list != nullptr ? SyncToString(text, digest, list, path.c_str(), nullptr)
                                    : SyncUrlToString(url.c_str(), text, nullptr);
    if (!ok)
        text.clear();
    return ok;
}
} // namespace

bool ProductConfig::DownloadConfigText() { return DownloadInto(configText, configUrl, configMd5, serverList.get()); }

bool ProductConfig::DownloadGameData(const std::string& url)
{
    return DownloadInto(gameData, url, gameDataMd5, serverList.get());
}

// Texts and parsed values are swapped, so the other object ends up with the old ones and should
// not be used as the new configuration afterwards. The parsed containers follow the configuration
// digest, because they were read from that text.
void ProductConfig::Adopt(ProductConfig& other)
{
    std::swap(serverList, other.serverList);
    build = other.build;
    configUrl = other.configUrl;
    std::memcpy(torrentMd5, other.torrentMd5, 16);
    std::memcpy(mfilMd5, other.mfilMd5, 16);
    if (std::memcmp(configMd5, other.configMd5, 16) != 0) {
        std::memcpy(configMd5, other.configMd5, 16);
        std::swap(configText, other.configText);
        std::swap(settings, other.settings);
        std::swap(priorityFiles, other.priorityFiles);
        std::swap(thresholds, other.thresholds);
        std::swap(servers, other.servers);
    }
    if (std::memcmp(thirdMd5, other.thirdMd5, 16) != 0) {
        std::memcpy(thirdMd5, other.thirdMd5, 16);
        std::swap(thirdText, other.thirdText);
    }
    if (std::memcmp(gameDataMd5, other.gameDataMd5, 16) != 0) {
        std::memcpy(gameDataMd5, other.gameDataMd5, 16);
        std::swap(gameData, other.gameData);
    }
}

bool ProductConfig::GetSetting(const std::string& name, std::string& value) const
{
    auto found = settings.find(name);
    if (found == settings.end())
        return false;
    value = found->second;
    return true;
}

std::string ProductConfig::GetFirstServerUrl() const { return servers.empty() ? std::string() : servers.front().second; }

std::string ProductConfig::TorrentFileName(const std::string& productName) const
{
    char name[1024];
    // For product "Abc" and build 7 the name is "abc-7-", the 32 digits of the digest and
    // ".torrent".
    Vantrell::String::Format(name, sizeof name, "%s-%d-%s.torrent", LowerCaseText(productName).c_str(), build,
                             DigestText(torrentMd5).c_str());
    return name;
}

std::string ProductConfig::MfilFileName(const std::string& productName) const
{
    char name[1024];
    Vantrell::String::Format(name, sizeof name, "%s-%d-%s.mfil", LowerCaseText(productName).c_str(), build,
                             DigestText(mfilMd5).c_str());
    return name;
}

std::string ProductConfig::TorrentUrl(const std::string& productName) const
{
    return GetFirstServerUrl() + TorrentFileName(productName);
}

const ProductConfig::PriorityFile* ProductConfig::FindPriorityFile(const std::string& productCode,
                                                                   const std::string& type) const
{
    // The key must be built exactly as in OnPriorityFile: product, then type, without a separator.
    auto found = priorityFiles.find(Vantrell::String::HashI((productCode + type).c_str()));
    return found == priorityFiles.end() ? nullptr : &found->second;
}

std::pair<int32_t, int32_t> ProductConfig::GetPortRange() const
{
    // A missing setting, a zero and text that is no number fall back to the default. The low port
    // is capped at the high one: a maximum of 5000 without a minimum gives 5000 to 5000.
    auto read = [this](const char* name, int32_t fallback) {
        std::string text;
        const int32_t value = GetSetting(name, text) ? std::atoi(text.c_str()) : 0;
        return value != 0 ? value : fallback;
    };
    const int32_t high = read("PortRangeMax", 6999);
    const int32_t low = std::min(read("PortRangeMin", 6881), high);
    return {low, high};
}

// Takes the fastest entry when first is set, otherwise the first one slower than the measured
// speed, and the slowest when none is. With entries 1000, 500 and 100, a speed of 600 picks 500
// and a speed of 50 picks 100. An empty list gets one default entry, so there is something to
// pick.
bool ProductConfig::SelectSpeedLevels(int64_t speed, bool first, std::vector<int32_t>& levels)
{
    if (thresholds.empty())
        thresholds.push_back({-1, 2147483647, 2147483647});
    const Threshold* entry = &thresholds.back();
    if (first) {
        entry = &thresholds.front();
    } else {
        for (const Threshold& t : thresholds) {
            if (t.speed < speed) {
                entry = &t;
                break;
            }
        }
    }
    if (levels.size() >= 2 && levels[0] == entry->red && levels[1] == entry->yellow)
        return false;
    levels = {entry->red, entry->yellow};
    return true;
}

} // namespace Agent
