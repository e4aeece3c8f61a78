#pragma once
// Initialisation of the agent: from the parsed command line to a serving process. Runs
// once, on "Main Agent Loop", after the core, the download engine and the resource garbage
// collector exist; false makes the agent shut down at once.
//
// In order: options (with the warnings for the unsafe network options), the core log
// callback, the administrator check, the resource database ("--db_path=", else the data
// folder's "agent.db"; the elevated agent keeps no file), version and branch, the top of
// the resource tree, the usage report, the check for an identical agent on the port file's
// port (which ends this one without binding anything), the self-update thread, the tasks
// restored for their clients, the HTTP server with the named pipe, the bound port, the
// download engine's start, the client check that ends an unused agent, and the
// registration of a child agent with its parent.
#include <cstdint>

struct AgentOptions;

namespace Agent {

bool AgentInit();

// The elevated agent must run as root: false (logged) when the elevated flag is set and
// the process is not root. A root process logs "Agent is running as Administrator.".
bool CheckAdministratorMode();

// "--allowexternip" and "--nohttpauth" each log a warning; together they are refused
// (false, logged), since the API would then be open to the network without authorization.
bool CheckNetworkOptions(const AgentOptions& options);

// The core log facility's callback: "%s: %s\n" of the file name and the entry, to
// "Logs/AgentErrors.log" and standard output.
void LogToErrorFile(const char* fileName, const char* text);

// The database's factories for the stored node types of the service core.
void RegisterStoredNodeTypes();

// "/" (made and registered under a persistent key when the database has none) and its
// children: for the elevated agent only "/admin" (never stored); else "/agent" and the
// top-level collections, each made only when the root lacks it, with a persistent key.
// False without a database.
bool BuildResourceTree(bool elevated);

// "/agent" starts its self-update thread, when there is an "/agent".
void StartAgentUpdateThread();

// Gives "/agent" the bound port; a beta agent then asks the agent on the port that the
// port file named (when that is another one) to shut down. Finally the port becomes the
// agent's HTTP port.
void PublishHttpPort(int32_t port);

// An agent of this version and branch answers on the port that the port file names.
bool IsIdenticalAgentRunning();

} // namespace Agent
