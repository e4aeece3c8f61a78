#pragma once
// OVERVIEW: one launched game process of a product. The record keeps what was started (path,
// arguments, 64-bit choice), the process id and its start time, and, for launchers that hand
// over to the real game, the child that was found. While it lives it holds its game-session
// operation, so the conflict table sees the running game.
#include "Agent/Core/Scoped.h"
#include "Agent/Products/Operation.h"
#include "System/Lock.h"
#include "System/Thread.h"
#include "System/Time.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

struct GameSessionRecord {
    int32_t pid = 0;
    std::string launchPath;
    // The arguments joined with '\n', double quotes removed.
    std::string launchArguments;
    Scoped<Operation> operation;
    bool hasChild = false;
    int32_t childPid = 0;
    std::string childPath;
    bool childSearchDone = false;
    std::atomic<bool> stop{false};
    bool run64bit = false;
    // When the process of GetPid() started (0: unknown); whoever sets childPid sets it anew.
    // A stored pid is trusted only while it matches.
    Vantrell::Time::Timestamp startTime = 0;
    // A descriptor of the launched process for a session started in this run (-1 otherwise):
    // signals go through it, so they cannot reach a process that reused the pid.
    int pidfd = -1;
    // "BringToFront Thread", while it runs.
    Vantrell::Thread::Record* bringToFront = nullptr;
};

class GameSession : public Vantrell::Lock::RefCounted {
public:
    // The arguments are stored joined and without double quotes. A start time of 0 is read
    // from the running process.
    GameSession(int32_t pid, const std::string& launchPath, const std::string& launchArguments, bool hasChild,
                bool run64bit, Vantrell::Time::Timestamp startTime = 0);
    ~GameSession() override;

    // Starts the program (an executable or a bundle) with the arguments, each handed over as
    // one argument; then the bring-to-front thread. None when the launch failed (logged) or
    // when an argument is empty or holds a control character.
    static Scoped<GameSession> Launch(const std::string& path, const std::vector<std::string>& arguments,
                                      bool hasChild, bool run64bit);
    // Ends the game with SIGKILL when it runs. The pid is signalled only through the held
    // descriptor, or after /proc shows the session's program (or its child's) with the
    // recorded start time; a pid that fails the check is left alone. True when a signal went.
    bool Kill();

    // False for an empty launch path; true while a process started from the launch path
    // runs; else, for a launcher, true while its child is looked for and then while a
    // process started from the child path runs.
    bool IsRunning() const;
    // The child's pid when one was found, else the launched process's.
    int32_t GetPid() const;
    // True when the process behind GetPid() still has the recorded start time: the pid was
    // not reused by another program. Callers check it before they signal the pid.
    bool IsSameProcess() const;

    const std::string& GetLaunchPath() const { return record_.launchPath; }
    void SetLaunchPath(const std::string& path) { record_.launchPath = path; }
    const std::string& GetLaunchArguments() const { return record_.launchArguments; }
    bool Is64Bit() const { return record_.run64bit; }
    Vantrell::Time::Timestamp GetStartTime() const { return record_.startTime; }
    void SetOperation(Operation* operation) { record_.operation = operation; }
    Operation* GetOperation() const { return record_.operation.get(); }
    GameSessionRecord& Record() { return record_; }
    // Looks once for the launcher's child and records it; true when none is needed.
    bool CheckChildPid();

private:
    GameSessionRecord record_;
};

} // namespace Agent
