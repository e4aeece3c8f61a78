#pragma once
// OVERVIEW
// The streaming file layer and the switches around it. While streaming runs, the layer
// FileStack_Streaming sits on top of the file stack: a path that the current manifest lists
// is answered from the manifest and read through the file's storage record (present blocks
// from disk, missing ones fetched); every other path and handle passes down unchanged.
//
// InitializeStreaming loads a manifest (a path or an "http://" URL, with an alternate copy
// to fall back on and to refresh), starts the storage thread and the request queue and
// pushes the layer; ShutdownStreaming undoes all of it. Neither changes the working
// directory or the locale: relative names resolve against the manifest set's base folder.
#include "Packages/Streaming/ManifestInfo.h"
#include "Packages/Streaming/Queue.h"
#include "Packages/Streaming/StorageTracker.h"
#include "System/File.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::Streaming {

// ---- Start-up and shutdown

// How the two programs start streaming: the agent's storage thread belongs to the manifest
// set and the transfer counters are zeroed at every start; the setup program makes one
// storage state for the process (never failing) and keeps its counters.
struct StartupPolicy {
    bool processStorage = false;
    bool resetsCounters = true;
    static StartupPolicy Agent() { return {}; }
    static StartupPolicy Bootstrapper() { return {true, false}; }
};
void SetStartupPolicy(const StartupPolicy& policy);
StartupPolicy GetStartupPolicy();

bool LoadManifestAndStartStorage(ManifestInfo* info, const char* source, const char* folder, bool isAlternate);
bool LoadManifest(const char* source, const char* folder, const char* alternate);
void ShutdownStreaming();
bool IsInitialized();
// The base folder of a start: the data folder when it is an existing directory, else the
// folder of a local manifest source, else the working directory as it is (empty).
std::string EnterDataDirectory(const char* folder, const char* source);
// The folder when it names an existing directory, else empty.
std::string EnterDirectoryIfExists(const char* folder);

// ---- Switches

void SetWritesAllowed(bool allowed);
bool GetWritesAllowed();
void SetMarkOnlyWrites(bool markOnly);
bool GetMarkOnlyWrites();
void SetFlushOnClose(bool flush);

// ---- The streamed-handle table

class OpenFileRegistry;
// The process-wide table of open streamed files, made on first use.
OpenFileRegistry* GetFileTable();
// Frees every streamed handle and the table itself (the layer's shutdown); a later use makes
// a new table.
void DestroyFileTable();

// ---- Manifest lookups (all answer "no" while streaming is stopped)

bool IsStreamedFile(const char* path);
bool GetStreamedFileSize(const char* path, int64_t* size);
Manifests::FileItem* FindActiveFile(ManifestInfo* info, int32_t index);
Manifests::FileItem* FindFileEntry(ManifestInfo* info, const char* path);
// The entry of the index, or of the path, only while it is inactive.
Manifests::FileItem* FindInactiveFile(ManifestInfo* info, int32_t index);
Manifests::FileItem* FindInactiveFileByPath(ManifestInfo* info, const char* path);
void SetFileActive(ManifestInfo* info, int32_t index, bool active);
// Replaces the server path of the entry found for `path`; false without one.
bool SetFilePath(ManifestInfo* info, const char* path, const char* newPath);
// Keeps active exactly the entries whose every tag is in the set (entries without tags stay
// active): the files of the wanted locales, for example.
void ForEachFile(ManifestInfo* info, const std::vector<std::string>& tags);
bool IsAlternateManifest();

struct ActiveFile {
    std::string absolutePath;
    std::string remotePath;
    int32_t flags;
    int64_t size;
};
// Every active entry of a size other than 0, in index order; stops when the callback answers false.
bool ForEachActiveFile(bool (*callback)(const ActiveFile& file, void* context), void* context);
// The same walk over one manifest set, whether or not streaming runs.
bool ForEachActiveFileIn(ManifestInfo* info, bool (*callback)(const ActiveFile& file, void* context), void* context);
void ListActiveFiles(std::vector<ActiveFile>* list);
// ",%s,%d,%d" (name, number of time slots, active) for every server with time slots.
void ListServers(std::vector<std::string>* list);
// The transfer rate text followed by the ListServers texts, for status reports.
std::string FormatServerList();
std::string GetManifestDigests();

