/*
 * Keeps one process-wide reporting state and one list of named fields, and turns them into pairs
 * of HTTP announces, a started and a stopped one. Initialize normally comes first: it chooses the
 * URL that SendStats needs and sets the flag that ReportV2::Send asks for. A report runs from
 * BuildStats through SendText and SendStats to BuildAnnounceRequest, which puts the stats text
 * into the started request only. The peer id and the key are made on first use and kept in the
 * state, so later announces repeat them.
 */
#include "Packages/Telemetry/Tracker.h"

#include "System/Strings.h"
#include "System/Time.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/random.h>

namespace Tracker {
namespace {

struct State {
    std::string application;
    std::string version;
    std::string locale;
    std::string announceUrl; // empty until chosen
    bool enabled = false;
    std::string key;
    std::string peerId;
    bool haveInstallId = false;
    uint8_t installId[16] = {};
};

State& Global()
{
    // Allocated once and not deleted, so the state stays usable while static objects are destroyed
    // at exit.
    static State* state = new State;
    return *state;
}

// Null becomes an empty string. At most 1023 characters are kept, and strnlen does not look beyond
// them.
std::string Cut(const char* text) { return std::string(text ? text : "", text ? strnlen(text, 1023) : 0); }

// Exactly 20 bytes without a terminating zero, so sizeof is the length that goes into the request.
// All are capital letters, which UrlEncode leaves unchanged.
constexpr const char kInfoHash[20] = {'D', 'O', 'T', 'R', 'Y', 'T', 'A', 'R', 'N', 'H',
                                      'O', 'L', 'D', 'K', 'E', 'E', 'P', 'E', 'R', 'S'};

// The announce URL of a region: "http://<host>:3724/announce", the host and port from
// $VANTRELL_TRACKER_HOST when it is set.
std::string RegionUrl(const char* region)
{
    std::string host;
    std::string port = "3724";
    const char* configured = std::getenv("VANTRELL_TRACKER_HOST");
    if (configured != nullptr && *configured != '\0') {
        host = configured;
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host.resize(colon);
        }
    } else {
        host = std::string(region) + ".tracker.vantrell.invalid";
    }
    return "http://" + host + ":" + port + "/announce";
}

// The self-releasing callback of the setup program's announces: asynchronous, 10000 ms,
// the reply dropped.
class DetachedAnnounce : public Vantrell::URL::DownloadCallback, public Vantrell::Lock::RefCounted {
public:
    uint32_t GetTimeoutMs() override { return 10000; }
    bool OnData(const uint8_t*, int32_t) override { return true; }
    // Gives back the reference that SendStats took before starting the download; the object must
    // not be used after this.
    void OnComplete(int32_t) override { Release(); }
};

} // namespace

// ---- The announce callback

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack() { Vantrell::Lock::EventCreate(&completion_); }

// The event has to outlive the request, because OnComplete signals it. That is why SendStats waits
// for an accepted request before its local callbacks go out of scope.
TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack() { Vantrell::Lock::EventDestroy(&completion_); }

void TrackerHttpDataDownloadCallBack::OnFinished() { Vantrell::Lock::EventWait(&completion_); }

// The size is tested before the append, so the reply can pass 65536 by part of one piece: at 65000
// bytes a piece of 4000 still goes in, and the next one is dropped.
bool TrackerHttpDataDownloadCallBack::OnData(const uint8_t* bytes, int32_t length)
{
    // The answer is a few bytes of bencoding; a tracker that sends more is not kept.
    if (length > 0 && reply.size() < 65536)
        reply.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return true;
}

void TrackerHttpDataDownloadCallBack::OnComplete(int32_t) { Vantrell::Lock::EventSignal(&completion_); }

// ---- State

std::string Initialize(const char* application, const char* version, const char* locale)
{
    State& state = Global();
    state.application = Cut(application);
    state.version = Cut(version);
    const std::string url = GetAnnounceUrl(locale);
    // Set even when the locale gave no URL; SendStats then returns without announcing.
    state.enabled = true;
    return url;
}

std::string GetAnnounceUrl(const char* locale)
{
    State& state = Global();
    // Stored ahead of the early return, so the stats text names the latest locale while the URL
    // stays with the first: "enUS" followed by "deDE" keeps the us host but reports lang=deDE.
    state.locale = Cut(locale);
    if (!state.announceUrl.empty())
        return state.announceUrl;
    static const struct {
        const char* locale;
        const char* region;
    } kRegions[] = {{"enUS", "us"}, {"esMX", "us"}, {"ptBR", "us"}, {"deDE", "eu"}, {"enGB", "eu"},
                    {"esES", "eu"}, {"frFR", "eu"}, {"ruRU", "eu"}, {"ptPT", "eu"}, {"koKR", "kr"},
                    {"zhCN", "cn"}, {"zhTW", "tw"}};
    for (const auto& entry : kRegions) {
        if (strcasecmp(state.locale.c_str(), entry.locale) == 0) {
            state.announceUrl = RegionUrl(entry.region);
            return state.announceUrl;
        }
    }
    // Nothing is stored here, so a later call with a listed locale can still choose the URL.
    return {};
}

