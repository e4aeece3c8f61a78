#pragma once
// The services that the agent's start-up and shutdown call and that other components of
// the agent provide: crash handling, the download engine, the resource garbage collector,
// the resource database and the local HTTP server with its named pipe. Each is reached
// only through the calls below. Until its component is built, each call does the least
// that keeps start-up and shutdown working and never reports work as done that it did not
// do (docs/placeholders.md lists what each does now).
#include "Agent/Core/HttpServer.h"
#include "Agent/Core/ResourceGC.h"
#include "Agent/Download/DownloadEngine.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

// ---- Crash handling

struct CrashConfig {
    std::string projectName;
    uint32_t projectNumber = 0;
    int32_t build = 0;
    std::string reporterPath; // the crash reporter's executable, "" when none was found
};

// The decimal digits "19", the two-digit project code, the one-digit sub-project, then 1
// and 1: (((project % 100) + 1900) * 100 + subProject % 10) * 10 + 1) * 10 + 1.
uint32_t MakeProjectNumber(uint32_t project, uint32_t subProject);
// The executable of the first of the named bundles in the folder that exists, "" when
// none does.
std::string LocateCrashReporter(const std::vector<std::string>& names, const std::string& folder);
// Installs the crash handlers for the configuration; false when none were installed.
bool InstallCrashHandlers(const CrashConfig& config);

// ---- Download engine: Agent::DownloadEngine (Agent/Download/DownloadEngine.h)

// ---- Resource garbage collector: ResourceGarbageCollector (Agent/Core/ResourceGC.h)

// ---- Resource database

namespace ResourceDatabaseService {
// Aborts the running tasks, waits until no concurrency guard is held, saves "agent.db"
// unless saving was switched off, and destroys the database.
void Shutdown();
// Saves "agent.db"; false when nothing was saved.
bool Save();
} // namespace ResourceDatabaseService

// ---- Local HTTP server and named pipe: ShutdownHttpServer (Agent/Core/HttpServer.h)

} // namespace Agent
