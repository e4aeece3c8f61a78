// The preference store: value cache, preference-file reader and writer, escaped form.
#include "Shared/SRegCompat/SRegCompat.h"

#include "System/File.h"
#include "System/Memory.h"
#include "System/Platform/CaseInsensitivePath.h"
#include "System/Platform/FileSync.h"
#include "System/Platform/StandardFolders.h"
#include "System/Strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

using Vantrell::Platform::WriteAll;

namespace SRegCompat {

namespace {

namespace String = Vantrell::String;
namespace File = Vantrell::File;

// ---- Cache

struct LessNoCase {
    bool operator()(const RefString& a, const RefString& b) const { return String::CompareI(a.Text(), b.Text()) < 0; }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return String::CompareI(a.c_str(), b.c_str()) < 0;
    }
};

using Cache = std::map<RefString, Value, LessNoCase>;

void FreePayload(Value& value)
{
    if (value.type == kTypeString || value.type == kTypeData)
        Vantrell::Memory::FreeIfSet(value.block);
    value.block = nullptr;
}

// The process-wide cache of values and the set of preference files read since the start
// or the last Flush; both keyed without regard to case.
struct Store {
    Cache cache;
    std::set<std::string, LessNoCase> readFiles;

    ~Store()
    {
        for (auto& entry : cache)
            FreePayload(entry.second);
    }
};

Store& GetStore()
{
    static Store store;
    return store;
}

// ---- Roots

struct Root {
    const char* name;
    const char* subfolder; // below the root's base folder
    bool shared;           // base folder: the shared folder, else the user's preferences folder
    mode_t folderMode;
    mode_t fileMode;
};

// The user's folder holds private state; the shared roots are readable by every user but
// writable only by their owner.
constexpr Root kCurrentUser = {"Current User", "", false, 0700, 0600};
constexpr Root kLocalMachine = {"Local Machine", "/Vantrell", true, 0755, 0644};
constexpr Root kCorvane = {"Corvane", "/Corvane", true, 0755, 0644};

const Root& RootForFlags(uint32_t flags)
{
    if (flags & kFlagCorvane)
        return kCorvane;
    if (flags & kFlagLocalMachine)
        return kLocalMachine;
    return kCurrentUser;
}

const Root* RootForName(const std::string& name)
{
    for (const Root* root : {&kCurrentUser, &kLocalMachine, &kCorvane})
        if (String::EqualI(name.c_str(), root->name))
            return root;
    return nullptr;
}

const char* BaseFolder(const Root& root)
{
    return root.shared ? GetSharedFolder() : GetUserPrefsFolder();
}

// A first key component names a file: it must stay one plain file name.
bool IsValidComponent(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '/')
            return false;
        if (c == '.' && i + 1 < length && text[i + 1] == '.')
            return false;
    }
    return true;
}

std::string FileName(const std::string& component)
{
    return "com.vantrell." + component + ".prefs";
}

// ---- Preference-file reader

int32_t ParseInteger(const char* text, size_t length, bool* ok)
{
    const std::string line(text, length);
    char* end = nullptr;
    const long long value = std::strtoll(line.c_str(), &end, 10);
    *ok = end != line.c_str();
    return static_cast<int32_t>(value);
}

// A block from the core allocator holding the bytes, with a terminator behind them when asked.
void* CopyBlock(const void* bytes, size_t length, bool terminate)
{
    const size_t size = length + (terminate ? 1 : 0);
    auto* block = static_cast<char*>(Vantrell::Memory::Allocate(size ? size : 1, 0));
    if (length)
        Vantrell::Memory::Copy(block, bytes, length);
    if (terminate)
        block[length] = 0;
    return block;
}

// The value path's root and first key component with the backslash behind them
// ("Current User\\Agent\\"): every record of a file begins with it.
std::string FilePrefix(const char* valuePath)
{
    const char* root = std::strchr(valuePath, '\\');
    const char* component = root ? std::strchr(root + 1, '\\') : nullptr;
    return component ? std::string(valuePath, static_cast<size_t>(component - valuePath) + 1) : std::string();
}

