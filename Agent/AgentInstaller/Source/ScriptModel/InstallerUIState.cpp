/*
 * Holds what a running installation reports to its user interface and lets that side cancel it.
 * Setters write into one record under its mutex; the progress and impediment setters also copy
 * their callback there and call it once the mutex is free, so a callback may itself use these
 * functions. Cancellation runs the other way: a flag is raised for code that polls, then the
 * registered listeners are called under a separate lock. Nothing here takes the listener lock
 * while holding the record's mutex, and new code must keep to that, because a listener that calls
 * a setter takes the two in the opposite order.
 */
#include "ScriptModel/InstallerUIState.h"

#include "ScriptModel/InstallerText.h"
#include "System/Time.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

int64_t SystemClock()
{
    return Vantrell::Time::GetTimestamp();
}

struct UIState {
    std::mutex mutex;
    std::map<std::string, std::string> texts;
    float lastProgress = 0;
    int64_t lastReportTime = 0;
    int32_t errorCode = 0;
    int32_t impedimentCode = 0;
    // Atomic, so a job can poll IsInstallerCanceled often without waiting for the mutex.
    std::atomic<bool> canceled{false};
    InstallerProgressCallback progress;
    InstallerImpedimentCallback impediment;
    std::atomic<InstallerClock> clock{SystemClock};

    std::recursive_mutex listenerMutex;
    std::map<InstallerCancelListener, void*> listeners;
};

UIState& State()
{
    // Built on the first call; the language makes concurrent first calls construct it only once.
    static UIState state;
    return state;
}

void SetText(const char* key, const std::string& text)
{
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.texts[key] = text;
}

} // namespace

void SetInstallerUIClock(InstallerClock clock)
{
    State().clock.store(clock ? clock : SystemClock);
}

void ResetInstallerUIState()
{
    UIState& state = State();
    {
        // A cancel being delivered by another thread finishes first. The block ends before the
        // record's mutex is taken, so the two locks are not nested.
        std::lock_guard<std::recursive_mutex> listeners(state.listenerMutex);
        state.listeners.clear();
    }
    InstallerProgressCallback progress;
    InstallerImpedimentCallback impediment;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.texts.clear();
        state.lastProgress = 0;
        state.lastReportTime = 0;
        state.errorCode = 0;
        state.canceled.store(false);
        progress.swap(state.progress);
        impediment.swap(state.impediment);
    }
    // The old callables are destroyed here, outside the lock.
}

void SetInstallerProgressCallback(InstallerProgressCallback callback)
{
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The swap leaves the previous callable in the parameter, which is destroyed after the lock
    // guard, so destructors of captured objects do not run under the mutex.
    state.progress.swap(callback);
}

void SetInstallerImpedimentCallback(InstallerImpedimentCallback callback)
{
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.impediment.swap(callback);
}

void SetInstallerProgress(float fraction)
{
    UIState& state = State();
    InstallerProgressCallback callback;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The clock runs with the mutex held, and that mutex is not recursive: a replacement clock
        // must not call a function here that locks it.
        const int64_t now = state.clock.load()();
        // With 0.50 reported less than a second ago, 0.505 is dropped (a rise of 0.005) and 0.51
        // goes out. A falling fraction counts as no rise and also waits for the full second.
        const int64_t elapsed = now - state.lastReportTime;
        // A rise of 0.01 counts even when float rounding makes it a hair less (0.51f - 0.5f).
        // The end of a run (1.0) always goes out, so the last report is never held back.
        if (elapsed <= 999999999 && fraction < 1.0f && fraction - state.lastProgress + 1e-6f < 0.01f)
            return;
        // Applies after a long pause too, and to a repeated 1.0. As the record starts at 0, a
        // first report of 0 makes no call.
        if (fraction == state.lastProgress)
            return;
        state.lastReportTime = now;
        state.lastProgress = fraction;
        callback = state.progress;
    }
    if (callback)
        callback(static_cast<double>(fraction));
}

void SetInstallerProgressMessage(const std::string& text)
{
    SetText("progressMessage", text);
}

void SetInstallerProgressMessageFormatted(const std::string& argument, const std::string& format)
{
    SetText("progressMessage", FormatInstallerMessage(format, argument));
}

void SetInstallerProgressNotes(const std::string& text)
{
    SetText("progressNotes", text);
}

void SetInstallerImpediment(int32_t code, const std::string& text)
{
    UIState& state = State();
    InstallerImpedimentCallback callback;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.texts["impedimentMessage"] = text;
        state.impedimentCode = code;
        callback = state.impediment;
    }
    if (callback)
        callback(code);
}

void ClearInstallerImpediment()
{
    SetInstallerImpediment(0, "");
}

void SetInstallerError(int32_t code, const std::string& text)
{
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.texts["errorMessage"] = text;
    // A later call with code 0 changes the message but keeps the earlier code.
    if (code != 0)
        state.errorCode = code;
}

int32_t GetInstallerErrorCode()
{
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.errorCode;
}

int32_t GetInstallerImpedimentCode()
{
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.impedimentCode;
}

void SetInstallerUninstallPath(const std::string& folder)
{
    SetText("uninstall_path", folder + "Uninstall.exe");
}

std::string GetInstallerUninstallPath()
{
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Indexing inserts an empty text when no path was stored, so this getter modifies the map and
    // needs the lock as much as a setter does.
    return state.texts["uninstall_path"];
}

std::string GetInstallerMessage(int kind)
{
    static const char* const kKeys[] = {"errorMessage", "impedimentMessage", "progressNotes", "progressMessage"};
    const char* key = kind >= 0 && kind < 4 ? kKeys[kind] : "";
    UIState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.texts[key];
}

bool IsInstallerCanceled()
{
    return State().canceled.load();
}

void CancelInstaller()
{
    UIState& state = State();
    // Raised before the listeners run, so work that a listener wakes already sees the cancellation
    // when it polls.
    state.canceled.store(true);
    std::lock_guard<std::recursive_mutex> lock(state.listenerMutex);
    // A copy, so that a listener that unregisters itself does not invalidate the walk.
    const std::map<InstallerCancelListener, void*> listeners = state.listeners;
    for (const auto& [listener, context] : listeners)
        listener(context);
}

void RegisterInstallerCancelListener(InstallerCancelListener listener, void* context)
{
    if (!listener)
        return;
    UIState& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.listenerMutex);
    // The function pointer alone is the key: registering the same listener again replaces its
    // context, and it is still called once.
    state.listeners[listener] = context;
}

void UnregisterInstallerCancelListener(InstallerCancelListener listener)
{
    UIState& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.listenerMutex);
    state.listeners.erase(listener);
}
