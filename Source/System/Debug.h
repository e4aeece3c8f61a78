#pragma once
// Assertions, fatal error reports and crash handling: the core library's last line of
// defence.
//
// An assertion hands a failed check to a replaceable handler; the default one writes a line
// to standard error and to "Errors/Assert.log" beside the bundle, then aborts. A fatal
// report fills the one process-wide ErrorReport record (titles and the critical-error
// message), runs the registered report handlers and ends the process with the record's
// exit code; only the first report of a process runs.
//
// Crash handling (InstallCrashHandlers) catches faults of every thread (see
// System/Platform/FaultSignals.h). A dedicated crash thread then stops the other threads,
// fills the report from the faulting thread's registers, writes a crash log
// "<local time> Error.txt" into "Errors" (header, critical-error message, project block,
// registers, stacks of every thread, loaded modules, memory around the instruction and
// stack pointers), starts the crash reporter with the log's path and ends the process with
// exit code 1. Everything the crash path needs is prepared at installation: it allocates
// nothing and starts no process before the log is written, and a watchdog ends the process
// with exit code 1 should the report itself hang.
#include "System/Strings.h"

#include <cstddef>
#include <cstdint>

namespace Vantrell::Debug {

// ---- Error reports

inline constexpr uint32_t kFatalException = 0x13370001;
inline constexpr uint32_t kAssertionFailure = 0x13370002;
inline constexpr int kMaxReportHandlers = 15;

struct ThreadContext;

// The report's texts, one static area per process.
struct ErrorTexts {
    char summary[128];
    char title[128];
    char message[2048];
    char programPath[1024];
    char programFolder[1024];
    char programName[64];
    char time[64];
    char errorsFolder[1024];
};

struct ErrorReport {
    uint32_t reserved0;
    const char* text;        // source file of an assertion, or the short exception text
    uint32_t reserved1;
    int32_t line;            // -1 for exceptions
    uint32_t errorNumber;
    uint32_t reserved2;
    int32_t exitCode;
    const char* description; // failed expression, or the long exception description
    ThreadContext* threadContext;
    ErrorTexts* texts;
};

using ReportAction = void (*)(ErrorReport* report);
using ReportPredicate = bool (*)(ErrorReport* report);

// The record, or null when a report is already under way.
ErrorReport* BeginErrorReport(uint32_t errorNumber);
// Gives a claimed record back (nothing when the record is not the claimed one).
void ReleaseErrorReport(ErrorReport* report);
// Runs the report: false when another report is running, else ends the process.
bool ReportError(ErrorReport* report);
bool ReportErrorWith(uint32_t errorNumber, const char* text, int32_t line, const char* description, int32_t exitCode);
bool AddReportHandler(ReportAction action, ReportPredicate predicate);
bool AddReportAction(ReportAction action);

// "Fatal Exception", "Assertion Failure" or "Unknown Error".
const char* ErrorName(uint32_t errorNumber);
// The summary line: text, "(line)" when the line is positive, " : error <n>: ", the title.
void FormatErrorText(const ErrorReport& report, char* out, size_t size);
// The critical-error block of the report.
void FormatCriticalError(const ErrorReport& report, char* out, size_t size);

// Called right before a report ends the process (the crash handling flushes the log
// files there). Null removes it.
void SetBeforeExitHook(void (*hook)());

// ---- Assertions

using AssertHandler = void (*)(const char* expression, const char* message, const char* file, int32_t line);

void Assert(const char* expression, const char* message, const char* file, int32_t line);
void AssertWithoutMessage(const char* expression, const char* file, int32_t line);
void SetAssertHandler(AssertHandler handler);
void AssertFailed(const char* expression, const char* message, const char* file, int32_t line);
// The line the default handler writes ("%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion
// failed: %s  \"%s\"\n", UTC); the handler then also appends it to Errors/Assert.log.
void FormatAssertLine(char* out, size_t size, const char* expression, const char* message, const char* file,
                      int32_t line);
void ShortenSourcePath(const char* path, char* out, size_t outSize);
void BreakIntoDebugger();
void WriteStderr(const char* text);
void PrintToStderr(const char* format, ...) VANTRELL_PRINTF(1, 2);

// ---- Crash log writer

class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void Write(const char* format, ...) VANTRELL_PRINTF(2, 3) = 0;
};

// Writes each line (at most 508 characters and "\n") with one write call.
class FileLogWriter final : public ILogWriter {
public:
    explicit FileLogWriter(int descriptor = -1) : descriptor_(descriptor) {}
    void Write(const char* format, ...) override VANTRELL_PRINTF(2, 3);
    int descriptor_;
};

// ---- Crash configuration and handling

struct CrashConfig {
    char reporterPath[1024];
    char programFolder[1024];
    char projectName[64];
    char configurationName[64];
    uint32_t projectNumber;
    int32_t build;
};

