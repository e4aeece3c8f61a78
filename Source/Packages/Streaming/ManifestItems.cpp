/*
 * Turns manifest text into items and back, and builds the usage schedule of a day from time slots.
 * ParseManifestLine cuts a writable buffer into key and value in place, and the ParseAttribute of
 * an item type stores a pair it knows or returns false. The Write methods produce the same
 * "key=value" lines, with attributes indented by a tab. ValidateMD5 compares data with the digest
 * in its file name. UpdateTimeslot reduces a slot to one or two calls of InsertScheduleEntry,
 * which needs the schedule sorted by start and keeps it so.
 */
#include "Packages/Streaming/ManifestItems.h"

#include "System/File.h"
#include "System/Hash.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Vantrell::Streaming {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends one line, formatted into 1024 bytes first, cut at the capacity.
void AppendLine(char* buffer, uint32_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendLine(char* buffer, uint32_t capacity, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    String::Append(buffer, line, capacity);
}

// Makes the buffer an empty string, because AppendLine adds after whatever text is there. A null
// buffer or zero capacity is left alone.
void Begin(char* buffer, uint32_t capacity)
{
    if (buffer && capacity)
        buffer[0] = '\0';
}

bool Is(const char* key, const char* name) { return String::EqualI(key, name); }

} // namespace

// Cuts trailing blanks by writing zeros into the text and skips leading ones by moving the
// pointer. The result points into the caller's buffer, possibly past its start, so it lives only
// as long as that buffer.
char* TrimToken(char* text)
{
    if (!text)
        return text;
    while (IsBlank(*text))
        ++text;
    size_t length = std::strlen(text);
    while (length > 0 && IsBlank(text[length - 1]))
        text[--length] = '\0';
    return text;
}

// True with a null key means a blank line, so callers must test the key before using the pair.
// False means no text at all, or text without '='; in the latter case consumed is still set and
// the reader can move on.
bool ParseManifestLine(void*, char* line, char** key, char** value, uint32_t* consumed)
{
    *key = *value = nullptr;
    *consumed = 0;
    if (!line || !*line)
        return false;
    char* end = line;
    while (*end && *end != '\r' && *end != '\n')
        ++end;
    // The whole run of line ends is consumed, so empty lines that follow directly are swallowed
    // with this one. Zeroing them also ends the string for the searches below.
    char* after = end;
    while (*after == '\r' || *after == '\n')
        *after++ = '\0';
    *consumed = uint32_t(after - line);
    char* first = std::strchr(line, '=');
    if (!first) {
        const char* rest = TrimToken(line);
        return *rest == '\0';
    }
    // The last '=' must be found before the first is overwritten, since the zero would end the
    // search there. The value starts after the last one: "a=b=c" gives key "a" and value "c".
    char* last = std::strrchr(line, '=');
    *first = '\0';
    *key = TrimToken(line);
    *value = TrimToken(last + 1);
    return true;
}

// The digest is the 32 hex digits after the last '-' of the final path component; anything behind
// them, such as an extension, is ignored. A name without such a part is reported and accepted,
// while a non-hex digit among the 32 fails.
bool ValidateMD5(void*, const char* path, const void* data, size_t length)
{
    // Only the last component counts, so a dash in a folder name is not mistaken for the one
    // before the digest.
    const char* component = path ? path : "";
    for (const char* p = component; *p; ++p)
        if (*p == '/' || *p == '\\')
            component = p + 1;
    const char* dash = std::strrchr(component, '-');
    if (!dash || std::strlen(dash + 1) < 32) {
        char text[1200];
        String::Format(text, sizeof text, "%s - Warning, failed to find MD5 from %s", "ValidateMD5", path ? path : "");
        File::ReportError(0, text, 20);
        return true;
    }
    uint8_t expected[16];
    for (int i = 0; i < 16; ++i) {
        const int high = String::HexValue(dash[1 + 2 * i]);
        const int low = String::HexValue(dash[2 + 2 * i]);
        if (high < 0 || low < 0)
            return false;
        expected[i] = uint8_t(high * 16 + low);
    }
    uint8_t digest[16];
    Hash::MD5(digest, data, length);
    return std::memcmp(digest, expected, 16) == 0;
}

