#pragma once
// OVERVIEW: a product's download configuration. It keeps the URL and text of the remote
// configuration document, the game data text, the MD5 digests that vouch for them and for the
// product's ".torrent" and ".mfil" files, and the build; from the document it reads the
// download servers, settings, speed thresholds and priority files. A text that fails its
// digest is dropped, never used. A zero digest stands for "no digest".
#include "Agent/Core/Scoped.h"
#include "Packages/URL/ServerList.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Agent {

class ProductConfig {
public:
    struct PriorityFile {
        uint8_t md5[16] = {};
        std::string fullUrl; // the first server's URL (at the time it was read) + url
        std::string url;
    };
    struct Threshold {
        int32_t red = 0;
        int32_t yellow = 0;
        int64_t speed = 0;
    };

    ProductConfig();

    void SetConfigText(const std::string& text) { configText = text; }
    void SetGameData(const std::string& text) { gameData = text; }

    // Download the configuration URL (or the given URL) into the configuration text (or the
    // game data), checked against its digest; through the server list when the URL starts
    // with one of its servers. False leaves the text empty.
    bool DownloadConfigText();
    bool DownloadGameData(const std::string& url);

    // Drops texts that fail their digests, takes the configuration digest from the URL, then
    // parses the document.
    bool Validate(const std::string& productName);
    // Reads the document into fresh containers, taken over only when the parser accepts it.
    // True when a "version" element named the product.
    bool Parse(const std::string& productName);
    // Takes over a freshly read configuration: build, URL and file digests always; texts and
    // what was parsed from them only where their digests differ.
    void Adopt(ProductConfig& other);

    bool GetSetting(const std::string& name, std::string& value) const;
    std::string GetFirstServerUrl() const;
    std::string TorrentFileName(const std::string& productName) const;
    std::string MfilFileName(const std::string& productName) const;
    std::string TorrentUrl(const std::string& productName) const;
    const PriorityFile* FindPriorityFile(const std::string& product, const std::string& type) const;
    std::pair<int32_t, int32_t> GetPortRange() const;
    // Picks the red and yellow levels for the measured speed into levels; false when levels
    // already held them.
    bool SelectSpeedLevels(int64_t speed, bool first, std::vector<int32_t>& levels);

    std::string configUrl;
    uint8_t torrentMd5[16] = {};
    uint8_t mfilMd5[16] = {};
    uint8_t thirdMd5[16] = {};
    uint8_t gameDataMd5[16] = {};
    uint8_t configMd5[16] = {};
    int32_t build = 0;
    std::string configText;
    std::string gameData;
    std::string thirdText;
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> servers; // (id, URL ending in "/")
    Scoped<Vantrell::URL::ServerList> serverList;
    std::map<uint64_t, PriorityFile> priorityFiles;
    std::vector<Threshold> thresholds; // highest speed first
};

// "%02X" of each byte: 32 upper-case hexadecimal digits.
std::string DigestText(const uint8_t digest[16]);
// Exactly 32 hexadecimal digits, either case, into the digest; false (digest untouched)
// for any other text.
bool ParseDigestText(const std::string& text, uint8_t digest[16]);
bool IsZeroDigest(const uint8_t digest[16]);
// The text with ASCII letters lower-cased (key names, product codes).
std::string LowerCaseText(std::string text);

} // namespace Agent