// (((project % 100) + 1900) * 100 + subProject % 10) * 10 + 1) * 10 + 1: 19130011 for
// project 13, sub-project 0.
uint32_t MakeProjectNumber(uint32_t project, uint32_t subProject);
void InitCrashConfig(CrashConfig* config, const char* projectName, uint32_t projectNumber, int32_t build);
// Picks the first candidate bundle in the folder whose executable exists and may be
// trusted: the folder, the bundle's folders and the program owned by root or by this
// user, none writable by group or others. The path stays empty when none qualifies.
void LocateCrashReporter(CrashConfig* config, const char* const* names, int count, const char* folder);
// Installs crash handling unless disabled (VANTRELL_DISABLE_EXCEPTION_HANDLER, the stand-in
// of the user default "DisableExceptionHandler", set to "1", "true" or "YES"). False when
// nothing was installed.
bool InstallCrashHandlers(const CrashConfig& config);
bool InstallCrashReporting(const char* projectName, const char* configurationName, uint32_t projectNumber,
                           int32_t build);
bool InstallReleaseCrashReporting(const char* projectName, uint32_t projectNumber, int32_t build);
bool CrashHandlersInstalled();
const CrashConfig& GetCrashConfig();

// Values the process holds as secrets (client tokens, in their raw and text forms): where
// one shows in the character column of a memory dump, the crash log masks it with '*' (the
// hex bytes stay, for triage). At most 128 are kept, the oldest replaced first; values of
// 8 to 63 bytes.
void AddCrashSecret(const void* bytes, size_t length);
void RemoveCrashSecret(const void* bytes, size_t length);

// The exception description of a fault, as the crash log's "Exception" line shows it
// (the system's exception names: "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010", ...).
void DescribeFault(int signal, int code, uintptr_t address, char* out, size_t size);

// Report handlers of the crash handling.
void WriteCrashReport(ErrorReport* report);
void LaunchCrashReporter(ErrorReport* report);
FileLogWriter* OpenCrashLog(const char* kind, const char* message, ErrorReport* report);
const char* GetCrashLogPath();
void WriteReportHeader(uint32_t flags, ILogWriter* writer, const char* title, ErrorReport* report);
void WriteProjectInfo(char* buffer, size_t size);
void WriteTextCRLF(int descriptor, const char* text);
bool GetMachineName(char* buffer, size_t size);
bool GetUserName(char* buffer, size_t size);

// ---- Crash report body

struct RegisterValue {
    uint8_t flags; // 0x08/0x10/0x20/0x40 width, 0x01 filled
    char name[7];
    uint64_t value;
    uint32_t reserved[2];
};

struct ThreadContext {
    uintptr_t stackPointer;
    uintptr_t framePointer;
    uintptr_t instructionPointer;
    uint32_t registerCount;
    RegisterValue registers[128];
    uint32_t threadId;
    uint32_t reserved;
};

struct StackFrame {
    uintptr_t codeAddress;
    uintptr_t framePointer;
    uintptr_t returnSlot;
    uintptr_t argumentFlags;
    uintptr_t arguments[4];
};

inline constexpr int kMaxFrames = 50;
inline constexpr int kMaxThreads = 100;

struct ThreadStack {
    uint32_t threadId;
    uintptr_t stackBase;
    uintptr_t stackSize;
    int32_t frameCount;
    StackFrame frames[kMaxFrames];
};

struct FrameDescription {
    char module[80];
    char symbol[256];
    uint32_t offset;
    char file[80];
    int32_t line;
};

enum : uint32_t {
    kDumpAll = 0x1,
    kDumpRegisters = 0x10000,
    kDumpSelectsNothing = 0x20000,
    kDumpStacks = 0x80000,
    kDumpCode = 0x100000,
    kDumpStack = 0x200000,
    kDumpModules = 0x400000,
};

// The whole body of a crash log.
void DumpThreads(uint32_t flags, ILogWriter* writer, void* reserved, ThreadContext* context);
// Registers of a stopped thread into a context.
void FillContext(ThreadContext* context, const void* cpuRegisters, uint32_t threadId);
int BacktraceThread(uint32_t* threadIdOut, StackFrame* frames, int maxFrames, const ThreadContext* context, int skip,
                    uint32_t flags);
int CaptureStack(ThreadStack* entry, const ThreadContext* context, int skip, uint32_t flags);
void WriteThreadFrames(ILogWriter* writer, const ThreadStack& stack, uint32_t flags);
void DescribeAddress(FrameDescription* description, uintptr_t address, uint32_t flags);
void LookupSymbolName(uintptr_t address, char* symbol, size_t symbolSize, uint32_t* offset, char* file,
                      size_t fileSize, int32_t* line);
bool LookupSymbol(uintptr_t address, char* out, size_t size);
void WriteModuleList(ILogWriter* writer);
void HexDump(ILogWriter* writer, uintptr_t address, size_t length, bool markStart);
void WriteRule(ILogWriter* writer, char character, bool wide);
void WriteBanner(ILogWriter* writer, const char* title);
bool IsMemoryReadable(uintptr_t address, size_t length);

// Sets up what the body needs at crash time (symbol tables); part of InstallCrashHandlers.
void PrepareCrashReportBody();
// The threads stopped for the report (filled by the crash thread before the body is
// written); outside a crash the body lists no other thread.
void SetStoppedThreads(const void* table, int count);

} // namespace Vantrell::Debug
