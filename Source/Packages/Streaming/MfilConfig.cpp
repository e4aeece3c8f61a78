/*
 * Turns the version service's answers into a loaded DownloadConfig and, from it, the head of a
 * streaming manifest. Query stores the split answers and has to run before Fetch, which picks one
 * of them, downloads the document it names and passes the text to ParseConfigurationDocument.
 * There expat calls the DocumentReader handlers, which fill the configuration element by element.
 * WriteManifest runs Fetch itself and then formats the servers and the partial manifest's name.
 * The URL getters share serverIndex, which the first of them to need a server sets. Nothing here
 * takes a lock.
 */
#include "Packages/Streaming/MfilConfig.h"

#include "Packages/Prepatch/Fetchers.h"
#include "System/Platform/Sleep.h"
#include "System/Time.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <expat.h>

namespace Vantrell::Streaming {
namespace {

std::string Lower(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Expat passes attributes as one array of alternating names and values ended by a null pointer,
// hence the step of two. The returned text belongs to the parser and is valid only during the
// callback, so handlers copy what they keep.
const char* Attribute(const char** attributes, const char* name)
{
    for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2)
        if (std::strcmp(attributes[i], name) == 0)
            return attributes[i + 1];
    return nullptr;
}

// A decimal 64-bit value; -1 (absent) when missing.
int64_t Number(const char** attributes, const char* name)
{
    // Only a missing attribute gives -1 by itself: text that does not start with a number gives 0
    // and counts as present.
    const char* text = Attribute(attributes, name);
    return text != nullptr ? std::strtoll(text, nullptr, 10) : -1;
}

bool HoldsLineBreak(const std::string& text) { return text.find_first_of("\r\n\t") != std::string::npos; }

// The state of one parse, passed to expat as user data. inVersion opens the gate for servers,
// settings and thresholds: a version element with the wanted product sets it and the end of a
// version element clears it.
struct DocumentReader {
    DownloadConfig* config;
    std::string product;
    bool inVersion = false;

    static void OnServer(DocumentReader* self, const char** attributes)
    {
        if (!self->inVersion)
            return;
        std::string url;
        std::string id;
        for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
            if (std::strcmp(attributes[i], "url") == 0)
                url = attributes[i + 1];
            else if (std::strcmp(attributes[i], "id") == 0)
                id = attributes[i + 1];
            if (!url.empty() && !id.empty())
                break;
        }
        // Both attributes are required, and this check also makes the call of back() below valid,
        // which needs a non-empty string.
        if (url.empty() || id.empty() || HoldsLineBreak(url) || HoldsLineBreak(id))
            return;
        // File names are appended to the server URL without a separator, so the slash has to be
        // there from the start.
        if (url.back() != '/')
            url += '/';
        self->config->servers.emplace_back(id, url);
    }

    static void OnVersion(DocumentReader* self, const char** attributes)
    {
        const char* product = Attribute(attributes, "product");
        // The null test comes first because comparing a std::string with a null pointer is
        // undefined. The comparison respects case.
        if (product != nullptr && self->product == product)
            self->inVersion = true;
    }

    static void OnThreshold(DocumentReader* self, const char** attributes)
    {
        if (!self->inVersion)
            return;
        const int64_t speed = Number(attributes, "speed");
        const int64_t red = Number(attributes, "red");
        const int64_t yellow = Number(attributes, "yellow");
        int64_t trialRed = Number(attributes, "trial_red");
        if (speed == -1 || red == -1 || yellow == -1)
            return;
        // A missing or negative trial_red takes the red value: red 100 without trial_red is stored
        // as trialRed 100.
        if (trialRed < 0)
            trialRed = red;
        // The initializer is positional and follows the order of SpeedThreshold's fields, not the
        // order in which the attributes were read above.
        self->config->speedThresholds.push_back({red, yellow, speed, trialRed});
    }

