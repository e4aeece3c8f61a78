/*
 * Writes formatted entries to log files through numbered channels, whose unset options fall back
 * to channel 0. A write locks the facility, which on first use fixes the start time and builds the
 * channel table, then finds or opens the file in a fixed table of open files. Entries for
 * appending files are pinned and written after the mutex is released; other files are written
 * under it. Closing a file waits for its pins, and Shutdown frees the tables and makes later calls
 * do nothing. The free functions at the end forward to one facility per process, made on first
 * use.
 */
#include "System/Log.h"

#include "System/Memory.h"
#include "System/Platform/MachineName.h"
#include "System/SystemInfo.h"
#include "System/Using.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell::Log {

namespace {

constexpr const char kRule[] = "#-----------------------------------------------------------";
static_assert(sizeof kRule - 1 == 60, "a rule line is '#' and 59 '-'");

// The facility writing on this thread, for the default start header.
thread_local Facility* tWriting = nullptr;
// Set while this thread runs a file operation for a log file: a file layer that logs from
// inside that operation would re-enter the table the outer write is using, so its entry is
// dropped.
thread_local bool tInFileIo = false;

// The log keeps the calling thread's File error state as it found it: a log write between
// a failing file operation and the caller's look at its error code must not change it.
class FileErrorKeeper {
public:
    // Saves the outer flag as well, because keepers can nest: the end of an inner one must not
    // clear tInFileIo while an outer file operation is still running.
    FileErrorKeeper() : code_(File::GetLastError()), system_(File::GetSystemError()), outer_(tInFileIo)
    {
        tInFileIo = true;
    }
    ~FileErrorKeeper()
    {
        tInFileIo = outer_;
        File::SetLastErrorCode(code_);
        File::SetSystemError(system_);
    }
    FileErrorKeeper(const FileErrorKeeper&) = delete;
    FileErrorKeeper& operator=(const FileErrorKeeper&) = delete;

private:
    int32_t code_;
    int32_t system_;
    bool outer_;
};

// Names the facility for header producers, which take no arguments. The previous value is
// restored, so a write by a second facility inside the first leaves the first one's setting
// intact.
class WritingScope {
public:
    explicit WritingScope(Facility* facility) : outer_(tWriting) { tWriting = facility; }
    ~WritingScope() { tWriting = outer_; }
    WritingScope(const WritingScope&) = delete;
    WritingScope& operator=(const WritingScope&) = delete;

private:
    Facility* outer_;
};

// The file-stack mode for an fopen mode text; false for a text that fopen refuses.
bool ParseMode(const char* text, uint32_t* mode, bool* append, bool* creates)
{
    if (!text)
        return false;
    // The plus sign counts wherever it stands, so "r+b" and "rb+" both open for update. Other
    // letters after the first are ignored.
    const bool update = std::strchr(text, '+') != nullptr;
    switch (text[0]) {
    case 'a':
        *mode = File::kModeWrite | (update ? uint32_t(File::kModeRead) : 0u);
        *append = true;
        *creates = true;
        return true;
    case 'w':
        *mode = File::kModeWrite | File::kModeCreateTruncate | (update ? uint32_t(File::kModeRead) : 0u);
        *append = false;
        *creates = true;
        return true;
    // Reading never creates: the file must exist, and creates stays false so that OpenFile does
    // not make an empty one first.
    case 'r':
        *mode = File::kModeRead | File::kModeMustExist | (update ? uint32_t(File::kModeWrite) : 0u);
        *append = false;
        *creates = false;
        return true;
    default:
        return false;
    }
}

// The folder of a log file path exists as a folder of its own (not a link) and neither its
// group nor others may write it.
bool IsSafeLogFolder(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    // "/var/log/a.log" gives "/var/log", "/a.log" gives an empty text that becomes "/", and
    // "a.log" gives ".". The slash is cut off because lstat would follow a link that is named with
    // a trailing slash.
    const std::string folder = slash ? std::string(path, size_t(slash - path)) : std::string(".");
    struct stat st;
    if (::lstat(folder.empty() ? "/" : folder.c_str(), &st) != 0)
        return true; // nothing there yet: the open fails on its own
    // lstat reports a link as a link, so S_ISDIR is false for one even if it points to a folder.
    // Mode 0755 passes, 0775 and 0777 do not.
    return S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool WriteAll(const File::LayerRef& stack, File::Handle* handle, const char* text, size_t length)
{
    if (length == 0)
        return true;
    return File::StackWriteExBuffer(stack, handle, text, -1, uint32_t(length));
}

// ResolveLocked joins this text directly with what follows, so it must end in a slash: "Logs" with
// "a.log" would give "Logsa.log".
char* DuplicateDirectory(const char* text)
{
    char* copy = String::Duplicate(text);
    if (copy)
        for (char* at = copy; *at; ++at)
            if (*at == '\\')
                *at = '/';
    return copy;
}

char* MakeHeader(const char* format, ...) VANTRELL_PRINTF(1, 2);
char* MakeHeader(const char* format, ...)
{
    // The caller owns the text and releases it with Memory::Free. Anything beyond kHeaderSize - 1
    // characters is cut.
    char* text = static_cast<char*>(Memory::Allocate(kHeaderSize, Memory::kZeroFill));
    if (!text)
        return nullptr;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, kHeaderSize, format, args);
    va_end(args);
    return text;
}

uint32_t DefaultTicks()
{
    // A 32-bit millisecond count wraps after about 49.7 days; the age calculations subtract
    // unsigned values and so stay right across the wrap.
    return Time::GetTickCount();
}

} // namespace