// Null or "" clears the choice: SendStats stops announcing, and the next GetAnnounceUrl chooses
// again.
void SetAnnounceUrl(const char* url) { Global().announceUrl = url ? url : ""; }
bool IsEnabled() { return Global().enabled; }
const std::string& ApplicationName() { return Global().application; }
const std::string& ApplicationVersion() { return Global().version; }
const std::string& Locale() { return Global().locale; }

// Has to run before the first GetPeerId, which keeps its result; an identifier set later leaves
// the peer id as it was.
void SetInstallId(const uint8_t id[16])
{
    State& state = Global();
    std::memcpy(state.installId, id, 16);
    state.haveInstallId = true;
}

const char* GetPeerId()
{
    State& state = Global();
    if (state.peerId.empty()) {
        uint8_t bytes[16] = {};
        if (state.haveInstallId) {
            std::memcpy(bytes, state.installId, sizeof bytes);
        } else if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            for (uint8_t& byte : bytes)
                byte = static_cast<uint8_t>(std::rand());
        }
        // Two digits for each of bytes 0 to 9 make the 20 characters; bytes 10 to 15 do not reach
        // the peer id.
        for (size_t i = 0; i < 10; ++i)
            state.peerId += HexEncode(bytes[i]);
    }
    return state.peerId.c_str();
}

const char* GetKey()
{
    State& state = Global();
    if (state.key.empty()) {
        // A remainder by 9 is 0 to 8, so '9' cannot occur. BuildAnnounceRequest passes the length
        // 8 as a constant, so it must change together with this loop.
        for (int i = 0; i < 8; ++i)
            state.key += static_cast<char>('0' + std::rand() % 9);
    }
    return state.key.c_str();
}

std::string HexEncode(uint8_t byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // The high half picks the first digit and the low half the second: 0xAB gives "AB", 0x01 gives
    // "01".
    return {kDigits[byte >> 4], kDigits[byte & 15]};
}

std::string UrlEncode(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // Taken as unsigned, so bytes from 0x80 up index the digit table correctly: 0xFF becomes
        // "%FF".
        const uint8_t c = p[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
            c == '-' || c == '/')
            out += static_cast<char>(c);
        else
            out += "%" + HexEncode(c);
    }
    return out;
}

// ---- The announce

std::string BuildAnnounceRequest(const std::string& stats, bool started)
{
    const State& state = Global();
    std::string request = state.announceUrl;
    request += "?info_hash=" + UrlEncode(kInfoHash, sizeof kInfoHash);
    const char* peer = GetPeerId();
    request += "&peer_id=" + UrlEncode(peer, std::strlen(peer));
    request += "&key=" + UrlEncode(GetKey(), 8);
    request += "&port=3724";
    request += "&uploaded=0";
    // The stats text already begins with "&stats=", so it is appended as it is, without further
    // encoding.
    if (started)
        request += "&downloaded=0&left=1&event=started" + stats;
    else
        request += "&downloaded=1&left=0&event=stopped";
    return request;
}

bool Announce(const std::string& stats, bool started, TrackerHttpDataDownloadCallBack* callback)
{
    callback->synchronous = false;
    callback->SetTimeoutMs(1000);
    const std::string request = BuildAnnounceRequest(stats, started);
    return Vantrell::URL::Download(request.c_str(), callback);
}

template <>
void SendStats<AgentBuild>(const std::string& stats)
{
    if (Global().announceUrl.empty())
        return;
    // A refused request gets no OnComplete, so only an accepted one is waited for. Waiting for the
    // started announce before sending the stopped one also keeps the two in order.
    TrackerHttpDataDownloadCallBack started;
    TrackerHttpDataDownloadCallBack stopped;
    if (Announce(stats, true, &started))
        started.OnFinished();
    if (Announce(stats, false, &stopped))
        stopped.OnFinished();
}

template <>
void SendStats<BootstrapperBuild>(const std::string& stats)
{
    if (Global().announceUrl.empty())
        return;
    for (const bool started : {true, false}) {
        auto* callback = new DetachedAnnounce;
        // Taken before Download, since the request may complete and release the callback before
        // Download returns. Each request has its own callback because both can be under way
        // together.
        callback->AddRef();
        const std::string request = BuildAnnounceRequest(stats, started);
        // A request the driver refuses reports no result, so it is released here.
        if (!Vantrell::URL::Download(request.c_str(), callback, Vantrell::URL::Policy::Bootstrapper()))
            callback->Release();
    }
}

void ResetForTesting()
{
    State& state = Global();
    // Assigns in place, so references from Global() stay valid, but pointers obtained earlier from
    // GetPeerId and GetKey do not.
    state = State{};
}

} // namespace Tracker