    static void OnSetting(DocumentReader* self, const char** attributes)
    {
        if (!self->inVersion)
            return;
        const char* name = Attribute(attributes, "name");
        const char* value = Attribute(attributes, "value");
        // A repeated name overwrites the earlier value. A setting without a value is stored as
        // empty text, which GetSetting also returns for an unknown name.
        if (name != nullptr && *name != '\0')
            self->config->settings[name] = value ? value : "";
    }

    static void OnPriorityFile(DocumentReader* self, const char** attributes)
    {
        const char* product = Attribute(attributes, "product");
        const char* type = Attribute(attributes, "type");
        if (product == nullptr || type == nullptr || *product == '\0' || *type == '\0')
            return;
        const std::string key = DownloadConfig::PriorityKey(product, type);
        const char* urlText = Attribute(attributes, "url");
        const std::string url = urlText ? urlText : "";
        self->config->priorityUrls[key] = url;
        const size_t dot = url.rfind('.');
        // The 32 characters before the last dot are taken as the MD5 text, and at least one
        // character must precede them. In "a-" plus 32 digits plus ".bin" the dot is at 34, so the
        // digits are cut from position 2. A shorter name gets no MD5 entry; whether the characters
        // are hexadecimal is not checked.
        if (dot != std::string::npos && dot >= 33)
            self->config->priorityMd5s[key] = url.substr(dot - 32, 32);
    }

    static void Start(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        using Handler = void (*)(DocumentReader*, const char**);
        // Element names are matched exactly and case-sensitively; an element without a row here is
        // ignored.
        static const struct {
            const char* name;
            Handler handler;
        } kHandlers[] = {{"server", &OnServer},
                         {"version", &OnVersion},
                         {"threshold", &OnThreshold},
                         {"setting", &OnSetting},
                         {"priorityfile", &OnPriorityFile}};
        auto* self = static_cast<DocumentReader*>(data);
        for (const auto& row : kHandlers)
            if (std::strcmp(row.name, name) == 0)
                row.handler(self, attributes);
    }

    static void End(void* data, const XML_Char* name)
    {
        if (std::strcmp(name, "version") == 0)
            static_cast<DocumentReader*>(data)->inVersion = false;
    }
};

} // namespace

// ---- DownloadConfig

bool DownloadConfig::ChooseServer()
{
    if (servers.size() < 2) {
        serverIndex = 0;
        return false;
    }
    // Index 0 is drawn afresh like the unset -1. With three servers, index 1 moves to 2 and 2
    // wraps to 0, after which the next call draws at random again.
    if (serverIndex <= 0) {
        std::srand(Vantrell::Time::GetTickCount());
        serverIndex = static_cast<int32_t>(static_cast<size_t>(std::rand()) % servers.size());
    } else {
        serverIndex = static_cast<int32_t>((static_cast<size_t>(serverIndex) + 1) % servers.size());
    }
    return true;
}

std::string DownloadConfig::GetServerUrl()
{
    if (servers.empty())
        return {};
    // A server is drawn only while none is set, so successive URLs use the same server until
    // ChooseServer is called to move on.
    if (serverIndex < 0)
        ChooseServer();
    // The server list is a public field and may have changed since the index was set; an index
    // outside it falls back to the first server.
    if (serverIndex < 0 || static_cast<size_t>(serverIndex) >= servers.size())
        serverIndex = 0;
    return servers[static_cast<size_t>(serverIndex)].second;
}

std::string DownloadConfig::TorrentFileName() const
{
    return Lower(productCode.ToString()) + "-" + buildText + "-" + torrentMd5Text + ".torrent";
}

std::string DownloadConfig::TorrentUrl() { return GetServerUrl() + TorrentFileName(); }

std::string DownloadConfig::MfilFileName() const
{
    return Lower(productCode.ToString()) + "-" + buildText + "-" + mfilMd5Text + ".mfil";
}

