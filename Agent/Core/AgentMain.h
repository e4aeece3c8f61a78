#pragma once
// The agent from process entry to process exit: the process-wide agent state, the thread
// "Main Agent Loop" with its signal handling, the order in which the services of the
// process are brought up and torn down, and the main loop that runs the agent's events.
//
// The main thread starts "Main Agent Loop" and waits for it; all agent work runs there, on
// the HTTP server's threads and on task threads. SIGHUP, SIGINT and SIGTERM are blocked in
// every thread and served by one signal thread; SIGPIPE is ignored.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Agent {

// The restart request and the shutdown flag. The restart command is set by the
// self-update path together with the flag; a signal clears it again.
class AgentState {
public:
    // The program to start once the agent has shut down ("" = no restart) and its extra
    // arguments, one per line.
    void SetRestart(const std::string& command, const std::string& arguments);
    void ClearRestartCommand();
    std::string RestartCommand() const;
    std::string RestartArguments() const;

    // Sets the flag that ends the main loop; it is never cleared.
    void RequestShutdown() { shutdown_.store(1); }
    bool IsShutdownRequested() const { return shutdown_.load() != 0; }

private:
    mutable std::mutex mutex_;
    std::string restartCommand_;
    std::string restartArguments_;
    std::atomic<uint8_t> shutdown_{0};
};

// Process-wide objects; each exists for the whole process. (The options block is
// Agent::GetOptions of Agent/Core/AgentOptions.h.)
AgentState* GetAgentState();
// The bound port of the agent's HTTP server; 0 until initialisation has bound it.
std::atomic<int32_t>* GetHttpPort();
// Version of the running bundle and the agent's branch ("retail", "beta", "debug", ...),
// written once by initialisation before the server threads start.
std::string* GetAgentVersionText();
std::string* GetAgentBranch();

// The agent's exit code: kLoopRunning while "Main Agent Loop" has not finished, then the
// result of AgentMain (0 after a normal shutdown, -1 after a failed start). The process
// ends with it as its status.
inline constexpr int32_t kLoopRunning = 65535;
int32_t GetAgentExitCode();

// The whole program as main runs it: blocks the shutdown signals, keeps the command line,
// raises the stack limit, starts "Main Agent Loop" and waits until it has ended; then
// ends the signal thread. Returns the agent's exit code.
int RunAgentProcess(int argc, char** argv);

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread (and so in every thread started
// from it later). main calls it before any thread starts.
bool BlockShutdownSignals();

// Sets the soft stack limit to the hard limit; a failure is logged and start-up goes on.
void RaiseStackLimit();
// The message for a failed write of the stack limit, by error number.
std::string StackLimitErrorMessage(int error);

// Body of "Main Agent Loop": starts the signal thread, ignores SIGPIPE, runs AgentMain and
// stores its result as the exit code. Returns 1.
uint32_t AgentLoopThreadMain(void* argument);

inline constexpr uint32_t kShutdownWaitMs = 4500;
// Serves one of SIGHUP, SIGINT and SIGTERM (on the signal thread): logs it, asks for the
// shutdown without restart and waits up to waitMs for the loop to finish. It logs
// "Exiting with code N" only when the loop has ended; otherwise it logs that the wait ran
// out with the loop still running.
void ShutdownHandler(int signal, uint32_t waitMs = kShutdownWaitMs);
// Clears the restart command, sets the shutdown flag and waits until the exit code is no
// longer kLoopRunning, polling every 1 ms, for at most waitMs. True when the loop ended.
bool RequestShutdownAndWait(uint32_t waitMs = kShutdownWaitMs);

// The agent from start to end; 0 after a normal shutdown, -1 after a failed start.
int32_t AgentMain();
// The teardown after the loop, and after a failed initialisation.
void AgentShutdown();
// Crash handling, when the running bundle's version is valid.
void SetUpCrashReporting();

// The arguments of the restart command: the restart arguments of the state, then the
// process's own arguments from the second one on, one per line, each whole however long.
// An argument holding a line break cannot be passed on unchanged: then false, with the
// offending argument's index in *badIndex.
bool BuildRestartArguments(const AgentState& state, const std::vector<std::string>& processArguments,
                           std::string* out, size_t* badIndex = nullptr);
inline constexpr size_t kRestartArgumentSize = 1024;

// ---- Test support

// The main loop: while the shutdown flag is clear, the due events, then a wait of at most
// 100 ms on the event manager's signal. Returns at once when the flag is already set.
void RunMainLoop();
// Replaces the exit code (tests of the shutdown waiters).
void SetAgentExitCode(int32_t code);

} // namespace Agent