// ---- ReportV2

namespace ReportV2 {
namespace {

// The limit counts encoded characters, with the name and "=" included: a field "d" holding 400
// letters keeps "d=" and 253 of them.
std::string Cut255(std::string text)
{
    if (text.size() > 255)
        text.resize(255);
    return text;
}

template <class Build>
void SendText(const std::string& stats)
{
    Tracker::SendStats<Build>(stats);
}

} // namespace

template <>
std::string TrackerData<int32_t>::Format() const
{
    // The number needs no encoding: std::to_string yields digits and perhaps a minus sign, which
    // UrlEncode would pass through.
    return Cut255(Tracker::UrlEncode(name_) + "=" + std::to_string(value_));
}

template <>
std::string TrackerData<int64_t>::Format() const
{
    return Cut255(Tracker::UrlEncode(name_) + "=" + std::to_string(value_));
}

template <>
std::string TrackerData<std::string>::Format() const
{
    return Cut255(Tracker::UrlEncode(name_) + "=" + Tracker::UrlEncode(value_));
}

// The list owns its entries: the Set functions allocate them and RemoveField deletes them. Their
// order is the order in the report.
std::vector<LogData*>& Fields()
{
    static auto* fields = new std::vector<LogData*>;
    return *fields;
}

void RemoveField(const char* name)
{
    auto& fields = Fields();
    const std::string wanted = name ? name : "";
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if ((*it)->GetName() == wanted) {
            delete *it;
            fields.erase(it);
            // Stopping at the first match is enough, because each Set function removes the name
            // before adding it. It also avoids using the iterator that erase has just invalidated.
            return;
        }
    }
}

void SetInt(const char* name, int32_t value)
{
    // Removing first keeps names unique and moves a field that is set again to the end of the
    // report.
    RemoveField(name);
    Fields().push_back(new TrackerData<int32_t>(name ? name : "", value));
}

void SetInt64(const char* name, int64_t value)
{
    RemoveField(name);
    Fields().push_back(new TrackerData<int64_t>(name ? name : "", value));
}

void SetString(const char* name, const char* value)
{
    RemoveField(name);
    Fields().push_back(new TrackerData<std::string>(name ? name : "", value ? value : ""));
}

std::string BuildStats()
{
    return "&stats=app=" + Tracker::UrlEncode(Tracker::ApplicationName()) +
           ",ver=" + Tracker::UrlEncode(Tracker::ApplicationVersion()) + ",lang=" + Tracker::UrlEncode(Tracker::Locale());
}

std::string FormatToString(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    Vantrell::String::VFormat(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string StatsWithFields()
{
    std::string stats = BuildStats();
    // Sending does not empty the list, so a field is repeated in each later Send until it is
    // removed.
    for (const LogData* field : Fields())
        stats += "," + field->Format();
    return stats;
}

template <class Build>
void Send()
{
    // The flag is asked here only; the stage and message reports depend on the announce URL alone.
    if (Tracker::IsEnabled())
        SendText<Build>(StatsWithFields());
}

template <class Build>
void SendStage(const char* stage, int32_t status)
{
    // Encoded text can hold percent signs, as in "a%20b", so it is passed as an argument and not
    // as part of the format.
    const std::string encoded = Tracker::UrlEncode(stage ? stage : "");
    SendText<Build>(BuildStats() + FormatToString(",stg=%s", encoded.c_str()) + FormatToString(",sta=%d", status));
}

template <class Build>
void SendStageNumber(int32_t stage, int32_t status, int32_t error)
{
    std::string stats = BuildStats() + FormatToString(",stg=%d", stage) + FormatToString(",sta=%d", status);
    // Zero means no error and leaves the item out: (3, 1, 0) ends in ",stg=3,sta=1", while (3, 1,
    // 42) adds ",err=42".
    if (error != 0)
        stats += FormatToString(",err=%d", error);
    SendText<Build>(stats);
}

template <class Build>
void SendMessage(const char* text)
{
    const std::string encoded = Tracker::UrlEncode(text ? text : "");
    SendText<Build>(BuildStats() + FormatToString(",msg=%s", encoded.c_str()));
}

// The template bodies are in this source file, so other files can link only against the
// instantiations listed here. A further build type needs its own lines and its own SendStats
// specialisation.
template void Send<Tracker::AgentBuild>();
template void Send<Tracker::BootstrapperBuild>();
template void SendStage<Tracker::AgentBuild>(const char*, int32_t);
template void SendStage<Tracker::BootstrapperBuild>(const char*, int32_t);
template void SendStageNumber<Tracker::AgentBuild>(int32_t, int32_t, int32_t);
template void SendStageNumber<Tracker::BootstrapperBuild>(int32_t, int32_t, int32_t);
template void SendMessage<Tracker::AgentBuild>(const char*);
template void SendMessage<Tracker::BootstrapperBuild>(const char*);

} // namespace ReportV2