// ---- Construction

Facility::Facility(TickSource ticks) : ticks_(ticks ? ticks : DefaultTicks)
{
    // Only the mutex is made here. The channel table and the start time wait for the first
    // successful LockChannel.
    Lock::MutexInit(&mutex_);
}

Facility::~Facility()
{
    // Shutdown takes the mutex and waits for pinned writes, so it has to run before the mutex is
    // destroyed.
    Shutdown();
    Lock::MutexDestroy(&mutex_);
}

uint32_t Facility::Now() const
{
    return ticks_();
}

// ---- Channel fall-backs

const char* Facility::ModeOf(int32_t channel) const
{
    // This and the other fall-backs index the table unchecked: the caller holds mutex_ and has had
    // LockChannel grow the table far enough. A null or zero field means "ask channel 0".
    return channels_[channel].mode ? channels_[channel].mode : Zero().mode;
}

HeaderProducer Facility::StartHeaderOf(int32_t channel) const
{
    return channels_[channel].startHeader ? channels_[channel].startHeader : Zero().startHeader;
}

HeaderProducer Facility::DayHeaderOf(int32_t channel) const
{
    return channels_[channel].dayHeader ? channels_[channel].dayHeader : Zero().dayHeader;
}

bool Facility::DisabledOf(int32_t channel) const
{
    // Combined with OR instead of falling back: switching channel 0 off silences every channel,
    // and no channel can switch itself on again.
    return channels_[channel].disabled || Zero().disabled;
}

bool Facility::NoTimestampOf(int32_t channel) const
{
    return channels_[channel].noTimestamp || Zero().noTimestamp;
}

uint32_t Facility::MaxOpenOf(int32_t channel) const
{
    // Since 0 means "inherit", a channel cannot ask for a limit of 0 ms; 1 is the smallest of its
    // own.
    return channels_[channel].maxOpenMs ? channels_[channel].maxOpenMs : Zero().maxOpenMs;
}

uint32_t Facility::MaxIdleOf(int32_t channel) const
{
    return channels_[channel].maxIdleMs ? channels_[channel].maxIdleMs : Zero().maxIdleMs;
}

const char* Facility::DirectoryOf(int32_t channel) const
{
    return channels_[channel].directory ? channels_[channel].directory : Zero().directory;
}

// ---- Locking and the channel table

bool Facility::LockChannel(int32_t channel)
{
    // INT32_MAX is refused because GrowChannels adds 1 to the number, which would overflow. After
    // true the caller holds mutex_ and must call Unlock; after false it must not.
    if (channel < 0 || channel == INT32_MAX)
        return false;
    Lock::MutexLock(&mutex_);
    // The status is read under the lock, so a shutdown on another thread either finishes
    // before this call (which then does nothing) or waits until it is done.
    if (status_ < 0) {
        Lock::MutexUnlock(&mutex_);
        return false;
    }
    // The first use of any channel starts the facility. This time later fills %T and %Y in file
    // names and the start header, so it is set before anything can read it.
    if (status_ == 0) {
        startTime_ = Time::GetTimestamp();
        status_ = 1;
    }
    if (!GrowChannels(channel)) {
        Lock::MutexUnlock(&mutex_);
        return false;
    }
    return true;
}

void Facility::Unlock()
{
    Lock::MutexUnlock(&mutex_);
}

