#pragma once
// Starting other programs and watching them, and small process queries.
//
// A program is given by the path of an executable or of an application bundle
// ("Name.app", whose executable is Contents/MacOS/Name). Launches hand their arguments
// over as the argument vector; nothing goes through a shell. Three ways to start:
// - as an application: an independent process in a session of its own, so that it lives
//   on when this program ends (the restart of the agent after a self-update relies on it);
// - elevated: through the elevation command (the setting VANTRELL_ELEVATOR, default
//   "pkexec"), started as "<elevator> <executable> <arguments...>", also in a session of
//   its own; a process that already runs as root and asks for elevation by default
//   (kElevationDefault) starts the program directly. An elevator that ends with 126
//   (prompt dismissed) or 127 (not authorised) counts as the user refusing: error 5;
// - as a task (flag kLaunchAsTask, not elevated): a child in this program's session whose
//   exit status is collected.
//
// With a result record, a monitor thread "Process Monitor Thread (PID: %d)" waits for the
// program, records its end and calls the on-exit callback. Children that nobody monitors
// (no result, a stopped or timed-out monitor) are collected later, so that a program that
// has ended does not linger as a process that still exists.
#include "System/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::Process {

// LaunchOptions::elevation
enum : uint32_t {
    kElevationDefault = 0,  // elevated when this process runs as root, else plain
    kElevationNone = 1,
    kElevationRequired = 2,
};

// LaunchOptions::flags
enum : uint32_t {
    kLaunchAsTask = 1, // start a bundle's executable as a task rather than as an application
    // Not elevated, and with the rights of an ordinary user: as root the program starts as
    // the owner of its working folder (of the program when there is none); error 4 when that
    // owner is root or the change of user fails. Without root a plain launch.
    kLaunchDeElevated = 2,
};

// LaunchResult::state
enum : int32_t {
    kStateEnded = 0,
    kStateRunning = 1,
    kStateFailed = 2,
};

// LaunchResult::error
enum : int32_t {
    kErrorNone = 0,
    kErrorNotFound = 1,          // neither a file nor an application bundle with an executable
    kErrorArguments = 2,         // the arguments could not be built, or more than 49 elevated
    kErrorLaunchFailed = 3,      // the program could not be started
    kErrorDeElevation = 4,       // the start with an ordinary user's rights failed
    kErrorAuthorizationDenied = 5,
    kErrorTimedOut = 6,
    kErrorStopped = 7,           // monitoring was stopped (ProcessMonitor::Stop)
};

// The most arguments an elevated program takes.
inline constexpr size_t kMaxElevatedArguments = 49;
// The environment variable that names the elevation command, and its default.
inline constexpr const char* kElevatorVariable = "VANTRELL_ELEVATOR";
inline constexpr const char* kDefaultElevator = "pkexec";

using ExitCallback = void (*)(void* context);

struct LaunchOptions {
    // Each text may hold several arguments separated by '\n'; empty pieces are skipped.
    std::vector<std::string> arguments;
    const char* workingDirectory = nullptr; // for tasks and de-elevated launches
    uint32_t elevation = kElevationDefault;
    uint8_t wait = 0;          // return only when the program has ended
    uint8_t sameInstance = 0;  // 0 asks for a new instance; every launch here starts one
    uint64_t timeoutMs = 0;    // the monitor gives up after this long; 0 = never
    ExitCallback onExit = nullptr;
    void* context = nullptr;
    uint32_t flags = 0;
};

// The caller's record of one launch. The monitor writes it while it runs, so it must stay
// valid until the monitor has ended (ProcessMonitor::Stop joins it).
struct LaunchResult {
    std::atomic<int32_t> state{-1};      // kState*; kStateFailed from the start of a launch
    std::atomic<int32_t> error{-1};      // kError*
    std::atomic<int32_t> processId{-1};
    std::atomic<int32_t> exitStatus{-1}; // exit code (or ending signal) of a task
    std::atomic<uint8_t> stop{0};        // set by ProcessMonitor::Stop
    Thread::Record* monitorThread = nullptr;
};

int32_t GetCurrentProcessId();
// True when a process with that id exists, also one that belongs to another user.
bool Exists(int32_t pid);
// The process's start time, nanoseconds since 2000-01-01 00:00:00 UTC in whole seconds;
// 0 when it cannot be read.
Time::Timestamp GetStartTime(int32_t pid);

// Splits every argument text at '\n' (skipping empty pieces) and appends the pieces.
bool SplitArguments(const LaunchOptions& options, std::vector<std::string>* out);
// True when the text holds no control character (below 0x20, or 0x7F). Callers that put
// outside text into one argument of a '\n'-separated list check it with this first.
bool IsPlainArgumentText(const char* text);

// Starts path with the single argument, in a session of its own, not monitored. True when
// the program was started.
bool SpawnWithArgument(const char* path, const char* argument);

// Starts the program at path (see above). False, with the reason in the result, when it
// could not be started. With the wait option it returns when the program has ended (or
// the monitor gave up), also without a result; a wait that ends with error 5 returns false.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result);
// Starts an executable as a task and monitors it.
bool StartTask(const char* executable, const LaunchOptions& options, LaunchResult* result);
// Launch without arguments and without waiting; stores the process id (when pid is not
// null) and stops the monitor.
bool LaunchApplication(const char* path, ExitCallback callback, void* context, uint8_t sameInstance,
                       int32_t* pid);
// The same with the '\n'-separated command line as the arguments, waiting when asked.
bool LaunchCommandLine(const char* path, const char* commandLine, ExitCallback callback, void* context,
                       uint8_t sameInstance, int32_t* pid, uint8_t wait);

// Starts the program at path with exactly these arguments (each one whole, so none may hold a
// control character) and returns without waiting, not elevated; stores the new process's id
// when pid is not null. `defaultLaunch` asks for the system's default launch options rather
// than a new instance; here every launch starts one. The program inherits this process's
// environment: a launch that asks for another (a non-empty `environment`) is refused. False
// when the program cannot be started.
bool LaunchPath(const char* path, const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                bool defaultLaunch, int32_t* pid);

// How a monitor waits: MonitorProcess's monitorFlags.
enum : uint32_t {
    kMonitorTask = 1,     // record the exit status in the result
    kMonitorElevator = 2, // started through the elevator: its refusal codes mean error 5
};

// Takes over a started child: with a result starts the monitor thread and stores it in the
// result, joining it when options.wait is set; without one the child is only collected
// once it ends.
void MonitorProcess(int32_t pid, uint32_t monitorFlags, const LaunchOptions& options, LaunchResult* result);

struct ProcessMonitor {
    // Sets the stop flag and, when a monitor thread is recorded, joins and releases it.
    static void Stop(LaunchResult* result);
};

// Whether a program runs from the bundle at path (or from a bundle that holds path). With
// byName, also when the last component of a running program's bundle path begins with the
// given text. Both compare without regard to case.
bool IsApplicationRunning(const char* path, bool byName);

} // namespace Vantrell::Process

namespace Vantrell::System {

// The process's command name (at most 15 bytes), cut to the buffer. False when there is
// no such process.
bool GetProcessName(int32_t pid, char* buffer, size_t size);

} // namespace Vantrell::System