void DownloadConfig::GetTorrentMd5(uint8_t digest[16]) const
{
    // Clearing first means that bytes the text is too short to supply stay zero.
    std::memset(digest, 0, 16);
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9')
            return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    // Byte i comes from characters 2i and 2i+1, high half first: "a1f" sets the first byte to 0xA1
    // and ignores the unpaired "f". A character that is no hexadecimal digit counts as 0.
    for (size_t i = 0; i < 16 && 2 * i + 1 < torrentMd5Text.size(); ++i)
        digest[i] = static_cast<uint8_t>((nibble(torrentMd5Text[2 * i]) << 4) | nibble(torrentMd5Text[2 * i + 1]));
}

std::string DownloadConfig::GetSetting(const std::string& name) const
{
    const auto it = settings.find(name);
    return it != settings.end() ? it->second : std::string();
}

std::string DownloadConfig::PriorityKey(const std::string& product, const std::string& type)
{
    std::string key = Lower(product + type);
    // The cut is applied both when OnPriorityFile stores an entry and when the getters look one
    // up, so long names still find their entry.
    if (key.size() > 63)
        key.resize(63);
    return key;
}

std::string DownloadConfig::GetPriorityFileUrl(const std::string& product, const std::string& type)
{
    const auto it = priorityUrls.find(PriorityKey(product, type));
    return it != priorityUrls.end() ? GetServerUrl() + it->second : std::string();
}

std::string DownloadConfig::GetPriorityFileMd5(const std::string& product, const std::string& type) const
{
    const auto it = priorityMd5s.find(PriorityKey(product, type));
    return it != priorityMd5s.end() ? it->second : std::string();
}

std::pair<int32_t, int32_t> DownloadConfig::GetPortRange() const
{
    // atoi gives 0 for empty or non-numeric text, so an unset or unreadable setting falls to its
    // default below.
    int32_t low = std::atoi(GetSetting("PortRangeMin").c_str());
    int32_t high = std::atoi(GetSetting("PortRangeMax").c_str());
    if (low == 0)
        low = 6881;
    if (high == 0)
        high = 6999;
    // The upper bound wins when the two conflict: a minimum of 7000 with no maximum gives 6999 for
    // both.
    return {std::min(low, high), high};
}

int64_t DownloadConfig::UpdatePeakSpeed(int64_t speed)
{
    // The old peak loses a tenth on each call and the new speed replaces it if at least as high:
    // after 1000, a speed of 500 gives 900, while 950 gives 950. The initial -1 decays to 0 by
    // integer division, so a first speed of zero or more is taken as it is.
    const int64_t decayed = peakSpeed * 90 / 100;
    peakSpeed = decayed <= speed ? speed : decayed;
    return peakSpeed;
}

bool ParseConfigurationDocument(const std::string& text, DownloadConfig* config)
{
    // XML_Parse takes its length as an int, so a longer text is refused before the cast below
    // could cut it.
    if (text.size() > static_cast<size_t>(INT_MAX))
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    DocumentReader reader{config, config->productCode.ToString()};
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &DocumentReader::Start, &DocumentReader::End);
    // The final argument marks this as the whole document, so an element left open is an error.
    // The handlers write to the config while parsing runs; a caller that wants all or nothing
    // passes a scratch config, as Fetch does.
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

