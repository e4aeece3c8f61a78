// A program that faults on purpose, for the crash-handling tests. It installs crash
// handling as the agent does and then, on a worker thread, faults in the way its first
// argument names:
//   segv   writes through a null pointer      ill    runs an undefined instruction
//   fpe    divides an integer by zero         abort  calls abort()
//   none   only sleeps (to measure set-up)
// Options: --bundle=<path> (the main bundle, so "Errors" goes beside it), --reporters=<folder>
// (where "Faultmere.app" is looked for), --user=<uid> (drop to that user first when run as
// root), --secret=<text> (a secret that also lies on the faulting thread's stack),
// --busy-malloc (another thread loops in malloc/free while the fault happens),
// --print=<text> (written to standard output through its buffer just before the fault).
#include "System/Debug.h"
#include "System/Platform/BundleLocation.h"
#include "System/Thread.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace Probe {

std::string gMode;
std::string gSecret;
std::string gPrint;
std::atomic<bool> gBusy{false};

// The faults are raised by the instructions themselves (not by C++ that a sanitizer
// would catch before it runs).
__attribute__((noinline)) void FaultNow(const std::string& mode)
{
    if (mode == "segv") {
        asm volatile("movl $1, (%0)" : : "r"(static_cast<uintptr_t>(0)) : "memory");
    } else if (mode == "ill") {
        asm volatile("ud2");
    } else if (mode == "fpe") {
        asm volatile("xorl %%ecx, %%ecx\n\tmovl $7, %%eax\n\tcltd\n\tidivl %%ecx" : : : "eax", "ecx", "edx");
    } else if (mode == "abort") {
        std::abort();
    }
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void DeepInner(const std::string& mode)
{
    FaultNow(mode);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void DeepMiddle(const std::string& mode)
{
    DeepInner(mode);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void DeepOuter(const std::string& mode)
{
    // The secret lies in this frame, inside the stack bytes that the crash log dumps.
    char secret[64] = {};
    std::strncpy(secret, gSecret.c_str(), sizeof secret - 1);
    asm volatile("" : : "r"(secret) : "memory");
    DeepMiddle(mode);
    asm volatile("" : : "r"(secret) : "memory");
}

uint32_t WorkerEntry(void*)
{
    // Lets the busy thread get going first.
    while (!gBusy.load())
        usleep(1000);
    usleep(20000);
    if (!gPrint.empty())
        std::printf("%s\n", gPrint.c_str()); // stays in the buffer of a redirected stdout
    DeepOuter(gMode);
    return 0;
}

__attribute__((noinline)) void BusyAllocating()
{
    gBusy.store(true);
    for (size_t i = 0;; ++i) {
        void* block = std::malloc(16 + (i % 512));
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
    }
}

} // namespace Probe

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: CrashProbe segv|ill|fpe|abort|none [options]\n");
        return 2;
    }
    Probe::gMode = argv[1];
    std::string bundle, reporters;
    long user = -1;
    bool busyMalloc = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--bundle=", 0) == 0)
            bundle = option.substr(9);
        else if (option.rfind("--reporters=", 0) == 0)
            reporters = option.substr(12);
        else if (option.rfind("--user=", 0) == 0)
            user = std::strtol(option.c_str() + 7, nullptr, 10);
        else if (option.rfind("--secret=", 0) == 0)
            Probe::gSecret = option.substr(9);
        else if (option == "--busy-malloc")
            busyMalloc = true;
        else if (option.rfind("--print=", 0) == 0)
            Probe::gPrint = option.substr(8);
    }
    if (user >= 0 && geteuid() == 0) {
        const auto id = static_cast<uid_t>(user);
        if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
            std::perror("CrashProbe: cannot change user");
            return 2;
        }
        // A changed user makes the process undumpable, which hides /proc/self/exe.
        prctl(PR_SET_DUMPABLE, 1);
    }
    if (!bundle.empty())
        Vantrell::Platform::SetMainBundlePathOverride(bundle.c_str());

    using namespace Vantrell::Debug;
    CrashConfig config;
    InitCrashConfig(&config, "Agent", MakeProjectNumber(13, 0), 7);
    const char* names[] = {"Faultmere.app", "Faultmere D.app"};
    LocateCrashReporter(&config, names, 2, reporters.c_str());
    InstallCrashHandlers(config);
    if (!Probe::gSecret.empty())
        AddCrashSecret(Probe::gSecret.data(), Probe::gSecret.size());
    if (Probe::gMode == "none")
        return 0;

    if (busyMalloc)
        std::thread(Probe::BusyAllocating).detach();
    else
        Probe::gBusy.store(true);
    if (!Vantrell::Thread::StartDetached(Probe::WorkerEntry, nullptr, "CrashWorker"))
        return 3;
    sleep(60);
    return 4;
}
