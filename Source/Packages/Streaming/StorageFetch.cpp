/*
 * Mixes local blocks with fetched ones to serve reads and prefetch steps of streamed files.
 * FetchData lets PlanRange find the next missing run and ClassifyChunk cut one piece against it,
 * then hands the piece to the backing store, FetchAligned or FetchUnaligned until the asked amount
 * is filled. PrefetchStep uses the same plan but moves one run through the chunk pool and tells
 * its caller whether to come again. Both reach the servers by HttpSource::Read, which chooses one
 * in ChooseServer. Fetched blocks are written through WriteStore, which takes the record's mutex.
 */
#include "Packages/Streaming/StorageFetch.h"

#include "Packages/Streaming/Transport.h"
#include "System/File.h"
#include "System/Strings.h"
#include "System/Time.h"
#include "System/Util.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Vantrell::Storage {

namespace {

// The usage of the last schedule entry that starts no later than now.
int32_t UsageAt(const Streaming::Schedule& schedule, Time::Timestamp now)
{
    int32_t usage = 0;
    // The last match in list order wins, so the result relies on the order of the entries. With
    // starts 0 and 50 and usages 3 and 7, a time of 20 gives 3; when no entry has started the
    // usage is 0.
    for (const Streaming::Manifests::ScheduleEntry& entry : schedule)
        if (entry.start <= now)
            usage = entry.usage;
    return usage;
}

} // namespace

std::string ChooseServer(Streaming::ManifestInfo* info, const std::vector<std::string>& serverNames)
{
    if (!info)
        return {};
    const Time::Timestamp now = Time::GetTimeOfDay();
    // Held to the end, because the candidates are pointers into the server map and the use count
    // is changed through them.
    std::lock_guard<std::recursive_mutex> guard(info->serverMutex);
    std::vector<std::pair<Streaming::Manifests::ServerItem*, int64_t>> candidates;
    int64_t total = 0;
    auto consider = [&](Streaming::Manifests::ServerItem& server) {
        if (server.active)
            total += std::max(UsageAt(server.schedule, now), 0);
        // An inactive or weightless server repeats the running total before it, so the search
        // below cannot stop at it. Weights 3, 0 and 5 give 3, 3 and 8: draws 0 to 2 pick the first
        // server, 3 to 7 the third.
        candidates.emplace_back(&server, total);
    };
    if (serverNames.empty()) {
        for (auto& [name, server] : info->servers)
            consider(server);
    } else {
        for (const std::string& name : serverNames) {
            auto found = info->servers.find(name);
            if (found != info->servers.end())
                consider(found->second);
        }
    }
    if (total <= 0)
        return {};
    const int64_t draw = info->random->Draw(int32_t(std::min<int64_t>(total, INT32_MAX)));
    for (auto& [server, cumulative] : candidates)
        if (cumulative > draw) {
            ++server->uses;
            return server->location;
        }
    return {};
}

HttpSource::RequestContext::RequestContext(Streaming::ManifestInfo* manifest) : info(manifest) { info->AddRef(); }

HttpSource::RequestContext::~RequestContext() { info->Release(); }

bool HttpSource::Read(void* buffer, int64_t offset, int64_t length)
{
    // The transport takes the length as an int32_t, so a longer read is refused here instead of
    // being cut by the cast below.
    if (length < 0 || length > INT32_MAX)
        return false;
    Streaming::ManifestInfo* current = Streaming::AcquireManifestInfo();
    // The context takes its own reference before the acquired one is released; in the other order
    // the set could be freed between the two calls.
    RequestContext context(current);
    current->Release();
    Streaming::ManifestInfo* info = context.info;
    Streaming::Transport::Request request;
    {
        auto file = info->files.find(index_);
        if (file != info->files.end() && file->second.listed) {
            const std::string location = ChooseServer(info, file->second.validServers);
            context.name = file->second.path + file->second.fileName;
            if (!location.empty())
                context.url = location + context.name;
            request.transport = file->second.transport;
        }
    }
    request.name = context.name;
    request.url = context.url;
    request.tries = info->GetServerMaxRetry(request.url.c_str(), index_);
    request.SetServers(info->serverList);
    const bool ok = Streaming::Transport::Fetch(&request, buffer, size_, offset, int32_t(length));
    // An empty URL means that the file was not listed or no server could be chosen, so there is
    // none to deactivate.
    if (!ok && !request.url.empty())
        info->DeactivateServer(request.url.c_str(), index_);
    return ok;
}