// Adds the file's records to the cache. A record whose path is cached already keeps the
// cached value, which is newer than the file. Only records that belong to this file (whose
// path begins with its prefix, compared without case) are taken: a record filed in the
// wrong file must not stand in for the right file's value, nor be written into it.
void ParseFile(Cache& cache, const std::string& content, const std::string& prefix)
{
    const char* text = content.data();
    const size_t size = content.size();
    size_t pos = 0;
    auto nextLine = [&](size_t* length) {
        const char* start = text + pos;
        const void* feed = std::memchr(start, '\n', size - pos);
        *length = feed ? static_cast<size_t>(static_cast<const char*>(feed) - start) : size - pos;
        pos += *length + (feed ? 1 : 0);
        return start;
    };

    while (pos < size) {
        size_t length = 0;
        const char* line = nextLine(&length);
        if (length == 0)
            continue;
        const char type = line[0];
        const std::string path(line + 1, length - 1);
        if (type != '#' && type != '$' && type != '@')
            continue; // unknown record: the next line is read as a record of its own
        size_t valueLength = 0;
        const char* valueText = pos < size ? nextLine(&valueLength) : text + size;
        if (prefix.empty() || path.size() <= prefix.size() ||
            String::CompareNI(path.c_str(), prefix.c_str(), prefix.size()) != 0)
            continue;
        auto [entry, inserted] = cache.try_emplace(RefString(path.c_str()));
        if (!inserted)
            continue;
        Value& value = entry->second;
        if (type == '#') {
            bool ok = false;
            value.integer = ParseInteger(valueText, valueLength, &ok);
            if (ok)
                value.type = kTypeInteger;
        } else {
            const std::string bytes = ReadHex(valueText, valueLength);
            const bool isString = type == '$';
            value.block = CopyBlock(bytes.data(), bytes.size(), isString);
            value.length = static_cast<uint32_t>(bytes.size() + (isString ? 1 : 0));
            value.type = isString ? kTypeString : kTypeData;
        }
    }
}

// Reads the whole file through the file stack; a missing or unreadable file reads as empty.
void ReadFile(Cache& cache, const char* path, const std::string& prefix)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path, File::kModeReadExisting, &handle))
        return;
    std::string content;
    char chunk[16384];
    for (;;) {
        uint32_t length = sizeof chunk;
        const bool ok = File::Read(handle, chunk, &length);
        content.append(chunk, length);
        if (!ok || length == 0)
            break;
    }
    File::Close(handle);
    ParseFile(cache, content, prefix);
}

// ---- Preference-file writer

void AppendRecord(std::string& out, const char* path, const Value& value)
{
    switch (value.type) {
    case kTypeInteger:
        out += '#';
        out += path;
        out += '\n';
        out += std::to_string(value.integer);
        out += '\n';
        break;
    case kTypeString: {
        // A string read from a file knows its length (terminator included); one saved by a
        // caller is terminated.
        const char* text = static_cast<const char*>(value.block);
        const size_t length = value.length ? value.length - 1 : std::strlen(text);
        out += '$';
        out += path;
        out += '\n';
        WriteHex(out, text, length);
        out += '\n';
        break;
    }
    case kTypeData:
        out += '@';
        out += path;
        out += '\n';
        WriteHex(out, value.block, value.length);
        out += '\n';
        break;
    default:
        break;
    }
}

// Makes the folder's entries durable (the rename or removal just done in it).
bool SyncFolder(const std::string& folder)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool ok = ::fsync(descriptor) == 0 || errno == EINVAL;
    ::close(descriptor);
    return ok;
}

// Replaces the file atomically: a new file made beside it, written, flushed to the device
// and renamed over it, so that a crash leaves either the old or the new content.
bool ReplaceFile(const std::string& folder, const std::string& target, mode_t mode, const std::string& content)
{
    std::string pattern = folder + "/." + String::FindFileNameConst(target.c_str()) + ".XXXXXX";
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back(0);
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0)
        return false;
    bool ok = ::fchmod(descriptor, mode) == 0 && WriteAll(descriptor, content) &&
              Vantrell::Platform::FullSync(descriptor);
    ok = ::close(descriptor) == 0 && ok;
    ok = ok && ::rename(temporary.data(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.data());
        return false;
    }
    return SyncFolder(folder);
}

