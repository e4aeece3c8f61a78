#pragma once
// The usage report: for a sample of its runs the agent tells the maker's tracker service
// that a run started, and which stage and error ended an operation. Whether a run reports
// is decided once, at random: one run in "tracker_report_modifier" (a setting, default
// 100). The fields ("stg" stage, "sta" status, "err" error) are set on the tracker's report
// for one send and removed again, under one mutex, so reports from several threads never
// mix their fields.
#include "System/Lock.h"

#include <cstdint>
#include <string>

namespace Agent {

// The tracker report that the usage report is sent through (one process-wide report of
// named integer fields). Before Initialize, sends are dropped.
class ITrackerReport {
public:
    virtual ~ITrackerReport() = default;
    virtual void Initialize(const char* applicationCode, const char* version, const char* locale) = 0;
    virtual void SetInt(const char* name, int32_t value) = 0;
    virtual void RemoveField(const char* name) = 0;
    virtual void Send() = 0;
};

// The process's tracker report.
ITrackerReport& ProcessTrackerReport();

class UsageReport {
public:
    using ModifierSource = int32_t (*)();
    using RandomSource = int32_t (*)();

    // Null sources take the setting "tracker_report_modifier" (default 100) and the C
    // library's generator seeded with the tick count.
    explicit UsageReport(ITrackerReport& tracker, ModifierSource modifier = nullptr, RandomSource random = nullptr);
    ~UsageReport();
    UsageReport(const UsageReport&) = delete;
    UsageReport& operator=(const UsageReport&) = delete;

    // The process's report, sent through ProcessTrackerReport.
    static UsageReport& Instance();

    // Decides once whether this run reports; in a sampled run starts the tracker ("VIDA",
    // the agent's build number, the locale) and sends stg=1000, sta=0. A modifier of 0 or
    // below samples no run. Later calls return true at once.
    bool Init(const char* locale);
    // Sends sta=3, stg=stage, err=error in a sampled run (after Init with "enUS" when none
    // ran yet); the tracker drops it in other runs.
    void Report(int32_t stage, int32_t error);

private:
    ITrackerReport& tracker_;
    ModifierSource modifier_;
    RandomSource random_;
    bool initialised_ = false;
    Vantrell::Lock::Mutex mutex_;
};

// The build number (fourth part) of the running bundle's version as "%d"; "0" when the
// version cannot be read. Made once.
const char* GetAgentBuildText();

} // namespace Agent
