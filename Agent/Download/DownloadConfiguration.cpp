/*
 * Turns the agent's text settings into range-checked numbers and flags, and keeps them beside the
 * values that update tasks set. LoadSettings reads and parses every key into locals first and then
 * stores the results under one lock. The setters log and change a value under that same lock, so
 * the previous value in the log is the one being replaced. Each getter locks for itself, so two
 * getter calls in a row can fall on either side of a reload.
 */
#include "Agent/Download/DownloadConfiguration.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/SettingsStore.h"

#include <cctype>

namespace Downloader {
namespace {

// Leading decimal digits (after blanks and an optional sign), clamped to 32 bits.
int64_t LeadingNumber(const std::string& text)
{
    // "-12" gives -12, "12abc" gives 12, and text without leading digits gives 0, so callers
    // cannot tell such text from a real zero.
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    int64_t value = 0;
    // The bound is tested before each digit, so value is at most INT32_MAX when multiplied and
    // cannot overflow 64 bits. "99999999999" stops after ten digits at 9999999999 and is then
    // clamped to 2147483647.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && value <= INT32_MAX)
        value = value * 10 + (text[at++] - '0');
    if (value > INT32_MAX)
        value = INT32_MAX;
    // The clamp comes before the sign, so the lowest result is -2147483647 and callers can cast to
    // 32 bits without loss.
    return negative ? -value : value;
}

int32_t PortOr(const std::string& text, int32_t fallback)
{
    const int64_t value = LeadingNumber(text);
    // Ports 1 to 65535 pass; "0", "-1", "70000" and text without digits take the fallback.
    return value <= 0 || value > 65535 ? fallback : static_cast<int32_t>(value);
}

int32_t RateOr(const std::string& text)
{
    const int64_t value = LeadingNumber(text);
    // Negative and unreadable texts both end up as 0, which LoadSettings replaces with a default
    // for the connection limit and the no-source delay.
    return value < 0 ? 0 : static_cast<int32_t>(value);
}

bool FlagOf(const std::string& text)
{
    // Only these exact spellings switch a flag off; any other text, "OFF" included, reads as on.
    return !(text == "0" || text == "false" || text == "False" || text == "FALSE" || text == "no" || text == "off");
}

const char* Text(bool on) { return on ? "true" : "false"; }

} // namespace

void GetPortRange(const std::string& minText, const std::string& maxText, int32_t* low, int32_t* high)
{
    *low = PortOr(minText, 6881);
    *high = PortOr(maxText, 6999);
    // The upper port wins when the two cross: "8000" and "7000" give 7000 for both.
    if (*low > *high)
        *low = *high;
}

Configuration::Configuration() = default;

void Configuration::LoadSettings()
{
    // The store is queried before mutex_ is taken, so this object's lock is not held during calls
    // into it.
    SettingsStore& settings = SettingsStore::Instance();
    const std::string address = settings.GetString("ListenAddress", "0.0.0.0");
    int32_t low = 0;
    int32_t high = 0;
    // The qualifier is needed: inside the class, the plain name finds the member GetPortRange,
    // which hides the free function.
    Downloader::GetPortRange(settings.GetString("PortRangeMin", "6881"), settings.GetString("PortRangeMax", "6999"), &low, &high);
    const bool p2p = FlagOf(settings.GetString("update_p2p_enabled", "1"));
    const int32_t down = RateOr(settings.GetString("DownloadRateLimit", "0"));
    const int32_t up = RateOr(settings.GetString("UploadRateLimit", "0"));
    const int32_t connections = RateOr(settings.GetString("ConnectionsLimit", "50"));
    const int32_t noSource = RateOr(settings.GetString("NoSourceDelayMs", "30000"));
    std::lock_guard lock(mutex_);
    listenAddress_ = address;
    portMin_ = low;
    portMax_ = high;
    // A switch set through SetP2PEnabled outranks the settings text on every later load.
    if (!p2pSet_)
        p2pEnabled_ = p2p;
    downloadRateLimit_ = down;
    uploadRateLimit_ = up;
    // Zero is not kept here: "0", "-5" and "abc" all parse to 0 and give 50 connections. The delay
    // below falls back to 30000 in the same way.
    connectionsLimit_ = connections > 0 ? connections : 50;
    noSourceDelayMs_ = noSource > 0 ? noSource : 30000;
}

void Configuration::SetForceFullFileCheck(bool on)
{
    std::lock_guard lock(mutex_);
    Log(kAgentDownloadLogFile, 0, "Change force_full_file_check - previous: %s new: %s\n", Text(forceFullFileCheck_), Text(on));
    forceFullFileCheck_ = on;
}

void Configuration::SetTags(const std::vector<std::string>& tags)
{
    std::lock_guard lock(mutex_);
    Log(kAgentDownloadLogFile, 0, "clearing old tags\n");
    // The new list replaces the old one as a whole, so a caller must pass every tag it wants to
    // keep.
    tags_ = tags;
    for (const std::string& tag : tags_)
        Log(kAgentDownloadLogFile, 0, "adding tag: %s\n", tag.c_str());
}

void Configuration::SetPriorityFilePath(const std::string& path)
{
    std::lock_guard lock(mutex_);
    Log(kAgentDownloadLogFile, 0, "Change priority_file_path - previous: %s new: %s\n", priorityFilePath_.c_str(), path.c_str());
    priorityFilePath_ = path;
}

void Configuration::SetPaused(bool sparse)
{
    std::lock_guard lock(mutex_);
    // The log calls the value sparse_files because paused_ holds the storage mode and does not
    // pause anything here.
    Log(kAgentDownloadLogFile, 0, "Change sparse_files - previous: %s new: %s\n", Text(paused_), Text(sparse));
    paused_ = sparse;
}

void Configuration::SetThresholds(const std::vector<int32_t>& thresholds)
{
    std::lock_guard lock(mutex_);
    // Only the number of thresholds is logged, so a change of values with equal counts shows the
    // same figure twice.
    Log(kAgentDownloadLogFile, 0, "Change thresholds - previous: %zu values new: %zu values\n", thresholds_.size(), thresholds.size());
    thresholds_ = thresholds;
}

void Configuration::ClearFileFilter()
{
    std::lock_guard lock(mutex_);
    if (!fileFilter_.empty())
        Log(kAgentDownloadLogFile, 0, "clearing file filter (%zu entries)\n", fileFilter_.size());
    fileFilter_.clear();
}

void Configuration::SetP2PEnabled(bool on)
{
    std::lock_guard lock(mutex_);
    Log(kAgentDownloadLogFile, 0, "Change update_p2p_enabled - previous: %s new: %s\n", Text(p2pEnabled_), Text(on));
    p2pEnabled_ = on;
    // Set even when the value does not change, so a call that repeats the current state still pins
    // it against LoadSettings.
    p2pSet_ = true;
}

// In these getters the returned copy is made before the guard is released, so a caller never holds
// a reference into guarded data.
bool Configuration::GetForceFullFileCheck() const { std::lock_guard lock(mutex_); return forceFullFileCheck_; }
std::vector<std::string> Configuration::GetTags() const { std::lock_guard lock(mutex_); return tags_; }
std::string Configuration::GetPriorityFilePath() const { std::lock_guard lock(mutex_); return priorityFilePath_; }
bool Configuration::GetPaused() const { std::lock_guard lock(mutex_); return paused_; }
std::vector<int32_t> Configuration::GetThresholds() const { std::lock_guard lock(mutex_); return thresholds_; }
std::vector<std::string> Configuration::GetFileFilter() const { std::lock_guard lock(mutex_); return fileFilter_; }
bool Configuration::IsP2PEnabled() const { std::lock_guard lock(mutex_); return p2pEnabled_; }
std::string Configuration::GetListenAddress() const { std::lock_guard lock(mutex_); return listenAddress_; }
void Configuration::GetPortRange(int32_t* low, int32_t* high) const
{
    // Both ports are read under one lock, so the pair comes from the same load and low does not
    // exceed high.
    std::lock_guard lock(mutex_);
    *low = portMin_;
    *high = portMax_;
}
int32_t Configuration::GetNoSourceDelayMs() const { std::lock_guard lock(mutex_); return noSourceDelayMs_; }
int32_t Configuration::GetDownloadRateLimit() const { std::lock_guard lock(mutex_); return downloadRateLimit_; }
int32_t Configuration::GetUploadRateLimit() const { std::lock_guard lock(mutex_); return uploadRateLimit_; }
int32_t Configuration::GetConnectionsLimit() const { std::lock_guard lock(mutex_); return connectionsLimit_; }

} // namespace Downloader