bool Facility::GrowChannels(int32_t channel)
{
    if (channelCount_ > channel)
        return true;
    // Numbers up to 4 give a table of 6, which holds the preset channels 0 to 4; number 9 gives
    // 10.
    const int32_t count = (channel <= 4 ? 5 : channel) + 1;
    auto* table = static_cast<Channel*>(Memory::Allocate(sizeof(Channel) * size_t(count), Memory::kZeroFill));
    if (!table)
        return false;
    // The records move as plain bytes, and the directory texts they own move with them, so just
    // the old array is freed. If the allocation above failed, the old table is still whole.
    if (channels_)
        std::memcpy(table, channels_, sizeof(Channel) * size_t(channelCount_));
    Memory::FreeIfSet(channels_);
    channels_ = table;
    // The presets are made once, when the first table appears. Channels 1 to 4 get copies of
    // channel 0's values, so a later change of its mode, headers or limits reaches just the
    // channels that left those fields empty.
    if (channelCount_ == 0) {
        Channel& zero = channels_[0];
        zero.mode = "a";
        zero.startHeader = StartHeader;
        zero.dayHeader = DayHeader;
        zero.maxOpenMs = kDefaultMaxOpenMs;
        zero.maxIdleMs = kDefaultMaxIdleMs;
        char folder[kPathSize];
        // One byte is held back so that the closing slash still fits.
        if (System::GetApplicationDirectory(folder, sizeof folder - 1)) {
            String::Append(folder, "/", sizeof folder);
            zero.directory = String::Duplicate(folder);
        }
        for (int32_t copy = 1; copy <= 4; ++copy) {
            channels_[copy] = zero;
            // Each record needs a text of its own: Shutdown frees the directory of every channel,
            // and a shared pointer would be freed twice.
            channels_[copy].directory = String::Duplicate(zero.directory);
        }
        // With a limit of 1 ms these files go at nearly every CloseIdle: opened at tick 100, a
        // file stays at 101 and is closed at 102.
        channels_[1].maxOpenMs = 1;
        channels_[2].maxOpenMs = 1;
        channels_[3].disabled = 1;
    }
    channelCount_ = count;
    return true;
}

int32_t Facility::CreateChannel()
{
    // Held across both steps so that two threads cannot read the same count. LockChannel locks
    // again inside, which works because the mutex is recursive.
    Lock::MutexLock(&mutex_);
    // The table ends up one longer than the number handed out, so the next call gets the following
    // number.
    const int32_t channel = channelCount_ > kFirstCreatedChannel ? channelCount_ : kFirstCreatedChannel;
    const bool locked = LockChannel(channel);
    if (locked)
        Unlock();
    Lock::MutexUnlock(&mutex_);
    return channel;
}

void Facility::SetOption(int32_t channel, int32_t option, intptr_t value)
{
    if (!LockChannel(channel))
        return;
    Channel& record = channels_[channel];
    switch (option) {
    case kOptionMode:
        // Only the pointer is kept, so the mode text must live as long as the channel uses it. The
        // directory below is copied instead.
        record.mode = reinterpret_cast<const char*>(value);
        break;
    case kOptionStartHeader:
        record.startHeader = reinterpret_cast<HeaderProducer>(value);
        break;
    case kOptionDayHeader:
        record.dayHeader = reinterpret_cast<HeaderProducer>(value);
        break;
    case kOptionDisabled:
        record.disabled = uint8_t(value);
        break;
    case kOptionNoTimestamp:
        record.noTimestamp = uint8_t(value);
        break;
    case kOptionMaxOpenMs:
        record.maxOpenMs = uint32_t(value);
        break;
    case kOptionMaxIdleMs:
        record.maxIdleMs = uint32_t(value);
        break;
    case kOptionDirectory:
        Memory::FreeIfSet(record.directory);
        // A value of 0 clears the channel's own directory, and DirectoryOf then answers channel
        // 0's.
        record.directory = value ? DuplicateDirectory(reinterpret_cast<const char*>(value)) : nullptr;
        break;
    default:
        break;
    }
    Unlock();
}

void Facility::SetCallback(Callback callback)
{
    Lock::MutexLock(&mutex_);
    callback_ = callback;
    Lock::MutexUnlock(&mutex_);
}

// ---- Writing

void Facility::Printf(int32_t channel, const char* fileName, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(channel, fileName, format, args);
    va_end(args);
}

void Facility::Write(int32_t channel, const char* fileName, const char* format, va_list args)
{
    // Ordinary entries take the path that writes outside the mutex. The callback channel, null
    // arguments and calls from inside a file operation go on to WriteV, which sorts them out under
    // the lock.
    if (channel != kCallbackChannel && format && fileName && !tInFileIo) {
        WriteAppending(channel, fileName, format, args);
        return;
    }
    if (!LockChannel(channel))
        return;
    if (!DisabledOf(channel))
        WriteV(channel, fileName, format, args);
    Unlock();
}

