/*
 * Parses manifest text into maps of files, servers, server paths, transports, time slots and
 * parameters, then ties their names together. ReadManifest picks the disk or the HTTP reader; both
 * end in ReadDirectFileFromBuffer, which calls the readers again for nested manifests, so one set
 * gathers a whole tree. Link runs after the outermost read, when all names are known. Callers
 * reach a set through GetManifestInfo or AcquireManifestInfo, which answer the thread's own set if
 * one is installed and the shared, reference-counted process set otherwise. Retry limits and
 * server deactivation work under serverMutex.
 */
#include "Packages/Streaming/ManifestInfo.h"

#include "System/File.h"
#include "System/Hash.h"
#include "System/PathKey.h"
#include "System/Strings.h"
#include "System/Time.h"
#include "System/Util.h"

#include "Packages/Storage/PartialFile.h"
#include "System/Platform/FileSync.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Platform::WriteAll;

namespace Vantrell::Streaming {

namespace {

constexpr int32_t kKindManifest = 20;
constexpr int32_t kKindDownload = 21;

void Report(int32_t code, int32_t kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Report(int32_t code, int32_t kind, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    String::VFormat(text, sizeof text, format, args);
    va_end(args);
    File::ReportError(code, text, kind);
}

bool StartsWithI(const char* text, const char* prefix)
{
    return text && String::EqualNI(text, prefix, std::strlen(prefix));
}

// A leading backslash counts as well, so a name in that style is not taken for a relative one.
bool IsAbsoluteName(const char* name) { return name[0] == '/' || name[0] == '\\'; }

// Splits an absolute path into its folder part (with the separator) and its name.
void SplitAtLastSeparator(const std::string& path, std::string* folder, std::string* name)
{
    // "/data/a/b.txt" splits into "/data/a/" and "b.txt"; a path without a separator is all name
    // and has an empty folder.
    const size_t at = path.find_last_of("/\\");
    if (at == std::string::npos) {
        folder->clear();
        *name = path;
    } else {
        *folder = path.substr(0, at + 1);
        *name = path.substr(at + 1);
    }
}

std::string PrepareFolder(const char* folder)
{
    char absolute[1024];
    if (!folder || !File::MakeAbsolutePathSlashes(absolute, sizeof absolute - 1, folder))
        return std::string();
    std::string result = absolute;
    // The closing separator makes prefix comparisons stop at a folder boundary: "/data/" does not
    // match "/database/x", while "/data" would.
    if (result.empty() || result.back() != '/')
        result += '/';
    return result;
}

// Writes the whole buffer to a descriptor.
thread_local ManifestInfo* tThreadManifest = nullptr;

} // namespace

// The clock is mixed into the seed because the standard allows random_device to repeat the same
// sequence in every run.
ManifestRandomNumberGenerator::ManifestRandomNumberGenerator()
    : engine_(uint32_t(std::random_device{}()) ^
              uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()))
{
}

int32_t ManifestRandomNumberGenerator::Draw(int32_t n)
{
    // The distribution needs a lower bound that is not above its upper one, so n of 0 or less
    // answers 0 without a draw. For n = 5 the results run from 0 to 4.
    if (n <= 0)
        return 0;
    return int32_t(std::uniform_int_distribution<int32_t>(0, n - 1)(engine_));
}

ManifestInfo::ManifestInfo()
    : serverList(new URL::ServerList), random(new ManifestRandomNumberGenerator),
      callback(new System_Streaming::HttpCallback)
{
    // The set holds one reference to the list and gives it back in the destructor, so the list is
    // released there and not deleted like random and callback.
    serverList->AddRef();
}

ManifestInfo::~ManifestInfo()
{
    // The tracker stops first, while everything else in the set still exists.
    storageTracker.Stop();
    delete random;
    delete callback;
    serverList->Release();
}

// ---- Include chain

bool ManifestInfo::BeginInclude(const std::string& source)
{
    // Tested before the push, so at most kMaxIncludeDepth sources are open at once, the outermost
    // one included.
    if (includeChain_.size() >= size_t(kMaxIncludeDepth)) {
        Report(0, kKindManifest, "ManifestInfo - manifests included more than %d deep: %s", kMaxIncludeDepth,
               source.c_str());
        return false;
    }
    // Only sources that are still open are compared. The same manifest may therefore be included
    // twice in a row, but not from inside itself, directly or through others.
    for (const std::string& open : includeChain_)
        if (String::EqualI(open.c_str(), source.c_str())) {
            Report(0, kKindManifest, "ManifestInfo - manifest includes itself: %s", source.c_str());
            return false;
        }
    includeChain_.push_back(source);
    return true;
}

void ManifestInfo::EndInclude()
{
    if (!includeChain_.empty())
        includeChain_.pop_back();
}

namespace {
// Keeps the include chain balanced on every return path. A refused source was never pushed, so the
// destructor must not pop then: it would remove the entry of the manifest that did the including.
struct IncludeScope {
    IncludeScope(ManifestInfo* info, const std::string& source) : info_(info), ok(info->BeginInclude(source)) {}
    ~IncludeScope()
    {
        if (ok)
            info_->EndInclude();
    }
    ManifestInfo* info_;
    bool ok;
};
} // namespace

// ---- Reading

bool ReadManifest(ManifestInfo* info, const char* source)
{
    if (!info || !source)
        return false;
    if (StartsWithI(source, "http://"))
        return ReadManifestURL(info, source);
    return Manifests::ReadDirectFile(info, source);
}

bool ReadManifestURL(ManifestInfo* info, const char* url)
{
    if (!info || !url)
        return false;
    const char* slash = std::strrchr(url, '/');
    URL::ServerList* list = new URL::ServerList;
    list->AddRef();
    std::string path = url;
    if (slash) {
        list->AddServer(std::string(url, size_t(slash - url + 1)).c_str());
        path = slash + 1;
    }
    const bool ok = FileManifest::ReadIndirectFile(info, list, path.c_str());
    list->Release();
    return ok;
}

namespace Manifests {

bool ReadDirectFile(ManifestInfo* info, const char* path)
{
    if (!info || !path)
        return false;
    char absolute[1024];
    // The absolute form goes into the include chain, so a manifest reached through two relative
    // spellings is still recognised as the same one. If it cannot be formed, the path is used as
    // given.
    const std::string source = File::MakeAbsolutePathSlashes(absolute, sizeof absolute, path) ? absolute : path;
    IncludeScope scope(info, source);
    if (!scope.ok)
        return false;
    File::Handle* handle = nullptr;
    std::string text;
    bool loaded = false;
    if (File::Open(path, File::kModeReadExisting, &handle)) {
        File::FileInfo fileInfo;
        // The size limit for downloads applies to disk files too, and it keeps the size within the
        // 32 bits that the read and the parser take.
        if (File::GetFileInfoByHandle(handle, &fileInfo) && fileInfo.size <= kMaxManifestBytes) {
            text.resize(size_t(fileInfo.size));
            // An empty file counts as loaded without a read; it parses to no items and succeeds.
            loaded = text.empty() || File::ReadExactEx(handle, text.data(), 0, uint32_t(text.size()));
        }
        File::Close(handle);
    }
    if (!loaded) {
        Report(0, kKindManifest, "Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    if (!info->ReadDirectFileFromBuffer(text.data(), uint32_t(text.size()))) {
        Report(0, kKindManifest, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
        return false;
    }
    return true;
}

} // namespace Manifests

// Reads the text line by line and adds its items to the set without clearing it first, which is
// what lets included manifests add to the one that names them. A false answer from a nested
// manifest ends the outer read as well.
bool ManifestInfo::ReadDirectFileFromBuffer(char* text, uint32_t length)
{
    if (!text)
        return false;
    // Taken over the raw bytes before any line is parsed, so the digest of an including manifest
    // comes before those of its includes. The cached text is dropped because it no longer covers
    // all digests.
    std::array<uint8_t, 16> digest;
    Hash::MD5(digest.data(), text, length);
    digests.push_back(digest);
    digestText.clear();

    // A terminated copy: the text ends at its first zero byte or its length.
    std::string copy(text, length);
    char* position = copy.data();
    char* const end = copy.data() + copy.size();
    Manifests::ManifestItem* current = nullptr;
    while (position < end && *position) {
        char* key = nullptr;
        char* value = nullptr;
        uint32_t consumed = 0;
        if (!ParseManifestLine(this, position, &key, &value, &consumed)) {
            Report(0, kKindManifest, "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return false;
        }
        position += consumed;
        // A line without a key only moves the position on.
        if (!key)
            continue;
        if (String::EqualI(key, "version")) {
            const int32_t read = std::atoi(value);
            // Version 1 is refused. Text that is not a number reads as 0 and is accepted, and
            // where several manifests carry a version line the last one read wins; Link looks at
            // the result.
            if (read == 1)
                return false;
            version = read;
        } else if (String::EqualI(key, "manifest")) {
            if (!ReadManifest(this, value)) {
                Report(0, kKindManifest, "ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
                return false;
            }
        } else if (String::EqualI(key, "manifest_partial")) {
            // A partial include needs servers before Link has run, so those parsed up to this line
            // are put into the list now. A server line further down does not help this include.
            if (serverList->Size() == 0)
                AddServersFromItems();
            bool ok;
            if (serverList->Size() != 0) {
                ok = FileManifest::ReadIndirectFile(this, serverList, value);
            } else {
                // With no server known the value is first split as a URL of its own, then tried
                // whole without a list.
                ok = ReadManifestURL(this, value) || FileManifest::ReadIndirectFile(this, nullptr, value);
            }
            if (!ok) {
                Report(0, kKindManifest, "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                return false;
            }
        } else if (current && current->ParseAttribute(key, value)) {
            continue;
        } else {
            // Tells the two null results of CreateItem apart. A refused file name fails the whole
            // manifest, while an unknown tag is reported and skipped. After such a tag no item is
            // open, so its attribute lines take this path too, until a line opens an item.
            refusedName_ = false;
            current = CreateItem(key, value);
            if (!current && refusedName_)
                return false;
            if (!current)
                Report(0, kKindManifest, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
        }
    }
    return true;
}

// Resolves without checking where the result lies; names from manifest text go through
// ResolveManifestName for that. When no absolute form can be made, an absolute name comes back
// unchanged and a relative one comes back empty.
std::string ManifestInfo::ResolveAnyName(const char* name)
{
    char absolute[1024];
    if (IsAbsoluteName(name))
        return File::MakeAbsolutePathSlashes(absolute, sizeof absolute, name) ? absolute : name;
    std::string joined;
    if (baseFolder.empty())
        joined = name;
    else
        String::JoinPathString(joined, baseFolder.c_str(), name);
    return File::MakeAbsolutePathSlashes(absolute, sizeof absolute, joined.c_str()) ? absolute : std::string();
}

// Returns the absolute path of a file name from a manifest, or an empty string when the name is
// refused. The text is checked first, then the resolved path is compared with the base folder.
std::string ManifestInfo::ResolveManifestName(const char* name)
{
    // A colon is refused anywhere in the name, which rules out drive letters and URLs.
    if (!name || !*name || IsAbsoluteName(name) || std::strchr(name, ':'))
        return std::string();
    // No component may climb out of the base folder.
    const char* component = name;
    for (const char* p = name;; ++p) {
        // The terminator is handled like a separator, so the last component is checked too: "a/.."
        // is refused. Only a component of exactly two dots counts; "a..b" and "..." pass.
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return std::string();
            if (!*p)
                break;
            component = p + 1;
        }
    }
    const std::string base = PrepareFolder(baseFolder.empty() ? "." : baseFolder.c_str());
    const std::string resolved = ResolveAnyName(name);
    // The resolved path must begin with the base folder and be longer than it. With base "/data/"
    // the path "/data/x" passes, while "/data/" itself does not.
    if (base.empty() || resolved.size() <= base.size() || !String::EqualN(resolved.c_str(), base.c_str(), base.size()))
        return std::string();
    return resolved;
}

// Opens the item that a tag line starts and returns a pointer to it inside the set's maps, so the
// attribute lines that follow fill the stored entry directly.
Manifests::ManifestItem* ManifestInfo::CreateItem(const char* tag, const char* name)
{
    if (!tag || !name)
        return nullptr;
    if (String::EqualI(tag, "file")) {
        const std::string absolute = ResolveManifestName(name);
        if (absolute.empty()) {
            Report(0, kKindManifest,
                   "ManifestInfo::CreateItem - file name must be relative and inside the base folder: %s", name);
            refusedName_ = true;
            return nullptr;
        }
        const int32_t id = pathTable.RegisterName(name, absolute.c_str());
        Manifests::FileItem& item = files[id];
        // Starts from an empty item, so when an id comes up again the later entry replaces the
        // earlier one and inherits none of its attributes.
        item = Manifests::FileItem{};
        item.name = name;
        item.absolutePath = absolute;
        return &item;
    }
    auto store = [name](auto& map) -> Manifests::ManifestItem* {
        auto& item = map[name];
        // As for files, a repeated name starts over with default attributes.
        item = std::remove_reference_t<decltype(item)>{};
        item.name = name;
        return &item;
    };
    if (String::EqualI(tag, "server"))
        return store(servers);
    if (String::EqualI(tag, "serverpath"))
        return store(serverPaths);
    if (String::EqualI(tag, "timeslot"))
        return store(timeslots);
    if (String::EqualI(tag, "transport"))
        return store(transports);
    if (String::EqualI(tag, "parameter"))
        return store(parameters);
    return nullptr;
}

// Extends the download list with the servers parsed so far. Both the partial include and Link call
// it, so it has to cope with locations that are already listed.
void ManifestInfo::AddServersFromItems()
{
    std::vector<std::string> known = serverList->Urls();
    for (const auto& [name, server] : servers)
        if (std::find(known.begin(), known.end(), server.location) == known.end()) {
            serverList->AddServer(server.location.c_str());
            // Remembered at once, so two server items with one location add it a single time.
            known.push_back(server.location);
        }
}

// Turns the names that files and servers carry into paths, transport pointers and schedules. An
// error does not stop the walk: every bad name is reported in one pass and the answer is false at
// the end.
bool ManifestInfo::Link()
{
    AddServersFromItems();
    bool ok = true;
    for (auto& [id, file] : files) {
        // Entries of size 0 are not resolved, so an unknown name in one of them does not fail the
        // manifest.
        if (file.size == 0)
            continue;
        if (!file.path.empty()) {
            auto found = serverPaths.find(file.path);
            if (found == serverPaths.end()) {
                Report(0, kKindManifest, "ManifestInfo::Link - unknown server path %s", file.path.c_str());
                ok = false;
            } else {
                // The name is overwritten by the path it stands for, so the field holds different
                // things before and after linking.
                file.path = found->second.path;
            }
        }
        file.transport = nullptr;
        if (!file.transportName.empty()) {
            auto found = transports.find(file.transportName);
            if (found != transports.end()) {
                // A chunk length of 0 would divide the range fetch by zero; a split length of 0
                // is the chunk-digest layout in one stored file.
                if (found->second.md5Size <= 0 || found->second.splitSize < 0) {
                    Report(0, kKindManifest, "ManifestInfo::Link - transport %s has no valid md5size or splitsize",
                           file.transportName.c_str());
                    ok = false;
                } else {
                    // Points into the transports map, so it is valid only as long as that entry;
                    // Reset empties both maps together.
                    file.transport = &found->second;
                }
            } else if (version > 1) {
                Report(0, kKindManifest, "ManifestInfo::Link - unknown transport %s", file.transportName.c_str());
                ok = false;
            }
        }
    }
    for (auto& [name, server] : servers) {
        for (const std::string& slotId : server.timeslotIds) {
            auto found = timeslots.find(slotId);
            if (found == timeslots.end()) {
                Report(0, kKindManifest, "ManifestInfo::Link - unknown time slot %s", slotId.c_str());
                ok = false;
            } else {
                // Each slot the server names is worked into the server's one schedule in turn.
                UpdateTimeslot(server.schedule, found->second);
            }
        }
    }
    if (ok)
        linked = true;
    return ok;
}

// Empties the set for another read. The path table and the storage tracker are not touched, and
// the base folder has to be set again before the next manifest is parsed.
void ManifestInfo::Reset()
{
    files.clear();
    callback->Reset();
    parameters.clear();
    servers.clear();
    serverPaths.clear();
    timeslots.clear();
    transports.clear();
    version = 0;
    digests.clear();
    digestText.clear();
    serverList->Clear();
    baseFolder.clear();
}

// ---- Lookups and changes

void ManifestInfo::AddFile(const char* path, Manifests::FileItem item)
{
    if (!path)
        return;
    // Held from the registration to the end, so the id and its entry change together for anyone
    // who takes the path table's mutex.
    std::lock_guard<std::recursive_mutex> guard(pathTable.Mutex());
    linked = false;
    const std::string absolute = ResolveAnyName(path);
    const int32_t id = pathTable.RegisterName(path, absolute.c_str());
    Manifests::FileItem& stored = files[id];
    stored = std::move(item);
    // Must follow the move, which overwrites the whole entry including this field.
    stored.absolutePath = absolute;
    // A transport or server path registered under the item's own name takes precedence over what
    // the item brought along. It has to be added before the file to be found here.
    if (transports.count(stored.name))
        stored.transportName = stored.name;
    if (serverPaths.count(stored.name))
        stored.path = stored.name;
    linked = true;
}

void ManifestInfo::RemoveFile(const char* path)
{
    if (!path)
        return;
    files.erase(pathTable.Find(path));
}

// Returns the retry limit of the server a URL belongs to, or 10 for a null URL, an unknown or
// unlisted file, or a URL that no server matches.
int32_t ManifestInfo::GetServerMaxRetry(const char* url, int32_t fileId)
{
    std::lock_guard<std::recursive_mutex> guard(serverMutex);
    auto file = files.find(fileId);
    if (!url || file == files.end() || !file->second.listed)
        return 10;
    for (const auto& [name, server] : servers)
        if (!server.location.empty() && String::EqualNI(url, server.location.c_str(), server.location.size()))
            return server.maxRetry;
    return 10;
}

void ManifestInfo::DeactivateServer(const char* url, int32_t fileId)
{
    std::lock_guard<std::recursive_mutex> guard(serverMutex);
    auto file = files.find(fileId);
    if (!url || file == files.end() || !file->second.listed)
        return;
    for (auto& [name, server] : servers)
        if (!server.location.empty() && server.canDeactivate >= 1 &&
            String::EqualNI(url, server.location.c_str(), server.location.size())) {
            server.active = 0;
            RemoveFromServerList(server.location);
        }
}

void ManifestInfo::RemoveFromServerList(const std::string& location)
{
    // The list walk of a range fetch must not reach the server either: drop its entries,
    // the one named as in the manifest and those of its addresses.
    URL::ServerListLock lock(serverList);
    auto& entries = serverList->EntriesLocked();
    std::erase_if(entries, [&](const URL::ServerList::Entry& entry) {
        std::string named = entry.url;
        if (!entry.host.empty() && named.compare(0, 7, "http://") == 0) {
            const size_t hostEnd = named.find('/', 7);
            named = "http://" + entry.host + (hostEnd == std::string::npos ? "" : named.substr(hostEnd));
        }
        // Compared as a prefix, so entries for deeper paths under the location go too.
        return String::EqualNI(named.c_str(), location.c_str(), location.size());
    });
}

std::vector<std::string> ManifestInfo::ListFiles(const char* folder)
{
    std::vector<std::string> result;
    const std::string prepared = PrepareFolder(folder);
    if (prepared.empty())
        return result;
    for (const auto& [id, file] : files) {
        if (!file.listed || file.size <= 0)
            continue;
        std::string part, name;
        SplitAtLastSeparator(file.absolutePath, &part, &name);
        // The folder part must match as a whole, so files in deeper folders are left out.
        if (String::EqualI(part.c_str(), prepared.c_str()))
            result.push_back(name);
    }
    return result;
}

// Returns the folder part of each deeper file relative to the given folder, not just its first
// level: for "/data" the file "/data/a/b/c.txt" yields "a/b/". Each such part appears once.
std::vector<std::string> ManifestInfo::ListSubfolders(const char* folder)
{
    std::vector<std::string> result;
    const std::string prepared = PrepareFolder(folder);
    if (prepared.empty())
        return result;
    for (const auto& [id, file] : files) {
        if (!file.listed || file.size == 0 || file.absolutePath.size() <= prepared.size() ||
            !String::EqualNI(file.absolutePath.c_str(), prepared.c_str(), prepared.size()))
            continue;
        const std::string rest = file.absolutePath.substr(prepared.size());
        const size_t at = rest.find_last_of("/\\");
        // No separator in the rest means that the file lies directly in the folder.
        if (at == std::string::npos)
            continue;
        const std::string part = rest.substr(0, at + 1);
        if (std::find(result.begin(), result.end(), part) == result.end())
            result.push_back(part);
    }
    return result;
}

std::vector<std::string> ManifestInfo::ServerTexts()
{
    std::vector<std::string> texts;
    // DeactivateServer changes the active flag under the same mutex.
    std::lock_guard<std::recursive_mutex> guard(serverMutex);
    for (const auto& [name, server] : servers) {
        const int32_t slots = int32_t(server.timeslotIds.size());
        if (slots <= 0)
            continue;
        char text[512];
        // The leading comma lets the texts be joined straight after the rate text: a server "main"
        // with two slots that is active gives ",main,2,1".
        String::Format(text, sizeof text, ",%s,%d,%d", name.c_str(), slots, server.active);
        texts.emplace_back(text);
    }
    return texts;
}

std::string ManifestInfo::FormatServerList()
{
    std::string text = Util::TransferStats::FormatRate();
    for (const std::string& server : ServerTexts())
        text += server;
    return text;
}

void ManifestInfo::CollectServers(std::vector<ServerSummary>* list)
{
    // Entries are appended and what the list already holds stays. Switched-off servers are left
    // out here, whereas ServerTexts shows them with their flag.
    if (!list)
        return;
    std::lock_guard<std::recursive_mutex> guard(serverMutex);
    for (const auto& [name, server] : servers)
        if (!server.timeslotIds.empty() && server.active)
            list->push_back({server.location, int64_t(server.timeslotIds.size()), server.uses, name});
}

void ManifestInfo::GetServerList(std::vector<ServerSummary>* list)
{
    // The summary comes from the set that is current for the calling thread, held by a reference
    // of its own while it is read.
    ManifestInfo* info = AcquireManifestInfo();
    info->CollectServers(list);
    info->Release();
}

const std::string& ManifestInfo::GetDigestText()
{
    // Built on first request and kept until a read or a reset clears it. Each digest takes 32 hex
    // digits, so two manifests give 65 characters with the semicolon between them.
    if (digestText.empty()) {
        for (size_t i = 0; i < digests.size(); ++i) {
            if (i)
                digestText += ';';
            for (uint8_t byte : digests[i]) {
                digestText += String::HexDigit(byte >> 4);
                digestText += String::HexDigit(byte);
            }
        }
    }
    return digestText;
}

// Writes the set as one flat manifest: items that came from includes stand in the text themselves,
// with no include lines.
bool ManifestInfo::WriteFile(const char* path)
{
    if (!path)
        return false;
    std::string text;
    char line[1024];
    String::Format(line, sizeof line, "version=%d\r\n", version);
    text += line;
    auto append = [&text](const Manifests::ManifestItem& item) {
        char buffer[1024];
        item.Write(buffer, sizeof buffer);
        text += buffer;
    };
    for (const auto& [name, item] : transports)
        append(item);
    for (const auto& [name, item] : servers)
        append(item);
    for (const auto& [name, item] : serverPaths)
        append(item);
    for (const auto& [id, item] : files)
        append(item);

    // Written beside the target and renamed over it, so a failed write leaves the old text.
    std::string target = path;
    // The folder is needed for the directory sync at the end: "/a/b" gives "/a", "/b" gives "/",
    // and a bare "b" gives ".".
    std::string folder = ".";
    if (const size_t at = target.find_last_of('/'); at != std::string::npos)
        folder = at == 0 ? "/" : target.substr(0, at);
    // Lying in the target's folder keeps the rename within one file system, where it replaces the
    // target in a single step. mkstemp creates the file readable by its owner only, hence the
    // change to 0644 that follows.
    std::string temporary = target + ".XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0)
        return false;
    ::fchmod(descriptor, 0644);
    // Synced before the rename, so the target name cannot come to stand for data that has not
    // reached the disk.
    bool ok = WriteAll(descriptor, text.data(), text.size()) && ::fsync(descriptor) == 0;
    // close stands first in the condition so that it runs even after a failed write.
    ok = ::close(descriptor) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Makes the rename itself last through a crash. A failure here is not reported, since the
    // target already has its new text.
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

void ManifestInfo::SetParameter(const char* name, const char* text)
{
    Manifests::ParameterItem& item = parameters[name];
    item.name = name;
    // A null text is stored as an empty one, and GetParameter gives the same empty string for a
    // name that was never set.
    item.value = text ? text : "";
}

void ManifestInfo::SetParameter(const char* name, int32_t value)
{
    // Enough for the longest value: "-2147483648" takes 11 characters and the terminator.
    char text[16];
    String::Format(text, sizeof text, "%d", value);
    SetParameter(name, text);
}

std::string ManifestInfo::GetParameter(const char* name)
{
    auto found = parameters.find(name ? name : "");
    return found == parameters.end() ? std::string() : found->second.value;
}

void ManifestInfo::AddServerPath(const char* name, const char* path)
{
    Manifests::ServerPathItem& item = serverPaths[name];
    item.name = name;
    item.path = path ? path : "";
}

Manifests::TransportItem& ManifestInfo::AddTransport(const char* name, const Manifests::TransportItem& item)
{
    Manifests::TransportItem& stored = transports[name];
    stored.name = name;
    // Only the two lengths are taken from the item; the name comes from the argument.
    stored.md5Size = item.md5Size;
    stored.splitSize = item.splitSize;
    return stored;
}

void ManifestInfo::AddServer(const char* name, const Manifests::ServerItem& item)
{
    Manifests::ServerItem& stored = servers[name];
    stored = item;
    // Set after the copy, which would otherwise bring in the item's own name.
    stored.name = name;
    serverList->AddServer(item.location.c_str());
}

namespace {
std::mutex gProcessManifestMutex;
ManifestInfo* gProcessManifest = nullptr; // one reference held
} // namespace

// Returns a borrowed pointer without adding a reference. Code that must keep the set while another
// thread may drop it uses AcquireManifestInfo.
ManifestInfo* GetManifestInfo()
{
    if (tThreadManifest)
        return tThreadManifest;
    std::lock_guard<std::mutex> guard(gProcessManifestMutex);
    if (!gProcessManifest) {
        gProcessManifest = new ManifestInfo;
        gProcessManifest->AddRef();
    }
    return gProcessManifest;
}

ManifestInfo* AcquireManifestInfo()
{
    if (tThreadManifest) {
        tThreadManifest->AddRef();
        return tThreadManifest;
    }
    // The reference is added under the same lock that guards the pointer; otherwise a drop on
    // another thread could free the set between the two steps. A new set gets two references here,
    // one for the global pointer and one for the caller, who has to release his.
    std::lock_guard<std::mutex> guard(gProcessManifestMutex);
    if (!gProcessManifest) {
        gProcessManifest = new ManifestInfo;
        gProcessManifest->AddRef();
    }
    gProcessManifest->AddRef();
    return gProcessManifest;
}

void DropProcessManifestInfo()
{
    ManifestInfo* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(gProcessManifestMutex);
        old = gProcessManifest;
        gProcessManifest = nullptr;
    }
    // Released outside the lock, because the last release destroys the set and stops its storage
    // tracker. Holders of their own reference keep the old set; the next request makes a new one.
    if (old)
        old->Release();
}

// Takes no reference: the caller keeps the set alive while it is installed and passes null to
// return the thread to the process set.
void SetThreadManifestInfo(ManifestInfo* info) { tThreadManifest = info; }

void GetStorageTotals(int64_t* present, int64_t* total)
{
    *present = *total = 0;
    GetManifestInfo()->storageTracker.GetTotals(present, total);
}

// Adds a partial file on disk to the current set, with size and version taken from the trailer
// recorded in it. The output pointers are optional and stay untouched on failure.
bool AddBaseVersionFile(const char* path, uint32_t* blockSize, int64_t* size, int32_t* id)
{
    if (!path)
        return false;
    File::Handle* handle = nullptr;
    if (!File::Open(path, File::kModeReadExisting, &handle))
        return false;
    uint32_t recordedBlock = 0;
    int64_t recordedSize = 0;
    int32_t recordedId = 0;
    const bool ok = Storage::ReadPartialTrailer(handle, nullptr, &recordedBlock, &recordedSize, &recordedId);
    File::Close(handle);
    if (!ok)
        return false;
    if (blockSize)
        *blockSize = recordedBlock;
    if (size)
        *size = recordedSize;
    if (id)
        *id = recordedId;
    Manifests::FileItem item;
    item.name = path;
    item.fileName = path;
    item.size = recordedSize;
    item.fileVersion = recordedId;
    // These are defaults: AddFile replaces them when a server path or transport is registered
    // under the file's name.
    item.path = "old-version1-base";
    item.transportName = path;
    GetManifestInfo()->AddFile(path, std::move(item));
    return true;
}

} // namespace Vantrell::Streaming

namespace FileManifest {

using namespace Vantrell;

// Downloads a manifest through the set's one callback object, checks its digest and parses it. Up
// to ten tries are made; cancelling ends the read, and every other failure leads to another try.
bool ReadIndirectFile(Streaming::ManifestInfo* info, URL::ServerList* list, const char* path)
{
    if (!info || !path)
        return false;
    System_Streaming::HttpCallback& callback = *info->callback;
    if (callback.cancelled)
        return false;
    std::string source = path;
    // Names the source for the include chain by the first server listed under its own name, so the
    // check for a manifest that includes itself sees a full URL where it can.
    if (list)
        for (const URL::ServerList::Entry& entry : list->Snapshot())
            if (entry.host.empty()) { // a server as named, not one of its addresses
                source = entry.url + path;
                break;
            }
    // Stays open until the function returns and so covers the parse as well, which is where nested
    // includes are found.
    Streaming::IncludeScope scope(info, source);
    if (!scope.ok)
        return false;

    const Streaming::ManifestRetryPolicy policy = Streaming::GetManifestRetryPolicy();
    callback.buffer.clear();
    callback.received = 0;
    callback.result = 0;
    callback.timeoutMs = 60000;
    uint32_t pause = policy.pauseMs;
    bool success = false;
    // Ten tries have nine pauses between them. At a constant 100 ms that is 900 ms of waiting;
    // doubling from 100 ms ends with a pause of 25600 ms and adds up to 51100 ms.
    for (int attempt = 0; attempt < 10 && !success; ++attempt) {
        Streaming::IManifestDownloader* downloader = Streaming::GetManifestDownloader();
        if (downloader && downloader->Download(list, path, callback, policy.responseTimeoutMs)) {
            if (callback.cancelled) {
                Streaming::Report(0, Streaming::kKindManifest, "FileManifest::ReadIndirectFile - DownloadURL canceled");
                return false;
            }
            if (callback.result != 0) {
                Streaming::Report(callback.result, Streaming::kKindDownload,
                                  "%s - HTTP Download failed for %s. Error Code: %d", "ReadIndirectFile", path,
                                  callback.result);
            } else if (callback.buffer.size() > Streaming::kMaxManifestBytes) {
                Streaming::Report(0, Streaming::kKindManifest, "%s - manifest too large: %s", "ReadIndirectFile", path);
            } else if (Streaming::ValidateMD5(info, path, callback.buffer.data(), callback.buffer.size())) {
                success = true;
                break;
            } else {
                Streaming::Report(0, Streaming::kKindManifest, "%s - MD5 validation failed for %s", "ReadIndirectFile",
                                  path);
            }
        }
        callback.buffer.clear();
        callback.received = 0;
        // Result 2 is a time-out, so the next try gets twice as long: 60000 ms, then 120000 ms.
        // Nine doublings reach 30720000, which still fits the 32-bit field.
        if (callback.result == 2)
            callback.timeoutMs *= 2;
        if (attempt < 9) {
            Thread::Sleep(pause);
            if (policy.doubling)
                pause *= 2;
        }
    }
    if (!success) {
        // The result is 0 here when the last transfer itself went through but its document was
        // rejected, or when no transfer took place.
        if (callback.result != 0)
            Streaming::Report(callback.result, Streaming::kKindManifest, "FileManifest::ReadIndirectFile - DownloadURL failed - %s",
                              path);
        else
            Streaming::Report(0, Streaming::kKindManifest, "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
        return false;
    }
    File::NotifyAccess(path);
    // Nested includes download into this same callback, so the text is taken out of its buffer
    // before parsing starts.
    std::string copy = callback.buffer;
    return info->ReadDirectFileFromBuffer(copy.data(), uint32_t(copy.size()));
}

} // namespace FileManifest
