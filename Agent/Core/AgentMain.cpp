/*
 * Runs the agent process from entry to exit. RunAgentProcess blocks the shutdown signals and
 * starts the loop thread, which starts the signal thread and then runs AgentMain: start-up, event
 * loop, teardown. A signal or a self-update only sets state in AgentState; the loop notices the
 * flag and the teardown does the actual work, including launching a successor. The exit code
 * doubles as the "loop has ended" mark that the signal side polls, so it is stored only after
 * AgentMain has returned.
 */
#include "Agent/Core/AgentMain.h"

#include "Agent/Core/AdminCommands.h"
#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentInit.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentServices.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/EventManager.h"
#include "Agent/Core/UsageReport.h"
#include "Packages/Storage/Bitfield.h"
#include "System/Debug.h"
#include "System/Log.h"
#include "System/Platform/Signals.h"
#include "System/Process.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

namespace Agent {

// ---- Process-wide state

namespace {

AgentState g_agentState;
std::atomic<int32_t> g_httpPort{0};
// Starts as kLoopRunning, which differs from both results of AgentMain (0 and -1), so a waiter can
// tell a finished loop from a running one.
std::atomic<int32_t> g_exitCode{kLoopRunning};

std::string& VersionText()
{
    // Made on first use and never destroyed: a thread still running while the process exits can go
    // on reading the string.
    static std::string* text = new std::string;
    return *text;
}

std::string& BranchText()
{
    static std::string* text = new std::string;
    return *text;
}

} // namespace

void AgentState::SetRestart(const std::string& command, const std::string& arguments)
{
    std::lock_guard<std::mutex> lock(mutex_);
    restartCommand_ = command;
    restartArguments_ = arguments;
}

void AgentState::ClearRestartCommand()
{
    // The arguments stay in place; an empty command alone is what makes AgentShutdown skip the
    // restart.
    std::lock_guard<std::mutex> lock(mutex_);
    restartCommand_.clear();
}

std::string AgentState::RestartCommand() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restartCommand_;
}

std::string AgentState::RestartArguments() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restartArguments_;
}

AgentState* GetAgentState() { return &g_agentState; }
std::atomic<int32_t>* GetHttpPort() { return &g_httpPort; }
std::string* GetAgentVersionText() { return &VersionText(); }
std::string* GetAgentBranch() { return &BranchText(); }
int32_t GetAgentExitCode() { return g_exitCode.load(); }
void SetAgentExitCode(int32_t code) { g_exitCode.store(code); }

// ---- Signals

namespace {

Vantrell::Platform::SignalWaiter g_signals;
// Non-null exactly while a started signal thread has not yet been joined. The loop thread sets it
// and the main thread reads it after joining that thread, so it needs no lock.
Vantrell::Thread::Record* g_signalThread = nullptr;

uint32_t SignalThreadMain(void*)
{
    // A zero from Wait ends the thread. The handler runs here as ordinary thread code, not inside
    // a signal handler, so it may log, take locks and sleep. The next signal is fetched only once
    // the handler has returned.
    while (const int signal = g_signals.Wait())
        ShutdownHandler(signal);
    return 0;
}

bool StartSignalThread()
{
    if (g_signalThread)
        return true;
    // Opened before the thread exists, since the thread waits on it at once; closed again when the
    // thread cannot be created, so that a later call starts afresh.
    if (!g_signals.Open({SIGHUP, SIGINT, SIGTERM}))
        return false;
    if (!Vantrell::Thread::Create(&SignalThreadMain, nullptr, &g_signalThread, "Agent Signal Thread", 0, 0)) {
        g_signals.Close();
        return false;
    }
    return true;
}

void StopSignalThread()
{
    if (!g_signalThread)
        return;
    // Wake comes first, or Join would wait for a signal that may never arrive. Close comes last
    // because the thread uses g_signals until it has been joined.
    g_signals.Wake();
    Vantrell::Thread::Join(g_signalThread);
    Vantrell::Thread::Release(g_signalThread);
    g_signalThread = nullptr;
    g_signals.Close();
}

} // namespace

bool BlockShutdownSignals() { return Vantrell::Platform::BlockSignals({SIGHUP, SIGINT, SIGTERM}); }

void ShutdownHandler(int signal)
{
    LogAndPrint(kShutdownLogFile, 0, "ShutdownHandler called with signal = %d\n", signal);
    RequestShutdownAndWait();
    LogAndPrint(kShutdownLogFile, 0, "Exiting with code %d\n", GetAgentExitCode());
}

