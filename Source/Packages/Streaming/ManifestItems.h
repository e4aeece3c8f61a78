#pragma once
// OVERVIEW
// The items of a streaming manifest and the text they are read from and written to.
//
// A manifest is a text of "key=value" lines. A tag line ("file", "server", "serverpath",
// "timeslot", "transport", "parameter") starts an item named by its value; the lines that
// follow are offered to that item as attributes until one is not an attribute of its kind
// (docs/manifests.md).
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::Streaming {

// Trims spaces, tabs, carriage returns and line feeds at both ends, in place; returns the
// first kept character.
char* TrimToken(char* text);

// Splits one line in place: key before the first "=", value after the last "=", both
// trimmed; the line ends at '\r' or '\n' and its whole line-end run is zeroed and counted in
// `consumed`. False for a null or empty text, and for a line without "=" unless it is blank
// (then true with a null key).
bool ParseManifestLine(void* info, char* line, char** key, char** value, uint32_t* consumed);

// True when the data's MD5 equals the 32 hexadecimal digits after the last "-" of the path's
// last component; a name without them passes, with a warning in the thread's error record.
bool ValidateMD5(void* info, const char* path, const void* data, size_t length);

namespace Manifests {

class TransportItem;

class ManifestItem {
public:
    virtual ~ManifestItem() = default;
    // True when the key (any case) is an attribute of this kind; the value is stored.
    virtual bool ParseAttribute(const char* key, const char* value);
    // Empties the buffer and appends the item's text, cut at the capacity.
    virtual void Write(char* buffer, uint32_t capacity) const;

    std::string name;
};

struct ScheduleEntry {
    int64_t start;
    int32_t usage;
    bool operator==(const ScheduleEntry&) const = default;
};

class FileItem : public ManifestItem {
public:
    bool ParseAttribute(const char* key, const char* value) override;
    void Write(char* buffer, uint32_t capacity) const override;
    // The version number that the file's partial file records (the installer sets it when it
    // rewrites the file).
    int32_t GetFileVersion() const { return fileVersion; }
    void SetFileVersion(int32_t version) { fileVersion = version; }

    std::string fileName;
    std::string path;
    std::string absolutePath;
    std::string fullRemotePath;
    std::string transportName;
    int64_t size = 0;
    TransportItem* transport = nullptr;
    int32_t flags = 0;
    bool listed = true;
    int32_t fileVersion = 0;
    int32_t priority = -1;
    std::vector<std::string> validServers;
    std::vector<std::string> tags;
};

class ServerItem : public ManifestItem {
public:
    bool ParseAttribute(const char* key, const char* value) override;
    void Write(char* buffer, uint32_t capacity) const override;

    std::string location;
    std::vector<std::string> timeslotIds;
    std::vector<ScheduleEntry> schedule{{0, 100}};
    int32_t uses = 0;
    int32_t canDeactivate = 0;
    int32_t maxRetry = 10;
    int32_t active = 1;
};

class ServerPathItem : public ManifestItem {
public:
    bool ParseAttribute(const char* key, const char* value) override;
    void Write(char* buffer, uint32_t capacity) const override;

    std::string path;
};

class TimeslotItem : public ManifestItem {
public:
    bool ParseAttribute(const char* key, const char* value) override;

    int64_t startTime = 0;
    int64_t endTime = 0;
    int32_t usage = 0;
};

class TransportItem : public ManifestItem {
public:
    bool ParseAttribute(const char* key, const char* value) override;
    void Write(char* buffer, uint32_t capacity) const override;

    int32_t md5Size = 0;
    int32_t splitSize = 0;
};

class ParameterItem : public ManifestItem {
public:
    bool ParseAttribute(const char* key, const char* value) override;

    std::string value;
};

} // namespace Manifests

// A server's usage by time of day: a list of {time of day, usage} sorted by time; the usage
// of the last entry not after a moment is in force then.
using Schedule = std::vector<Manifests::ScheduleEntry>;
// Inserts {start, usage} lasting until `end` (0: until the end of the day). The usage that
// was in force at `end` resumes there.
void InsertScheduleEntry(Schedule& schedule, Manifests::ScheduleEntry entry, int64_t end);
// The same insertion under the name that the time-slot merge knows it by.
inline void InsertTimeslot(Schedule& schedule, Manifests::ScheduleEntry entry, int64_t end)
{
    InsertScheduleEntry(schedule, entry, end);
}
// Merges a time slot: a slot whose start equals its end covers the whole day, one whose start
// is after its end crosses midnight.
void UpdateTimeslot(Schedule& schedule, const Manifests::TimeslotItem& slot);

} // namespace Vantrell::Streaming
