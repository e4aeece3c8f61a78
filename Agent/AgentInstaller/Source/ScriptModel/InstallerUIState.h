#pragma once
// The installer UI state: the one process-wide record through which a running installation
// talks to the update component that started it. Progress and impediments go out through two
// callbacks, the texts for the user wait under their keys, and a cancel request comes in through
// CancelInstaller, which calls the registered cancel listeners.
//
// Jobs report progress and set texts from pool threads while the install thread runs, so the
// record has a mutex; callbacks are called after it is let go, and the text getters return
// copies. The cancel listeners have a recursive lock of their own that CancelInstaller holds
// while it calls them: unregistering waits for a call in progress, and a listener may
// unregister itself.
#include <cstdint>
#include <functional>
#include <string>

using InstallerProgressCallback = std::function<void(double)>;
using InstallerImpedimentCallback = std::function<void(int32_t)>;
using InstallerCancelListener = void (*)(void* context);
// Nanoseconds of the clock that throttles progress reports.
using InstallerClock = int64_t (*)();

void ResetInstallerUIState();
void SetInstallerProgressCallback(InstallerProgressCallback callback);
void SetInstallerImpedimentCallback(InstallerImpedimentCallback callback);
// Calls the progress callback unless less than a second passed and the fraction rose by less
// than 0.01 since the last report (a fraction of 1.0 always counts), or the fraction is the
// last one reported.
void SetInstallerProgress(float fraction);
void SetInstallerProgressMessage(const std::string& text);
// The progress message from the format with one text argument ("{Installing%s}" and a name).
void SetInstallerProgressMessageFormatted(const std::string& argument, const std::string& format);
void SetInstallerProgressNotes(const std::string& text);
void SetInstallerImpediment(int32_t code, const std::string& text);
void ClearInstallerImpediment();
// Stores the text as the error message, and the code unless it is 0.
void SetInstallerError(int32_t code, const std::string& text);
int32_t GetInstallerErrorCode();
int32_t GetInstallerImpedimentCode();
// Stores the folder followed by "Uninstall.exe".
void SetInstallerUninstallPath(const std::string& folder);
std::string GetInstallerUninstallPath();
// 0 "errorMessage", 1 "impedimentMessage", 2 "progressNotes", 3 "progressMessage"; other kinds
// the text under the empty key.
std::string GetInstallerMessage(int kind);
bool IsInstallerCanceled();
void CancelInstaller();
void RegisterInstallerCancelListener(InstallerCancelListener listener, void* context);
void UnregisterInstallerCancelListener(InstallerCancelListener listener);

// Replaces the throttle's clock (null: the system's timestamp clock).
void SetInstallerUIClock(InstallerClock clock);