void RequestShutdownAndWait()
{
    AgentState* state = GetAgentState();
    // Cleared before the flag is set: in the other order the loop could end and AgentShutdown
    // could still find the command and restart an agent that was told to stop.
    state->ClearRestartCommand();
    state->RequestShutdown();
    // Up to 4500 sleeps of 1 ms, so at least 4.5 seconds when the loop does not end.
    for (int i = 0; i < 4500 && GetAgentExitCode() == kLoopRunning; ++i)
        Vantrell::Thread::Sleep(1);
}

// ---- Start-up

std::string StackLimitErrorMessage(int error)
{
    switch (error) {
    case EFAULT:
        return "Failed to set the stack limit: The address used for the argument is not correct.  In attempting to "
               "use an argument in a call, the system detected an address that is not valid\n";
    case EINVAL:
        return "Failed to set the stack limit: An invalid parameter/resource was found, or the new limits are outside "
               "of the bounds. This may also occur if the current usage is already higher than the limit.\n";
    case EPERM:
        return "Failed to set the stack limit: Permission denied.  An attempt was made to increase the hard limit, "
               "and the current user profile does not have *JOBCTL special authority.\n";
    case ENOTSUP:
        return "Failed to set the stack limit: This operation is not supported.  The operation, though supported in "
               "general, is not supported for the requested resource.\n";
    default: {
        char text[128];
        Vantrell::String::Format(text, sizeof text, "Failed to set the stack limit: Unknown error %d\n", error);
        return text;
    }
    }
}

void RaiseStackLimit()
{
    rlimit limit{};
    int error = 0;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        // Saved at once, because later library calls may overwrite errno.
        error = errno;
    } else {
        // Only the soft limit moves, up to the unchanged hard limit, which needs no privilege.
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_STACK, &limit) != 0)
            error = errno;
    }
    if (error != 0)
        LogAndPrint(kAgentErrorsLogFile, 0, "%s", StackLimitErrorMessage(error).c_str());
}

void SetUpCrashReporting()
{
    const Version::ProgramVersion version = GetAgentVersion();
    if (!version.IsValid())
        return;
    Vantrell::Debug::CrashConfig config;
    Vantrell::Debug::InitCrashConfig(&config, "Agent", Vantrell::Debug::MakeProjectNumber(13, 0), version.Build());
    const char* reporters[] = {"Faultmere.app", "Faultmere D.app"};
    Vantrell::Debug::LocateCrashReporter(&config, reporters, 2, GetDataFolder().c_str());
    Vantrell::Debug::InstallCrashHandlers(config);
}

// ---- The agent

void RunMainLoop()
{
    EventManager* events = GetEventManager();
    const AgentState* state = GetAgentState();
    // The flag is tested once a round: set just after the test, it takes effect after one more
    // Process and one more Wait.
    while (!state->IsShutdownRequested()) {
        events->Process();
        events->Wait(100);
    }
}

int32_t AgentMain()
{
    SetUpCrashReporting();
    Vantrell::Storage::RegisterStorageFactories();
    Admin::RegisteredActionCount(); // the administrator commands are registered before main
    Vantrell::System::Startup(0);

    int32_t result = 0;
    // The engine and the collector must exist before AgentInit runs. They are released in the
    // opposite order below, on every path.
    DownloadEngine* engine = DownloadEngine::Create();
    ResourceGarbageCollector* collector = ResourceGarbageCollector::Get();
    if (!collector) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Failed to initialize Agent Resource Garbage Collection.\n");
        result = -1;
    } else if (!AgentInit()) {
        // A failed AgentInit may have stopped at any of its steps, so the same teardown runs as
        // after a normal end.
        AgentShutdown();
        LogAndPrint(kAgentErrorsLogFile, 0, "Failed to initialize Agent.\n");
        UsageReport::Instance().Report(0, 0);
        result = -1;
    } else {
        EventManager* events = GetEventManager();
        auto* shutdownEvent = new AgentShutdownEvent;
        // This function's own reference keeps the event alive during registration; after Release
        // the pointer is not used again.
        shutdownEvent->AddRef();
        events->RegisterEvent(shutdownEvent);
        shutdownEvent->Release();
        auto* flushEvent = new AgentDatabaseFlushEvent;
        flushEvent->AddRef();
        events->RegisterEvent(flushEvent);
        flushEvent->Release();

        RunMainLoop();

        LogAndPrint(kAgentLogFile, 0, "Agent is shutting down\n");
        AgentShutdown();
    }

    if (collector)
        collector->Release();
    if (engine) {
        engine->Shutdown(); // presence flushed, torrent engine stopped within its bound
        engine->Release();
    }
    Vantrell::System::Shutdown();
    return result;
}

