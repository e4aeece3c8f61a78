#pragma once
// Remote versioners: the objects through which the agent asks the version service what it
// needs to know about a product or about itself. A query posts version XML (one record per
// row: program, component, version) to the service URL and reads the service's answer, one
// text per record element, back into the rows; each class then turns the row answers into
// fields its users read. An answer is reused for 60 seconds, measured on the monotonic
// clock so that a clock set back does not keep an old answer fresh.
#include "System/Jobs.h"
#include "System/Lock.h"
#include "System/Time.h"
#include "Packages/Version/ProgramVersion.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Agent {

namespace Versioning {

// One record of a request: fields 0 program, 1 component, 2 unused, 3 version.
struct Row {
    std::vector<std::string> fields;
    std::string answer;

    // The field at the index, growing the list with empty fields up to it.
    std::string& Field(size_t index);
    void SetAnswer(const char* characters, size_t length) { answer.assign(characters, length); }
};

class IFormatter {
public:
    virtual ~IFormatter() = default;
    virtual bool Format(const std::string& queryKey, std::string& out) = 0;
};

class IParser {
public:
    virtual ~IParser() = default;
    virtual bool Parse(const std::string& answer) = 0;
};

// Writes the request from the rows and reads the answer into them.
class LdapXml : public IFormatter, public IParser {
public:
    bool Format(const std::string& queryKey, std::string& out) override;
    bool Parse(const std::string& answer) override;

    virtual void BuildRows(const std::string& queryKey) = 0;
    virtual bool ApplyAnswer() = 0;
    virtual std::string GetVersionProgram() const = 0;

    static const std::string& RowProgram(const Row& row);
    static const std::string& RowComponent(const Row& row);
    static const std::string& RowVersion(const Row& row);

    std::vector<Row> rows;

    // Parser events.
    void OnStart(const char* name, const char** attributes);
    void OnEnd(const char* name);
    void OnText(const char* text, int length);

private:
    std::string currentProgram_;
    Row* currentRow_ = nullptr;
    std::string text_; // the character data of the current record, in pieces as they come
    bool textSeen_ = false;
};

} // namespace Versioning

struct RemoteInstructions;

// How a request is posted: the agent's PostTo unless a test or a benchmark gives another.
using VersionPost = std::function<bool(const char* url, const std::string& body, std::string& reply)>;
VersionPost DefaultVersionPost();

class RemoteVersioner : public Vantrell::Lock::RefCounted {
public:
    static constexpr int64_t kFreshNanoseconds = 60'000'000'000;

    RemoteVersioner(std::string serviceUrl, std::string queryKey);

    virtual bool Query();
    virtual bool IsSame(const RemoteVersioner* held) const;
    bool IsAnswerFresh() const;
    // Stamps a good answer now (calendar time for show, monotonic time for freshness).
    void StampAnswer();

    // Shared row and answer helpers.
    static void MakeCdnRecord(Versioning::Row& row);
    static void MakeBlobRecord(const RemoteInstructions& instructions, Versioning::Row& row);
    static void MakeBlobUrl(std::string& out, const char* kind, const std::string& productCode,
                            const std::string& baseUrl, const std::string& md5Text);
    static void SplitServerList(std::vector<std::string>& out, const std::string& text);
    static bool ParseInstallList(RemoteInstructions& instructions, const std::string& text);

    Versioning::IFormatter* formatter = nullptr;
    Versioning::IParser* parser = nullptr;
    std::string serviceUrl;
    std::string queryKey;
    // Time of the last good answer; 0 = never, and setting it to 0 forces a new query.
    Vantrell::Time::Timestamp answerTime = 0;
    // Monotonic nanoseconds of the last good answer, which freshness is measured on.
    uint64_t answerTick = 0;
    VersionPost post;
};

using RemoteVersionerRef = Vantrell::Jobs::RefPtr<RemoteVersioner>;

// For products that need no version service: a query never leaves the machine.
class UnsupportedVersioner : public RemoteVersioner {
public:
    UnsupportedVersioner() : RemoteVersioner(std::string(), std::string()) {}
    bool Query() override;
};

class BaseRemoteVersioner : public RemoteVersioner, public Versioning::LdapXml {
public:
    BaseRemoteVersioner(std::string serviceUrl, std::string programCode, std::string queryKey);

    virtual std::string GetProgram() const { return programCode; }
    std::string GetVersionProgram() const override { return GetProgram(); }

    std::string programCode;
};

struct RemoteCdnList {
    std::string cdnAnswer;
};

struct RemoteInstructions {
    std::string baseUrl;
    uint8_t installBlobMd5[16] = {};
    uint8_t gameBlobMd5[16] = {};
    std::string installBlobUrl;
    std::string gameBlobUrl;
    std::string productCode;
};

struct ToolUpdateInfo {
    std::string patchUrl;
    std::string patchFileName;
    std::string fullUrl;
    std::string fullFileName;
    int32_t newestBuild = -1;
    int32_t patchBaseBuild = -1;
    int32_t minimumBuild = -1;
};

class ToolRemoteVersioner;
using ToolRemoteVersionerRef = Vantrell::Jobs::RefPtr<ToolRemoteVersioner>;

// For the agent and for products updated as a whole: newest build, patch and full download,
// CDN list, settings document, configuration blobs and further channels.
class ToolRemoteVersioner : public BaseRemoteVersioner, public RemoteInstructions {
public:
    using VersionCallback = std::function<int32_t(bool alternate)>;
    using Channels = std::vector<std::pair<std::string, std::string>>; // (program code, service URL)

    ToolRemoteVersioner(Channels channels, VersionCallback callback);
    ToolRemoteVersioner(std::string serviceUrl, std::string programCode, VersionCallback callback);
    ToolRemoteVersioner(std::string serviceUrl, std::string programCode, int32_t fixedBuild);

    bool Query() override;
    bool IsSame(const RemoteVersioner* held) const override;
    void BuildRows(const std::string& queryKey) override;
    bool ApplyAnswer() override;

    static ToolRemoteVersionerRef SelectNewest(ToolRemoteVersioner* versioner);
    static const ToolUpdateInfo& GetUpdateInfo(const ToolRemoteVersioner* versioner) { return versioner->updateInfo; }
    static bool IsUpToDate(const ToolRemoteVersioner* versioner, const Version::ProgramVersion& local);
    static bool IsBelowMinimum(const ToolRemoteVersioner* versioner, const Version::ProgramVersion& local);

    std::string cdnAnswer;
    std::string settingsUrl;
    ToolUpdateInfo updateInfo;
    int32_t askedBuild = 0;
    int32_t fixedBuild = 0;
    bool alternate = false;
    VersionCallback versionCallback;
    Channels channels;
    std::vector<ToolRemoteVersionerRef> channelVersioners;

private:
    bool QueryChannels();
};

// For the product instruction download: the CDN list and the configuration blobs only.
class InstructionsVersioner : public BaseRemoteVersioner, public RemoteCdnList, public RemoteInstructions {
public:
    InstructionsVersioner(std::string serviceUrl, std::string productCode);

    void BuildRows(const std::string& queryKey) override;
    bool ApplyAnswer() override;
};

} // namespace Agent
