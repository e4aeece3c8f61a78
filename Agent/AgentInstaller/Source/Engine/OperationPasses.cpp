// The passes over the operation list and the rule that turns each step's status into "go on"
// or "stop".
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/InstallerProgress.h"
#include "ScriptModel/InstallerParameters.h"
#include "ScriptModel/InstallerText.h"

#include <cstdlib>

namespace {

using Step = InstallerStatus (*)(FileOperation&);

// Runs one step of the execute pass. Flag 2 waits for the queued jobs first, so a failure they
// reported ends the step before Execute is called; flag 4 waits after it. Flags 6 therefore put a
// wait on both sides of Execute and flags 0 none. The progress moves only when Execute did not
// fail.
InstallerStatus ExecuteOperation(FileOperation& op)
{
    InstallerJobController& jobs = InstallerState::Instance().Jobs();
    InstallerStatus status;
    if (op.GetJobWaitFlags() & 2)
        status = jobs.WaitForJobs(false);
    if (status.IsFailure())
        return status;
    status.Keep(op.Execute());
    if (status.IsFailure())
        return status;
    op.AdvanceProgress();
    if (op.GetJobWaitFlags() & 4)
        status.Keep(jobs.WaitForJobs(false));
    return status;
}

// The progress advances whatever the step answered; the step's status is the result.
template <InstallerStatus (FileOperation::*Step)()>
InstallerStatus StepThenAdvance(FileOperation& op)
{
    InstallerStatus status = (op.*Step)();
    op.AdvanceProgress();
    return status;
}

// Parameter 29: a percentage at which the execute pass stops; negative when not set.
double StopFraction()
{
    // The text is a percentage, so "50" gives 0.5. Text that does not begin with a number gives 0
    // from strtod, which still counts as set because only a negative result means no mark.
    const std::string& text = GetInstallerParameter(29);
    if (text.empty())
        return -1;
    return std::strtod(text.c_str(), nullptr) / 100.0;
}

// Sends each operation through one step and hands its status to HandleOperationResult, which
// decides whether the loop goes on. cancelReported lives for one pass, so a cancel is substituted
// at most once in each.
bool RunPass(OperationList& list, InstallerStatusList& errors, Step step, const char* name)
{
    InstallerState& state = InstallerState::Instance();
    // The pass name switches the stop mark on, so this literal must stay equal to the one that
    // ExecuteOperations passes.
    const bool executing = std::string_view(name) == "executing";
    const double stopAt = executing ? StopFraction() : -1;
    bool cancelReported = false;
    bool stopped = false;
    for (size_t i = 0; i < list.Size(); ++i) {
        InstallerStatus status = step(list[i]);
        const bool goOn = HandleOperationResult(status, errors, cancelReported);
        // Tested after the step and after its status is recorded, so the operation that reaches
        // the mark has run completely.
        if (stopAt >= 0 && InstallerProgress::GetCurrent() >= stopAt) {
            InstallerDebugLog("Stopping the %s pass at %.3f of the run.", name, static_cast<double>(InstallerProgress::GetCurrent()));
            stopped = true;
            break;
        }
        if (!goOn) {
            stopped = true;
            break;
        }
    }
    if (stopped) {
        // A stopped pass leaves the engine failed, which makes a later pass cancel at its first
        // operation. The jobs are drained before the archives close, so none is left working on a
        // closed handle.
        InstallerEngine::Instance().SetFailed();
        state.Jobs().DrainJobs();
        state.CloseAllArchives();
        return false;
    }
    // Jobs may still report after the last step. A failure found here makes the pass return false
    // but does not set the engine's failed flag.
    InstallerStatus status = state.Jobs().WaitForJobs(false);
    const bool result = HandleOperationResult(status, errors, cancelReported);
    state.CloseAllArchives();
    return result;
}

} // namespace

// Rewrites the status in place, collects it, logs it, and returns whether the pass may go on. The
// order matters: the cancel and nonfatal substitutions come first, so the error list and the log
// see the final status.
bool HandleOperationResult(InstallerStatus& status, InstallerStatusList& errors, bool& cancelReported)
{
    bool goOn = !cancelReported;
    // The first status seen after the engine failed is replaced by CANCEL, whatever the step
    // answered. A status that already is CANCEL keeps its own text.
    if (!cancelReported && InstallerEngine::Instance().IsFailed() && status.code != CANCEL) {
        cancelReported = true;
        status = InstallerStatus(CANCEL,
                                 FormatInstallerMessage(Vantrell::Streaming::IsInitialized() ? "{InstallationHalted}"
                                                                                             : "{InstallCanceled}"),
                                 DefaultInstallerCategory());
    }
    // Inside a nonfatal block an ERROR becomes a MESSAGE, which neither stops the pass nor enters
    // the error list. CANCEL is not softened and still stops.
    if (status.code == ERROR && InstallerState::Instance().IsInNonfatalBlock())
        status = InstallerStatus(MESSAGE, std::string(status.message), DefaultInstallerCategory()); // keeps the category
    else if (status.code == ERROR || status.code == CANCEL)
        goOn = false;
    // CANCEL reaches the log below but not the error list.
    if (status.code == WARNING || status.code == ERROR)
        errors.Append(status);
    InstallLog::Instance().AddStatus(status);
    return goOn;
}

bool ValidateOperations(OperationList& list, InstallerStatusList& errors)
{
    return RunPass(list, errors, [](FileOperation& op) { return op.Validate(); }, "validating");
}

// Turns the operations' raw weights into shares of the whole, so the progress of a complete run
// adds up to about 1. Weights 1, 1 and 2 have the sum 4 and become 0.25, 0.25 and 0.5. When the
// pass fails, the weights stay raw and the total disk space is not set.
bool NormalizeInstallDurations(OperationList& list, InstallerStatusList& errors)
{
    if (!RunPass(list, errors, [](FileOperation& op) { return op.CalculateDiskSpaceAndInstallDuration(); },
                 "calculating disk space and install durations on"))
        return false;
    uint64_t total = 0;
    double sum = 0;
    for (size_t i = 0; i < list.Size(); ++i) {
        total += list[i].diskSpace;
        sum += static_cast<double>(list[i].weight);
    }
    list.SetTotalDiskSpace(total);
    // Without any weighted operation every weight stays 0 (no 0/0).
    if (sum != 0)
        for (size_t i = 0; i < list.Size(); ++i)
            list[i].weight = static_cast<float>(static_cast<double>(list[i].weight) / sum);
    return true;
}

bool CheckOperationConflicts(OperationList& list, InstallerStatusList& errors)
{
    return RunPass(list, errors, [](FileOperation& op) { return op.ConflictCheck(); }, "checking for conflicts on");
}

bool PreflightOperations(OperationList& list, InstallerStatusList& errors)
{
    return RunPass(list, errors, StepThenAdvance<&FileOperation::Preflight>, "preflighting");
}

bool ExecuteOperations(OperationList& list, InstallerStatusList& errors)
{
    return RunPass(list, errors, ExecuteOperation, "executing");
}

bool PostflightOperations(OperationList& list, InstallerStatusList& errors)
{
    return RunPass(list, errors, StepThenAdvance<&FileOperation::Postflight>, "postflighting");
}

uint64_t GetOperationListDiskSpace(const OperationList& list)
{
    return list.TotalDiskSpace();
}
