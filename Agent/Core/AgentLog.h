#pragma once
// The agent's log files: one small wrapper over the core log facility (System/Log.h).
//
// Every run of the agent writes its own set of files: the run stamp (the local time of the
// first log call, "%04d%02d%02d-%02d%02d%02d%03d") is inserted with a dash before the
// extension of every file name, so "Logs/Agent.log" is written as
// "Logs/Agent-20240131-235959123.log". Names are relative to the log facility's base
// directory (the folder that holds the application bundle). All the agent's files go
// through core channel 0 and follow its options (time prefix, master switch).
//
// The files in use: "Logs/Agent.log" (start-up, shutdown, events, options, root resource,
// products, tasks), "Logs/AgentErrors.log" (errors of every part and the core's callback
// channel), "Logs/AgentDownload.log" (fetches and downloads), "Logs/AgentUpdate.log"
// (update tasks), "Logs/AgentClient.log" (child agents), "Logs/AgentInstallDebug.log" (the
// installer's debug lines) and "Shutdown.log" (signals and termination).
//
// Formats are always the caller's constant texts; outside text goes in as a "%s" argument.
#include "System/Strings.h"

#include <cstdarg>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* kAgentLogFile = "Logs/Agent.log";
inline constexpr const char* kAgentErrorsLogFile = "Logs/AgentErrors.log";
inline constexpr const char* kAgentDownloadLogFile = "Logs/AgentDownload.log";
inline constexpr const char* kAgentUpdateLogFile = "Logs/AgentUpdate.log";
inline constexpr const char* kAgentClientLogFile = "Logs/AgentClient.log";
inline constexpr const char* kAgentInstallDebugLogFile = "Logs/AgentInstallDebug.log";
inline constexpr const char* kShutdownLogFile = "Shutdown.log";

// Size of the buffer that LogV builds the per-run name in.
inline constexpr size_t kAgentLogNameSize = 1024;
// The run stamp: 18 characters in a 20-byte buffer.
inline constexpr size_t kRunStampSize = 20;

// Writes one entry, printf style, to the per-run file for the name on the core channel
// (every caller passes 0). No newline is added.
void Log(const char* fileName, int32_t channel, const char* format, ...) VANTRELL_PRINTF(3, 4);
void LogV(const char* fileName, int32_t channel, const char* format, va_list args) VANTRELL_PRINTF(3, 0);

// Log, then the same text to standard output: most agent messages go to both. Nothing is
// echoed while standard output is closed or the null device.
void LogAndPrint(const char* fileName, int32_t channel, const char* format, ...) VANTRELL_PRINTF(3, 4);

// The per-run name of a file name: a dash and the run stamp inserted before the last '.'
// of the name (also when that '.' lies in a folder part), or appended when there is none.
// Bounded by the buffer size and always terminated; a null or empty buffer writes nothing.
void BuildLogFileName(const char* fileName, char* out, size_t size);

// The run stamp, made once per process from the local time of the first call.
const char* GetRunStamp();

// Closes every open log file so that their text is on disk; the next entry reopens its
// file and appends.
void FlushAgentLogs();

// A request body as the log may show it: at most the first kLoggedBodyBytes, then
// "... (N bytes)" with the whole length when it was cut; the values of JSON members whose
// name holds "authorization" or "token" (any case), and every run of 32 or more
// hexadecimal digits, are masked with '*'.
inline constexpr size_t kLoggedBodyBytes = 4096;
std::string LoggableBody(const char* body, size_t length);