void Facility::WriteV(int32_t channel, const char* fileName, const char* format, va_list args)
{
    if (!format)
        return;
    if (channel == kCallbackChannel) {
        // The callback runs with mutex_ held. It may log from the same thread, since the mutex is
        // recursive, but it keeps other threads' log calls waiting, and it must not wait for them.
        if (callback_) {
            char text[kCallbackTextSize];
            std::vsnprintf(text, sizeof text, format, args);
            callback_(fileName, text);
        }
        return;
    }
    if (tInFileIo || !fileName)
        return;
    File::Handle* handle = OpenFile(channel, fileName);
    if (!handle)
        return;

    // Prefix and entry leave in one write, straight to the kernel.
    char small[2048];
    size_t length = 0;
    if (!NoTimestampOf(channel))
        length = size_t(WriteTimePrefix(small, sizeof small, Time::GetTimestamp()));
    // vsnprintf uses up the list it is given, and args is needed again if the text turns out too
    // long for the small buffer.
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(small + length, sizeof small - length, format, measure);
    va_end(measure);
    if (needed < 0)
        return;
    std::unique_ptr<char[]> large;
    char* text = small;
    // needed leaves out the terminator, so equality is already too long. After the 14-character
    // prefix 2034 bytes are free: an entry of 2033 fits, one of 2034 goes to a heap block of 14 +
    // 2034 + 1 = 2049.
    if (size_t(needed) >= sizeof small - length) {
        large.reset(new (std::nothrow) char[length + size_t(needed) + 1]);
        if (!large)
            return;
        std::memcpy(large.get(), small, length);
        std::vsnprintf(large.get() + length, size_t(needed) + 1, format, args);
        text = large.get();
    }
    length += size_t(needed);

    {
        FileErrorKeeper keeper;
        WriteAll(::GetLocalFileStack(), handle, text, length);
    }
    // The handle does not say which slot it came from, so the table is searched to reset the idle
    // clock.
    for (OpenFileEntry& entry : entries_)
        if (entry.file == handle)
            entry.lastUsed = Now();
}

void Facility::WriteAppending(int32_t channel, const char* fileName, const char* format, va_list args)
{
    if (!LockChannel(channel))
        return;
    if (DisabledOf(channel)) {
        Unlock();
        return;
    }
    OpenFileEntry* entry = nullptr;
    File::Handle* handle = OpenFile(channel, fileName, &entry);
    // OpenFile sets entry before it can fail, so it points to a slot even when no handle comes
    // back. The index outlives the lock, while the entry must not be touched after Unlock.
    const size_t index = entry ? size_t(entry - entries_) : 0;
    if (!handle || !appends_[index]) {
        // Not appending (or not open): the shared offset needs the mutex through the write.
        if (handle)
            WriteV(channel, fileName, format, args);
        Unlock();
        return;
    }
    entry->lastUsed = Now();
    const bool stamp = !NoTimestampOf(channel);
    // Copied while the mutex is held; below, just this number, the index and the caller's
    // arguments are used.
    const int descriptor = handle->descriptor;
    // Pinned under the mutex: a close waits until the write below is done.
    pins_[index].fetch_add(1, std::memory_order_acquire);
    Unlock();

    const int savedErrno = errno;
    char small[2048];
    size_t length = stamp ? size_t(WriteTimePrefix(small, sizeof small, Time::GetTimestamp())) : 0;
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(small + length, sizeof small - length, format, measure);
    va_end(measure);
    std::unique_ptr<char[]> large;
    const char* text = small;
    if (needed >= 0 && size_t(needed) >= sizeof small - length) {
        large.reset(new (std::nothrow) char[length + size_t(needed) + 1]);
        if (large) {
            std::memcpy(large.get(), small, length);
            std::vsnprintf(large.get() + length, size_t(needed) + 1, format, args);
        }
        // Null when the allocation failed. The entry is then dropped, but control still reaches
        // the unpin below.
        text = large.get();
    }
    if (needed >= 0 && text) {
        length += size_t(needed);
        // One write per entry; O_APPEND keeps concurrent entries whole and in one piece each.
        size_t done = 0;
        while (done < length) {
            // A short write goes on where it stopped: 1000 of 3000 bytes written leaves 2000 from
            // offset 1000. An interrupted call is repeated; another error or a zero count gives up
            // the rest.
            const ssize_t count = ::write(descriptor, text + done, length - done);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            done += size_t(count);
        }
    }
    // Release pairs with the acquire load in CloseEntry, so the write is over before the
    // descriptor can be closed.
    pins_[index].fetch_sub(1, std::memory_order_release);
    errno = savedErrno;
}

