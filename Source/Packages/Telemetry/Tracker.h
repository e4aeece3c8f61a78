#pragma once
// OVERVIEW
// Statistics records announced to a tracker of the BitTorrent protocol. Tracker builds and
// sends the announce: a fixed info-hash, a peer id from the program's install identifier,
// a random key, the tracker port and a "&stats=" parameter. ReportV2 keeps a process-wide
// list of named fields and turns them, with the reporting application's name, version and
// locale, into the stats text ("&stats=app=A,ver=V,lang=L,name=value,...").
//
// Every field's name and value is URL-encoded, so a value cannot add parameters of its
// own; the separators "," and "=" stay as they are.
//
// Tracker hosts: $VANTRELL_TRACKER_HOST (host, or host:port whose port replaces 3724) for
// every region when set, else "<region>.tracker.vantrell.invalid".
//
// The module has no lock: its caller serialises initialising, setting fields and sending.
// The agent waits for each announce; the setup program's build (BootstrapperBuild) starts
// both announces and waits for neither, each callback releasing itself when it completes.
#include "Packages/URL/URL.h"
#include "System/Lock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tracker {

struct AgentBuild {
    static constexpr bool kSetupProgram = false;
};
struct BootstrapperBuild {
    static constexpr bool kSetupProgram = true;
};

// The callback of one announce: collects the reply (not interpreted).
class TrackerHttpDataDownloadCallBack : public Vantrell::URL::DownloadCallback {
public:
    TrackerHttpDataDownloadCallBack();
    ~TrackerHttpDataDownloadCallBack() override;
    bool WantsBody() override { return true; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    bool IsSynchronous() override { return synchronous; }
    void OnFinished() override;
    bool OnData(const uint8_t* bytes, int32_t length) override;
    void OnComplete(int32_t result) override;
    virtual void SetTimeoutMs(uint32_t milliseconds) { timeoutMs = milliseconds; }

    std::string reply;
    uint32_t timeoutMs = 10000;
    bool synchronous = true;

private:
    Vantrell::Lock::Event completion_;
};

// Stores the name and version, chooses the announce URL for the locale and enables
// reporting; answers the URL ("" for a locale outside the list).
std::string Initialize(const char* application, const char* version, const char* locale);
// The region's announce URL for the locale (case ignored), chosen once; "" and nothing
// chosen for an unknown locale.
std::string GetAnnounceUrl(const char* locale);
void SetAnnounceUrl(const char* url);
bool IsEnabled();
const std::string& ApplicationName();
const std::string& ApplicationVersion();
const std::string& Locale();

// The program's random per-install identifier; the peer id is made from its first 10
// bytes. Without one, the peer id comes from random bytes of this process.
void SetInstallId(const uint8_t id[16]);
// 20 upper-case hexadecimal digits, made once.
const char* GetPeerId();
// Eight digits 0 to 8, made once.
const char* GetKey();

std::string HexEncode(uint8_t byte);
// Digits, ASCII letters and "_.-/" stay; every other byte becomes "%XX".
std::string UrlEncode(const void* bytes, size_t length);
inline std::string UrlEncode(const std::string& text) { return UrlEncode(text.data(), text.size()); }

std::string BuildAnnounceRequest(const std::string& stats, bool started);
// One request with the callback (asynchronous, 1000 ms); true when the driver took it.
bool Announce(const std::string& stats, bool started, TrackerHttpDataDownloadCallBack* callback);

// The started and the stopped announce; nothing without an announce URL.
template <class Build = AgentBuild>
void SendStats(const std::string& stats);
template <>
void SendStats<AgentBuild>(const std::string& stats);
template <>
void SendStats<BootstrapperBuild>(const std::string& stats);

// Forgets the whole state (tests only).
void ResetForTesting();

} // namespace Tracker

namespace ReportV2 {

class LogData {
public:
    virtual std::string Format() const = 0;
    virtual std::string GetName() const = 0;
    virtual ~LogData() = default;
};

template <class T>
class TrackerData : public LogData {
public:
    TrackerData(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}
    // name "=" value, each URL-encoded; at most 255 characters.
    std::string Format() const override;
    std::string GetName() const override { return name_; }

private:
    std::string name_;
    T value_;
};

template <>
std::string TrackerData<int32_t>::Format() const;
template <>
std::string TrackerData<int64_t>::Format() const;
template <>
std::string TrackerData<std::string>::Format() const;

std::vector<LogData*>& Fields();

void SetInt(const char* name, int32_t value);
void SetInt64(const char* name, int64_t value);
void SetString(const char* name, const char* value);
void RemoveField(const char* name);

// "&stats=app=<name>,ver=<version>,lang=<locale>".
std::string BuildStats();
// At most 1023 characters.
std::string FormatToString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// BuildStats and every field in list order; only once enabled.
template <class Build = Tracker::AgentBuild>
void Send();
template <class Build = Tracker::AgentBuild>
void SendStage(const char* stage, int32_t status);
template <class Build = Tracker::AgentBuild>
void SendStageNumber(int32_t stage, int32_t status, int32_t error);
template <class Build = Tracker::AgentBuild>
void SendMessage(const char* text);

// The text ReportV2::Send would announce (tests and logs).
std::string StatsWithFields();

} // namespace ReportV2