struct FileGroup {
    const Root* root = nullptr;
    std::string component; // as spelt by the group's first value path
    std::vector<Cache::iterator> values;
    bool changed = false;
};

// Writes (or, with no values left, deletes) one preference file.
bool WriteGroup(const FileGroup& group, std::string* filePath)
{
    const char* base = BaseFolder(*group.root);
    const std::string folder = std::string(base) + group.root->subfolder;
    *filePath = folder + "/" + FileName(group.component);
    if (!*base)
        return false;

    if (!File::CreateDirectory(folder.c_str(), true))
        return false;
    std::string realFolder;
    if (!Vantrell::Platform::FindPathNoCase(folder.c_str(), &realFolder, false))
        return false;
    ::chmod(realFolder.c_str(), group.root->folderMode); // fails harmlessly in a folder of another owner

    const std::string target = realFolder + "/" + FileName(group.component);
    std::string realTarget;
    bool exists = false;
    if (!Vantrell::Platform::FindPathNoCase(target.c_str(), &realTarget, true, &exists))
        realTarget = target;

    std::string content;
    for (const Cache::iterator& entry : group.values)
        AppendRecord(content, entry->first.Text(), entry->second);

    if (content.empty()) {
        if (!exists)
            return true;
        if (!File::Delete(realTarget.c_str()) && File::GetFileType(realTarget.c_str()) != File::kTypeMissing)
            return false;
        return SyncFolder(realFolder);
    }
    return ReplaceFile(realFolder, realTarget, group.root->fileMode, content);
}

// The value of the arguments, null when the paths cannot be built.
Value* Lookup(const char* key, const char* name, uint32_t flags)
{
    char valuePath[kMaxPathLength + 1];
    char filePath[kMaxPathLength + 1];
    if (!BuildPaths(key, name, flags, valuePath, sizeof valuePath, filePath, sizeof filePath))
        return nullptr;
    return FindValue(valuePath, filePath);
}

Value* LookupForSave(const char* key, const char* name, uint32_t flags)
{
    char valuePath[kMaxPathLength + 1];
    char filePath[kMaxPathLength + 1];
    if (!BuildPaths(key, name, flags, valuePath, sizeof valuePath, filePath, sizeof filePath))
        return nullptr;
    Value* value = FindOrCreateValue(valuePath, filePath);
    value->changed = true;
    return value;
}

} // namespace

// ---- Folders

const char* GetUserPrefsFolder()
{
    static char folder[1024] = "";
    static bool known = false;
    if (!known) {
        known = true;
        std::string path;
        if (Vantrell::Platform::FindPreferencesFolder(true, &path) && path.size() < sizeof folder)
            String::Copy(folder, path.c_str(), sizeof folder);
    }
    return folder;
}

const char* GetSharedFolder()
{
    static char folder[1024] = "";
    static bool known = false;
    if (!known) {
        known = true;
        std::string users;
        if (Vantrell::Platform::FindUsersFolder(true, &users)) {
            const std::string path = users + "/Shared";
            if (path.size() < sizeof folder && File::CreateDirectory(path.c_str(), true))
                String::Copy(folder, path.c_str(), sizeof folder);
        }
    }
    return folder;
}

// ---- Paths and lookups

bool BuildPaths(const char* key, const char* name, uint32_t flags, char* valuePath, size_t valuePathSize,
                char* filePath, size_t filePathSize)
{
    if (!key || !*key || !name || !*name || !valuePath || !filePath)
        return false;
    // A line feed would split the value path's line in the file.
    if (std::strchr(key, '\n') || std::strchr(name, '\n'))
        return false;
    const char* backslash = std::strchr(key, '\\');
    const size_t componentLength = backslash ? static_cast<size_t>(backslash - key) : std::strlen(key);
    if (!IsValidComponent(key, componentLength))
        return false;

    const Root& root = RootForFlags(flags);
    const char* base = BaseFolder(root);
    if (!*base)
        return false;

    // Paths that do not fit are refused, never cut: a cut path would name another value.
    const size_t valueLimit = std::min(valuePathSize, kMaxPathLength + 1);
    const int valueLength = String::Format(valuePath, valuePathSize, "%s\\%s\\%s", root.name, key, name);
    if (valueLength < 0 || static_cast<size_t>(valueLength) >= valueLimit)
        return false;
    const size_t fileLimit = std::min(filePathSize, kMaxPathLength + 1);
    const int fileLength = String::Format(filePath, filePathSize, "%s%s/com.vantrell.%.*s.prefs", base,
                                          root.subfolder, static_cast<int>(componentLength), key);
    return fileLength >= 0 && static_cast<size_t>(fileLength) < fileLimit;
}

