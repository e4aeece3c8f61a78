/*
 * Sends usage reports for a random sample of runs through a replaceable tracker interface. Init
 * makes the sampling decision and, in a sampled run, starts the tracker and sends the start
 * report. Report passes through Init first, so it also works as the first call, and then sends a
 * stage and an error. Both set the tracker's fields, send them and remove them again while holding
 * one mutex, because a field stays set until it is removed.
 */
#include "Agent/Core/UsageReport.h"

#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/SettingsStore.h"
#include "Packages/Telemetry/InstallId.h"
#include "Packages/Telemetry/Tracker.h"
#include "Packages/Version/BundleVersion.h"
#include "System/Strings.h"
#include "System/SystemInfo.h"
#include "System/Time.h"

#include <cstdlib>

namespace Agent {
namespace {

// The process-wide statistics report of the telemetry package. Its peer id comes from the
// install identifier kept in the data folder ("Tracker.id"), read when the report starts.
class StatisticsReport : public ITrackerReport {
public:
    void Initialize(const char* applicationCode, const char* version, const char* locale) override
    {
        uint8_t id[16];
        // The identifier is set before the tracker starts; when it cannot be loaded or created,
        // the start goes on without setting one.
        if (Tracker::LoadOrCreateInstallId(GetDataFolder(), id))
            Tracker::SetInstallId(id);
        Tracker::Initialize(applicationCode, version, locale);
    }
    void SetInt(const char* name, int32_t value) override { ReportV2::SetInt(name, value); }
    void RemoveField(const char* name) override { ReportV2::RemoveField(name); }
    void Send() override { ReportV2::Send(); }
};

int32_t SettingModifier() { return SettingsStore::Instance().GetInt("tracker_report_modifier", 100); }

int32_t SeededRandom()
{
    std::srand(Vantrell::Time::GetTickCount());
    return std::rand();
}

} // namespace

ITrackerReport& ProcessTrackerReport()
{
    static StatisticsReport* report = new StatisticsReport;
    return *report;
}

const char* GetAgentBuildText()
{
    // Built by the first call and not changed afterwards, so callers may keep the returned pointer
    // while the program runs.
    static const std::string text = [] {
        char bundle[2048] = {};
        Version::ProgramVersion version;
        if (!Vantrell::System::GetBundlePath(bundle, sizeof bundle) || !Version::ReadBundleVersion(bundle, &version))
            version.Fill(0);
        char build[8];
        Vantrell::String::Format(build, sizeof build, "%d", version.Build());
        return std::string(build);
    }();
    return text.c_str();
}

UsageReport::UsageReport(ITrackerReport& tracker, ModifierSource modifier, RandomSource random)
    : tracker_(tracker), modifier_(modifier ? modifier : &SettingModifier), random_(random ? random : &SeededRandom)
{
    Vantrell::Lock::MutexInit(&mutex_);
}

UsageReport::~UsageReport() { Vantrell::Lock::MutexDestroy(&mutex_); }

UsageReport& UsageReport::Instance()
{
    static UsageReport* report = new UsageReport(ProcessTrackerReport());
    return *report;
}

bool UsageReport::Init(const char* locale)
{
    Vantrell::Lock::MutexLock(&mutex_);
    if (initialised_) {
        Vantrell::Lock::MutexUnlock(&mutex_);
        return true;
    }
    // Set before the draw, so a run that is not sampled does not draw again on the next call.
    initialised_ = true;
    const int32_t r = random_();
    // With a modifier of 100, a draw of 300 leaves remainder 0 and the run reports, while 307
    // leaves 7 and it does not.
    const int32_t modifier = modifier_();
    // One run in `modifier` reports; a modifier outside the setting's range (0 or below)
    // samples none rather than dividing by it.
    if (modifier <= 0 || r % modifier != 0) {
        Vantrell::Lock::MutexUnlock(&mutex_);
        return false;
    }
    tracker_.SetInt("stg", 1000);
    tracker_.Initialize("VIDA", GetAgentBuildText(), locale ? locale : "");
    tracker_.SetInt("sta", 0);
    tracker_.Send();
    tracker_.RemoveField("sta");
    tracker_.RemoveField("stg");
    Vantrell::Lock::MutexUnlock(&mutex_);
    return true;
}

void UsageReport::Report(int32_t stage, int32_t error)
{
    // Init locks and unlocks the mutex itself, so it has to come before the lock taken here.
    if (!Init("enUS"))
        return;
    Vantrell::Lock::MutexLock(&mutex_);
    tracker_.SetInt("sta", 3);
    tracker_.SetInt("stg", stage);
    tracker_.SetInt("err", error);
    tracker_.Send();
    tracker_.RemoveField("sta");
    tracker_.RemoveField("stg");
    tracker_.RemoveField("err");
    Vantrell::Lock::MutexUnlock(&mutex_);
}

} // namespace Agent
