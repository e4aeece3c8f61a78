/*
 * Turns failed checks and fatal errors into readable text and then ends the process. A fatal
 * report runs in a fixed order: the static record is claimed, filled by the caller, completed with
 * paths, time and texts, passed to the registered handlers and closed by the exit hook and _exit.
 * Assertions take a separate path through a replaceable handler, whose default aborts without
 * touching the report record. Both paths keep their state in process-wide atomics, so a second
 * report or assertion arriving meanwhile is turned away instead of waiting.
 */
#include "System/Debug.h"

#include "System/DebugInternal.h"

#include "System/SystemInfo.h"
#include "System/Time.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell::Debug {

// Set by the crash handling: bundle paths and the local-time offset worked out at
// installation, so that a report made on the crash thread needs no allocation and no lock.
ReportFacts gReportFacts = {};

namespace {

ErrorReport gReport;
ErrorTexts gTexts;
// Either null or &gReport: whoever swaps null for the address may write gReport and gTexts.
std::atomic<ErrorReport*> gOwner{nullptr};
// Goes from 0 to 1 once and is not reset, because the report that sets it ends in _exit.
std::atomic<int> gReporting{0};

struct HandlerPair {
    ReportAction action;
    ReportPredicate predicate;
};
HandlerPair gHandlers[kMaxReportHandlers];
std::atomic<int> gHandlerCount{0};
std::atomic<void (*)()> gBeforeExit{nullptr};

std::atomic<AssertHandler> gAssertHandler{AssertFailed};
std::atomic<int> gAssertInProgress{0};

bool AlwaysTrue(ErrorReport*)
{
    return true;
}

// Appends at out + used and returns the new length, held to size - 1 when the text was cut. With
// size 128, used 120 and 20 characters wanted, 140 becomes 127, and the next call sees 127 + 1 >=
// 128 and adds nothing. Calls can therefore be chained without checking each one.
size_t AppendFormat(char* out, size_t size, size_t used, const char* format, ...) VANTRELL_PRINTF(4, 5);
size_t AppendFormat(char* out, size_t size, size_t used, const char* format, ...)
{
    if (used + 1 >= size)
        return used;
    va_list args;
    va_start(args, format);
    const int wanted = String::VFormat(out + used, size - used, format, args);
    va_end(args);
    if (wanted < 0)
        return used;
    used += static_cast<size_t>(wanted);
    return used < size ? used : size - 1;
}

// Adds the offset to the timestamp first, so the UTC conversion yields local calendar fields.
void LocalCalendar(Time::Calendar* calendar)
{
    const int64_t offset = gReportFacts.valid ? gReportFacts.utcOffset : Time::GetUTCOffset();
    Time::ToCalendarUTC(Time::GetTimestamp() + offset, calendar);
}

} // namespace

// ---- Error reports

ErrorReport* BeginErrorReport(uint32_t errorNumber)
{
    ErrorReport* expected = nullptr;
    // The claim comes before the clearing below: a caller that loses must not wipe a record
    // another thread is filling.
    if (!gOwner.compare_exchange_strong(expected, &gReport))
        return nullptr;
    std::memset(&gReport, 0, sizeof gReport);
    std::memset(&gTexts, 0, sizeof gTexts);
    gReport.texts = &gTexts;
    gReport.errorNumber = errorNumber;
    if (errorNumber == kFatalException) {
        // A line of -1 makes FormatErrorText leave out the "(line)" part.
        gReport.line = -1;
        gReport.exitCode = 1;
    }
    return &gReport;
}

void ReleaseErrorReport(ErrorReport* report)
{
    // The exchange succeeds only if this record is the claimed one, so a stale or foreign pointer
    // changes nothing.
    ErrorReport* expected = report;
    gOwner.compare_exchange_strong(expected, nullptr);
}

const char* ErrorName(uint32_t errorNumber)
{
    switch (errorNumber) {
    case kFatalException:
        return "Fatal Exception";
    case kAssertionFailure:
        return "Assertion Failure";
    default:
        return "Unknown Error";
    }
}

void FormatErrorText(const ErrorReport& report, char* out, size_t size)
{
    if (!out || !size)
        return;
    out[0] = '\0';
    size_t used = AppendFormat(out, size, 0, "%s", report.text ? report.text : "");
    if (report.line > 0)
        used = AppendFormat(out, size, used, "(%u)", static_cast<unsigned>(report.line));
    used = AppendFormat(out, size, used, " : error %u: ", report.errorNumber);
    AppendFormat(out, size, used, "%s", report.texts ? report.texts->title : "");
}