bool BuildRestartArguments(const AgentState& state, const std::vector<std::string>& processArguments,
                           std::string* out, size_t* badIndex)
{
    std::string text = state.RestartArguments();
    // Index 0 is the program itself and is skipped. State arguments "--a" with the process
    // arguments {"Agent", "--b", "--c"} give the three lines "--a", "--b", "--c". The output is
    // written only on success, so a refusal leaves it untouched.
    for (size_t i = 1; i < processArguments.size(); ++i) {
        const std::string& argument = processArguments[i];
        // Cutting or splitting an argument would change what the restarted agent is told
        // (a shortened "--db_path=" moves its database), so such an argument stops the
        // restart instead.
        if (argument.size() >= kRestartArgumentSize || argument.find('\n') != std::string::npos) {
            if (badIndex)
                *badIndex = i;
            return false;
        }
        if (!text.empty())
            text += '\n';
        text += argument;
    }
    *out = text;
    return true;
}

void AgentShutdown()
{
    // The server and the database are shut down before any successor is launched, since it would
    // use the same ones.
    ShutdownHttpServer();
    ResourceDatabaseService::Shutdown();
    Vantrell::Log::SetCallback(nullptr);

    AgentState* state = GetAgentState();
    // A copy taken once: clearing the command after this point no longer stops the restart.
    const std::string command = state->RestartCommand();
    if (command.empty())
        return;

    CommandLineArguments record;
    GetCommandLineArguments(&record);
    std::vector<std::string> arguments(record.arguments.begin(), record.arguments.end());
    std::string text;
    size_t bad = 0;
    if (!BuildRestartArguments(*state, arguments, &text, &bad)) {
        LogAndPrint(kAgentErrorsLogFile, 0,
                    "Not restarting Agent: argument %zu is %zu characters long or holds a line break, and cannot be "
                    "passed on unchanged\n",
                    bad, arguments[bad].size());
        return;
    }
    LogAndPrint(kAgentLogFile, 0, "Restarting Agent: %s\n%s\n***************************************\n",
                command.c_str(), text.c_str());
    int32_t pid = 0;
    // A failed launch is only logged; the exit code stays what AgentMain returns.
    if (!Vantrell::Process::LaunchCommandLine(command.c_str(), text.c_str(), nullptr, nullptr, 0, &pid, 0))
        LogAndPrint(kAgentErrorsLogFile, 0, "Failed to start the restart command: %s\n", command.c_str());
}

// ---- The process

uint32_t AgentLoopThreadMain(void*)
{
    if (!StartSignalThread())
        LogAndPrint(kAgentErrorsLogFile, 0, "Failed to set up the handling of shutdown signals\n");
    // Otherwise a write to a connection that the peer has closed would end the process instead of
    // returning an error.
    if (!Vantrell::Platform::IgnoreSignal(SIGPIPE))
        LogAndPrint(kAgentErrorsLogFile, 0, "Failed to set process to ignore SIGPIPE\n");
    // Stored after the whole teardown, so a waiting signal handler also waits for the download
    // engine and the core to stop.
    SetAgentExitCode(AgentMain());
    return 1;
}

int RunAgentProcess(int argc, char** argv)
{
    // Must precede every thread start: threads inherit the mask, and an unblocked one could take
    // the signal with its default action, which ends the process.
    BlockShutdownSignals();
    Vantrell::System::SetCommandLine(argc, argv);
    RaiseStackLimit();

    Vantrell::Thread::Record* loop = nullptr;
    if (!Vantrell::Thread::Create(&AgentLoopThreadMain, nullptr, &loop, "Main Agent Loop", 0, 0)) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Failed to start the thread \"Main Agent Loop\"\n");
        // Returned directly, since the stored exit code is still kLoopRunning.
        return -1;
    }
    Vantrell::Thread::Join(loop);
    Vantrell::Thread::Release(loop);
    // Stopped only after the loop has been joined, so signals are served during the teardown too.
    // A handler still polling sees the stored exit code and returns, which lets the join inside
    // finish.
    StopSignalThread();
    return GetAgentExitCode();
}

} // namespace Agent