File::Handle* Facility::OpenFile(int32_t channel, const char* fileName, OpenFileEntry** entryOut)
{
    const uint32_t now = Now();
    // The file name alone selects the slot. Channels that log to the same name share one open
    // file, with the mode and folder of the channel that opened it.
    OpenFileEntry* slot = FindSlot(fileName, now);
    if (entryOut)
        *entryOut = slot;
    if (slot->file)
        return slot->file;

    char path[kPathSize];
    ResolveLocked(channel, fileName, path, sizeof path, true);
    // Both pointers are cleared first so that a pool rebuild does not carry the slot's old texts
    // along. The name is stored before the path is interned, because that second call may move the
    // pool and then corrects slot->name itself.
    slot->name = nullptr;
    slot->path = nullptr;
    slot->name = InternName(fileName);
    if (slot->name)
        slot->path = InternName(path);
    if (!slot->name || !slot->path) {
        slot->name = slot->path = nullptr;
        return nullptr;
    }
    slot->opened = slot->lastUsed = now;
    slot->channel = channel;

    const char* modeText = ModeOf(channel);
    uint32_t mode = 0;
    bool append = false;
    bool creates = false;
    // From here on a failure leaves the slot named but without a file, so the next write to this
    // name tries the whole opening again.
    if (!ParseMode(modeText, &mode, &append, &creates))
        return nullptr;

    FileErrorKeeper keeper;
    // Log files are written by privileged processes: a planted link must never decide where
    // they go. The folder must be a real folder that only its owner may change, and the
    // file itself is never opened through a link.
    if (!IsSafeLogFolder(path))
        return nullptr;
    const File::LayerRef stack = ::GetLocalFileStack();
    const uint32_t type = File::StackGetFileType(stack, path);
    struct stat entry;
    // A link whose target is missing may be reported as a missing file, so the link itself is
    // looked for; it counts as present and no file is created in its place.
    const bool linked = ::lstat(path, &entry) == 0 && S_ISLNK(entry.st_mode);
    const bool present = type != File::kTypeMissing || linked;
    const bool existed = append && type == File::kTypeFile && !linked;
    if (!present && creates) {
        // Born private: made here with mode 0600 before the file stack opens it.
        const int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
        if (descriptor >= 0)
            ::close(descriptor);
    }
    File::Handle* handle = nullptr;
    if (!File::StackOpen(stack, path, mode | File::kModeNoFollow, &handle) || !handle)
        return nullptr;
    appends_[slot - entries_] = false;
    if (handle->descriptor >= 0) {
        if (append) {
            // With O_APPEND the kernel moves to the end of the file for each write, which is what
            // lets WriteAppending work without the mutex. If the flag cannot be set, entries go
            // through WriteV under the lock.
            const int flags = ::fcntl(handle->descriptor, F_GETFL);
            appends_[slot - entries_] = flags >= 0 && ::fcntl(handle->descriptor, F_SETFL, flags | O_APPEND) == 0;
        }
        // A file that the stack made under another spelling of its folder.
        if (!present)
            ::fchmod(handle->descriptor, kLogFileMode);
    }
    slot->file = handle;

    WritingScope writing(this);
    if (!slot->headerWritten) {
        // A producer returns text from the Memory allocator, or null for no header. It runs with
        // the mutex held and tInFileIo set, so entries it logs to files are dropped.
        if (HeaderProducer produce = StartHeaderOf(channel)) {
            if (char* header = produce()) {
                WriteAll(stack, handle, header, std::strlen(header));
                Memory::Free(header);
            }
        }
        slot->headerWritten = 1;
    } else if (!existed) {
        // A slot that has had its start header gets the day header when the file was not there
        // before, for instance because it was moved away while closed. Modes other than append
        // always count as not there.
        if (HeaderProducer produce = DayHeaderOf(channel)) {
            if (char* header = produce()) {
                WriteAll(stack, handle, header, std::strlen(header));
                Memory::Free(header);
            }
        }
    }
    return handle;
}

OpenFileEntry* Facility::FindSlot(const char* fileName, uint32_t now)
{
    OpenFileEntry* freeEntry = nullptr;
    OpenFileEntry* oldestOpen = nullptr;
    OpenFileEntry* oldestClosed = nullptr;
    uint32_t openAge = 0;
    uint32_t closedAge = 0;
    for (OpenFileEntry& entry : entries_) {
        // The scan goes on past a free slot because the name may still be found further along.
        if (!entry.name) {
            if (!freeEntry)
                freeEntry = &entry;
            continue;
        }
        if (std::strcmp(entry.name, fileName) == 0)
            return &entry;
        // Unsigned, so the age stays right when the tick count has wrapped since the last use.
        const uint32_t age = now - entry.lastUsed;
        if (entry.file) {
            if (!oldestOpen || age > openAge) {
                oldestOpen = &entry;
                openAge = age;
            }
        } else if (!oldestClosed || age > closedAge) {
            oldestClosed = &entry;
            closedAge = age;
        }
    }
    if (freeEntry)
        return freeEntry;
    if (oldestClosed)
        return oldestClosed;
    // Reached only when every slot holds an open file, so oldestOpen is set. The order of choice
    // is the same name, a free slot, the closed file longest unused, then the open one longest
    // unused.
    CloseEntry(*oldestOpen);
    return oldestOpen;
}

void Facility::CloseEntry(OpenFileEntry& entry)
{
    if (!entry.file)
        return;
    // Writes pinned before the caller took the mutex finish first; no new pin can start.
    const size_t index = size_t(&entry - entries_);
    // The caller must hold mutex_, which pins need to start. The writers being waited for do not
    // need it, so the loop ends once their writes return.
    while (pins_[index].load(std::memory_order_acquire) != 0)
        sched_yield();
    FileErrorKeeper keeper;
    File::Close(entry.file);
    // Name, path and headerWritten stay, so a later write finds the slot again and reopens the
    // file.
    entry.file = nullptr;
}