void SetHttpSource(Streaming::StorageFile* record, int32_t index, int64_t size)
{
    StorageSource* old = record->httpSource;
    // The new source is in place before the old one is deleted, so the record is not left pointing
    // at a deleted object.
    record->httpSource = new HttpSource(index, size);
    delete old;
}

void SetCacheSource(Streaming::StorageFile* record)
{
    StorageSource* old = record->cacheSource;
    record->cacheSource = new CacheSource;
    delete old;
}

bool StoreChunk(Streaming::StorageFile* record, void* /*request*/, uint32_t handle, int64_t offset, int64_t length)
{
    Util::TransferStats::AddBytes(uint64_t(std::max<int64_t>(length, 0)));
    if (!record->backingStore || !record->owner)
        return false;
    return WriteStore(record, record->owner->Pool().Buffer(handle), offset, uint32_t(length));
}

bool WriteStore(Streaming::StorageFile* record, const void* buffer, int64_t offset, uint32_t length)
{
    // Writes of one file take turns: they share the partial file's handle.
    std::lock_guard<std::recursive_mutex> guard(record->mutex);
    return record->backingStore && record->backingStore->WriteBlocks(buffer, offset, length);
}

} // namespace Vantrell::Storage

namespace Vantrell::Streaming {

namespace {

constexpr int32_t kFetchCode = 104;
constexpr int32_t kFetchKind = 4;

void ReportPiece(const char* format, int64_t position, int64_t length)
{
    char text[256];
    String::Format(text, sizeof text, format, "FetchData", static_cast<long long>(position),
                   static_cast<long long>(length));
    File::ReportError(kFetchCode, text, kFetchKind);
}

} // namespace

namespace StorageFetch {

bool PlanRange(StorageFile* record, int64_t offset, int64_t length, FetchWindow& window)
{
    window.reachesEnd = false;
    if (!record->backingStore)
        return false;
    Storage::StorageRange range{offset, length, 0};
    // The order matters: skipping moves the start past present blocks, trimming then ends the
    // range where present blocks begin again, and the run that is left is widened to whole blocks
    // last.
    record->backingStore->SkipPresentPrefix(range);
    if (record->cacheSource)
        while (record->cacheSource->SkipPresentPrefix(range)) {
        }
    record->backingStore->TrimToMissingPrefix(range);
    if (record->cacheSource)
        record->cacheSource->TrimToMissingPrefix(range);
    record->backingStore->AlignRange(range);
    window.offset = range.offset;
    window.length = range.length;
    window.blocks = range.blocks;
    window.reachesEnd = window.offset + window.length >= offset + length;
    return window.reachesEnd;
}

// Cuts the piece at position so that it has a single kind. With blocks of 100, a window from 200
// to 500 and a read of 300 bytes at 150, the pieces are 50 local bytes, 200 aligned bytes at 200,
// and 50 unaligned bytes at 400, because the read ends inside that block. A short last block of
// the file is unaligned for the same reason.
void ClassifyChunk(ChunkDescriptor& chunk, int64_t position, int64_t remaining, const FetchWindow& window)
{
    chunk.offset = position;
    chunk.length = remaining;
    const int64_t blockSize = chunk.blockSize ? chunk.blockSize : Storage::GetChunkSize();
    if (window.offset > position) {
        chunk.state = ChunkDescriptor::kLocal;
        chunk.length = std::min(remaining, window.offset - position);
        return;
    }
    if (window.length <= 0 || window.offset + window.length <= position) {
        chunk.state = ChunkDescriptor::kLocal; // the rest is present
        return;
    }
    int64_t length = std::min(remaining, window.offset + window.length - position);
    if (position % blockSize == 0 && length >= blockSize) {
        chunk.state = ChunkDescriptor::kRemoteAligned;
        chunk.length = length / blockSize * blockSize;
    } else {
        chunk.state = ChunkDescriptor::kRemoteUnaligned;
        chunk.length = std::min(length, blockSize - position % blockSize);
    }
}

// Offset and length must be whole blocks, as ClassifyChunk cuts them, since the buffer is passed
// to the store without any widening.
bool FetchAligned(StorageFile* record, void* buffer, int64_t offset, uint32_t length)
{
    if (!record->httpSource || !record->httpSource->Read(buffer, offset, length))
        return false;
    // The write is synchronous and the caller's buffer holds the blocks: they go to the
    // partial file from there, without a copy through the chunk pool.
    Storage::WriteStore(record, buffer, offset, length);
    return true; // the caller has its bytes whatever the store did
}

bool FetchUnaligned(StorageFile* record, void* buffer, int64_t offset, uint32_t length)
{
    if (!record->httpSource)
        return false;
    // The piece lies inside one block, so one slot is enough for its aligned window. With blocks
    // of 100, a piece of 30 bytes at 250 gives the window 200 to 300 and is copied from byte 50 of
    // the slot.
    Storage::StorageRange window{offset, length, 0};
    record->backingStore->AlignRange(window);
    Storage::ChunkPool& pool = record->owner->Pool();
    const uint32_t handle = pool.AllocateLongestRun(1);
    if (!handle)
        return false;
    const bool ok = record->httpSource->Read(pool.Buffer(handle), window.offset, window.length);
    if (ok) {
        std::memcpy(buffer, pool.Buffer(handle) + (offset - window.offset), length);
        Storage::StoreChunk(record, nullptr, handle, window.offset, window.length);
    }
    pool.FreeRun(handle);
    return ok;
}

int PrefetchStep(StorageFile* record, void* request, int64_t offset, int64_t length)
{
    if (offset + length > record->fileSize || !record->backingStore)
        return 2;
    FetchWindow window;
    PlanRange(record, offset, length, window);
    if (window.length > 0) {
        Storage::ChunkPool& pool = record->owner->Pool();
        const uint32_t handle = pool.AllocateLongestRun(window.blocks);
        if (!handle)
            return 2;
        const uint32_t slots = (handle >> 7) & 0x7F;
        // The pool may grant a shorter run than asked, and the handle holds the real count. If 8
        // blocks are missing and 3 slots are granted, the window shrinks to 3 blocks and the step
        // returns 1, so that the next step plans the rest.
        if (slots < window.blocks) {
            window.length = int64_t(slots) * record->chunkSize;
            window.reachesEnd = false;
        }
        if (!record->httpSource || !record->httpSource->Read(pool.Buffer(handle), window.offset, window.length)) {
            pool.FreeRun(handle);
            return 2;
        }
        // A store that fails makes the step fail, unlike in FetchAligned: no caller receives the
        // bytes here, so the stored blocks are the step's only result.
        const bool stored = Storage::StoreChunk(record, request, handle, window.offset, window.length);
        pool.FreeRun(handle);
        if (!stored)
            return 2;
    }
    return window.reachesEnd ? 0 : 1;
}

} // namespace StorageFetch

bool FetchData(StorageFile* record, int64_t offset, int64_t* amount, void* buffer)
{
    if (!record || !buffer || !amount || offset < 0 || offset >= record->fileSize)
        return false;
    if (offset + *amount > record->fileSize)
        *amount = record->fileSize - offset;
    // Without a backing store nothing is planned or kept, and the whole read goes to the source in
    // one call.
    if (!record->backingStore) {
        if (record->httpSource)
            return record->httpSource->Read(buffer, offset, *amount);
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int64_t position = offset;
    int64_t remaining = *amount;
    int64_t done = 0;
    FetchWindow window{-1, 0, 0, false};
    while (remaining > 0) {
        // The initial window ends at -1, so the first pass plans. Later passes plan again once
        // position has reached the window's end; a local piece in front of the window leaves it
        // valid for the next piece.
        if (position >= window.offset + window.length)
            StorageFetch::PlanRange(record, position, remaining, window);
        ChunkDescriptor chunk;
        chunk.blockSize = record->chunkSize;
        StorageFetch::ClassifyChunk(chunk, position, remaining, window);
        switch (chunk.state) {
        case ChunkDescriptor::kLocal:
            if (!record->backingStore->Read(out + done, position, chunk.length)) {
                ReportPiece("%s - fail to fetch local data: offset %lld amount %lld", position, chunk.length);
                return false;
            }
            break;
        case ChunkDescriptor::kRemoteAligned:
            if (!StorageFetch::FetchAligned(record, out + done, position, uint32_t(chunk.length))) {
                ReportPiece("%s - fail to fetch remote aligned data: offset %lld amount %lld", position, chunk.length);
                return false;
            }
            break;
        case ChunkDescriptor::kRemoteUnaligned:
            if (!StorageFetch::FetchUnaligned(record, out + done, position, uint32_t(chunk.length))) {
                ReportPiece("%s - fail to fetch remote unaligned data: offset %lld amount %lld", position,
                            chunk.length);
                return false;
            }
            break;
        default:
            File::ReportError(kFetchCode, "FetchData - invalid chunk state", kFetchKind);
            return false;
        }
        position += chunk.length;
        done += chunk.length;
        remaining -= chunk.length;
    }
    return true;
}

} // namespace Vantrell::Streaming
