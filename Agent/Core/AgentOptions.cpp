/*
 * Turns the process's arguments into the one shared options block. Parse fetches the argument list
 * and hands it to the finders, which scan it afresh for each option, so order matters only among
 * repeats of the same option. The two number finders share one lookup and one decimal reader,
 * while flags and texts have their own scans. LogArguments fetches the list again for printing.
 */
#include "Agent/Core/AgentOptions.h"

#include "Agent/Core/AgentLog.h"
#include "System/Strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the defaults of its member initializers until Parse runs; no lock guards it.
AgentOptions g_options;

// The text after the prefix of the first argument (from argument 1) that begins with it.
const char* FindOptionValue(const CommandLineArguments& arguments, const char* prefix)
{
    const size_t prefixLength = Vantrell::String::Length(prefix);
    for (size_t i = 1; i < arguments.Count(); ++i) {
        // The result points into the argument itself: "--port=80" gives "80", and a bare "--port="
        // gives an empty text, not the null that means no match.
        if (Vantrell::String::EqualNI(arguments[i], prefix, prefixLength))
            return arguments[i] + prefixLength;
    }
    return nullptr;
}

// The C library's decimal reading (blanks, sign, digits up to the first other character),
// clamped to 32 bits instead of overflowing.
int32_t DecimalValue(const char* text)
{
    // strtoll stops at the limits of long long, so the tests below also catch numbers too long for
    // 64 bits.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

namespace Agent {
AgentOptions& GetOptions()
{
    return g_options;
}
} // namespace Agent

int32_t FindIntOption(const CommandLineArguments& arguments, const char* prefix, int32_t defaultValue)
{
    const char* value = FindOptionValue(arguments, prefix);
    return value != nullptr ? DecimalValue(value) : defaultValue;
}

int32_t FindPortOption(const CommandLineArguments& arguments, const char* prefix, int32_t defaultValue)
{
    const char* value = FindOptionValue(arguments, prefix);
    if (value == nullptr)
        return defaultValue;
    const int32_t port = DecimalValue(value);
    // 0 names no port: nothing is ignored.
    if (*value && std::strspn(value, "0") == std::strlen(value))
        return 0;
    // An empty value is refused here too, since the zero test above needs at least one character;
    // "abc" reads as 0 and is refused, while "80x" passes as 80.
    if (port < 1 || port > 65535) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Option %s%s ignored: a port lies in 1-65535\n", prefix, value);
        return defaultValue;
    }
    return port;
}

bool FindFlagOption(const CommandLineArguments& arguments, const char* name, bool defaultValue)
{
    for (size_t i = 1; i < arguments.Count(); ++i) {
        if (Vantrell::String::EqualI(arguments[i], name))
            return true;
    }
    return defaultValue;
}

void FindTextOption(const CommandLineArguments& arguments, const char* prefix, char* destination, size_t size)
{
    const size_t prefixLength = Vantrell::String::Length(prefix);
    for (size_t i = 1; i < arguments.Count(); ++i) {
        if (!Vantrell::String::EqualNI(arguments[i], prefix, prefixLength))
            continue;
        const char* value = arguments[i] + prefixLength;
        // The strict comparison leaves room for the terminator: the 32-byte locale takes at most
        // 31 characters.
        if (Vantrell::String::Length(value) < size)
            Vantrell::String::Copy(destination, value, size);
    }
}

void LogArguments()
{
    CommandLineArguments arguments;
    GetCommandLineArguments(&arguments);
    for (size_t i = 0; i < arguments.Count(); ++i)
        LogAndPrint(kAgentLogFile, 0, "Argument[%d]: '%s'\n", static_cast<int>(i), arguments[i]);
}

void AgentOptions::Parse(AgentOptions& options)
{
    CommandLineArguments arguments;
    GetCommandLineArguments(&arguments);

    options.port = FindPortOption(arguments, "--port=", 0);
    options.parentPort = FindPortOption(arguments, "--adminport=", 0);
    // A missing, zero or refused "--adminport=" leaves 0 and lets "--betaport=" count; with
    // "--adminport=5000" the other is not looked up.
    if (options.parentPort < 1)
        options.parentPort = FindPortOption(arguments, "--betaport=", 0);
    else
        options.elevated = 1;

    // The current value serves as the default, so a flag can only switch a field on.
    options.allowGamePost = FindFlagOption(arguments, "--allowgamepost", options.allowGamePost != 0);
    options.allowExternalAddresses = FindFlagOption(arguments, "--allowexternip", options.allowExternalAddresses != 0);
    options.noHttpAuthorization = FindFlagOption(arguments, "--nohttpauth", options.noHttpAuthorization != 0);
    options.testElevatedAgent = FindFlagOption(arguments, "--testagentadmin", options.testElevatedAgent != 0);

    FindTextOption(arguments, "--db_path=", options.databasePath, sizeof options.databasePath);
    FindTextOption(arguments, "--locale=", options.locale, sizeof options.locale);

    options.autoCloseDelay = FindIntOption(arguments, "--autoclosedelay=", options.autoCloseDelay);

    LogArguments();
}
