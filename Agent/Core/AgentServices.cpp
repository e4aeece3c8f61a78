#include "Agent/Core/AgentServices.h"

#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceDatabaseFile.h"
#include "System/File.h"
#include "System/Platform/BundleLocation.h"

namespace Agent {

// ---- Download engine

namespace {
Vantrell::Lock::Mutex* EngineMutex()
{
    static Vantrell::Lock::Mutex* mutex = [] {
        auto* created = new Vantrell::Lock::Mutex;
        Vantrell::Lock::MutexInit(created);
        return created;
    }();
    return mutex;
}
DownloadEngine* g_engine = nullptr; // the process's reference; guarded by EngineMutex
} // namespace

DownloadEngine* DownloadEngine::Create()
{
    Vantrell::Lock::MutexLock(EngineMutex());
    if (!g_engine) {
        g_engine = new DownloadEngine;
        g_engine->AddRef();
    }
    g_engine->AddRef();
    DownloadEngine* engine = g_engine;
    Vantrell::Lock::MutexUnlock(EngineMutex());
    return engine;
}

DownloadEngine* DownloadEngine::Instance()
{
    Vantrell::Lock::MutexLock(EngineMutex());
    DownloadEngine* engine = g_engine;
    if (engine)
        engine->AddRef();
    Vantrell::Lock::MutexUnlock(EngineMutex());
    return engine;
}

void DownloadEngine::SignalStart() { started_.store(true); }

// ---- Resource database

namespace ResourceDatabaseService {

void Shutdown()
{
    // Without a database there is nothing to abort or save, but the long operations are
    // still waited for.
    if (!ResourceDatabase::Instance())
        ConcurrencyGuard::WaitForIdle();
    ResourceDatabase::Shutdown();
}

bool Save() { return SaveResourceDatabase(); }

} // namespace ResourceDatabaseService

} // namespace Agent
