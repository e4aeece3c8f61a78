#pragma once
// Catching faults of the process's threads and stopping the other threads while one is
// reported (what a task's exception port and thread suspension give on other systems).
//
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT are caught on an alternate signal stack. The
// handler copies the signal, its fault address and the thread's registers (from the
// signal's ucontext_t) into one static record, wakes the waiting crash thread through an
// eventfd and never returns: the crash thread ends the process. A second fault on another
// thread waits for ever; a fault on the crash thread itself, or inside the handler, ends
// the process at once with exit code 1.
//
// Other threads are stopped by a real-time signal sent to each with tgkill; its handler
// stores the thread's registers into a preallocated table and then waits for ever. Threads
// are listed from /proc/self/task with getdents64 into a static buffer. Nothing here
// allocates or takes a lock once installed, so it works while another thread holds the
// allocator's or the loader's lock.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Platform {

// The x86-64 registers of a thread at the moment it was interrupted.
struct CpuRegisters {
    uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, eflags, err, trapno, cr2;
    uint16_t cs, gs, fs;
};

struct FaultRecord {
    int signal;
    int code;             // si_code
    uintptr_t address;    // si_addr
    uint32_t threadId;    // kernel thread id of the faulting thread
    CpuRegisters registers;
};

struct StoppedThread {
    uint32_t threadId;
    bool captured;        // false when the thread did not answer in time
    CpuRegisters registers;
};

// Gives the calling thread an alternate signal stack (64 KiB, mapped once per thread,
// kept for the thread's life). True when it has one.
bool EnsureAlternateSignalStack();

// Creates what the handlers and WaitForFault use; call before the crash thread starts.
bool PrepareFaultHandlers();

// The thread that waits in WaitForFault names itself here before it waits; a fault on it
// ends the process at once.
void SetCrashThread(uint32_t threadId);

// Installs the fault handlers. False when a handler could not be installed (those already
// installed stay).
bool InstallFaultHandlers();
bool FaultHandlersInstalled();

// Blocks until a thread faults; returns the fault's record (static).
const FaultRecord* WaitForFault();

// Stops every thread of the process except the caller and `spare` (the faulting thread,
// which already waits in its handler). Up to `capacity` threads are recorded in `table`;
// waits at most timeoutMs for their registers. Returns the number of entries recorded.
// The stopped threads are never resumed.
int StopOtherThreads(StoppedThread* table, int capacity, uint32_t spare, int timeoutMs);

// Arms a watchdog: the process ends with exit code 1 after `seconds`, whatever the
// calling thread does meanwhile.
void ArmExitWatchdog(unsigned seconds);

// Copies memory of this process without faulting: false when any byte is unreadable.
bool ReadMemory(uintptr_t address, void* out, size_t length);

} // namespace Vantrell::Platform