// ---- Storage records by path and handle

StorageFile* FindStorageRecord(const char* path, bool lookupOnly);
void FindStorageFile(StorageFileRef* ref, const char* path);
void FindStorageFileEx(StorageFileRef* ref, const char* path, bool lookupOnly);
// 1 present (also: not streamed, no record, length 0), 0 missing, -1 no path.
int IsRangeLocalByPath(const char* path, int64_t offset, int64_t length);
bool MarkRangeMissingByPath(const char* path, int64_t offset, int64_t length);
bool IsStreamedHandle(File::Handle* handle);
// As IsRangeLocalByPath, for an open handle: 1 for a handle that is not streamed.
int IsFileRangeLocal(File::Handle* handle, int64_t offset, int64_t length);
// Present bytes of the handle's range in its storage record (0 without a backing store);
// all bits set for a handle that is not streamed, whose bytes are all on disk.
uint64_t GetPresentBytesInRange(File::Handle* handle, int64_t offset, int64_t length);
// The storage record behind a streamed handle (empty for any other handle).
StorageFileRef StorageOfHandle(File::Handle* handle);
// Queued fetches of a handle's range; see FetchRecordRangeAndWait.
bool FetchRangeAndWait(File::Handle* handle, int64_t offset, int64_t length, FetchResult* result, int32_t priority);
bool FetchRangeAsync(File::Handle* handle, int64_t offset, int64_t length, CompletionCallback* completion,
                     int32_t priority);

// A stream that lies inside a disk file: `size` bytes from `base` of the file behind `file`
// (an archive member's stored bytes inside the archive's file, for example).
struct StreamExtent {
    File::Handle* file = nullptr;
    int64_t base = 0;
    int64_t size = 0;
};
// Fetches [offset, offset + length) of the stream, cut at its end: FetchRangeAndWait when
// `wait` is set (result filled), else FetchRangeAsync (completion). False for a stream that
// is empty or an offset outside it.
bool FetchStreamRange(const StreamExtent& stream, int64_t offset, int64_t length, bool wait, FetchResult* result,
                      CompletionCallback* completion, int32_t priority);

} // namespace Vantrell::Streaming

namespace FileStack_Streaming {
// Read at an offset (op 80): a streamed handle reads through FetchData (present blocks from
// the partial file, missing ones fetched); any other handle passes down.
bool StreamingRead(const Vantrell::File::LayerRef& current, Vantrell::File::Request& request);
// Directory listing (op 20): the listing below merged with the manifest's files and
// subfolders of that directory, each name once.
bool StreamingProcessDirectory(const Vantrell::File::LayerRef& current, Vantrell::File::Request& request);
// The walk callback of StreamingProcessDirectory: records the entry's name, and whether it is
// a folder, in the listing whose name map is the entry's context. True.
bool StreamingCollectEntry(const Vantrell::File::DirectoryEntry& entry);
} // namespace FileStack_Streaming

// Starts streaming for the process; true at once when it runs already.
bool InitializeStreaming(const char* source, const char* folder, Vantrell::Streaming::IQueue* queue,
                         const char* alternate);

namespace Vantrell::File {
// The whole file in a new buffer (free with delete[]) with a zero byte after it; false for
// an empty file.
bool ReadWholeFile(Handle* handle, char** buffer, uint32_t* length);
bool ReadWholeFileByPath(const char* path, char** buffer, uint32_t* length, uint32_t mode);
bool ReadRangeExact(Handle* handle, void* buffer, int64_t offset, uint32_t length);
bool HashRangeMD5(Handle* handle, int64_t length, uint8_t digest[16]);
bool CopyRangeExact(Handle* source, int64_t offset, Handle* target, int64_t targetOffset, int64_t length);
} // namespace Vantrell::File
