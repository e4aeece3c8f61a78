#pragma once
// The core library's writer of plain-text log files.
//
// A caller names a channel and a file name; the facility resolves the name to a path, keeps
// up to 16 files open between writes, puts a header block at the top of each file and the
// UTC time of day ("%02d:%02d:%02d.%04d ") in front of each entry. Each entry goes to the
// kernel with one write call as soon as it is made, so a crash loses nothing that was
// logged; log files are created with mode 0600.
//
// A channel is a record of eight options. Channel 0 holds the defaults that the others fall
// back to and is the master switch: disabling it silences every channel. Channels 1 to 4
// are made as copies of channel 0 (1 and 2 with MaxOpenMs 1, 3 disabled); channel 4 writes
// no file: its entries go, formatted, to the process-wide callback. Further channels are
// numbered from 5 on and follow channel 0 in every option they leave at zero.
//
// Open files are closed by CloseFiles (all at once), when their entry of the table is
// taken over by another file name, or at shutdown. No timer closes idle files; CloseIdle
// runs the idle pass when someone asks for it.
//
// Thread-safe: one recursive mutex guards the whole state; a callback may log again. An
// entry for a file opened for appending is formatted and written outside the mutex (the
// kernel appends each write whole), while its table entry is pinned so that no close can
// take the descriptor away under the write.
#include "System/File.h"
#include "System/Lock.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Vantrell::Log {

// A header producer returns a text allocated with Vantrell::Memory; the facility frees it.
using HeaderProducer = char* (*)();
// Receives channel 4's entries: the file name given to the write and the entry, at most
// 1023 characters.
using Callback = void (*)(const char* fileName, const char* text);
using TickSource = uint32_t (*)();

// Option numbers of SetOption.
enum : int32_t {
    kOptionMode = 0,        // text handed to the open, as for fopen ("a" by default)
    kOptionStartHeader = 1, // block written when a table entry opens its first file
    kOptionDayHeader = 2,   // block written when a file is opened again and was missing
    kOptionDisabled = 3,
    kOptionNoTimestamp = 4,
    kOptionMaxOpenMs = 5,   // idle pass: longest time a file stays open
    kOptionMaxIdleMs = 6,   // idle pass: longest time a file stays open without a write
    kOptionDirectory = 7,   // base directory of relative names (copied, '\\' become '/')
};

inline constexpr int32_t kCallbackChannel = 4;
inline constexpr int32_t kFirstCreatedChannel = 5;
inline constexpr int kOpenFileCount = 16;
inline constexpr size_t kPathSize = 1024;
inline constexpr size_t kBaseSize = 512;
inline constexpr size_t kCallbackTextSize = 1024;
inline constexpr size_t kHeaderSize = 4096;
inline constexpr size_t kMachineNameSize = 256;
inline constexpr int32_t kFirstPoolSize = 4096;
inline constexpr uint32_t kDefaultMaxOpenMs = 30000;
inline constexpr uint32_t kDefaultMaxIdleMs = 15000;
inline constexpr uint32_t kLogFileMode = 0600;

struct Channel {
    const char* mode;           // not copied: the text must live as long as the channel
    HeaderProducer startHeader;
    HeaderProducer dayHeader;
    uint8_t disabled;
    uint8_t noTimestamp;
    uint32_t maxOpenMs;
    uint32_t maxIdleMs;
    char* directory;            // owned, '/' separators
};

struct OpenFileEntry {
    const char* name;           // the name as the caller passed it; null marks a free entry
    const char* path;           // the resolved path
    File::Handle* file;         // null while the file is closed
    int32_t channel;            // the channel that last opened the file
    uint32_t opened;            // tick count of the last open
    uint32_t lastUsed;          // tick count of the last write
    uint8_t headerWritten;      // set once the start header went out through this entry
};

// One log facility. The process has one (used by the free functions below); tests make
// their own.
class Facility {
public:
    // The tick source replaces Vantrell::Time::GetTickCount (for tests of the table).
    explicit Facility(TickSource ticks = nullptr);
    ~Facility();
    Facility(const Facility&) = delete;
    Facility& operator=(const Facility&) = delete;

    void Printf(int32_t channel, const char* fileName, const char* format, ...) VANTRELL_PRINTF(4, 5);
    void Write(int32_t channel, const char* fileName, const char* format, va_list args) VANTRELL_PRINTF(4, 0);
    void SetOption(int32_t channel, int32_t option, intptr_t value);
    int32_t CreateChannel();
    void CloseFiles(int32_t channel);
    void CloseIdle();
    void SetCallback(Callback callback);
    // Closes every file and frees the state; every later call does nothing.
    void Shutdown();
    // Pushes the open files to the disk without taking the facility's lock (its holder may
    // be stopped): for the crash thread, right before the process ends.
    void SyncForCrash();

