#include "Agent/Core/AgentServices.h"

#include "Agent/Core/AgentUtil.h"
#include "System/File.h"
#include "System/Platform/BundleLocation.h"

namespace Agent {

// ---- Crash handling

uint32_t MakeProjectNumber(uint32_t project, uint32_t subProject)
{
    return ((((project % 100) + 1900) * 100 + subProject % 10) * 10 + 1) * 10 + 1;
}

std::string LocateCrashReporter(const std::vector<std::string>& names, const std::string& folder)
{
    for (const std::string& name : names) {
        std::string bundle = folder;
        if (!bundle.empty() && bundle.back() != '/')
            bundle += '/';
        bundle += name;
        if (Vantrell::File::GetFileType(bundle.c_str()) != Vantrell::File::kTypeDirectory)
            continue;
        const std::string executable = Vantrell::Platform::BundleExecutablePath(bundle);
        if (!executable.empty() && Vantrell::File::GetFileType(executable.c_str()) != Vantrell::File::kTypeMissing)
            return executable;
    }
    return {};
}

bool InstallCrashHandlers(const CrashConfig&)
{
    // The crash facility is not built yet: no handler is installed.
    return false;
}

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

// ---- Resource garbage collector

ResourceGarbageCollector* ResourceGarbageCollector::Get()
{
    // No node is released into a collector yet, so the collector has no thread to run.
    static ResourceGarbageCollector* collector = [] {
        auto* created = new ResourceGarbageCollector;
        created->AddRef(); // the process's reference
        return created;
    }();
    collector->AddRef();
    return collector;
}

// ---- Resource database

namespace ResourceDatabaseService {

void Shutdown()
{
    // No database is open yet, so there is nothing to abort, save or destroy; the wait for
    // the long operations is the real one.
    ConcurrencyGuard::WaitForIdle();
}

bool Save()
{
    return false; // no database to save
}

} // namespace ResourceDatabaseService

// ---- Local HTTP server and named pipe

void ShutdownHttpServer()
{
    // Nothing was started: the server is not built yet.
}

} // namespace Agent
