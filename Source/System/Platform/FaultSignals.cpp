/*
 * Turns a fatal signal into a record for a waiting thread and freezes the other threads while it
 * is reported. PrepareFaultHandlers comes first, then the reporting thread calls SetCrashThread
 * and WaitForFault. FaultHandler fills gFault and writes to gWakeDescriptor, which releases
 * WaitForFault; StopOtherThreads then signals the rest, and each StopHandler claims a slot in the
 * shared table through atomics. ReadMemory lets the kernel do the copying, so a bad address gives
 * false in place of a signal.
 */
#include "System/Platform/FaultSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace Vantrell::Platform {

namespace {

constexpr size_t kAlternateStackSize = 64 * 1024;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

thread_local void* tAlternateStack = nullptr;

std::atomic<bool> gInstalled{false};
// In both ids 0 means none, as no thread has kernel id 0. gFaultingThread is never cleared, so the
// first fault stays the reported one.
std::atomic<uint32_t> gCrashThread{0};
std::atomic<uint32_t> gFaultingThread{0};
int gWakeDescriptor = -1;
FaultRecord gFault = {};

// Thread stopping.
std::atomic<StoppedThread*> gStopTable{nullptr};
std::atomic<int> gStopCapacity{0};
std::atomic<int> gStopNext{0};
std::atomic<int> gStopAnswered{0};

uint32_t KernelThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// A function because SIGRTMIN is a run-time value in the C library, not a constant.
int StopSignal()
{
    return SIGRTMIN + 4;
}

void CopyRegisters(const void* context, CpuRegisters* out)
{
    *out = {};
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    out->rax = g[REG_RAX];
    out->rbx = g[REG_RBX];
    out->rcx = g[REG_RCX];
    out->rdx = g[REG_RDX];
    out->rdi = g[REG_RDI];
    out->rsi = g[REG_RSI];
    out->rbp = g[REG_RBP];
    out->rsp = g[REG_RSP];
    out->r8 = g[REG_R8];
    out->r9 = g[REG_R9];
    out->r10 = g[REG_R10];
    out->r11 = g[REG_R11];
    out->r12 = g[REG_R12];
    out->r13 = g[REG_R13];
    out->r14 = g[REG_R14];
    out->r15 = g[REG_R15];
    out->rip = g[REG_RIP];
    out->eflags = g[REG_EFL];
    out->err = g[REG_ERR];
    out->trapno = g[REG_TRAPNO];
    out->cr2 = g[REG_CR2];
    // The three selectors share one 64-bit slot, 16 bits each from the bottom: 0x0000000200010033
    // gives cs 0x33, gs 1 and fs 2.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    out->cs = static_cast<uint16_t>(segments & 0xFFFF);
    out->gs = static_cast<uint16_t>((segments >> 16) & 0xFFFF);
    out->fs = static_cast<uint16_t>((segments >> 32) & 0xFFFF);
#else
    (void)context;
#endif
}

[[noreturn]] void WaitForever()
{
    for (;;)
        pause();
}

void FaultHandler(int signal, siginfo_t* info, void* context)
{
    const uint32_t self = KernelThreadId();
    if (self == gCrashThread.load(std::memory_order_relaxed))
        _exit(1);
    uint32_t expected = 0;
    // Exactly one thread can change 0 to its own id, so gFault has a single writer. On failure,
    // expected holds the id of the thread that got there first.
    if (!gFaultingThread.compare_exchange_strong(expected, self)) {
        if (expected == self)
            _exit(1); // a fault inside this thread's own handling
        WaitForever(); // another thread's fault is being reported
    }
    gFault.signal = signal;
    gFault.code = info ? info->si_code : 0;
    gFault.address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    gFault.threadId = self;
    CopyRegisters(context, &gFault.registers);
    const uint64_t one = 1;
    ssize_t written;
    // The record must be complete before this write, because WaitForFault hands it out as soon as
    // the write arrives.
    do
        written = write(gWakeDescriptor, &one, sizeof one);
    while (written < 0 && errno == EINTR);
    // Nobody would be woken, so the process ends here rather than hang.
    if (written < 0)
        _exit(1);
    WaitForever();
}

void StopHandler(int, siginfo_t*, void* context)
{
    StoppedThread* table = gStopTable.load(std::memory_order_acquire);
    if (table) {
        // Gives every stopped thread its own slot without a lock. The counter can run past the
        // capacity; those threads stop too but are not recorded.
        const int slot = gStopNext.fetch_add(1);
        if (slot < gStopCapacity.load()) {
            CopyRegisters(context, &table[slot].registers);
            table[slot].threadId = KernelThreadId();
            table[slot].captured = true;
        }
    }
    // Counted even without a slot, or StopOtherThreads would wait out its whole time limit. The
    // release makes the stored registers visible to its acquiring load.
    gStopAnswered.fetch_add(1, std::memory_order_release);
    WaitForever();
}

void ExitHandler(int)
{
    _exit(1);
}

bool SetHandler(int signal, void (*handler)(int, siginfo_t*, void*), bool onAlternateStack)
{
    struct sigaction action = {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | (onAlternateStack ? SA_ONSTACK : 0);
    sigemptyset(&action.sa_mask);
    // While a thread reports its fault, the stop signal must not interrupt it.
    sigaddset(&action.sa_mask, StopSignal());
    return sigaction(signal, &action, nullptr) == 0;
}

// The pipe behind ReadMemory where process_vm_readv is refused.
int gProbePipe[2] = {-1, -1};

// Writing to a pipe makes the kernel read the address, and an unreadable one fails the call
// instead of raising a signal. Each chunk is drained before the next, so the pipe never holds more
// than 4096 bytes; 10000 bytes go as 4096, 4096 and 1808.
bool ReadThroughPipe(uintptr_t address, void* out, size_t length)
{
    if (gProbePipe[0] < 0)
        return false;
    auto* destination = static_cast<char*>(out);
    while (length > 0) {
        const size_t chunk = length < 4096 ? length : 4096;
        const ssize_t written = write(gProbePipe[1], reinterpret_cast<const void*>(address), chunk);
        if (written <= 0)
            return false;
        ssize_t got = 0;
        while (got < written) {
            const ssize_t n = read(gProbePipe[0], destination + got, static_cast<size_t>(written - got));
            if (n <= 0)
                return false;
            got += n;
        }
        // A short write means the chunk could not be taken in full. The check comes after the
        // draining so that no stale bytes are left for the next call.
        if (static_cast<size_t>(written) != chunk)
            return false;
        destination += chunk;
        address += chunk;
        length -= chunk;
    }
    return true;
}

} // namespace

bool EnsureAlternateSignalStack()
{
    if (tAlternateStack)
        return true;
    stack_t current = {};
    // A large enough stack that someone else has already set is kept.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize)
        return true;
    void* memory = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAlternateStackSize);
        return false;
    }
    // Kept for the thread's life: the kernel stops using it when the thread ends, and a
    // thread-exit hook would run after the stack could still be needed.
    tAlternateStack = memory;
    return true;
}

