// The plain layers of the archive I/O stack: repair, checksum keeper, block aligner, offset
// shifter, and the four bottoms (sink, buffer holder, unit, file).
#include "Packages/Tessar/IOStack.h"

#include "System/Memory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace System_Tessar {

namespace {

constexpr uint32_t I(uint32_t code) { return EntryIndex(code); }

// Turns a braced list of code and function pairs into a layer at compile time, with N deduced from
// the list. Codes that are not listed keep an empty entry, and a code listed twice would keep the
// later function.
template <size_t N>
constexpr IOLayer MakeLayer(uint32_t mask, const std::pair<uint32_t, IOEntry> (&entries)[N])
{
    IOLayer layer{mask, nullptr, {}};
    for (const auto& [code, entry] : entries)
        layer.entries[I(code)] = entry;
    return layer;
}

// ---- Repair layer: answers the file's size from the record.

bool RepairGetSize(const IOLayer*, IORequest& request)
{
    // Answers without passing the request on, so the layers below are not asked and the recorded
    // size stands even where the real length differs.
    request.position = request.file->size;
    return true;
}

// ---- Checksum keeper

constexpr uint32_t kGapPiece = 1024;

// Hashes [p, p + n) of the buffer as far as it continues the hashed prefix.
bool HashRange(ChecksumState* state, FileRecord* file, int64_t p, uint32_t n, const void* buffer)
{
    const auto h = static_cast<int64_t>(state->sum.count);
    // The checksum can only grow at its end, so a range that starts beyond the hashed prefix or
    // adds nothing to it is left out and still counts as success.
    if (p > h || p + int64_t(n) <= h)
        return true;
    // Only the part past the prefix is hashed. With 100 bytes hashed, a range at 80 of 50 bytes
    // gives skip 20 and fresh 30, and the count becomes 130.
    const auto skip = static_cast<size_t>(h - p);
    const auto fresh = static_cast<size_t>(p + int64_t(n) - h);
    state->update(&state->sum, static_cast<const uint8_t*>(buffer) + skip, fresh);
    state->sum.count += fresh;
    // Reaching the expected end exactly runs the finish callback, and its verdict becomes the
    // result of the read or write that delivered the last bytes.
    if (state->sum.count == state->end && state->finish)
        return state->finish(file, state);
    return true;
}

// Reads and hashes the bytes between the hashed position and p, so that the checksum stays
// contiguous, unless the gap is larger than a piece and a tenth of the file.
bool FillGap(const IOLayer* position, IORequest& request, ChecksumState* state, int64_t p)
{
    const auto h = static_cast<int64_t>(state->sum.count);
    if (p <= h)
        return true;
    const int64_t gap = p - h;
    // Both limits must be exceeded to give up. With an end of 100000, a gap of 5000 is still read,
    // being under a tenth, while one of 20000 is not. With an end of 2000, a gap of 900 is read
    // because it fits in one piece. Giving up is no error: HashRange then sees a range beyond the
    // prefix and leaves the checksum where it was.
    if (gap > kGapPiece && gap > static_cast<int64_t>(state->end / 10))
        return true;
    uint8_t work[kGapPiece];
    for (int64_t at = h; at < p;) {
        // A gap of 2500 is read as 1024, 1024 and 452 bytes, so the stack array is enough for a
        // gap of any length.
        const auto piece = static_cast<uint32_t>(std::min<int64_t>(kGapPiece, p - at));
        uint32_t got = 0;
        // A short read counts as failure here, since hashing fewer bytes than the piece would
        // leave a hole before p.
        if (!IOUnit::ReadRequest(position, request, work, at, piece, &got) || got != piece)
            return false;
        if (!HashRange(state, request.file, at, piece, work))
            return false;
        at += piece;
    }
    return true;
}

// Opens the layers below first, then attaches a state only if the record names an update callback
// and has no state yet. A second open therefore keeps the checksum already in progress.
bool ChecksumOpen(const IOLayer* position, IORequest& request)
{
    if (!PassOn(position, request))
        return false;
    FileRecord* file = request.file;
    if (!file->checksumUpdate || file->checksum)
        return true;
    auto* state = new (std::nothrow) ChecksumState{};
    if (!state)
        return false;
    state->sum.crc = 0;
    Vantrell::Hash::MD5Init(&state->sum.md5);
    state->sum.count = 0;
    // A size of zero or less gives an end of 0. ChecksumSetSize can move the end later.
    state->end = file->size > 0 ? static_cast<uint64_t>(file->size) : 0;
    state->update = file->checksumUpdate;
    state->finish = file->checksumFinish;
    file->checksum = state;
    return true;
}

// The state belongs to the record and goes before the layers below are released. Clearing the
// pointer makes a repeated release harmless and lets a later open start a new checksum.
bool ChecksumRelease(const IOLayer* position, IORequest& request)
{
    delete request.file->checksum;
    request.file->checksum = nullptr;
    return PassOn(position, request);
}

bool ChecksumRead(const IOLayer* position, IORequest& request)
{
    // Taken before the request goes down, so the hashed range starts where the caller asked,
    // whatever lower layers do to the position.
    const int64_t p = request.position;
    if (!PassOn(position, request))
        return false;
    ChecksumState* state = request.file->checksum;
    if (!state)
        return true;
    // The gap has to be hashed before this range, or the range would start beyond the prefix and
    // be ignored. The length used afterwards is the one the lower layers left, which the bottoms
    // set to the bytes really read.
    if (!FillGap(position, request, state, p))
        return false;
    return HashRange(state, request.file, p, request.length, request.buffer);
}

// Hashes the data only after the lower layers have accepted it. Unlike a read it fills no gap, so
// a write beyond the hashed prefix leaves the checksum as it is.
bool ChecksumWrite(const IOLayer* position, IORequest& request)
{
    if (!PassOn(position, request))
        return false;
    ChecksumState* state = request.file->checksum;
    return state ? HashRange(state, request.file, request.position, request.length, request.buffer) : true;
}

bool ChecksumSetSize(const IOLayer* position, IORequest& request)
{
    if (!PassOn(position, request))
        return false;
    // For this request the position holds the new size. Only the end that triggers the finish
    // callback moves; the bytes hashed so far stay counted.
    if (ChecksumState* state = request.file->checksum)
        state->end = request.position > 0 ? static_cast<uint64_t>(request.position) : 0;
    return true;
}

// ---- Block aligner

bool AlignerOpen(const IOLayer* position, IORequest& request)
{
    if (!PassOn(position, request))
        return false;
    FileRecord* file = request.file;
    // A block size of zero means the file is not aligned, and a map that already exists is kept,
    // so opening again does not lose it.
    if (file->alignBlockSize == 0 || file->blockMap)
        return true;
    file->blockMap = new (std::nothrow) BlockMappedBuffer(file->alignBlockSize, file->alignTotalSize, false);
    return file->blockMap != nullptr;
}

bool AlignerRelease(const IOLayer* position, IORequest& request)
{
    delete request.file->blockMap;
    request.file->blockMap = nullptr;
    return PassOn(position, request);
}

// Widens the asked range to whole blocks, cut at the total size. With blocks of 4096 and a total
// of 10000, position 5000 and length 4000 give start 4096 and end 12288, cut to 10000, so the
// answer is 4096 with length 5904. Without a valid map the layers below answer instead.
bool AlignerQueryRange(const IOLayer* position, IORequest& request)
{
    const BlockMappedBuffer* map = request.file->blockMap;
    if (!map || !map->IsValid())
        return PassOn(position, request);
    const int64_t block = map->blockSize;
    const auto total = static_cast<int64_t>(map->totalSize);
    const int64_t start = request.position < 0 ? 0 : request.position / block * block;
    int64_t end = (request.position + int64_t(request.length) + block - 1) / block * block;
    end = std::min(end, total);
    // A range wholly past the total would end before it starts. At position 20000 in the example
    // above, start is 16384 and end is 10000, so the length becomes 0 rather than negative.
    if (end < start)
        end = start;
    const int64_t length = std::min<int64_t>(end - start, std::numeric_limits<uint32_t>::max());
    request.position = start;
    request.length = static_cast<uint32_t>(length);
    return true;
}

// ---- Offset shifter

bool ShiftAndPass(const IOLayer* position, IORequest& request)
{
    // Layers below count from the start of the container, those above from the file's own start.
    // With a base offset of 512, position 100 goes down as 612 and comes back as 100. It is
    // restored on failure too, because the layers above go on using the same request.
    request.position += request.file->baseOffset;
    const bool result = PassOn(position, request);
    request.position -= request.file->baseOffset;
    return result;
}

bool ShifterGetSize(const IOLayer* position, IORequest& request)
{
    if (!PassOn(position, request))
        return false;
    // Here the position is an answer, not an input, so nothing is added on the way down. A size of
    // 4608 from below with a base offset of 512 is reported as 4096.
    request.position -= request.file->baseOffset;
    return true;
}

// ---- Callback sink

bool SinkWriteEntry(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    // The sink is written in sequence: data goes to the record's own writePosition, and the
    // request's position is not looked at. The counter advances only on success, so the error
    // handler is told the position of the failed piece.
    if (file->sinkWrite && file->sinkWrite(file->sinkContext, request.buffer, file->writePosition, request.length)) {
        file->writePosition += request.length;
        return true;
    }
    if (file->errorHandler)
        file->errorHandler->OnWriteError(file, request.buffer, file->writePosition);
    return false;
}

bool SinkClose(const IOLayer*, IORequest& request)
{
    return request.file->sink ? request.file->sink->Close() : false;
}

bool SinkGetSize(const IOLayer*, IORequest& request)
{
    request.position = request.file->size;
    return true;
}

bool SinkSetSize(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    const int64_t old = file->size;
    // The record has the new size before Grow is called. Only growth is reported to the sink, so
    // keeping or reducing the size succeeds even without one.
    file->size = request.position;
    if (request.position > old)
        return file->sink ? file->sink->Grow(file, request.position) : false;
    return true;
}

bool SinkQueryRange(const IOLayer*, IORequest& request)
{
    if (!request.file->sink)
        return false;
    return request.file->sink->QueryRange(&request.position, &request.length, request.flags != 0);
}

// ---- Buffer holder

ByteBuffer* HeldBuffer(const FileRecord* file)
{
    // Null covers both a record without a holder and a holder without a buffer, so callers need a
    // single check.
    return file->buffer ? file->buffer->Get() : nullptr;
}

bool BufferOpen(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    // For an open, the request's buffer field points to a ByteBuffer object, not to raw bytes. The
    // new holder is attached before the old one is deleted, so a failed open leaves the record's
    // current buffer in place.
    auto* holder = new (std::nothrow) Vantrell::Util::Buffer;
    if (!holder || !holder->Attach(static_cast<ByteBuffer*>(request.buffer))) {
        delete holder;
        return false;
    }
    delete file->buffer;
    file->buffer = holder;
    file->writePosition = 0;
    return true;
}

bool BufferRead(const IOLayer*, IORequest& request)
{
    const ByteBuffer* buffer = HeldBuffer(request.file);
    // A position equal to the size is allowed and reads zero bytes successfully; only one beyond
    // it fails. With 100 bytes held, asking for 20 at 90 returns 10, and the length tells the
    // caller so.
    if (!buffer || request.position < 0 || static_cast<uint64_t>(request.position) > buffer->size)
        return false;
    const auto at = static_cast<size_t>(request.position);
    const size_t count = std::min<size_t>(request.length, buffer->size - at);
    if (count)
        std::memcpy(request.buffer, buffer->data + at, count);
    request.length = static_cast<uint32_t>(count);
    return true;
}

bool BufferWrite(const IOLayer*, IORequest& request)
{
    ByteBuffer* buffer = HeldBuffer(request.file);
    if (!buffer || request.position < 0)
        return false;
    // The sum is formed in 64 bits so that it cannot wrap before it is checked against the 32-bit
    // limit.
    const uint64_t end = static_cast<uint64_t>(request.position) + request.length;
    if (end > std::numeric_limits<uint32_t>::max())
        return false;
    // Writing grows the buffer but never shrinks it. With 100 bytes held, 10 bytes at 150 resize
    // it to 160. The data pointer is read only after this, as a resize may move the storage.
    if (buffer->size < end && !buffer->Resize(static_cast<size_t>(end)))
        return false;
    if (request.length)
        std::memcpy(buffer->data + request.position, request.buffer, request.length);
    return true;
}

// Closing keeps the holder, so the contents stay readable until BufferRelease deletes it.
bool BufferClose(const IOLayer*, IORequest&)
{
    return true;
}

bool BufferRelease(const IOLayer*, IORequest& request)
{
    delete request.file->buffer;
    request.file->buffer = nullptr;
    return true;
}

bool BufferGetSize(const IOLayer*, IORequest& request)
{
    const ByteBuffer* buffer = HeldBuffer(request.file);
    if (!buffer)
        return false;
    request.position = static_cast<int64_t>(buffer->size);
    return true;
}

bool BufferSetSize(const IOLayer*, IORequest& request)
{
    ByteBuffer* buffer = HeldBuffer(request.file);
    if (!buffer || request.position < 0 || request.position > int64_t(std::numeric_limits<uint32_t>::max()))
        return false;
    return buffer->Resize(static_cast<size_t>(request.position));
}

// ---- Unit bottom: the file lies inside another unit.

bool UnitOpen(const IOLayer*, IORequest& request)
{
    // The parent must already be set and open; this layer does not open it.
    return request.file->parent != nullptr && request.file->parent->IsOpen();
}

bool UnitRelease(const IOLayer*, IORequest& request)
{
    // Only the link is dropped. The parent is neither closed nor deleted here.
    request.file->parent = nullptr;
    return true;
}

bool UnitRead(const IOLayer*, IORequest& request)
{
    uint32_t count = 0;
    const bool result = request.file->parent &&
                        request.file->parent->ReadAt(request.buffer, request.position, request.length, &count);
    // The length is replaced even on failure, and is 0 when there is no parent, so it never claims
    // bytes that were not reported as read.
    request.length = count;
    return result;
}

bool UnitWrite(const IOLayer*, IORequest& request)
{
    return request.file->parent &&
           request.file->parent->WriteAt(request.buffer, request.position, request.length);
}

bool UnitGetSize(const IOLayer*, IORequest& request)
{
    const int64_t size = request.file->parent ? request.file->parent->GetSize() : -1;
    request.position = size;
    return size >= 0;
}

bool UnitSetSize(const IOLayer*, IORequest& request)
{
    return request.file->parent && request.file->parent->SetSize(request.position);
}

// One entry serves five request codes and picks the parent's method from the request's code.
// Closing the inner file therefore closes the parent itself. A new code in the layer's table needs
// a case here too, or it falls to the default and fails.
bool UnitForward(const IOLayer*, IORequest& request)
{
    IOUnit* parent = request.file->parent;
    if (!parent)
        return false;
    switch (request.code) {
    case kRequestClose:
        return parent->Close();
    case kRequestFlush:
        return parent->Flush();
    case kRequestSync:
        return parent->Sync();
    case kRequestFreeBlocks:
        return parent->FreeBlocks();
    case kRequestQueryRange: {
        uint32_t length = request.length;
        const bool result = parent->QueryRange(&request.position, &length, request.flags);
        request.length = length;
        return result;
    }
    default:
        return false;
    }
}

// ---- File bottom: a file of the core file stack.

bool FileOpen(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    // An adopted handle must already be in the record, and its ownsHandle flag is left as the
    // caller set it. Otherwise the request's buffer holds the path, and the handle opened from it
    // belongs to the record.
    if (!(request.flags & kOpenAdoptHandle)) {
        const auto* path = static_cast<const char*>(request.buffer);
        Vantrell::File::Handle* handle = nullptr;
        if (!path || !Vantrell::File::Open(path, request.flags, &handle) || !handle)
            return false;
        file->handle = handle;
        file->ownsHandle = true;
    }
    // Later requests go down the chain that opened the handle (taken after the open, which
    // builds the default chain on first use), without the global holder's lock for each. An
    // adopted handle may come with its chain already set (the archive's own).
    if (!(request.flags & kOpenAdoptHandle) || !file->fileStack)
        file->fileStack = Vantrell::File::GetStack();
    return file->handle != nullptr;
}

bool FileRelease(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    bool result = true;
    // A handle that the record does not own is left open for its owner. An owned one is closed
    // through the chain that opened it, or by the general call if no chain is held.
    if (file->handle && file->ownsHandle) {
        Vantrell::File::Request close(Vantrell::File::kOpClose);
        close.handle = file->handle;
        result = file->fileStack ? Vantrell::File::Dispatch(file->fileStack, close) : Vantrell::File::Close(file->handle);
    }
    // The record is cleared even if the close failed, so a second release finds nothing to close.
    // The chain is let go last because the close above still needs it.
    file->handle = nullptr;
    file->ownsHandle = false;
    file->fileStack.Release();
    return result;
}

bool FileRead(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    if (!file->handle || request.position < 0) {
        request.length = 0;
        return false;
    }
    Vantrell::File::Request read(Vantrell::File::kOpReadAt);
    read.handle = file->handle;
    read.buffer = request.buffer;
    read.length = request.length;
    read.offset = request.position;
    const bool result = Vantrell::File::Dispatch(file->fileStack, read);
    // A read that succeeds may be short, and the length then holds the bytes delivered. A failed
    // one reports 0.
    request.length = result ? read.length : 0;
    return result;
}

bool FileWrite(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    if (!file->handle || request.position < 0)
        return false;
    Vantrell::File::Request write(Vantrell::File::kOpWriteAt);
    write.handle = file->handle;
    write.buffer = request.buffer;
    write.length = request.length;
    write.offset = request.position;
    // Unlike a read, a short write is a failure, even if the dispatch itself succeeded.
    return Vantrell::File::Dispatch(file->fileStack, write) && write.length == request.length;
}

// Only checks that there is a handle. The real close happens in FileRelease, so the handle stays
// usable between the two.
bool FileClose(const IOLayer*, IORequest& request)
{
    return request.file->handle != nullptr;
}

bool FileGetSize(const IOLayer*, IORequest& request)
{
    FileRecord* file = request.file;
    if (!file->handle)
        return false;
    Vantrell::File::Request info(Vantrell::File::kOpGetFileInfo);
    info.handle = file->handle;
    // Starts as null so that a dispatch which succeeds without supplying the information can be
    // told apart and refused.
    info.info = nullptr;
    if (!Vantrell::File::Dispatch(file->fileStack, info) || !info.info)
        return false;
    request.position = static_cast<int64_t>(info.info->size);
    return true;
}

bool FileSetSize(const IOLayer*, IORequest& request)
{
    Vantrell::File::Handle* handle = request.file->handle;
    return handle && request.position >= 0 && Vantrell::File::SetEndOfFile(handle, request.position);
}

bool FileFlush(const IOLayer*, IORequest& request)
{
    return request.file->handle && Vantrell::File::Flush(request.file->handle);
}

bool FileSync(const IOLayer*, IORequest& request)
{
    if (!request.file->handle)
        return false;
    // No data is written here; the request only clears the handle's infoValid mark.
    request.file->handle->infoValid = 0;
    return true;
}

bool FileIdle(const IOLayer*, IORequest& request)
{
    // Serves both the free-blocks and the range query. Position and length stay untouched, so a
    // range query gets back exactly the range it asked for.
    return request.file->handle != nullptr;
}

} // namespace

