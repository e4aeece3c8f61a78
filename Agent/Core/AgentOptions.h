#pragma once
// The agent's command-line options: one process-wide block (Agent::GetOptions), filled once
// at the start of initialisation by AgentOptions::Parse.
//
// | option              | field                          | default |
// | "--allowgamepost"   | allowGamePost                  | 0       |
// | "--allowexternip"   | allowExternalAddresses         | 0       |
// | "--nohttpauth"      | noHttpAuthorization            | 0       |
// | "--testagentadmin"  | testElevatedAgent              | 0       |
// | "--locale="         | locale                         | "enUS"  |
// | "--db_path="        | databasePath                   | ""      |
// | "--port="           | port (0: the server chooses)   | 0       |
// | "--adminport=", else "--betaport=" | parentPort      | 0       |
// | (an "--adminport=" of 1 or more) | elevated          | 0       |
// | "--autoclosedelay=" | autoCloseDelay (seconds)       | 10      |
//
// Options are matched without regard to case and the program path (argument 0) is never
// read as one. Other arguments ("--show" among them) are ignored.
#include "System/SystemInfo.h"

#include <cstddef>
#include <cstdint>

struct AgentOptions {
    static constexpr size_t kLocaleSize = 32;
    static constexpr size_t kDatabasePathSize = 2048;

    uint8_t allowGamePost = 0;
    uint8_t allowExternalAddresses = 0;
    uint8_t noHttpAuthorization = 0;
    uint8_t testElevatedAgent = 0;
    char locale[kLocaleSize] = "enUS";
    char databasePath[kDatabasePathSize] = "";
    int32_t port = 0;
    int32_t parentPort = 0;
    uint8_t elevated = 0;
    int32_t autoCloseDelay = 10;

    // Fills the block from the process's arguments, then logs them (LogArguments). Port
    // values outside 1-65535 are refused with a line in "Logs/AgentErrors.log" and leave
    // the field's default.
    static void Parse(AgentOptions& options);
};

namespace Agent {
// The process-wide options block (exists for the whole process).
AgentOptions& GetOptions();
} // namespace Agent

// ---- The finders. Each skips argument 0 and compares without regard to case.

// The first argument that begins with the prefix gives the number: the decimal value of the
// rest (leading blanks and a sign accepted, stopping at the first non-digit, no digits give
// 0, values beyond the 32-bit range are clamped to it). Later ones are ignored. No match:
// the default.
int32_t FindIntOption(const CommandLineArguments& arguments, const char* prefix, int32_t defaultValue);
// True when an argument equals the name exactly (as a whole, case ignored), else the default.
bool FindFlagOption(const CommandLineArguments& arguments, const char* name, bool defaultValue);
// Every argument that begins with the prefix, in order: when the rest is shorter than the
// destination size it is copied there, so the last fitting one wins; longer values leave
// the destination as it was.
void FindTextOption(const CommandLineArguments& arguments, const char* prefix, char* destination, size_t size);
// A port option: as FindIntOption, but a value outside 1-65535 is refused (logged to
// "Logs/AgentErrors.log" and standard output) and gives the default.
int32_t FindPortOption(const CommandLineArguments& arguments, const char* prefix, int32_t defaultValue);

// Writes "Argument[%d]: '%s'\n" for every argument, from 0 (the program path), to
// "Logs/Agent.log" and standard output.
void LogArguments();
