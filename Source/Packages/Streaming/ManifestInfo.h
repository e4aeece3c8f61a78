#pragma once
// OVERVIEW
// The manifest set of a streamed product: the items of every manifest read (the manifest
// text in ManifestItems.h), the path table that gives each file its id, the servers for
// downloads, the storage tracker of the product's partial files, and the callback through
// which manifests are downloaded (docs/manifests.md).
//
// A manifest is read from a file or over HTTP; "manifest=" and "manifest_partial=" lines read
// further manifests into the same set, at most 8 deep and never one already being read. File
// names of a manifest are relative and stay beneath the set's base folder.
#include "Packages/Streaming/FileTable.h"
#include "Packages/Streaming/ManifestDownload.h"
#include "Packages/Streaming/ManifestItems.h"
#include "Packages/Streaming/StorageTracker.h"
#include "System/Lock.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Vantrell::Streaming {

// The random draws of one manifest set (server choice); independent of the C library's.
class ManifestRandomNumberGenerator {
public:
    ManifestRandomNumberGenerator();
    // A number in [0, n); 0 when n is not positive.
    int32_t Draw(int32_t n);

private:
    std::mt19937 engine_;
};

class ManifestInfo : public Lock::RefCounted {
public:
    static constexpr int kMaxIncludeDepth = 8;

    ManifestInfo();
    ~ManifestInfo() override;

    bool ReadDirectFileFromBuffer(char* text, uint32_t length);
    Manifests::ManifestItem* CreateItem(const char* tag, const char* name);
    bool Link();
    void AddServersFromItems();
    void Reset();

    void AddFile(const char* path, Manifests::FileItem item);
    void RemoveFile(const char* path);
    // The installer's names for the two.
    void AddItem(const char* path, Manifests::FileItem item) { AddFile(path, std::move(item)); }
    void RemoveItem(const char* path) { RemoveFile(path); }
    int32_t GetServerMaxRetry(const char* url, int32_t fileId);
    // Marks every server whose location starts the URL and that may be deactivated inactive,
    // and takes it out of the server list.
    void DeactivateServer(const char* url, int32_t fileId);
    void RemoveFromServerList(const std::string& location);
    std::vector<std::string> ListFiles(const char* folder);
    std::vector<std::string> ListSubfolders(const char* folder);
    const std::string& GetDigestText();

    // One server of the status list: its location, number of time slots, uses and name.
    struct ServerSummary {
        std::string location;
        int64_t slots = 0;
        int32_t uses = 0;
        std::string name;
        bool operator==(const ServerSummary&) const = default;
    };
    // ",%s,%d,%d" (name, number of time slots, active) for every server with time slots.
    std::vector<std::string> ServerTexts();
    // The transfer-rate text followed by the ServerTexts.
    std::string FormatServerList();
    // Appends every active server with time slots.
    void CollectServers(std::vector<ServerSummary>* list);
    // CollectServers of the current manifest set.
    static void GetServerList(std::vector<ServerSummary>* list);
    // Replaces the file atomically with "version=%d\r\n" and the texts of every transport,
    // server, server path and file item.
    bool WriteFile(const char* path);
    bool WriteToFile(const char* path) { return WriteFile(path); }

    void SetParameter(const char* name, const char* text);
    void SetParameter(const char* name, int32_t value);
    std::string GetParameter(const char* name);
    void AddServerPath(const char* name, const char* path);
    Manifests::TransportItem& AddTransport(const char* name, const Manifests::TransportItem& item);
    void AddServer(const char* name, const Manifests::ServerItem& item);

    // Include chain of the reads in progress: false (with a message) when the source is
    // already being read or the chain is full; EndInclude pops it.
    bool BeginInclude(const std::string& source);
    void EndInclude();

    int32_t version = 0;
    std::map<std::string, Manifests::ServerItem> servers;
    std::map<std::string, Manifests::TimeslotItem> timeslots;
    std::map<std::string, Manifests::ServerPathItem> serverPaths;
    std::map<std::string, Manifests::ParameterItem> parameters;
    std::map<std::string, Manifests::TransportItem> transports;
    std::map<int32_t, Manifests::FileItem> files;
    std::vector<std::array<uint8_t, 16>> digests;
    std::string digestText;
    bool alternate = false;
    URL::ServerList* serverList; // one reference
    std::string baseFolder;
    FileTable pathTable;
    bool linked = false;
    Storage::StorageTracker storageTracker;
    ManifestRandomNumberGenerator* random;
    // Guards the servers' use counts and active flags and the random draws, which reading
    // threads change while they choose servers.
    std::recursive_mutex serverMutex;
    System_Streaming::HttpCallback* callback;

private:
    // The absolute path of a manifest's file name, or empty when the name is absolute,
    // climbs with "..", or resolves outside the base folder.
    std::string ResolveManifestName(const char* name);
    std::string ResolveAnyName(const char* name);

    std::vector<std::string> includeChain_;
    bool refusedName_ = false;
};

bool ReadManifest(ManifestInfo* info, const char* source);
bool ReadManifestURL(ManifestInfo* info, const char* url);

namespace Manifests {
bool ReadDirectFile(ManifestInfo* info, const char* path);
} // namespace Manifests

// The current manifest set: the calling thread's own when one is set, else the process-wide
// one (made empty on first use).
ManifestInfo* GetManifestInfo();
// The same with one reference for the caller, safe against DropProcessManifestInfo.
ManifestInfo* AcquireManifestInfo();
// Releases the process-wide set; the next GetManifestInfo makes a new empty one.
void DropProcessManifestInfo();
void SetThreadManifestInfo(ManifestInfo* info);
// Present and total bytes of the current set's streamed files that have a backing store.
void GetStorageTotals(int64_t* present, int64_t* total);

// Adds the single-layout partial file at `path` (by its trailer) to the current set as a
// base-version file; false when the file has no valid trailer.
bool AddBaseVersionFile(const char* path, uint32_t* blockSize, int64_t* size, int32_t* id);

} // namespace Vantrell::Streaming

namespace FileManifest {
// Downloads a manifest from the servers (or the path as a URL when the list is empty or
// null), checks it against the MD5 in its name and reads it; 10 tries.
bool ReadIndirectFile(Vantrell::Streaming::ManifestInfo* info, Vantrell::URL::ServerList* list, const char* path);
} // namespace FileManifest
