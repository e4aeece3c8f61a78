#pragma once
// Initialisation of the agent: from the parsed command line to a serving process. Runs
// once, on "Main Agent Loop", after the core, the download engine and the resource garbage
// collector exist; false makes the agent shut down at once.
namespace Agent {

bool AgentInit();

// The elevated agent must run as root: false (logged) when the elevated flag is set and
// the process is not root. A root process logs "Agent is running as Administrator.".
bool CheckAdministratorMode();

// The core log facility's callback: "%s: %s\n" of the file name and the entry, to
// "Logs/AgentErrors.log" and standard output.
void LogToErrorFile(const char* fileName, const char* text);

} // namespace Agent
