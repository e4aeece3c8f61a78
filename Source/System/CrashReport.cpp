// The body of a crash log: registers, stacks of all threads with symbol names, loaded
// modules and memory around the instruction and stack pointers. It runs on the crash
// thread while every other thread is stopped: memory is read only through checked reads,
// buffers are static, and the only lock is the symbol lookup's own.
#include "System/Debug.h"

#include "System/Platform/ElfImages.h"
#include "System/Platform/FaultSignals.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Vantrell::Debug {

namespace {

constexpr int kMaxWalkDepth = 256;
constexpr int kMaxSecrets = 128;
constexpr size_t kSecretSize = 64;

std::atomic<int> gDumpInProgress{0};
const Platform::StoppedThread* gStoppedTable = nullptr;
int gStoppedCount = 0;

pthread_mutex_t gSymbolMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

struct Secret {
    std::atomic<uint32_t> length;
    char text[kSecretSize];
};
Secret gSecrets[kMaxSecrets];
std::atomic<uint32_t> gNextSecret{0};

// The lock of the symbol tables; a holder that was stopped mid-lookup is waited for at most
// 100 ms, then the lookup goes on without it.
bool LockSymbols()
{
    for (int i = 0; i < 100; ++i) {
        if (pthread_mutex_trylock(&gSymbolMutex) == 0)
            return true;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void AddRegister(ThreadContext* context, const char* name, uint64_t value, uint8_t width)
{
    if (context->registerCount >= 128)
        return;
    RegisterValue& entry = context->registers[context->registerCount++];
    entry.flags = static_cast<uint8_t>(width | 0x01);
    String::Copy(entry.name, name, sizeof entry.name);
    entry.value = value;
}

// Frame-pointer walk from (ip, fp, slot); frames stored from depth `first` on.
int Walk(uintptr_t ip, uintptr_t fp, uintptr_t slot, int first, StackFrame* frames, int maxFrames)
{
    int stored = 0;
    for (int depth = 0;;) {
        if (depth >= first) {
            StackFrame& frame = frames[stored++];
            std::memset(&frame, 0, sizeof frame);
            frame.codeAddress = ip;
            frame.framePointer = fp;
            frame.returnSlot = slot;
            if (stored >= maxFrames)
                break;
        }
        uintptr_t saved[2];
        if (!fp || !Platform::ReadMemory(fp, saved, sizeof saved))
            break;
        const uintptr_t next = saved[0];
        if ((next & 3) != 0 || next <= fp)
            break;
        if (++depth >= kMaxWalkDepth)
            break;
        ip = saved[1];
        slot = fp + sizeof(uintptr_t);
        fp = next;
    }
    return stored;
}

// True when the instruction before a return address is a call (E8 rel32, or FF /2 with a
// register, memory or displacement operand), as it is for every real return address.
bool FollowsCall(uintptr_t address)
{
    uint8_t code[8];
    if (address < sizeof code || !Platform::ReadMemory(address - sizeof code, code, sizeof code))
        return false;
    if (code[3] == 0xE8)
        return true;
    for (int length : {2, 3, 4, 6, 7}) {
        const uint8_t opcode = code[8 - length];
        const uint8_t modrm = code[8 - length + 1];
        if (opcode == 0xFF && ((modrm >> 3) & 7) == 2)
            return true;
    }
    return false;
}

// A thread stopped inside code built without frame pointers (the C library) may hold no
// usable frame pointer. Its stack is then searched upwards from the stack pointer for
// return addresses into the program: the first one found is the frame that called into
// that code (`single`); the search goes on to the first return address whose slot sits
// just above a saved frame pointer that points further up, where the program's own
// frame-pointer chain resumes (false when none is found).
bool RecoverChain(uintptr_t sp, uintptr_t* single, uintptr_t* ip, uintptr_t* fp, uintptr_t* slot)
{
    constexpr size_t kSearchBytes = 16 * 1024;
    *single = 0;
    for (uintptr_t at = ((sp + 7) & ~uintptr_t(7)) + sizeof(uintptr_t); at < sp + kSearchBytes; at += sizeof(uintptr_t)) {
        uintptr_t pair[2]; // the word below the slot, the slot
        if (!Platform::ReadMemory(at - sizeof(uintptr_t), pair, sizeof pair))
            return false;
        if (!Platform::InExecutable(pair[1]) || !FollowsCall(pair[1]))
            continue;
        const uintptr_t saved = pair[0];
        const uintptr_t below = at - sizeof(uintptr_t);
        uintptr_t next[2];
        if (saved > below && (saved & 7) == 0 && saved < below + 1024 * 1024 &&
            Platform::ReadMemory(saved, next, sizeof next)) {
            *ip = pair[1];
            *fp = saved;
            *slot = at;
            return true;
        }
        if (!*single)
            *single = pair[1];
    }
    return false;
}

size_t AppendText(char* out, size_t size, size_t used, const char* text)
{
    while (*text && used + 1 < size)
        out[used++] = *text++;
    out[used] = '\0';
    return used;
}

void Demangle(char* symbol, size_t size)
{
    if (std::strncmp(symbol, "_Z", 2) != 0)
        return;
    int status = 0;
    // The crash thread demangles once before any fault, so the allocator's arena it uses is
    // its own.
    char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (status == 0 && demangled)
        String::Copy(symbol, demangled, size);
    std::free(demangled);
}

// Marks the bytes of a dump that belong to a registered secret.
void MarkSecrets(const uint8_t* bytes, size_t length, bool* masked)
{
    for (size_t i = 0; i < length; ++i)
        masked[i] = false;
    for (Secret& secret : gSecrets) {
        const uint32_t secretLength = secret.length.load(std::memory_order_acquire);
        if (secretLength == 0 || secretLength > length)
            continue;
        for (size_t at = 0; at + secretLength <= length; ++at)
            if (std::memcmp(bytes + at, secret.text, secretLength) == 0)
                for (size_t k = 0; k < secretLength; ++k)
                    masked[at + k] = true;
    }
}

struct ModuleTable {
    int count;
    Platform::ImageInfo records[256];
};
ModuleTable gModules;

bool AddModule(const Platform::ImageInfo& image, void* context)
{
    auto* table = static_cast<ModuleTable*>(context);
    if (!table || table->count >= 256)
        return false;
    table->records[table->count++] = image;
    return true;
}

} // namespace

void PrepareCrashReportBody()
{
    Platform::PrepareImages();
}

void SetStoppedThreads(const void* table, int count)
{
    gStoppedTable = static_cast<const Platform::StoppedThread*>(table);
    gStoppedCount = count;
}

void AddCrashSecret(const void* bytes, size_t length)
{
    if (!bytes || length < 8 || length >= kSecretSize)
        return;
    Secret& slot = gSecrets[gNextSecret.fetch_add(1) % kMaxSecrets];
    slot.length.store(0, std::memory_order_release);
    std::memcpy(slot.text, bytes, length);
    slot.length.store(static_cast<uint32_t>(length), std::memory_order_release);
}

void RemoveCrashSecret(const void* bytes, size_t length)
{
    if (!bytes || !length)
        return;
    for (Secret& slot : gSecrets)
        if (slot.length.load() == length && std::memcmp(slot.text, bytes, length) == 0)
            slot.length.store(0, std::memory_order_release);
}

bool IsMemoryReadable(uintptr_t address, size_t length)
{
    uint8_t buffer[256];
    while (length > 0) {
        const size_t chunk = length < sizeof buffer ? length : sizeof buffer;
        if (!Platform::ReadMemory(address, buffer, chunk))
            return false;
        address += chunk;
        length -= chunk;
    }
    return true;
}

void FillContext(ThreadContext* context, const void* cpuRegisters, uint32_t threadId)
{
    context->threadId = threadId;
    if (!cpuRegisters)
        return;
    const auto& r = *static_cast<const Platform::CpuRegisters*>(cpuRegisters);
    const struct {
        const char* name;
        uint64_t value;
        uint8_t width;
    } entries[] = {
        {"rax", r.rax, 0x40}, {"rbx", r.rbx, 0x40}, {"rcx", r.rcx, 0x40},       {"rdx", r.rdx, 0x40},
        {"rdi", r.rdi, 0x40}, {"rsi", r.rsi, 0x40}, {"rbp", r.rbp, 0x40},       {"rsp", r.rsp, 0x40},
        {"r8", r.r8, 0x40},   {"r9", r.r9, 0x40},   {"r10", r.r10, 0x40},       {"r11", r.r11, 0x40},
        {"r12", r.r12, 0x40}, {"r13", r.r13, 0x40}, {"r14", r.r14, 0x40},       {"r15", r.r15, 0x40},
        {"rip", r.rip, 0x40}, {"rflags", r.eflags, 0x40}, {"err", r.err, 0x40}, {"trapno", r.trapno, 0x40},
        {"cr2", r.cr2, 0x40}, {"cs", r.cs, 0x10},   {"fs", r.fs, 0x10},         {"gs", r.gs, 0x10},
    };
    for (const auto& entry : entries)
        AddRegister(context, entry.name, entry.value, entry.width);
    context->stackPointer = r.rsp;
    context->framePointer = r.rbp;
    context->instructionPointer = r.rip;
}

int BacktraceThread(uint32_t* threadIdOut, StackFrame* frames, int maxFrames, const ThreadContext* context, int skip,
                    uint32_t)
{
    if (maxFrames <= 0)
        return 0;
    int count = 0;
    if (context) {
        // Another thread's registers: a frame pointer of 0, or one met in code built without
        // frame pointers, is no chain to follow; the program's own chain is then searched
        // for above the stack pointer. (Walking this thread's frames instead would list the
        // dumping thread's stack under the other thread's name.)
        uintptr_t ip = context->instructionPointer, fp = context->framePointer, slot = context->stackPointer;
        uintptr_t single = 0, recoveredIp = 0, recoveredFp = 0, recoveredSlot = 0;
        if (!fp || !Platform::InExecutable(ip)) {
            // The frames inside that code are the ones a walk skips at the top of a stack;
            // everything found above them is kept.
            const bool chain = RecoverChain(context->stackPointer, &single, &recoveredIp, &recoveredFp, &recoveredSlot);
            if (single && single != recoveredIp && count < maxFrames) {
                StackFrame& frame = frames[count++];
                std::memset(&frame, 0, sizeof frame);
                frame.codeAddress = single;
            }
            if (chain && count < maxFrames)
                count += Walk(recoveredIp, recoveredFp, recoveredSlot, 0, frames + count, maxFrames - count);
        } else if (fp) {
            count = Walk(ip, fp, slot, skip + 2, frames, maxFrames);
        }
    } else {
        // Depth 0 is this walker's own frame, so with skip 0 the first frame stored is the
        // one inside the caller.
        const auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        count = Walk(0, fp, 0, skip + 1, frames, maxFrames);
    }
    if (threadIdOut)
        *threadIdOut = context ? context->threadId : CurrentThreadId();
    return count;
}

int CaptureStack(ThreadStack* entry, const ThreadContext* context, int skip, uint32_t flags)
{
    entry->frameCount = BacktraceThread(&entry->threadId, entry->frames, kMaxFrames, context, skip + 1, flags);
    return entry->frameCount;
}

bool LookupSymbol(uintptr_t address, char* out, size_t size)
{
    char name[8192];
    uintptr_t offset = 0;
    if (!Platform::FindSymbol(address, name, sizeof name, &offset) || !name[0])
        return false;
    String::Format(out, size, "%s + %d", name, static_cast<int>(offset));
    return true;
}

void LookupSymbolName(uintptr_t address, char* symbol, size_t symbolSize, uint32_t* offset, char* file,
                      size_t fileSize, int32_t* line)
{
    if (symbolSize)
        symbol[0] = '\0';
    *offset = 0;
    if (file && fileSize)
        file[0] = '\0';
    if (line)
        *line = 0;
    // Prepared at crash-handling set-up; outside a crash the first lookup does it.
    Platform::PrepareImages();
    const bool locked = LockSymbols();
    if (LookupSymbol(address, symbol, symbolSize)) {
        if (char* plus = std::strrchr(symbol, '+')) {
            *offset = static_cast<uint32_t>(std::strtoul(plus + 1, nullptr, 10));
            if (plus > symbol && plus[-1] == ' ')
                --plus;
            *plus = '\0';
        }
        Demangle(symbol, symbolSize);
    }
    if (locked)
        pthread_mutex_unlock(&gSymbolMutex);
}

void DescribeAddress(FrameDescription* description, uintptr_t address, uint32_t flags)
{
    std::memset(description, 0, sizeof *description);
    if (flags & 1)
        return;
    static char symbol[8192];
    uint32_t offset = 0;
    LookupSymbolName(address, symbol, sizeof symbol, &offset, nullptr, 0, nullptr);
    String::Copy(description->symbol, symbol, sizeof description->symbol);
    description->offset = offset;
}

void WriteThreadFrames(ILogWriter* writer, const ThreadStack& stack, uint32_t flags)
{
    const int count = stack.frameCount < 128 ? stack.frameCount : 128;
    for (int i = 0; i < count && i < kMaxFrames; ++i) {
        // A return address may lie just past the end of its function (after a call that
        // does not return), so the byte before it names the caller.
        FrameDescription description;
        const uintptr_t address = stack.frames[i].codeAddress;
        DescribeAddress(&description, address ? address - 1 : 0, flags);
        if (description.symbol[0])
            ++description.offset;
        char line[512];
        String::Format(line, sizeof line, "%p ", reinterpret_cast<void*>(stack.frames[i].codeAddress));
        size_t used = std::strlen(line);
        while (used < 32 && used + 1 < sizeof line)
            line[used++] = ' ';
        line[used] = '\0';
        if (description.symbol[0] || description.offset) {
            used = AppendText(line, sizeof line, used, " ");
            used = AppendText(line, sizeof line, used, description.symbol);
            char offset[16];
            String::Format(offset, sizeof offset, "+%u", description.offset);
            AppendText(line, sizeof line, used, offset);
        }
        writer->Write("%s", line);
    }
}

void WriteRule(ILogWriter* writer, char character, bool wide)
{
    char rule[79];
    const int width = wide ? 78 : 40;
    std::memset(rule, character, static_cast<size_t>(width));
    rule[width] = '\0';
    writer->Write("%s", rule);
}

void WriteBanner(ILogWriter* writer, const char* title)
{
    writer->Write(nullptr);
    WriteRule(writer, '-', false);
    writer->Write("    %s", title);
    WriteRule(writer, '-', false);
    writer->Write(nullptr);
}

void HexDump(ILogWriter* writer, uintptr_t address, size_t length, bool markStart)
{
    size_t rows = (length + 15) / 16;
    uintptr_t start = address;
    if (markStart) {
        start = address & ~uintptr_t(15);
        ++rows;
        char marker[79];
        std::memset(marker, ' ', 78);
        marker[78] = '\0';
        const size_t k = address - start;
        marker[0] = '*';
        marker[2] = '=';
        std::memcpy(marker + 4, "addr", 4);
        marker[10 + 3 * k + k / 4] = '*';
        marker[11 + 3 * k + k / 4] = '*';
        marker[62 + k] = '*';
        writer->Write("%s", marker);
    }
    // Rows are read first so that a secret spanning two rows is masked in both.
    static uint8_t bytes[2048 + 32];
    static bool masked[sizeof bytes];
    if (rows > sizeof bytes / 16)
        rows = sizeof bytes / 16;
    size_t readable = 0;
    for (; readable < rows; ++readable)
        if (!Platform::ReadMemory(start + readable * 16, bytes + readable * 16, 16))
            break;
    MarkSecrets(bytes, readable * 16, masked);
    for (size_t row = 0; row < rows; ++row) {
        const uintptr_t at = start + row * 16;
        if (row >= readable) {
            writer->Write("%08lX: <can't read from this address>", static_cast<unsigned long>(at));
            return;
        }
        const uint8_t* b = bytes + row * 16;
        char text[17];
        for (int i = 0; i < 16; ++i) {
            const bool hidden = masked[row * 16 + i];
            text[i] = hidden ? '*' : (std::isprint(b[i]) ? static_cast<char>(b[i]) : '.');
        }
        text[16] = '\0';
        writer->Write("%08lX: %02X %02X %02X %02X  %02X %02X %02X %02X  %02X %02X %02X %02X  %02X %02X %02X %02X  %s",
                      static_cast<unsigned long>(at), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                      b[11], b[12], b[13], b[14], b[15], text);
    }
}

void WriteModuleList(ILogWriter* writer)
{
    gModules.count = 0;
    Platform::EnumerateImages(AddModule, &gModules);
    // Ascending header addresses.
    for (int i = 1; i < gModules.count; ++i)
        for (int j = i; j > 0 && gModules.records[j - 1].headerAddress > gModules.records[j].headerAddress; --j) {
            const Platform::ImageInfo swap = gModules.records[j];
            gModules.records[j] = gModules.records[j - 1];
            gModules.records[j - 1] = swap;
        }
    for (int i = 0; i < gModules.count; ++i) {
        const Platform::ImageInfo& image = gModules.records[i];
        const uint8_t* id = image.buildId;
        uint32_t first;
        uint16_t second, third;
        std::memcpy(&first, id, 4);
        std::memcpy(&second, id + 4, 2);
        std::memcpy(&third, id + 6, 2);
        writer->Write("DBG-MODULE<%p %08x \"%s\" \"\" %u {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x} %u %u>",
                      reinterpret_cast<void*>(image.headerAddress), image.textSize, image.path, 0u, first, second, third,
                      id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15], 0u, 0u);
    }
}

void DumpThreads(uint32_t flags, ILogWriter* writer, void*, ThreadContext* context)
{
    if (gDumpInProgress.fetch_add(1) != 0) {
        gDumpInProgress.fetch_sub(1);
        return;
    }
    if (flags == 0 || (flags & kDumpAll)) {
        flags |= 0x6a0000;
        if (context)
            flags |= 0x110000;
    }
    if (!context)
        flags &= ~uint32_t(kDumpRegisters | kDumpCode);
    const uintptr_t ip = context ? context->instructionPointer : 0;
    const uintptr_t sp = context ? context->stackPointer : 0;

    WriteRule(writer, '-', true);
    if (flags & kDumpRegisters) {
        WriteBanner(writer, "x86 Registers");
        char line[160] = {};
        size_t used = 0;
        int inLine = 0;
        for (uint32_t i = 0; i < context->registerCount; ++i) {
            const RegisterValue& r = context->registers[i];
            char value[20];
            if (r.flags & 0x40)
                String::Format(value, sizeof value, "%16.16lx", static_cast<unsigned long>(r.value));
            else if (r.flags & 0x20)
                String::Format(value, sizeof value, "%8.8x", static_cast<unsigned>(r.value));
            else if (r.flags & 0x10)
                String::Format(value, sizeof value, "%4.4x", static_cast<unsigned>(r.value));
            else
                String::Format(value, sizeof value, "%2.2x", static_cast<unsigned>(r.value));
            char item[48];
            String::Format(item, sizeof item, "%9s = %s", r.name, value);
            used = AppendText(line, sizeof line, used, item);
            if (++inLine == 4) {
                writer->Write("%s", line);
                used = 0;
                line[0] = '\0';
                inLine = 0;
            }
        }
        if (inLine)
            writer->Write("%s", line);
        writer->Write(nullptr);
    }
    if (flags & kDumpStacks) {
        WriteBanner(writer, "Stack Trace (Manual)");
        static ThreadStack stacks[kMaxThreads];
        int count = 0;
        // The crashed thread first, then the stopped ones in the order they answered.
        if (context && count < kMaxThreads) {
            CaptureStack(&stacks[count], context, 0, flags);
            ++count;
        }
        for (int i = 0; gStoppedTable && i < gStoppedCount && count < kMaxThreads; ++i) {
            const Platform::StoppedThread& stopped = gStoppedTable[i];
            ThreadStack& entry = stacks[count++];
            std::memset(&entry, 0, sizeof entry);
            entry.threadId = stopped.threadId;
            if (!stopped.captured)
                continue;
            ThreadContext other;
            other.threadId = stopped.threadId;
            other.instructionPointer = stopped.registers.rip;
            other.framePointer = stopped.registers.rbp;
            other.stackPointer = stopped.registers.rsp;
            entry.frameCount = BacktraceThread(nullptr, entry.frames, kMaxFrames, &other, 0, flags);
        }
        if (count > 0)
            writer->Write("Showing %d/%d threads...", count, count);
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                writer->Write(nullptr);
            writer->Write("Thread %d/%d (ID: %08x Stack: %08lx + %d)", i + 1, count, stacks[i].threadId,
                          static_cast<unsigned long>(stacks[i].stackBase), static_cast<int>(stacks[i].stackSize));
            WriteThreadFrames(writer, stacks[i], 0);
        }
    }
    if (flags & kDumpModules) {
        WriteBanner(writer, "Loaded Modules");
        WriteModuleList(writer);
    }
    if (flags & (kDumpCode | kDumpStack))
        WriteBanner(writer, "Memory Dump");
    if (flags & kDumpCode) {
        writer->Write("Code: %d bytes starting at (EIP = %08lX)", 16, static_cast<unsigned long>(ip));
        writer->Write(nullptr);
        HexDump(writer, ip, 16, false);
        writer->Write(nullptr);
        writer->Write(nullptr);
    }
    if (flags & kDumpStack) {
        writer->Write("Stack: %d bytes starting at (ESP = %08lX)", 1024, static_cast<unsigned long>(sp));
        writer->Write(nullptr);
        HexDump(writer, sp, 1024, false);
        writer->Write(nullptr);
        writer->Write(nullptr);
    }
    WriteRule(writer, '-', true);
    gDumpInProgress.fetch_sub(1);
}

} // namespace Vantrell::Debug