const IOLayer kRepairLayer = MakeLayer(kLayerRepair, {{kRequestGetSize, RepairGetSize}});

const IOLayer kChecksumLayer = MakeLayer(kLayerChecksum, {
    {kRequestOpen, ChecksumOpen},
    {kRequestRelease, ChecksumRelease},
    {kRequestRead, ChecksumRead},
    {kRequestWrite, ChecksumWrite},
    {kRequestSetSize, ChecksumSetSize},
});

const IOLayer kAlignerLayer = MakeLayer(kLayerAligner, {
    {kRequestOpen, AlignerOpen},
    {kRequestRelease, AlignerRelease},
    {kRequestQueryRange, AlignerQueryRange},
});

// Read, write and set-size share one function because the position is an input in all three.
// Get-size has its own because there the position is the result.
const IOLayer kShifterLayer = MakeLayer(0, {
    {kRequestRead, ShiftAndPass},
    {kRequestWrite, ShiftAndPass},
    {kRequestSetSize, ShiftAndPass},
    {kRequestGetSize, ShifterGetSize},
});

const IOLayer kSinkLayer = MakeLayer(kLayerSink, {
    {kRequestWrite, SinkWriteEntry},
    {kRequestClose, SinkClose},
    {kRequestGetSize, SinkGetSize},
    {kRequestSetSize, SinkSetSize},
    {kRequestQueryRange, SinkQueryRange},
});

