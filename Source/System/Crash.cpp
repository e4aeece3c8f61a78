// Crash handling: configuration, installation, the crash thread, the crash log file and
// the start of the crash reporter.
#include "System/Debug.h"

#include "System/DebugInternal.h"

#include "System/File.h"
#include "System/Log.h"
#include "System/Platform/BundleLocation.h"
#include "System/Platform/FaultSignals.h"
#include "System/Platform/MachineName.h"
#include "System/SystemInfo.h"
#include "System/Time.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace Vantrell::Debug {


namespace {

constexpr unsigned kWatchdogSeconds = 10;
constexpr int kStopWaitMs = 500;
constexpr int kStoppedCapacity = 256;

CrashConfig gConfig;
std::atomic<bool> gInstalled{false};
// The one writer that OpenCrashLog hands out. Static storage spares the crash path an allocation,
// and sharing it means one log is open at a time.
FileLogWriter gWriter;
// Empty until OpenCrashLog has made a log; LaunchCrashReporter starts nothing while it is empty.
char gCrashLogPath[1024];
void (*gProjectInfo)(char*, size_t) = nullptr;
// This and the user name are filled by the crash thread when it starts. An empty text means the
// name is not known.
char gMachineName[33];
char gUserName[257];
Platform::StoppedThread gStopped[kStoppedCapacity];

// The reporter's start, prepared at installation.
posix_spawnattr_t gSpawnAttributes;
posix_spawn_file_actions_t gSpawnActions;
bool gSpawnPrepared = false;

// Above 0 while a report header is being written; WriteReportHeader uses it to turn away a second
// entry.
std::atomic<int> gHeaderInProgress{0};

bool EnvironmentSwitch(const char* name)
{
    const char* value = std::getenv(name);
    return value && (!std::strcmp(value, "1") || !strcasecmp(value, "true") || !strcasecmp(value, "yes"));
}

// A folder or program the reporter's start may rely on: owned by root or this user, not a
// link, not writable by group or others.
bool IsTrustedPath(const char* path, bool wantDirectory)
{
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link fails the type test below instead of
    // being followed.
    if (lstat(path, &info) != 0)
        return false;
    if (wantDirectory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return false;
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from `folder` down to the reporter's program, and the program.
bool IsTrustedReporter(const char* folder, const char* executable)
{
    if (!folder || !*folder || !executable || !*executable)
        return false;
    const size_t folderLength = std::strlen(folder);
    // The character behind the prefix must be a slash, or "/Apps" would also match "/AppsX/r". A
    // folder given with a trailing slash is therefore refused.
    if (std::strncmp(executable, folder, folderLength) != 0 || executable[folderLength] != '/')
        return false;
    char path[1024];
    if (String::Copy(path, folder, sizeof path) != folderLength || !IsTrustedPath(path, true))
        return false;
    // Cuts the path at each further slash and tests that folder. For "/opt/g" and
    // "/opt/g/R.app/bin/r" these are "/opt/g/R.app" and "/opt/g/R.app/bin"; the program itself is
    // tested after the loop.
    for (size_t i = folderLength + 1; executable[i]; ++i) {
        if (executable[i] != '/')
            continue;
        if (i >= sizeof path)
            return false;
        std::memcpy(path, executable, i);
        path[i] = '\0';
        if (!IsTrustedPath(path, true))
            return false;
    }
    return IsTrustedPath(executable, false);
}

// The folder under which LocateCrashReporter accepted a program. LaunchCrashReporter repeats the
// path checks from here down and refuses to start anything while this is empty.
char gReporterFolder[1024];

void DoNothing(ErrorReport*) {}

bool AlwaysTrue(ErrorReport*)
{
    return true;
}

// Flushes what the process has logged before it ends.
void FlushBeforeExit()
{
    Log::SyncOpenFilesForCrash();
}

// Runs on the crash thread and does not return. The watchdog is armed first so that its limit also
// covers stopping the threads and writing the report. The stopped threads are handed over before
// ReportError, because the registered WriteCrashReport dumps the threads.
void HandleFault(const Platform::FaultRecord& fault)
{
    Platform::ArmExitWatchdog(kWatchdogSeconds);
    const int stopped = Platform::StopOtherThreads(gStopped, kStoppedCapacity, fault.threadId, kStopWaitMs);
    SetStoppedThreads(gStopped, stopped);

    // Static, like the description below, so that neither takes room on this thread's stack nor
    // needs an allocation while other threads may be stopped inside the allocator.
    static ThreadContext context;
    std::memset(&context, 0, sizeof context);
    FillContext(&context, &fault.registers, fault.threadId);
    static char description[256];
    DescribeFault(fault.signal, fault.code, fault.address, description, sizeof description);

    if (ErrorReport* report = BeginErrorReport(kFatalException)) {
        report->text = "short exception";
        report->description = description;
        report->threadContext = &context;
        ReportError(report);
        ReleaseErrorReport(report);
    }
    FlushBeforeExit();
    // _exit skips exit handlers and static destructors, which could wait for a lock that a stopped
    // thread holds.
    _exit(1);
}

// The size comes before the text here, the other way round from String::Copy. A null text is
// stored as an empty one.
void CopyTruncated(char* out, size_t size, const char* text)
{
    String::Copy(out, text ? text : "", size);
}

// Does its look-ups once, then waits in WaitForFault for the rest of the process. If that returns
// null, the thread ends without a report.
void* CrashThreadMain(void*)
{
    Platform::EnsureAlternateSignalStack();
    // The crash thread answers no signal of the process but the watchdog's.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Platform::SetCrashThread(static_cast<uint32_t>(syscall(SYS_gettid)));
    // The slower look-ups are made here, off the start-up path; a fault reported meanwhile
    // is taken up once they are done.
    PrepareCrashReportBody();
    // Kept for WriteReportHeader, which can then print local time without a time zone look-up
    // during a crash.
    gReportFacts.utcOffset = Time::GetUTCOffset();
    if (!Platform::GetMachineName(gMachineName, sizeof gMachineName))
        gMachineName[0] = '\0';
    passwd entry;
    passwd* found = nullptr;
    static char buffer[4096];
    // pw_name points into the look-up buffer, so the name is copied out. When the look-up fails,
    // gUserName stays empty and GetUserName returns false.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        CopyTruncated(gUserName, sizeof gUserName, found->pw_name);
    // Demangling allocates; doing it once now gives this thread an allocator arena of its
    // own, which no stopped thread can hold locked at crash time.
    int status = 0;
    std::free(abi::__cxa_demangle("_ZN8Vantrell5Debug9DumpThreadsEv", nullptr, nullptr, &status));
    if (const Platform::FaultRecord* fault = Platform::WaitForFault())
        HandleFault(*fault);
    return nullptr;
}

// What a report made on the crash thread reads instead of asking the system: the bundle
// paths and the reporter's start (the rest the crash thread looks up itself when it starts).
void PrepareCrashFacts()
{
    System::GetBundlePaths(gReportFacts.programPath, sizeof gReportFacts.programPath, gReportFacts.programName,
                           sizeof gReportFacts.programName, gReportFacts.programFolder,
                           sizeof gReportFacts.programFolder);
    gReportFacts.valid = true;

    // The flag keeps a repeated installation attempt from initialising the same attributes twice.
    if (!gSpawnPrepared && posix_spawnattr_init(&gSpawnAttributes) == 0) {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // A spawned program inherits the signal mask of the thread that starts it, and the crash
        // thread blocks all signals. The empty mask undoes that, and the default set below also
        // resets signals that this process ignores.
        posix_spawnattr_setsigmask(&gSpawnAttributes, &none);
        posix_spawnattr_setsigdefault(&gSpawnAttributes, &all);
        // The mask and the default set take effect through their flags alone. SETSID gives the
        // reporter a session of its own, apart from that of the ending process.
        posix_spawnattr_setflags(&gSpawnAttributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_init(&gSpawnActions);
        // Closes descriptors from 3 up in the child, so the reporter inherits just the three
        // standard streams and none of the program's open files.
        posix_spawn_file_actions_addclosefrom_np(&gSpawnActions, 3);
        gSpawnPrepared = true;
    }

}


} // namespace

// ---- Configuration

uint32_t MakeProjectNumber(uint32_t project, uint32_t subProject)
{
    // Project 7 with subproject 3 gives 1907, then 190703, and with the two closing ones 19070311.
    // Only project % 100 and subProject % 10 count, so project 107 yields the same number as 7.
    return ((((project % 100) + 1900) * 100 + subProject % 10) * 10 + 1) * 10 + 1;
}

void InitCrashConfig(CrashConfig* config, const char* projectName, uint32_t projectNumber, int32_t build)
{
    // Zeroing leaves the texts that are not set here empty, among them configurationName, which
    // InstallCrashReporting fills in afterwards.
    std::memset(config, 0, sizeof *config);
    CopyTruncated(config->projectName, sizeof config->projectName, projectName);
    config->projectNumber = projectNumber;
    config->build = build;
    System::BundlePaths paths;
    System::GetBundlePaths(&paths);
    // The game's own reporter, when the program lies beside the game's bundle.
    char reporter[1024];
    String::Format(reporter, sizeof reporter, "%s/Tarnhold.app/Contents/Resources/Faultmere.app", paths.parentFolder);
    const std::string executable = Platform::BundleExecutablePath(reporter);
    if (!executable.empty() && File::GetFileType(executable.c_str()) == File::kTypeFile)
        CopyTruncated(config->reporterPath, sizeof config->reporterPath, executable.c_str());
    CopyTruncated(config->programFolder, sizeof config->programFolder, paths.parentFolder);
}

// The first name that passes every test wins, so the order of names is the order of preference.
// Both results are cleared beforehand, so a failed search or a null folder leaves no reporter. The
// path goes into config but the folder into a global, so the same config must be installed for the
// two to match.
void LocateCrashReporter(CrashConfig* config, const char* const* names, int count, const char* folder)
{
    config->reporterPath[0] = '\0';
    gReporterFolder[0] = '\0';
    for (int i = 0; i < count && folder; ++i) {
        char bundle[1024];
        String::JoinPath(bundle, sizeof bundle, folder, names[i]);
        if (File::GetFileType(bundle) != File::kTypeDirectory)
            continue;
        const std::string executable = Platform::BundleExecutablePath(bundle);
        // A path that does not fit is skipped, since a shortened one would name a different file.
        if (executable.empty() || executable.size() >= sizeof config->reporterPath ||
            File::GetFileType(executable.c_str()) == File::kTypeMissing)
            continue;
        // A reporter anyone else could have put there or changed is never started.
        if (!IsTrustedReporter(folder, executable.c_str()))
            continue;
        CopyTruncated(config->reporterPath, sizeof config->reporterPath, executable.c_str());
        CopyTruncated(gReporterFolder, sizeof gReporterFolder, folder);
        return;
    }
}

const CrashConfig& GetCrashConfig()
{
    return gConfig;
}

bool CrashHandlersInstalled()
{
    return gInstalled.load();
}

bool InstallCrashHandlers(const CrashConfig& config)
{
    // Copied even when the handlers are already in place, so a later call can change the
    // configuration that reports use without installing anything again.
    gConfig = config;
    if (gInstalled.load())
        return true;

    bool installed = false;
    if (!EnvironmentSwitch("VANTRELL_DISABLE_EXCEPTION_HANDLER")) {
        PrepareCrashFacts();
        pthread_t thread;
        // The thread must exist before the fault handlers go live, because it is the one that
        // writes the report for a fault.
        if (Platform::PrepareFaultHandlers() && pthread_create(&thread, nullptr, CrashThreadMain, nullptr) == 0) {
            pthread_detach(thread);
            installed = Platform::InstallFaultHandlers();
        }
    }
    gProjectInfo = WriteProjectInfo;
    // The report handlers are added even when the fault handlers are switched off or fail to
    // install. The log writer comes before the reporter's start, which needs the path of the
    // finished log.
    AddReportHandler(WriteCrashReport, AlwaysTrue);
    AddReportHandler(DoNothing, AlwaysTrue);
    AddReportHandler(LaunchCrashReporter, AlwaysTrue);
    SetBeforeExitHook(FlushBeforeExit);
    gInstalled.store(installed);
    return installed;
}

bool InstallCrashReporting(const char* projectName, const char* configurationName, uint32_t projectNumber,
                           int32_t build)
{
    CrashConfig config;
    InitCrashConfig(&config, projectName, projectNumber, build);
    CopyTruncated(config.configurationName, sizeof config.configurationName, configurationName);
    return InstallCrashHandlers(config);
}

bool InstallReleaseCrashReporting(const char* projectName, uint32_t projectNumber, int32_t build)
{
    // Replaces the last digit of the number by 1: 19070315 becomes 19070311.
    return InstallCrashReporting(projectName, "Release", projectNumber / 10 * 10 + 1, build);
}

// ---- Exception description

void DescribeFault(int signal, int code, uintptr_t address, char* out, size_t size)
{
    if (!out || !size)
        return;
    switch (signal) {
    case SIGSEGV:
    case SIGBUS: {
        // KERN_INVALID_ADDRESS (1) for an unmapped address, KERN_PROTECTION_FAILURE (2)
        // for a mapped one that may not be touched so.
        const unsigned kernCode = signal == SIGSEGV ? (code == SEGV_ACCERR ? 2u : 1u) : 2u;
        // A SIGSEGV for the unmapped address 0x10 gives "EXC_BAD_ACCESS KERN_INVALID_ADDRESS
        // 00000001 00000010". Addresses of more than 8 digits are printed in full.
        String::Format(out, size, "EXC_BAD_ACCESS%s %8.8x %8.8lx",
                       kernCode == 1 ? " KERN_INVALID_ADDRESS" : " KERN_PROTECTION_FAILURE", kernCode,
                       static_cast<unsigned long>(address));
        return;
    }
    case SIGILL:
        String::Format(out, size, "EXC_BAD_INSTRUCTION%s", code == ILL_ILLOPC || code == ILL_ILLOPN ? " EXC_I386_INVOP" : "");
        return;
    case SIGFPE: {
        const char* detail = "";
        switch (code) {
        case FPE_INTDIV: detail = " EXC_I386_DIV"; break;
        case FPE_INTOVF: detail = " EXC_I386_INTO"; break;
        case FPE_FLTDIV:
        case FPE_FLTOVF:
        case FPE_FLTUND:
        case FPE_FLTRES:
        case FPE_FLTINV:
        case FPE_FLTSUB: detail = " EXC_I386_SSEEXTERR"; break;
        default: break;
        }
        String::Format(out, size, "EXC_ARITHMETIC%s", detail);
        return;
    }
    case SIGABRT:
        String::Copy(out, "EXC_SOFTWARE", size);
        return;
    default:
        String::Copy(out, "UNKNOWN EXCEPTION", size);
        return;
    }
}

// ---- The crash log

void FileLogWriter::Write(const char* format, ...)
{
    // Holds at most 507 characters of text, and the line feed then takes the place of the
    // terminator. The length is clamped because a formatter may report more than it stored. A null
    // format gives an empty line.
    char line[509];
    int length = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        length = String::VFormat(line, sizeof line - 1, format, args);
        va_end(args);
        if (length < 0)
            length = 0;
        if (length > static_cast<int>(sizeof line) - 2)
            length = static_cast<int>(sizeof line) - 2;
    }
    line[length] = '\n';
    if (descriptor_ >= 0) {
        ssize_t n;
        do
            n = write(descriptor_, line, static_cast<size_t>(length) + 1);
        while (n < 0 && errno == EINTR);
    }
}

void WriteTextCRLF(int descriptor, const char* text)
{
    // Twice 20480 leaves room for a text of that size in which each character is a line feed that
    // gains a carriage return. Being static, the buffer serves one call at a time.
    static char buffer[2 * 20480 + 8];
    size_t used = 0;
    buffer[used++] = '\r';
    buffer[used++] = '\n';
    const char* c = text ? text : "";
    char previous = '\0';
    // The margin of 4 covers the two bytes one step can add and the closing line end. "a\nb" is
    // written as "\r\na\r\nb\r\n", and pairs that are already "\r\n" stay as they are.
    for (; *c && used + 4 < sizeof buffer; previous = *c, ++c) {
        if (*c == '\n' && previous != '\r')
            buffer[used++] = '\r';
        buffer[used++] = *c;
    }
    if (previous != '\n') {
        buffer[used++] = '\r';
        buffer[used++] = '\n';
    }
    ssize_t n;
    do
        n = write(descriptor, buffer, used);
    while (n < 0 && errno == EINTR);
}

void WriteProjectInfo(char* buffer, size_t size)
{
    String::Format(buffer, size, "Project: %d\nBuild: %d\nProject Name: %s\n%s\n", static_cast<int>(gConfig.projectNumber),
                   gConfig.build, gConfig.projectName, "");
}

bool GetMachineName(char* buffer, size_t size)
{
    // Answers from the text the crash thread stored and asks the system nothing, so it can be used
    // while a crash is being reported.
    if (!gMachineName[0])
        return false;
    String::Copy(buffer, gMachineName, size);
    return true;
}

bool GetUserName(char* buffer, size_t size)
{
    if (!gUserName[0])
        return false;
    String::Copy(buffer, gUserName, size);
    return true;
}

void WriteReportHeader(uint32_t flags, ILogWriter* writer, const char* title, ErrorReport* report)
{
    // A nested or simultaneous call finds the counter above 0, takes its own count back and writes
    // nothing. This also ends the recursion if writing a header leads to another report.
    if (gHeaderInProgress.fetch_add(1) != 0) {
        gHeaderInProgress.fetch_sub(1);
        return;
    }
    // No flags, or bit 1, asks for the full header; the title joins in when there is one.
    // OpenCrashLog passes 1 with a title, which becomes 63.
    if (flags == 0 || (flags & 1)) {
        flags |= 4 | 8 | 16 | 32;
        if (title && *title)
            flags |= 2;
    }
    char rule[79];
    std::memset(rule, '=', 78);
    rule[78] = '\0';
    writer->Write("%s", rule);
    if (flags & 2) {
        writer->Write("%s", title ? title : "");
        writer->Write(nullptr);
    }
    if (flags & 4)
        writer->Write("%-10s%s", "App:", report && report->texts ? report->texts->programName : "");
    if (flags & 8) {
        Time::Calendar now;
        // Adding the stored offset and converting as UTC gives local time.
        Time::ToCalendarUTC(Time::GetTimestamp() + gReportFacts.utcOffset, &now);
        writer->Write("%-10s%04d-%02d-%02d %02d.%02d.%02d", "Time:", now.year, now.month, now.day, now.hour, now.minute,
                      now.second);
    }
    if (flags & 32) {
        char name[257];
        writer->Write("%-10s%s", "User:", GetUserName(name, sizeof name) ? name : "<unknown>");
    }
    if (flags & 16) {
        char name[33];
        writer->Write("%-10s%s", "Computer:", GetMachineName(name, sizeof name) ? name : "<unknown>");
    }
    std::memset(rule, '-', 78);
    writer->Write("%s", rule);
    gHeaderInProgress.fetch_sub(1);
}

FileLogWriter* OpenCrashLog(const char* kind, const char* message, ErrorReport* report)
{
    if (!report || !report->texts)
        return nullptr;
    const ErrorTexts& texts = *report->texts;
    // The files below are created relative to this descriptor, so they land in the folder opened
    // here even if its path comes to mean something else meanwhile.
    const int folder = open(texts.errorsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return nullptr;
    // A new file under a name nobody holds yet: never a planted file or link, never the
    // tail of an older log.
    char name[256];
    int descriptor = -1;
    // The first try has no number and the next is called 2, up to 100. Only a name already in use
    // leads to another try, since any other error would come back each time.
    for (int attempt = 1; attempt <= 100 && descriptor < 0; ++attempt) {
        if (attempt == 1)
            String::Format(name, sizeof name, "%s %s.%s", texts.time, kind ? kind : " Log", "txt");
        else
            String::Format(name, sizeof name, "%s %s %d.%s", texts.time, kind ? kind : " Log", attempt, "txt");
        descriptor = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0 && errno != EEXIST)
            break;
    }
    close(folder);
    if (descriptor < 0)
        return nullptr;
    gWriter.descriptor_ = descriptor;
    char title[128];
    String::Format(title, sizeof title, "%s: %s (build %d)", gConfig.projectName, gConfig.configurationName, gConfig.build);
    WriteReportHeader(1, &gWriter, title, report);
    WriteTextCRLF(descriptor, message);
    if (gProjectInfo) {
        static char info[20480];
        // Cleared first, so that a function which writes nothing adds nothing to the log.
        info[0] = '\0';
        gProjectInfo(info, sizeof info);
        if (info[0])
            WriteTextCRLF(descriptor, info);
    }
    // Stored once the file exists and its header and message are written, so a failed attempt does
    // not replace the path of an earlier log.
    String::JoinPath(gCrashLogPath, sizeof gCrashLogPath, texts.errorsFolder, name);
    return &gWriter;
}

const char* GetCrashLogPath()
{
    return gCrashLogPath;
}

void WriteCrashReport(ErrorReport* report)
{
    // A null report yields a null writer, so report may be used without a test further down.
    FileLogWriter* writer = OpenCrashLog("Error", report && report->texts ? report->texts->message : "", report);
    if (!writer)
        return;
    DumpThreads(0x40001, writer, nullptr, report->threadContext);
    // Forces the log to disk before the process ends or a reporter is pointed at it.
    fsync(writer->descriptor_);
    close(writer->descriptor_);
    // A late Write through the shared writer now does nothing, instead of reaching whatever file
    // gets the same descriptor number next.
    writer->descriptor_ = -1;
}

void LaunchCrashReporter(ErrorReport* report)
{
    if (!report || !report->texts || !gConfig.reporterPath[0] || !gCrashLogPath[0])
        return;
    const char* refusal = nullptr;
    // The real user is tested as well as the effective one. The folder and program are checked
    // again after that, because they may have changed since LocateCrashReporter accepted them.
    if (geteuid() == 0 || getuid() == 0)
        refusal = "Crash reporter not started: the process runs as root.";
    else if (!gReporterFolder[0] || !IsTrustedReporter(gReporterFolder, gConfig.reporterPath))
        refusal = "Crash reporter not started: its folder or program may be changed by others.";
    else if (!gSpawnPrepared)
        refusal = "Crash reporter not started: it could not be prepared.";
    if (!refusal) {
        // The reporter gets the log's path as its single argument. posix_spawn returns 0 on
        // success, and the child is not waited for because this process is about to end.
        char* const arguments[] = {gConfig.reporterPath, gCrashLogPath, nullptr};
        pid_t pid;
        if (posix_spawn(&pid, gConfig.reporterPath, &gSpawnActions, &gSpawnAttributes, arguments, environ) == 0)
            return;
        refusal = "Crash reporter could not be started.";
    }
    // Noted at the end of the crash log.
    const int descriptor = open(gCrashLogPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor >= 0) {
        FileLogWriter writer(descriptor);
        writer.Write("%s", refusal);
        close(descriptor);
    }
}

} // namespace Vantrell::Debug