namespace Manifests {

bool ManifestItem::ParseAttribute(const char*, const char*) { return false; }
void ManifestItem::Write(char* buffer, uint32_t capacity) const { Begin(buffer, capacity); }

// The value must not be null, as it goes straight into strings and number parsing. A repeated
// "validserver" or "tag" adds to its list; any other repeated key replaces the earlier value.
bool FileItem::ParseAttribute(const char* key, const char* v)
{
    if (Is(key, "name"))
        fileName = v;
    else if (Is(key, "path"))
        path = v;
    else if (Is(key, "transportitem"))
        transportName = v;
    else if (Is(key, "size"))
        size = std::atoll(v);
    else if (Is(key, "flags"))
        flags = std::atoi(v);
    else if (Is(key, "fileversion"))
        fileVersion = std::atoi(v);
    else if (Is(key, "priority"))
        priority = std::atoi(v);
    else if (Is(key, "validserver"))
        validServers.emplace_back(v);
    else if (Is(key, "tag"))
        tags.emplace_back(v);
    else
        return false;
    return true;
}

void FileItem::Write(char* buffer, uint32_t capacity) const
{
    Begin(buffer, capacity);
    // An item without a positive size yields the empty text set by Begin, not a partial entry.
    if (size <= 0)
        return;
    AppendLine(buffer, capacity, "file=%s\r\n", name.c_str());
    AppendLine(buffer, capacity, "\tname=%s\r\n", fileName.c_str());
    AppendLine(buffer, capacity, "\tsize=%lld\r\n", static_cast<long long>(size));
    AppendLine(buffer, capacity, "\tfileversion=%d\r\n", fileVersion);
    AppendLine(buffer, capacity, "\tflags=%d\r\n", flags);
    AppendLine(buffer, capacity, "\tpath=%s\r\n", path.c_str());
    if (!transportName.empty())
        AppendLine(buffer, capacity, "\ttransportitem=%s\r\n", transportName.c_str());
    // A negative priority counts as unset and gets no line; 0 is written.
    if (priority >= 0)
        AppendLine(buffer, capacity, "\tpriority=%d\r\n", priority);
    for (const std::string& tag : tags)
        AppendLine(buffer, capacity, "\ttag=%s\r\n", tag.c_str());
}

bool ServerItem::ParseAttribute(const char* key, const char* v)
{
    if (Is(key, "location"))
        location = v;
    else if (Is(key, "timeslotid"))
        timeslotIds.emplace_back(v);
    else if (Is(key, "candeactivate"))
        canDeactivate = std::atoi(v);
    else if (Is(key, "maxretry"))
        maxRetry = std::atoi(v);
    else
        return false;
    return true;
}

// Only the name and location go into the text, not the time slots, retry limit or deactivation
// setting.
void ServerItem::Write(char* buffer, uint32_t capacity) const
{
    Begin(buffer, capacity);
    AppendLine(buffer, capacity, "server=%s\r\n", name.c_str());
    AppendLine(buffer, capacity, "\tlocation=%s\r\n", location.c_str());
}

bool ServerPathItem::ParseAttribute(const char* key, const char* v)
{
    if (!Is(key, "path"))
        return false;
    path = v;
    return true;
}

void ServerPathItem::Write(char* buffer, uint32_t capacity) const
{
    Begin(buffer, capacity);
    AppendLine(buffer, capacity, "serverpath=%s\r\n", name.c_str());
    AppendLine(buffer, capacity, "\tpath=%s\r\n", path.c_str());
}

bool TimeslotItem::ParseAttribute(const char* key, const char* v)
{
    if (Is(key, "starttime"))
        startTime = Time::ParseTimeOfDay(v);
    else if (Is(key, "endtime"))
        endTime = Time::ParseTimeOfDay(v);
    else if (Is(key, "usage"))
        usage = std::atoi(v);
    else
        return false;
    return true;
}

bool TransportItem::ParseAttribute(const char* key, const char* v)
{
    if (Is(key, "md5size"))
        md5Size = std::atoi(v);
    else if (Is(key, "splitsize"))
        splitSize = std::atoi(v);
    else
        return false;
    return true;
}

void TransportItem::Write(char* buffer, uint32_t capacity) const
{
    Begin(buffer, capacity);
    AppendLine(buffer, capacity, "transport=%s\r\n", name.c_str());
    AppendLine(buffer, capacity, "\tmd5size=%d\r\n", md5Size);
    AppendLine(buffer, capacity, "\tsplitsize=%d\r\n", splitSize);
}

bool ParameterItem::ParseAttribute(const char* key, const char* v)
{
    if (!Is(key, "value"))
        return false;
    value = v;
    return true;
}

} // namespace Manifests

// ---- Time slots

void InsertScheduleEntry(Schedule& schedule, Manifests::ScheduleEntry entry, int64_t end)
{
    // An end at or before the start means the entry runs to the end of the day, and every later
    // entry is dropped.
    const bool hasEnd = end > entry.start;
    // The usage in force where the slot ends, before the slot changes anything; 100 outside
    // every slot.
    int32_t resumed = 100;
    // The last match wins, which relies on ascending starts. With {0: 100}, a slot 10 to 20 at
    // usage 40 gives {0: 100, 10: 40, 20: 100}. Adding 15 to 25 at 70 drops the entry at 20 and
    // resumes its 100 at 25.
    for (const Manifests::ScheduleEntry& e : schedule)
        if (e.start <= end)
            resumed = e.usage;
    bool endPresent = false;
    Schedule result;
    result.reserve(schedule.size() + 2);
    for (const Manifests::ScheduleEntry& e : schedule) {
        const bool covered = e.start >= entry.start && (!hasEnd || e.start < end);
        if (covered)
            continue;
        // An entry starting exactly at the end is kept and already says what follows, so a second
        // one with the same start must not be added.
        if (hasEnd && e.start == end)
            endPresent = true;
        result.push_back(e);
    }
    auto place = [&result](Manifests::ScheduleEntry e) {
        auto it = result.begin();
        while (it != result.end() && it->start < e.start)
            ++it;
        result.insert(it, e);
    };
    place(entry);
    if (hasEnd && !endPresent)
        place({end, resumed});
    schedule.swap(result);
}

void UpdateTimeslot(Schedule& schedule, const Manifests::TimeslotItem& slot)
{
    // Equal times mean the whole day, so this slot replaces everything set before it.
    if (slot.startTime == slot.endTime) {
        schedule.assign(1, {0, slot.usage});
    } else if (slot.startTime > slot.endTime) {
        // Across midnight: from 00:00 to the end (nothing when it ends at 00:00), then from
        // the start to the end of the day.
        if (slot.endTime > 0)
            InsertScheduleEntry(schedule, {0, slot.usage}, slot.endTime);
        // The end of 0 is never after the start here, which selects the open-ended case. From {0:
        // 100}, a slot 22 to 6 at usage 30 becomes {0: 30, 6: 100} and then {0: 30, 6: 100, 22:
        // 30}.
        InsertScheduleEntry(schedule, {slot.startTime, slot.usage}, 0);
    } else {
        InsertScheduleEntry(schedule, {slot.startTime, slot.usage}, slot.endTime);
    }
}

} // namespace Vantrell::Streaming