std::vector<std::string> SplitAnswer(const std::string& answer)
{
    // The result has at least one part: an empty answer gives one empty part, and "a; b;" gives
    // "a", "b" and an empty third. Fetch relies on empty parts being counted.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = answer.find(';', start);
        std::string part = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
        part.erase(0, part.find_first_not_of(' ') == std::string::npos ? part.size() : part.find_first_not_of(' '));
        parts.push_back(std::move(part));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// ---- MfilConfig

MfilConfig::MfilConfig(Version::ComponentDatabase* database, const Version::ComponentCode& product)
    : database_(database), config_(product)
{
}

bool MfilConfig::Query(const std::vector<Version::ComponentRecord>& records, const std::string& serviceUrl)
{
    answers_.clear();
    Version::AnswerMap answers;
    const bool posted = Version::PostVersionReport(database_, serviceUrl, records, &answers);
    // Answers are stored whatever the post returned; those of an earlier query are already gone.
    for (const auto& [record, text] : answers)
        answers_[record] = SplitAnswer(text);
    return posted;
}

bool MfilConfig::GetAnswerParts(const Version::ComponentCode& program, const Version::ComponentCode& component,
                                std::vector<std::string>* parts) const
{
    for (const auto& [record, answer] : answers_) {
        if (record.program.ToFourCC() == program.ToFourCC() && record.component.ToFourCC() == component.ToFourCC()) {
            // Passing null for the parts only tests whether an answer exists. Otherwise existing
            // content stays behind the inserted parts, so Fetch starts with an empty vector to get
            // a true count.
            if (parts != nullptr)
                parts->insert(parts->begin(), answer.begin(), answer.end());
            return true;
        }
    }
    return false;
}

bool MfilConfig::Fetch(const Version::ComponentCode& program, const Version::ComponentCode& component,
                       const std::string&)
{
    if (loaded_)
        return true;
    std::vector<std::string> parts;
    if (!GetAnswerParts(program, component, &parts) || parts.size() != 4)
        return false;

    // The document is read into a fresh configuration that replaces the old one only when
    // it parsed, so a retry after a failure does not repeat servers.
    DownloadConfig fresh = config_;
    // The copy above keeps the product code and the peak speed. What the document fills is
    // emptied, and the server index is unset because it referred to the old list.
    fresh.speedThresholds.clear();
    fresh.priorityUrls.clear();
    fresh.priorityMd5s.clear();
    fresh.settings.clear();
    fresh.servers.clear();
    fresh.serverIndex = -1;
    fresh.configurationUrl = parts[0];
    fresh.torrentMd5Text = parts[1];
    fresh.mfilMd5Text = parts[2];
    fresh.buildText = parts[3];

    Kestrow::TextFetcher fetcher(fresh.configurationUrl.c_str(), nullptr, 60000);
    bool downloaded = false;
    constexpr int kAttempts = 10;
    for (int attempt = 1; attempt <= kAttempts && !downloaded; ++attempt) {
        // An attempt counts only when the fetch succeeded and its result is kOk.
        downloaded = fetcher.Fetch() && fetcher.result == Vantrell::URL::kOk;
        if (!downloaded) {
            fetcher.reply.clear();
            fetcher.httpStatus = 0;
            // There is no pause after the last attempt, so ten failures cost at most nine pauses
            // of 100 ms on top of the fetches.
            if (attempt < kAttempts)
                Vantrell::Platform::SleepMicroseconds(100 * 1000);
        }
    }
    // Only the download is retried; a document that arrived but does not parse fails at once.
    if (!downloaded || !ParseConfigurationDocument(fetcher.reply, &fresh))
        return false;
    config_ = std::move(fresh);
    loaded_ = true;
    return true;
}

bool MfilConfig::WriteManifest(const Version::ComponentCode& program, const Version::ComponentCode& component,
                               const std::string& version, std::string* output)
{
    if (!Fetch(program, component, version))
        return false;
    *output = FormatManifestHead(config_.servers, config_.MfilFileName(), "\r\n");
    return true;
}

std::string FormatManifestHead(const std::vector<std::pair<std::string, std::string>>& servers,
                               const std::string& partialName, const char* lineEnd)
{
    // The servers are checked again in the loop because this function takes any list, not just one
    // that OnServer filtered. With no usable server the head is just the version line and the
    // partial manifest line.
    std::string text = std::string("version=2") + lineEnd;
    for (const auto& [id, url] : servers) {
        // A line break or tab in a served value would start a line of its own.
        if (id.find_first_of("\r\n\t") != std::string::npos || url.find_first_of("\r\n\t") != std::string::npos)
            continue;
        text += "server=" + id + lineEnd + "\tlocation=" + url + lineEnd;
    }
    text += "manifest_partial=" + partialName;
    return text;
}

} // namespace Vantrell::Streaming