Value* FindValue(const char* valuePath, const char* filePath)
{
    Store& store = GetStore();
    // The file is read before the cache is searched, so that a value first met in another
    // file never stands in for its own file's content.
    if (store.readFiles.insert(filePath).second)
        ReadFile(store.cache, filePath, FilePrefix(valuePath));
    const auto entry = store.cache.find(RefString::Wrap(valuePath));
    return entry == store.cache.end() ? nullptr : &entry->second;
}

Value* FindOrCreateValue(const char* valuePath, const char* filePath)
{
    if (Value* value = FindValue(valuePath, filePath)) {
        FreePayload(*value);
        *value = Value{};
        return value;
    }
    return &GetStore().cache.try_emplace(RefString(valuePath)).first->second;
}

// ---- Loads

bool LoadInteger(const char* key, const char* name, uint32_t flags, int32_t* value)
{
    const Value* found = Lookup(key, name, flags);
    if (!found || found->type != kTypeInteger)
        return false;
    if (value)
        *value = found->integer;
    return true;
}

bool LoadString(const char* key, const char* name, uint32_t flags, char* buffer, size_t size)
{
    const Value* found = Lookup(key, name, flags);
    if (!found || found->type != kTypeString)
        return false;
    String::Copy(buffer, static_cast<const char*>(found->block), size);
    return true;
}

bool LoadData(const char* key, const char* name, uint32_t flags, void* buffer, size_t size, size_t* copied)
{
    const Value* found = Lookup(key, name, flags);
    if (!found || found->type != kTypeData)
        return false;
    if (buffer && size) {
        const size_t count = std::min<size_t>(found->length, size);
        Vantrell::Memory::Copy(buffer, found->block, count);
        if (copied)
            *copied = count;
    } else if (copied) {
        *copied = found->length;
    }
    return true;
}

bool LoadAlias(const char* key, const char* name, uint32_t flags, char* buffer, size_t size)
{
    const Value* found = Lookup(key, name, flags);
    if (!found || found->type != kTypeData || found->length == 0)
        return false;
    const char* bytes = static_cast<const char*>(found->block);
    const std::string path(bytes, strnlen(bytes, found->length));
    if (path.empty() || File::GetFileType(path.c_str()) == File::kTypeMissing)
        return false;
    String::Copy(buffer, path.c_str(), size);
    return true;
}

// ---- Saves

bool SaveInteger(const char* key, const char* name, uint32_t flags, int32_t value, uint8_t)
{
    Value* record = LookupForSave(key, name, flags);
    if (!record)
        return false;
    record->type = kTypeInteger;
    record->integer = value;
    return true;
}

bool SaveString(const char* key, const char* name, uint32_t flags, const char* text, uint8_t)
{
    Value* record = LookupForSave(key, name, flags);
    if (!record)
        return false;
    if (!text)
        text = "";
    record->block = CopyBlock(text, std::strlen(text), true);
    record->length = 0;
    record->type = kTypeString;
    return true;
}

bool SaveData(const char* key, const char* name, uint32_t flags, const void* data, size_t length, uint8_t)
{
    if (length > std::numeric_limits<uint32_t>::max() || (!data && length))
        return false;
    Value* record = LookupForSave(key, name, flags);
    if (!record)
        return false;
    record->block = CopyBlock(data, length, false);
    record->length = static_cast<uint32_t>(length);
    record->type = kTypeData;
    return true;
}

bool SaveAlias(const char* key, const char* name, uint32_t flags, const char* path, uint8_t flag)
{
    if (!path || !*path)
        return false;
    return SaveData(key, name, flags, path, std::strlen(path), flag);
}

