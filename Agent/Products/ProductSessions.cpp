// Game sessions of a product: starting a game, ending it and publishing the stored sessions.
#include "Agent/Core/AgentLog.h"
#include "Agent/Products/GameSessionResource.h"
#include "Agent/Products/Product.h"

namespace Agent {

bool Product::StartSession(Operation* operation, bool run64bit, std::vector<std::string>& arguments, int32_t& number)
{
    LogAndPrint(kAgentLogFile, 0, "Agent::Product::StartSession() - Begin Waiting\n");
    Vantrell::Lock::MutexLock(&actionMutex);
    LogAndPrint(kAgentLogFile, 0, "Agent::Product::StartSession() - End Waiting\n");

    arguments.insert(arguments.end(), launchArguments.begin(), launchArguments.end());
    if (optInFeedback && sideBySidePatching && trevane)
        arguments.emplace_back("--trevaneall");

    const Scoped<GameSession> session = GameSession::Launch(GetDefaultExecutableName(run64bit), arguments, trevane, run64bit);
    if (session) {
        Vantrell::Lock::MutexLock(&sessionMutex);
        number = NextSessionNumber();
        session->SetOperation(operation);
        sessions[number] = session;
        Vantrell::Lock::MutexUnlock(&sessionMutex);
    }
    Vantrell::Lock::MutexUnlock(&actionMutex);
    return bool(session);
}

void Product::EndSession(int32_t number, bool kill)
{
    Scoped<GameSession> ended;
    Vantrell::Lock::MutexLock(&sessionMutex);
    const auto found = sessions.find(number);
    if (found != sessions.end()) {
        if (kill && found->second)
            found->second->Kill();
        ended = found->second;
        sessions.erase(found);
    }
    Vantrell::Lock::MutexUnlock(&sessionMutex);
    // The session (its bring-to-front thread, its operation) goes here, outside the lock.
    ended.Reset();
}

void Product::AttachSessions(GameSessionRootResource& root)
{
    std::vector<int32_t> numbers;
    Vantrell::Lock::MutexLock(&sessionMutex);
    for (const auto& entry : sessions)
        numbers.push_back(entry.first);
    Vantrell::Lock::MutexUnlock(&sessionMutex);
    // The collection takes its own locks and the instances read the sessions again: the
    // numbers are taken first so that no node lock is taken inside session_mutex.
    for (int32_t number : numbers)
        root.AddSession(this, number);
}

} // namespace Agent
