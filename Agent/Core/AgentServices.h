#pragma once
// The services that the agent's start-up and shutdown call and that other components of
// the agent provide: the download engine, the resource garbage collector,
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

// ---- Crash handling: Vantrell::Debug::InstallCrashHandlers (System/Debug.h)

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
