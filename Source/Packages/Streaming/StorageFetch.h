#pragma once
// OVERVIEW
// Reads of streamed files through their storage records. FetchData serves a read: present
// blocks come from the backing store (the partial file), missing ones from the record's HTTP
// source, which fetches the range from a server of the current manifest; fetched blocks are
// written into the backing store, so the next read is local.
//
// A read is cut into pieces: runs of present blocks (local), whole missing blocks (fetched
// straight into the caller's buffer and stored from there) and a partial missing block
// (fetched whole into one slot of the tracker's chunk pool, copied out and stored).
// PrefetchStep fetches ahead for the request queue, through a run of the pool.
#include "Packages/Storage/PartialFile.h"
#include "Packages/Streaming/ManifestInfo.h"
#include "Packages/Streaming/StorageTracker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::Storage {

// Missing blocks come from the servers of the current manifest.
class HttpSource : public StorageSource {
public:
    HttpSource(int32_t index, int64_t size) : StorageSource(0), index_(index), size_(size) {}

    // What one Read works with: the chosen server's URL of the file and the file's path below
    // the servers (both empty at first), and a reference on the manifest set, which keeps the
    // set alive through the fetch even when streaming stops meanwhile.
    struct RequestContext {
        explicit RequestContext(Streaming::ManifestInfo* manifest);
        ~RequestContext();
        RequestContext(const RequestContext&) = delete;
        RequestContext& operator=(const RequestContext&) = delete;

        std::string url;
        std::string name;
        Streaming::ManifestInfo* info;
    };

    bool Read(void* buffer, int64_t offset, int64_t length) override;
    bool SkipPresentPrefix(StorageRange&) override { return false; }
    bool TrimToMissingPrefix(StorageRange&) override { return false; }
    void AlignRange(StorageRange&) override {}
    int32_t Index() const { return index_; }

private:
    int32_t index_;
    int64_t size_;
};

// A source that never holds data; keeps its place in the planning of a read.
class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(4) {}
    bool Read(void*, int64_t, int64_t) override { return false; }
    bool SkipPresentPrefix(StorageRange&) override { return false; }
    bool TrimToMissingPrefix(StorageRange&) override { return false; }
    void AlignRange(StorageRange&) override {}
};

void SetHttpSource(Streaming::StorageFile* record, int32_t index, int64_t size);
void SetCacheSource(Streaming::StorageFile* record);

// Counts the bytes in the transfer statistics, then writes the run's buffer into the backing
// store at the offset.
bool StoreChunk(Streaming::StorageFile* record, void* request, uint32_t handle, int64_t offset, int64_t length);
// The backing store's WriteBlocks under the record's mutex, which every write of the record takes.
bool WriteStore(Streaming::StorageFile* record, const void* buffer, int64_t offset, uint32_t length);

// The location of a server chosen by weight among the candidates (every server of the
// manifest, or the named ones): the usage its schedule gives for the current time of day,
// while it is active. Empty when every weight is 0.
std::string ChooseServer(Streaming::ManifestInfo* info, const std::vector<std::string>& serverNames);

} // namespace Vantrell::Storage

namespace Vantrell::Streaming {

// The missing run that a read works through.
struct FetchWindow {
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t blocks = 0;
    bool reachesEnd = false;
};

// One piece of a read.
struct ChunkDescriptor {
    enum State : int32_t { kLocal = 1, kRemoteAligned = 2, kRemoteUnaligned = 3 };
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t blockSize = 0;
    int32_t state = 0;
};

namespace StorageFetch {
// The first run of missing blocks at or after offset, in whole blocks, capped at the file
// size; true when it reaches the end of the asked range.
bool PlanRange(StorageFile* record, int64_t offset, int64_t length, FetchWindow& window);
void ClassifyChunk(ChunkDescriptor& chunk, int64_t position, int64_t remaining, const FetchWindow& window);
bool FetchAligned(StorageFile* record, void* buffer, int64_t offset, uint32_t length);
bool FetchUnaligned(StorageFile* record, void* buffer, int64_t offset, uint32_t length);
// One step of a queued fetch of [offset, offset + length): 0 the range is present, 1 more to
// fetch, 2 failure.
int PrefetchStep(StorageFile* record, void* request, int64_t offset, int64_t length);
} // namespace StorageFetch

// Serves a read of a streamed file; `amount` is cut at the file's end. Fails with a message
// in the thread's error record.
bool FetchData(StorageFile* record, int64_t offset, int64_t* amount, void* buffer);

} // namespace Vantrell::Streaming