    // The resolved path of a name as a write on the channel would open it (creating its
    // folder when asked). Starts the facility like any write.
    bool ResolveFileName(int32_t channel, const char* fileName, char* out, size_t outSize, bool createDirectories);

    // Observation: 0 not started, 1 running, -1 shut down.
    int32_t Status();
    Time::Timestamp StartTime();
    int32_t ChannelCount();
    // A copy of a channel record (zeros for a channel that does not exist).
    Channel GetChannel(int32_t channel);
    // A copy of an entry of the open-file table.
    OpenFileEntry GetEntry(int index);

private:
    bool LockChannel(int32_t channel);
    void Unlock();
    bool GrowChannels(int32_t channel);
    void WriteV(int32_t channel, const char* fileName, const char* format, va_list args);
    File::Handle* OpenFile(int32_t channel, const char* fileName, OpenFileEntry** entry = nullptr);
    // Formats and appends an entry with the mutex held only to find and pin the file.
    void WriteAppending(int32_t channel, const char* fileName, const char* format, va_list args);
    OpenFileEntry* FindSlot(const char* fileName, uint32_t now);
    bool ResolveLocked(int32_t channel, const char* fileName, char* out, size_t outSize, bool createDirectories);
    const char* InternName(const char* text);
    void CloseIdleFiles(bool force);
    void CloseEntry(OpenFileEntry& entry);
    uint32_t Now() const;

    const Channel& Zero() const { return channels_[0]; }
    const char* ModeOf(int32_t channel) const;
    HeaderProducer StartHeaderOf(int32_t channel) const;
    HeaderProducer DayHeaderOf(int32_t channel) const;
    bool DisabledOf(int32_t channel) const;
    bool NoTimestampOf(int32_t channel) const;
    uint32_t MaxOpenOf(int32_t channel) const;
    uint32_t MaxIdleOf(int32_t channel) const;
    const char* DirectoryOf(int32_t channel) const;

    Lock::Mutex mutex_;
    TickSource ticks_;
    int32_t status_ = 0;
    Time::Timestamp startTime_ = 0;
    OpenFileEntry entries_[kOpenFileCount] = {};
    // Per entry: writes in flight outside the mutex, and whether its descriptor appends.
    std::atomic<int32_t> pins_[kOpenFileCount] = {};
    bool appends_[kOpenFileCount] = {};
    char* pool_ = nullptr;
    int32_t poolUsed_ = 0;
    int32_t poolCapacity_ = 0;
    int32_t channelCount_ = 0;
    Channel* channels_ = nullptr;
    Callback callback_ = nullptr;
};

// ---- The process's facility

void Printf(int32_t channel, const char* fileName, const char* format, ...) VANTRELL_PRINTF(3, 4);
void Write(int32_t channel, const char* fileName, const char* format, va_list args) VANTRELL_PRINTF(3, 0);
// The value is one machine word: a text or function pointer, a flag or a number.
void SetOption(int32_t channel, int32_t option, intptr_t value);
// A new channel number, 5 or more.
int32_t CreateChannel();
// Closes every open log file (the channel's record is made if missing).
void CloseFiles(int32_t channel);
// Closes the files past their channel's MaxOpenMs or MaxIdleMs.
void CloseIdle();
// Installs channel 4's callback; null removes it.
void SetCallback(Callback callback);
// The module's shutdown.
void Shutdown();
// The process facility's SyncForCrash, and standard output's buffer when nobody holds it.
void SyncOpenFilesForCrash();
bool ResolveFileName(int32_t channel, const char* fileName, char* out, size_t outSize, bool createDirectories);
Facility& ProcessFacility();

// ---- Pieces of the entries and headers

// "\n#---...\n# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n#---...\n"
// with the writing facility's start time (UTC) and the machine name.
char* StartHeader();
// "\n#---...\n# %04d-%02d-%02d\n# system: %s\n#---...\n" with today's UTC date.
char* DayHeader();
// The machine's name into a buffer of kMachineNameSize bytes; "<unknown>" when there is none.
void GetMachineName(char* buffer, size_t size);
// "%02d:%02d:%02d.%04d " of the timestamp's UTC time of day (the fraction in ten-thousandths
// of a second) into the buffer; returns the length.
int WriteTimePrefix(char* buffer, size_t size, Time::Timestamp timestamp);

} // namespace Vantrell::Log

// Writes an entry on channel 0 to "Logs/repair-on-demand.log".
void LogRepairOnDemand(const char* format, ...) VANTRELL_PRINTF(1, 2);