// ---- Names

bool Facility::ResolveFileName(int32_t channel, const char* fileName, char* out, size_t outSize,
                               bool createDirectories)
{
    if (!LockChannel(channel))
        return false;
    const bool resolved = ResolveLocked(channel, fileName, out, outSize, createDirectories);
    Unlock();
    return resolved;
}

bool Facility::ResolveLocked(int32_t channel, const char* fileName, char* out, size_t outSize,
                             bool createDirectories)
{
    // Without an output buffer the answer is true and nothing is written.
    if (!out || outSize == 0)
        return true;
    FileErrorKeeper keeper;
    Time::Calendar start;
    // File names use the start time and not the current one, so a name with %T or %Y resolves to
    // the same file for as long as the facility runs.
    Time::ToCalendarUTC(startTime_, &start);

    char work[kPathSize];
    String::CopyPathForward(fileName, work, int(sizeof work));
    char* slash = std::strrchr(work, '/');
    const char* directoryPart = nullptr;
    const char* filePart = work;
    // Asked before the text is cut: "/a.log" leaves an empty directory part, which no longer looks
    // absolute.
    const bool absolute = File::IsAbsolutePath(work);
    if (slash) {
        *slash = '\0';
        directoryPart = work;
        filePart = slash + 1;
    }

    char base[kBaseSize] = "";
    if (!absolute) {
        const char* zeroDirectory = Zero().directory;
        if (channel == 0) {
            String::Copy(base, zeroDirectory, sizeof base);
        } else if (const char* own = DirectoryOf(channel)) {
            // A relative directory is put below channel 0's: "/opt/app/" and "Logs/" with the name
            // "x/a.log" give "/opt/app/Logs/x/a.log". An absolute one stands alone.
            if (zeroDirectory && File::IsAbsolutePath(zeroDirectory) && !File::IsAbsolutePath(own)) {
                String::Copy(base, zeroDirectory, sizeof base);
                String::Append(base, own, sizeof base);
            } else {
                String::Copy(base, own, sizeof base);
            }
        }
    }

    String::Copy(out, base, outSize);
    if (directoryPart) {
        String::Append(out, directoryPart, outSize);
        String::Append(out, "/", outSize);
    }
    // Done while out still holds just the folder; once the file name is added, a folder of that
    // name would be made.
    if (createDirectories && out[0])
        File::CreateDirectoryEx(out, true, true);

    size_t length = std::strlen(out);
    // The 20 bytes held back cover the longest expansion, 13 characters for %T, and the
    // terminator. With a size of 100, a keyword starts at 79 at the latest and ends by 92. Longer
    // names are cut without an error.
    const size_t limit = outSize > 20 ? outSize - 20 : 0;
    for (const char* at = filePart; *at && length < limit; ++at) {
        if (*at != '%') {
            out[length++] = *at;
            continue;
        }
        // For a start on 9 March 2024 at 07:05:02, %T gives "240309-070502", %Y gives "240309" and
        // %% a percent sign. Other keywords vanish, and a lone % at the end stops the loop. The
        // folder part is not expanded.
        const char keyword = at[1];
        if (keyword == '\0')
            break;
        ++at;
        char expanded[32] = "";
        if (keyword == 'T')
            String::Format(expanded, sizeof expanded, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                           start.day, start.hour, start.minute, start.second);
        else if (keyword == 'Y')
            String::Format(expanded, sizeof expanded, "%02d%02d%02d", start.year % 100, start.month, start.day);
        else if (keyword == '%')
            String::Copy(expanded, "%", sizeof expanded);
        // Plain characters are stored without a terminator, and Append needs one to find the end.
        out[length] = '\0';
        length = String::Append(out, expanded, outSize);
    }
    out[length < outSize ? length : outSize - 1] = '\0';
    for (char* at = out; *at; ++at)
        if (*at == '\\')
            *at = '/';
    return true;
}