const IOLayer kBufferLayer = MakeLayer(kLayerBuffer, {
    {kRequestOpen, BufferOpen},
    {kRequestRelease, BufferRelease},
    {kRequestRead, BufferRead},
    {kRequestWrite, BufferWrite},
    {kRequestClose, BufferClose},
    {kRequestFlush, BufferClose}, // a buffer in memory has nothing to flush
    {kRequestGetSize, BufferGetSize},
    {kRequestSetSize, BufferSetSize},
});

const IOLayer kUnitLayer = MakeLayer(kLayerUnit, {
    {kRequestOpen, UnitOpen},
    {kRequestRelease, UnitRelease},
    {kRequestRead, UnitRead},
    {kRequestWrite, UnitWrite},
    {kRequestClose, UnitForward},
    {kRequestGetSize, UnitGetSize},
    {kRequestSetSize, UnitSetSize},
    {kRequestFlush, UnitForward},
    {kRequestSync, UnitForward},
    {kRequestFreeBlocks, UnitForward},
    {kRequestQueryRange, UnitForward},
});

const IOLayer kFileLayer = MakeLayer(kLayerFile, {
    {kRequestOpen, FileOpen},
    {kRequestRelease, FileRelease},
    {kRequestRead, FileRead},
    {kRequestWrite, FileWrite},
    {kRequestClose, FileClose},
    {kRequestGetSize, FileGetSize},
    {kRequestSetSize, FileSetSize},
    {kRequestFlush, FileFlush},
    {kRequestSync, FileSync},
    {kRequestFreeBlocks, FileIdle},
    {kRequestQueryRange, FileIdle},
});

} // namespace System_Tessar