bool PrepareFaultHandlers()
{
    if (gWakeDescriptor < 0)
        gWakeDescriptor = eventfd(0, EFD_CLOEXEC);
    // The pipe is only the fallback of ReadMemory, so failing to create it does not fail the
    // set-up.
    if (gProbePipe[0] < 0 && pipe2(gProbePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        gProbePipe[0] = gProbePipe[1] = -1;
    return gWakeDescriptor >= 0;
}

void SetCrashThread(uint32_t threadId)
{
    gCrashThread.store(threadId);
}

bool InstallFaultHandlers()
{
    if (gInstalled.load())
        return true;
    if (!PrepareFaultHandlers())
        return false;
    // Covers the calling thread only, since alternate stacks belong to single threads; others must
    // call this themselves.
    EnsureAlternateSignalStack();
    if (!SetHandler(StopSignal(), StopHandler, true))
        return false;
    for (int signal : kFaultSignals)
        if (!SetHandler(signal, FaultHandler, true))
            return false;
    gInstalled.store(true);
    return true;
}

bool FaultHandlersInstalled()
{
    return gInstalled.load();
}

const FaultRecord* WaitForFault()
{
    uint64_t value = 0;
    for (;;) {
        const ssize_t n = read(gWakeDescriptor, &value, sizeof value);
        if (n == sizeof value)
            return &gFault;
        if (n < 0 && errno != EINTR)
            return nullptr;
    }
}

int StopOtherThreads(StoppedThread* table, int capacity, uint32_t spare, int timeoutMs)
{
    for (int i = 0; i < capacity; ++i)
        table[i] = {};
    gStopCapacity.store(capacity);
    gStopNext.store(0);
    gStopAnswered.store(0);
    // Published after the counters are reset and before any signal is sent, so a handler never
    // sees old counts. It stays set after the return, and a late thread may still write to the
    // table, which must therefore remain valid.
    gStopTable.store(table, std::memory_order_release);

    const uint32_t self = KernelThreadId();
    const pid_t pid = getpid();
    int signalled = 0;
    const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        alignas(8) static char buffer[32 * 1024];
        for (;;) {
            const long count = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
            if (count <= 0)
                break;
            for (long offset = 0; offset < count;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
                // Entries vary in length, so the kernel's record length leads to the next one.
                offset += entry->d_reclen;
                uint32_t tid = 0;
                bool numeric = entry->d_name[0] != '\0';
                for (const char* c = entry->d_name; *c; ++c) {
                    if (*c < '0' || *c > '9') {
                        numeric = false;
                        break;
                    }
                    tid = tid * 10 + static_cast<uint32_t>(*c - '0');
                }
                // This also drops the entries "." and "..", which are not numbers.
                if (!numeric || tid == self || tid == spare)
                    continue;
                // Fails for a thread that has ended since it was listed; leaving it uncounted
                // keeps the wait below from expecting its answer.
                if (syscall(SYS_tgkill, pid, tid, StopSignal()) == 0)
                    ++signalled;
            }
        }
        close(directory);
    }
    // Threads that block the stop signal never answer; they are listed without registers.
    for (int waited = 0; waited < timeoutMs && gStopAnswered.load(std::memory_order_acquire) < signalled; ++waited) {
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // Clamped because the slot counter also counts threads that found the table full.
    const int recorded = gStopNext.load();
    return recorded < capacity ? recorded : capacity;
}

void ArmExitWatchdog(unsigned seconds)
{
    struct sigaction action = {};
    action.sa_handler = ExitHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    // A blocked SIGALRM would stay pending and the watchdog would not fire, so the calling thread
    // accepts it explicitly.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    alarm(seconds);
}

bool ReadMemory(uintptr_t address, void* out, size_t length)
{
    if (length == 0)
        return true;
    // The second test rejects a range that wraps past the end of the address space.
    if (address == 0 || address + length < address)
        return false;
    iovec local = {out, length};
    iovec remote = {reinterpret_cast<void*>(address), length};
    const ssize_t n = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL);
    // A partial copy counts as failure, though out may already hold some of the bytes.
    if (n == static_cast<ssize_t>(length))
        return true;
    if (n < 0 && (errno == EPERM || errno == ENOSYS))
        return ReadThroughPipe(address, out, length);
    return false;
}

} // namespace Vantrell::Platform
