#pragma once
// OVERVIEW
// Where a product's streamed files come from. MfilConfig asks the version service for the
// product's record; the answer text "<configuration URL>;<torrent MD5>;<mfil MD5>;<build>"
// names the remote configuration document, which is downloaded and read into a
// DownloadConfig (servers, settings, speed thresholds, priority files). From that the head
// of a streaming manifest is written for the installer:
//
//   version=2\r\n
//   server=<id>\r\n\tlocation=<url>\r\n        (one block per server)
//   manifest_partial=<code>-<build>-<mfil md5>.mfil   (no line end)
//
// The remote configuration document: <version product="CODE"> encloses the "threshold"
// (speed, red, yellow, trial_red), "setting" (name, value) and "server" (url, id) elements
// that count for the product; "priorityfile" (product, type, url) counts anywhere. Element
// nesting plays no other part.
#include "Packages/Version/ComponentDatabase.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Vantrell::Streaming {

struct SpeedThreshold {
    int64_t red;
    int64_t yellow;
    int64_t speed;
    int64_t trialRed;
};

class DownloadConfig {
public:
    explicit DownloadConfig(const Version::ComponentCode& product) : productCode(product) {}

    // Fewer than two servers: index 0 and false. Otherwise a random server first (also
    // after index 0), then the next one each time.
    bool ChooseServer();
    std::string GetServerUrl();
    std::string TorrentFileName() const;
    std::string TorrentUrl();
    std::string MfilFileName() const;
    // 16 zero bytes for an empty text.
    void GetTorrentMd5(uint8_t digest[16]) const;
    std::string GetSetting(const std::string& name) const;
    std::string BaselineName(const std::string& name) const { return GetSetting("baseline-" + name); }
    std::string BaselineUrl(const std::string& name) { return GetServerUrl() + BaselineName(name); }
    std::string GetPriorityFileUrl(const std::string& product, const std::string& type);
    std::string GetPriorityFileMd5(const std::string& product, const std::string& type) const;
    // (low, high): "PortRangeMin"/"PortRangeMax", 6881 and 6999 for 0, low at most high.
    std::pair<int32_t, int32_t> GetPortRange() const;
    int64_t UpdatePeakSpeed(int64_t speed);

    // The key of a priority file: lower-case product + type, at most 63 characters.
    static std::string PriorityKey(const std::string& product, const std::string& type);

    Version::ComponentCode productCode;
    std::vector<SpeedThreshold> speedThresholds;
    std::map<std::string, std::string> priorityUrls;
    std::map<std::string, std::string> priorityMd5s;
    std::map<std::string, std::string> settings;
    int64_t peakSpeed = -1;
    std::vector<std::pair<std::string, std::string>> servers; // (id, URL ending in "/")
    std::string buildText;
    std::string configurationUrl;
    std::string mfilMd5Text;
    std::string torrentMd5Text;
    int32_t serverIndex = -1;
};

// Reads a remote configuration document into the config (elements before an error stay);
// true when the whole document parsed. Servers whose id or URL holds a CR, LF or tab are
// skipped, as they would add lines to the manifest.
bool ParseConfigurationDocument(const std::string& text, DownloadConfig* config);

// The four parts of an answer text: split at ";", leading spaces of each part dropped.
std::vector<std::string> SplitAnswer(const std::string& answer);

class MfilConfig {
public:
    MfilConfig(Version::ComponentDatabase* database, const Version::ComponentCode& product);

    // Posts the records to the service and keeps every answer split into its parts.
    bool Query(const std::vector<Version::ComponentRecord>& records, const std::string& serviceUrl);
    // Inserts the parts of the first answer with both codes at the output's start.
    bool GetAnswerParts(const Version::ComponentCode& program, const Version::ComponentCode& component,
                        std::vector<std::string>* parts) const;
    // Downloads and reads the configuration document of the answer (once it was read,
    // true at once). False without a four-part answer, or when the document could not be
    // downloaded or parsed (then nothing of it is kept).
    bool Fetch(const Version::ComponentCode& program, const Version::ComponentCode& component, const std::string& version);
    // Fetch, then the manifest head into the output; the output is untouched on failure.
    bool WriteManifest(const Version::ComponentCode& program, const Version::ComponentCode& component,
                       const std::string& version, std::string* output);

    DownloadConfig& Config() { return config_; }
    bool Loaded() const { return loaded_; }

private:
    Version::ComponentDatabase* database_;
    DownloadConfig config_;
    bool loaded_ = false;
    std::map<Version::ComponentRecord, std::vector<std::string>, Version::ComponentRecordLess> answers_;
};

// The head of a streaming manifest as above, with the given line end: servers whose id or
// URL holds a CR, LF or tab are left out; the partial manifest line has no line end.
std::string FormatManifestHead(const std::vector<std::pair<std::string, std::string>>& servers,
                               const std::string& partialName, const char* lineEnd);

} // namespace Vantrell::Streaming