const char* Facility::InternName(const char* text)
{
    const size_t length = std::strlen(text);
    // Texts are only ever added, so those of reused slots stay behind until the pool is full and
    // gets rebuilt.
    if (!pool_ || size_t(poolUsed_) + length + 1 > size_t(poolCapacity_)) {
        // Rebuild: only the table's current names and paths move to the new pool.
        size_t needed = length + 1;
        for (const OpenFileEntry& entry : entries_) {
            if (entry.name)
                needed += std::strlen(entry.name) + 1;
            if (entry.path)
                needed += std::strlen(entry.path) + 1;
        }
        size_t capacity = poolCapacity_ > 0 ? size_t(poolCapacity_) : size_t(kFirstPoolSize);
        // Doubles until the live texts fit: from 1024 with 3000 needed it goes to 2048 and then
        // 4096. If they fit already, the same size is kept and the rebuild just drops stale texts.
        while (capacity < needed)
            capacity *= 2;
        char* fresh = static_cast<char*>(Memory::Allocate(capacity, 0));
        // Nothing has been moved yet, so the old pool and the pointers into it remain valid.
        if (!fresh)
            return nullptr;
        size_t used = 0;
        auto move = [&](const char*& pointer) {
            if (!pointer)
                return;
            const size_t size = std::strlen(pointer) + 1;
            std::memcpy(fresh + used, pointer, size);
            pointer = fresh + used;
            used += size;
        };
        for (OpenFileEntry& entry : entries_) {
            move(entry.name);
            move(entry.path);
        }
        char* place = fresh + used;
        // Copied before the old pool is freed, so text may itself lie in that pool.
        std::memcpy(place, text, length + 1);
        used += length + 1;
        Memory::FreeIfSet(pool_);
        pool_ = fresh;
        poolCapacity_ = int32_t(capacity);
        poolUsed_ = int32_t(used);
        return place;
    }
    char* place = pool_ + poolUsed_;
    std::memcpy(place, text, length + 1);
    poolUsed_ += int32_t(length + 1);
    return place;
}

// ---- Closing

void Facility::CloseIdleFiles(bool force)
{
    const uint32_t now = Now();
    for (OpenFileEntry& entry : entries_) {
        if (!entry.file)
            continue;
        const bool channelKnown = entry.channel >= 0 && entry.channel < channelCount_;
        const uint32_t maxOpen = channelKnown ? MaxOpenOf(entry.channel) : Zero().maxOpenMs;
        const uint32_t maxIdle = channelKnown ? MaxIdleOf(entry.channel) : Zero().maxIdleMs;
        // The limits are exclusive, and either one is enough. An entry that is written constantly
        // is still closed once it passes maxOpen, and the next write reopens it.
        if (force || now - entry.opened > maxOpen || now - entry.lastUsed > maxIdle)
            CloseEntry(entry);
    }
}

void Facility::CloseFiles(int32_t channel)
{
    if (!LockChannel(channel))
        return;
    CloseIdleFiles(true);
    Unlock();
}

void Facility::CloseIdle()
{
    // Channel 0 serves to get the lock and a table for Zero(). On an unused facility this counts
    // as first use and sets the start time.
    if (!LockChannel(0))
        return;
    CloseIdleFiles(false);
    Unlock();
}

void Facility::Shutdown()
{
    Lock::MutexLock(&mutex_);
    // A facility that was never used stays at 0 and can still start later; a second shutdown finds
    // -1 and does nothing.
    if (status_ > 0) {
        status_ = -1;
        // Files are closed first, while the entries are intact and pinned writes can finish. The
        // entries are reset last because their names point into the pool freed before.
        for (OpenFileEntry& entry : entries_)
            CloseEntry(entry);
        for (int32_t channel = 0; channel < channelCount_; ++channel)
            Memory::FreeIfSet(channels_[channel].directory);
        Memory::FreeIfSet(channels_);
        channels_ = nullptr;
        channelCount_ = 0;
        Memory::FreeIfSet(pool_);
        pool_ = nullptr;
        poolUsed_ = poolCapacity_ = 0;
        for (OpenFileEntry& entry : entries_)
            entry = OpenFileEntry{};
    }
    Lock::MutexUnlock(&mutex_);
}

// ---- Observation

int32_t Facility::Status()
{
    Lock::MutexLock(&mutex_);
    const int32_t status = status_;
    Lock::MutexUnlock(&mutex_);
    return status;
}

Time::Timestamp Facility::StartTime()
{
    Lock::MutexLock(&mutex_);
    const Time::Timestamp start = startTime_;
    Lock::MutexUnlock(&mutex_);
    return start;
}

int32_t Facility::ChannelCount()
{
    Lock::MutexLock(&mutex_);
    const int32_t count = channelCount_;
    Lock::MutexUnlock(&mutex_);
    return count;
}

Channel Facility::GetChannel(int32_t channel)
{
    Channel copy{};
    Lock::MutexLock(&mutex_);
    if (channel >= 0 && channel < channelCount_)
        copy = channels_[channel];
    // The copy still shares the directory text, which is valid until that option changes or the
    // facility shuts down.
    Lock::MutexUnlock(&mutex_);
    return copy;
}

OpenFileEntry Facility::GetEntry(int index)
{
    OpenFileEntry copy{};
    Lock::MutexLock(&mutex_);
    // Name and path in the copy point into the pool, so the next rebuild or a shutdown ends their
    // life.
    if (index >= 0 && index < kOpenFileCount)
        copy = entries_[index];
    Lock::MutexUnlock(&mutex_);
    return copy;
}