bool DeleteValue(const char* key, const char* name, uint32_t flags)
{
    char valuePath[kMaxPathLength + 1];
    char filePath[kMaxPathLength + 1];
    if (!BuildPaths(key, name, flags, valuePath, sizeof valuePath, filePath, sizeof filePath))
        return false;
    if (Value* value = FindValue(valuePath, filePath)) {
        FreePayload(*value);
        *value = Value{};
        value->changed = true;
    }
    return true;
}

// ---- Flush

bool Flush()
{
    Store& store = GetStore();

    // Group the values by file: root and first key component, the text before the value
    // path's second backslash. Values without one, of an unknown root or of a component
    // that is no plain file name are dropped.
    std::map<std::string, FileGroup, LessNoCase> groups;
    for (auto entry = store.cache.begin(); entry != store.cache.end(); ++entry) {
        const char* path = entry->first.Text();
        const char* first = path ? std::strchr(path, '\\') : nullptr;
        const char* second = first ? std::strchr(first + 1, '\\') : nullptr;
        if (!second)
            continue;
        const Root* root = RootForName(std::string(path, first));
        if (!root || !IsValidComponent(first + 1, static_cast<size_t>(second - first - 1)))
            continue;
        FileGroup& group = groups[std::string(path, second)];
        if (!group.root) {
            group.root = root;
            group.component.assign(first + 1, second);
        }
        group.values.push_back(entry);
        group.changed = group.changed || entry->second.changed;
    }

    // Files without changes are not rewritten; their values are simply dropped.
    bool ok = true;
    std::unordered_set<const Value*> kept;
    std::vector<std::string> unwritten;
    for (const auto& [name, group] : groups) {
        if (!group.changed)
            continue;
        std::string filePath;
        if (WriteGroup(group, &filePath))
            continue;
        ok = false;
        unwritten.push_back(filePath);
        for (const Cache::iterator& entry : group.values)
            kept.insert(&entry->second);
    }

    for (auto entry = store.cache.begin(); entry != store.cache.end();) {
        if (kept.count(&entry->second)) {
            ++entry;
            continue;
        }
        FreePayload(entry->second);
        entry = store.cache.erase(entry);
    }
    // The files whose values stay cached count as read, so the next access does not read
    // their old content over the newer values.
    store.readFiles.clear();
    store.readFiles.insert(unwritten.begin(), unwritten.end());
    return ok;
}

// ---- Escaped form

namespace {

// Bytes that stand for themselves outside a run.
bool IsPlain(uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x7F && byte != '%';
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void AppendHexByte(std::string& out, uint8_t byte)
{
    out += String::HexDigit(byte >> 4);
    out += String::HexDigit(byte & 15);
}

} // namespace

void WriteHex(std::string& out, const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    bool inRun = false;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        if (!inRun) {
            if (IsPlain(byte)) {
                out += static_cast<char>(byte);
            } else if (byte == '%') {
                out += "%%";
            } else {
                out += '%';
                AppendHexByte(out, byte);
                inRun = true;
            }
        } else if (!IsPlain(byte) || (i + 1 < length && !IsPlain(bytes[i + 1]))) {
            // Non-printable bytes, '%', and a printable byte between two that keep the run
            // open stay inside the run.
            AppendHexByte(out, byte);
        } else {
            out += '%';
            out += static_cast<char>(byte);
            inRun = false;
        }
    }
    if (inRun)
        out += '%';
}

std::string ReadHex(const char* text, size_t length)
{
    std::string bytes;
    bool inRun = false;
    size_t i = 0;
    while (i < length) {
        const char c = text[i];
        if (!inRun) {
            if (c != '%') {
                bytes += c;
                ++i;
            } else if (i + 1 < length && text[i + 1] == '%') {
                bytes += '%';
                i += 2;
            } else {
                inRun = true;
                ++i;
            }
        } else if (c == '%') {
            inRun = false;
            ++i;
        } else if (i + 1 < length && IsHexDigit(c) && IsHexDigit(text[i + 1])) {
            bytes += static_cast<char>((String::HexValue(c) << 4) | String::HexValue(text[i + 1]));
            i += 2;
        } else {
            inRun = false; // malformed run: the rest is taken as it stands
        }
    }
    return bytes;
}

} // namespace SRegCompat
