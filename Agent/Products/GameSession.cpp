#include "Agent/Products/GameSession.h"

#include "System/Process.h"

#include <algorithm>

namespace Agent {

GameSession::GameSession(int32_t pid, const std::string& launchPath, const std::string& launchArguments,
                         bool hasChild, bool run64bit, Vantrell::Time::Timestamp startTime)
{
    record_.pid = pid;
    record_.launchPath = launchPath;
    record_.launchArguments = launchArguments;
    record_.launchArguments.erase(
        std::remove(record_.launchArguments.begin(), record_.launchArguments.end(), '"'),
        record_.launchArguments.end());
    record_.hasChild = hasChild;
    record_.run64bit = run64bit;
    record_.startTime = startTime != 0 || pid <= 0 ? startTime : Vantrell::Process::GetStartTime(pid);
}

GameSession::~GameSession() { record_.stop = true; }

bool GameSession::IsRunning() const
{
    if (record_.launchPath.empty())
        return false;
    if (Vantrell::Process::IsApplicationRunning(record_.launchPath.c_str(), false))
        return true;
    if (!record_.hasChild)
        return false;
    if (!record_.childSearchDone)
        return true;
    return !record_.childPath.empty() && Vantrell::Process::IsApplicationRunning(record_.childPath.c_str(), false);
}

int32_t GameSession::GetPid() const { return record_.childPid != 0 ? record_.childPid : record_.pid; }

bool GameSession::IsSameProcess() const
{
    const int32_t pid = GetPid();
    if (pid <= 0 || record_.startTime == 0)
        return false;
    return Vantrell::Process::GetStartTime(pid) == record_.startTime;
}

} // namespace Agent