// ---- Headers and prefixes

void GetMachineName(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (!Platform::GetMachineName(buffer, size))
        String::Copy(buffer, "<unknown>", size);
}

char* StartHeader()
{
    // OpenFile sets tWriting around the call; without it the process's facility is used. StartTime
    // locks the mutex that OpenFile already holds, which needs it to be recursive.
    Facility* facility = tWriting ? tWriting : &ProcessFacility();
    Time::Calendar start;
    Time::ToCalendarUTC(facility->StartTime(), &start);
    char machine[kMachineNameSize];
    GetMachineName(machine, sizeof machine);
    return MakeHeader("\n%s\n# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s\n", kRule,
                      start.year, start.month, start.day, start.hour, start.minute, start.second,
                      start.nanosecond / 100000, machine, kRule);
}

char* DayHeader()
{
    Time::Calendar today;
    Time::ToCalendarUTC(Time::GetTimestamp(), &today);
    char machine[kMachineNameSize];
    GetMachineName(machine, sizeof machine);
    return MakeHeader("\n%s\n# %04d-%02d-%02d\n# system: %s\n%s\n", kRule, today.year, today.month, today.day,
                      machine, kRule);
}

int WriteTimePrefix(char* buffer, size_t size, Time::Timestamp timestamp)
{
    Time::Calendar now;
    Time::ToCalendarUTC(timestamp, &now);
    // Dividing nanoseconds by 100000 leaves 0 to 9999, four digits of a second: 78900000 becomes
    // 0789.
    const int length = String::Format(buffer, size, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second,
                                      now.nanosecond / 100000);
    // Format may report more than fits. The cap keeps the result on the terminator, so callers can
    // use it as the offset for the entry text.
    return length < int(size) ? length : int(size) - 1;
}

// ---- The process's facility

namespace {

Lock::OnceFlag gProcessOnce;
Facility* gProcess = nullptr;

void CreateProcessFacility(void*)
{
    // Never freed: its shut-down mark stays readable for calls that come later.
    gProcess = new Facility();
}

// The module's declaration: it uses the clocks and the file stack, so both outlive it.
struct LogModuleDeclaration {
    Using::ScopedUse use{"Vantrell::Log", Shutdown};
    LogModuleDeclaration()
    {
        Using::AddDependency("Vantrell::Log", "Vantrell::Time");
        Using::AddDependency("Vantrell::Log", "Vantrell::File");
    }
} gLogModule;

} // namespace

Facility& ProcessFacility()
{
    Lock::CallOnce(&gProcessOnce, CreateProcessFacility, nullptr);
    return *gProcess;
}

void Printf(int32_t channel, const char* fileName, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ProcessFacility().Write(channel, fileName, format, args);
    va_end(args);
}

void Write(int32_t channel, const char* fileName, const char* format, va_list args)
{
    ProcessFacility().Write(channel, fileName, format, args);
}

void SetOption(int32_t channel, int32_t option, intptr_t value)
{
    ProcessFacility().SetOption(channel, option, value);
}

int32_t CreateChannel()
{
    return ProcessFacility().CreateChannel();
}

void CloseFiles(int32_t channel)
{
    ProcessFacility().CloseFiles(channel);
}

void CloseIdle()
{
    ProcessFacility().CloseIdle();
}

void SetCallback(Callback callback)
{
    ProcessFacility().SetCallback(callback);
}

void Shutdown()
{
    // Looks at the flag instead of calling ProcessFacility, which would create a facility just to
    // shut it down.
    if (gProcessOnce.done.load(std::memory_order_acquire) && gProcess)
        gProcess->Shutdown();
}

void Facility::SyncForCrash()
{
    // Takes no lock: the crash may have struck while mutex_ was held, and waiting for it might
    // never end.
    for (const OpenFileEntry& entry : entries_)
        if (entry.name && entry.file && entry.file->descriptor >= 0)
            fdatasync(entry.file->descriptor);
}

void SyncOpenFilesForCrash()
{
    if (gProcessOnce.done.load(std::memory_order_acquire) && gProcess)
        gProcess->SyncForCrash();
    // If another thread holds stdout, the flush is left out so as not to block. The unlocked flush
    // is right here because the stream's lock is already held.
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
}

bool ResolveFileName(int32_t channel, const char* fileName, char* out, size_t outSize, bool createDirectories)
{
    return ProcessFacility().ResolveFileName(channel, fileName, out, outSize, createDirectories);
}

} // namespace Vantrell::Log

void LogRepairOnDemand(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A relative name on channel 0, so the file lands in a Logs folder below that channel's
    // directory, by default the application's. Disabling channel 0 silences it.
    Vantrell::Log::Write(0, "Logs/repair-on-demand.log", format, args);
    va_end(args);
}
