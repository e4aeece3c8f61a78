#pragma once
// Test help for the agent's log files: the log facility writes into a temporary folder for
// the whole test program, and a log file's text can be read back.
#include <string>

// The folder the agent's log files of this test program go to (with a trailing '/').
const std::string& AgentLogTestFolder();

// The text of the per-run file of a log file name, as the log facility wrote it; empty
// when the facility never wrote that file.
std::string ReadAgentLog(const char* fileName);