void FormatCriticalError(const ErrorReport& report, char* out, size_t size)
{
    if (!out || !size)
        return;
    out[0] = '\0';
    const char* text = report.text ? report.text : "";
    const char* description = report.description ? report.description : "";
    size_t used = AppendFormat(out, size, 0, "This application has encountered a critical error:\n\n%s\n",
                               report.texts ? report.texts->title : "");
    used = AppendFormat(out, size, used, "Program:\t%s\n", report.texts ? report.texts->programPath : "");
    // The two text fields change meaning with the error number: source file and failed expression
    // for an assertion, short and long exception text for the rest.
    if (report.errorNumber == kAssertionFailure) {
        used = AppendFormat(out, size, used, "File:\t%s\nLine:\t%d\n", text, report.line);
        used = AppendFormat(out, size, used, "Expression:\t%s\n", description);
    } else {
        used = AppendFormat(out, size, used, "Exception:\t%s\n", text);
        used = AppendFormat(out, size, used, "\n%s\n\n", description);
    }
    if (report.threadContext)
        AppendFormat(out, size, used, "Crashed Thread:\t0x%08x\n", report.threadContext->threadId);
}

void SetBeforeExitHook(void (*hook)())
{
    gBeforeExit.store(hook);
}

// Does not return once it has won the flag. A handler that calls it again gets false at once,
// which prevents recursion.
bool ReportError(ErrorReport* report)
{
    int expected = 0;
    if (!report || !gReporting.compare_exchange_strong(expected, 1))
        return false;
    ErrorTexts* texts = report->texts;
    if (texts) {
        // The prepared facts spare the crash thread the bundle lookup; without them the paths are
        // asked for now.
        if (gReportFacts.valid) {
            String::Copy(texts->programPath, gReportFacts.programPath, sizeof texts->programPath);
            String::Copy(texts->programName, gReportFacts.programName, sizeof texts->programName);
            String::Copy(texts->programFolder, gReportFacts.programFolder, sizeof texts->programFolder);
        } else {
            System::GetBundlePaths(texts->programPath, sizeof texts->programPath, texts->programName,
                                   sizeof texts->programName, texts->programFolder, sizeof texts->programFolder);
        }
        Time::Calendar now;
        LocalCalendar(&now);
        String::Format(texts->time, sizeof texts->time, "%04d-%02d-%02d %02d.%02d.%02d", now.year, now.month, now.day,
                       now.hour, now.minute, now.second);
        // The folder holds crash logs with stack and memory bytes: only this user reads it.
        String::JoinPath(texts->errorsFolder, sizeof texts->errorsFolder, texts->programFolder, "Errors");
        // An existing folder is used only when it is this user's own and nobody else may
        // write into it; otherwise, as when it cannot be made, the program folder is used.
        struct stat info;
        // mkdir may fail with EEXIST, so the checks after it cover new and existing folders alike.
        // lstat looks at the entry itself, which means a symbolic link named "Errors" is not taken
        // for a directory.
        if ((mkdir(texts->errorsFolder, 0700) != 0 && errno != EEXIST) || lstat(texts->errorsFolder, &info) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            String::Copy(texts->errorsFolder, texts->programFolder, sizeof texts->errorsFolder);
        // A title set by the caller is kept. Otherwise the low 16 bits give the short number:
        // 0x13370002 becomes "ERROR #2 (0x13370002) Assertion Failure". This must precede the two
        // format calls, which copy the title.
        if (!texts->title[0])
            String::Format(texts->title, sizeof texts->title, "ERROR #%u (0x%08x) %s", report->errorNumber & 0xFFFF,
                           report->errorNumber, ErrorName(report->errorNumber));
        FormatErrorText(*report, texts->summary, sizeof texts->summary);
        FormatCriticalError(*report, texts->message, sizeof texts->message);
    }
    const int count = gHandlerCount.load();
    // The second bound matters because AddReportHandler can raise the count past the table for a
    // moment before taking it back.
    for (int i = 0; i < count && i < kMaxReportHandlers; ++i) {
        const HandlerPair pair = gHandlers[i];
        // A pair with a null predicate is skipped, not treated as unconditional; AddReportAction
        // supplies AlwaysTrue for that.
        if (pair.predicate && pair.predicate(report) && pair.action)
            pair.action(report);
    }
    if (void (*hook)() = gBeforeExit.load())
        hook();
    // _exit runs no atexit functions or static destructors and flushes no stdio buffers, so
    // anything that must reach disk belongs in a handler or the hook.
    _exit(report->exitCode);
}

bool ReportErrorWith(uint32_t errorNumber, const char* text, int32_t line, const char* description, int32_t exitCode)
{
    ErrorReport* report = BeginErrorReport(errorNumber);
    if (!report)
        return false;
    // Only the pointers are stored, so both strings must stay valid while the handlers run.
    report->text = text;
    report->line = line;
    report->errorNumber = errorNumber;
    report->description = description;
    report->exitCode = exitCode;
    return ReportError(report);
}

bool AddReportHandler(ReportAction action, ReportPredicate predicate)
{
    // The old count is the slot. With 15 handlers present the call gets slot 15, is refused and
    // lowers the count from 16 to 15 again.
    const int slot = gHandlerCount.fetch_add(1);
    if (slot >= kMaxReportHandlers) {
        gHandlerCount.fetch_sub(1);
        return false;
    }
    gHandlers[slot] = {action, predicate};
    return true;
}

bool AddReportAction(ReportAction action)
{
    return AddReportHandler(action, AlwaysTrue);
}

// ---- Assertions

void Assert(const char* expression, const char* message, const char* file, int32_t line)
{
    const AssertHandler handler = gAssertHandler.load();
    if (gAssertInProgress.fetch_add(1) != 0 || !handler) {
        gAssertInProgress.fetch_sub(1);
        return;
    }
    // The destructor lowers the counter on every way out of the handler call, an exception
    // included.
    struct Leave {
        ~Leave() { gAssertInProgress.fetch_sub(1); }
    } leave;
    handler(expression, message, file, line);
}

void AssertWithoutMessage(const char* expression, const char* file, int32_t line)
{
    Assert(expression, "", file, line);
}

void SetAssertHandler(AssertHandler handler)
{
    gAssertHandler.store(handler);
}

// Stops one short of outSize to leave room for the terminator: "src\a.cpp" with size 6 gives
// "src/a". A null path gives an empty text.
void ShortenSourcePath(const char* path, char* out, size_t outSize)
{
    if (!out || !outSize)
        return;
    // No source roots are registered, so the whole normalised path is shown.
    size_t i = 0;
    for (; path && path[i] && i + 1 < outSize; ++i)
        out[i] = path[i] == '\\' ? '/' : path[i];
    out[i] = '\0';
}

void FormatAssertLine(char* out, size_t size, const char* expression, const char* message, const char* file,
                      int32_t line)
{
    Time::Calendar now;
    Time::ToCalendarUTC(Time::GetTimestamp(), &now);
    char shortPath[256];
    ShortenSourcePath(file, shortPath, sizeof shortPath);
    String::Format(out, size, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", now.year,
                   now.month, now.day, now.hour, now.minute, now.second, shortPath, line,
                   expression ? expression : "", message ? message : "");
}

void AssertFailed(const char* expression, const char* message, const char* file, int32_t line)
{
    char text[2048];
    FormatAssertLine(text, sizeof text, expression, message, file, line);
    // Standard error comes first, so the message is out even if no log file can be opened.
    WriteStderr(text);
    char folder[512];
    if (System::GetApplicationDirectory(folder, sizeof folder)) {
        char errors[512];
        String::JoinPath(errors, sizeof errors, folder, "Errors");
        // The folder and its missing parents, only this user's.
        for (char* slash = std::strchr(errors + 1, '/');; slash = std::strchr(slash + 1, '/')) {
            // Cutting the text at each slash makes the parents one by one: "/opt/app/Errors" leads
            // to "/opt", "/opt/app" and then the whole path. The search starts at errors + 1 to
            // pass over the root slash.
            if (slash)
                *slash = '\0';
            // The result is ignored because existing folders fail too; a folder that is really
            // absent shows up when open fails.
            mkdir(errors, 0700);
            if (!slash)
                break;
            *slash = '/';
        }
        char path[600];
        String::Format(path, sizeof path, "%s/Assert.log", errors);
        for (char* c = path; *c; ++c)
            if (*c == '\\')
                *c = '/';
        // O_APPEND puts each write at the current end of the file, so processes sharing the log do
        // not overwrite one another's lines.
        const int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (log >= 0) {
            const size_t length = std::strlen(text);
            if (write(log, text, length) != static_cast<ssize_t>(length))
                WriteStderr("Assert.log: the line could not be written\n");
            close(log);
        }
    }
    BreakIntoDebugger();
    // Reached also when a debugger resumes after the trap, so the default handler does not return.
    std::abort();
}

void BreakIntoDebugger()
{
    // Only with a debugger attached: a trap without one would end the process first.
    char status[4096];
    FILE* file = std::fopen("/proc/self/status", "r");
    if (!file)
        return;
    bool traced = false;
    while (std::fgets(status, sizeof status, file))
        if (std::strncmp(status, "TracerPid:", 10) == 0) {
            // TracerPid is 0 when nobody traces the process. The 10 skips the label, and atoi
            // passes over the tab after it.
            traced = std::atoi(status + 10) != 0;
            break;
        }
    std::fclose(file);
    if (traced)
        raise(SIGTRAP);
}

void WriteStderr(const char* text)
{
    if (!text)
        return;
    size_t length = std::strlen(text);
    while (length > 0) {
        // write may take only part of the text: if 60 of 100 characters go out, the loop sends the
        // other 40. An interrupted call is repeated, while any other error or a count of 0 drops
        // the rest silently.
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void PrintToStderr(const char* format, ...)
{
    // The whole message, terminator included, has to fit these 4096 bytes to come out complete.
    char buffer[4096];
    va_list args;
    va_start(args, format);
    String::VFormat(buffer, sizeof buffer, format, args);
    va_end(args);
    WriteStderr(buffer);
}

} // namespace Vantrell::Debug
