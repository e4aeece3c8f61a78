// BSDIFF40 apply. A difference is a 32-byte head ("BSDIFF40", then the compressed lengths of
// the control and difference blocks and the new size, each an 8-byte sign-and-magnitude
// integer) followed by three bzip2 streams: control tuples (x, y, z), difference bytes and
// extra bytes. Each tuple adds x difference bytes to the old bytes at the old position,
// copies y extra bytes, then moves the old position by z.
//
// The whole difference comes from outside, so every length and position is checked before it
// is used: the output is written only inside [0, new size), the old file only read inside
// [0, old size), and each block must decode to exactly what the tuples use.
#include "Packages/Util/Patch/PatchInternal.h"

#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Vantrell::Patch {

namespace {

// Targets from this size on decode their difference and extra blocks on threads of their own.
constexpr size_t kThreadedFrom = size_t(4) << 20;
// Decoded bytes handed from a decoding thread to the applier at a time, and how many decoded
// bytes may wait, which bounds the memory a decoder runs ahead by.
constexpr size_t kPieceSize = size_t(1) << 20;
constexpr size_t kBytesAhead = size_t(32) << 20;
// bzip2 blocks of one stream decoded at once by a threaded reader.
constexpr size_t kBlockWorkers = 3;
// The applier works through long runs in slices of this many bytes.
constexpr int64_t kSlice = int64_t(1) << 20;
// No difference writer emits long runs of tuples that write nothing; a run longer than this is
// refused, so a small control block that decodes to endless zeros cannot keep us busy.
constexpr int kMaxIdleTuples = 1024;

int64_t ReadOfft(const uint8_t* p)
{
    uint64_t magnitude = p[7] & 0x7F;
    for (int i = 6; i >= 0; --i)
        magnitude = magnitude << 8 | p[i];
    // The magnitude has at most 63 bits, so it fits; -0 reads as 0.
    return (p[7] & 0x80) ? -int64_t(magnitude) : int64_t(magnitude);
}

// ---- Splitting a bzip2 stream into its compression blocks ----
//
// A bzip2 stream is "BZh" and a level digit, then blocks that each start with a 48-bit magic
// and the block's CRC, then a 48-bit end magic, the combined CRC and padding to a byte. The
// blocks are bit-aligned and independent, so each can be rewritten as a stream of its own
// and decoded on its own thread. A magic can also appear by chance inside block data; such a
// split fails to decode (or its CRCs fail), and the reader then decodes the stream whole.

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;

struct Bzip2Block {
    size_t startBit; // of the block magic
    size_t endBit;   // where the next block or the end magic starts
    uint32_t crc;
};

uint64_t ReadBits(const uint8_t* data, size_t bit, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++bit)
        value = value << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    return value;
}

// The blocks of a stream that fills the data exactly; false when it does not look like one.
bool SplitBzip2(const uint8_t* data, size_t size, std::vector<Bzip2Block>* blocks)
{
    if (size < 14 || std::memcmp(data, "BZh", 3) != 0 || data[3] < '1' || data[3] > '9')
        return false;
    std::vector<size_t> starts;
    size_t end = SIZE_MAX;
    uint64_t window = 0;
    for (size_t i = 4; i < size && end == SIZE_MAX; ++i) {
        for (int b = 7; b >= 0; --b) {
            window = window << 1 | ((data[i] >> b) & 1);
            const size_t next = i * 8 + size_t(8 - b); // bits read so far
            if (next < 32 + 48)
                continue;
            const uint64_t w = window & 0xFFFFFFFFFFFFull;
            if (w == kBlockMagic) {
                starts.push_back(next - 48);
            } else if (w == kEndMagic) {
                end = next - 48;
                break;
            }
        }
    }
    if (end == SIZE_MAX || (end + 80 + 7) / 8 != size || (!starts.empty() && starts[0] != 32) ||
        (starts.empty() && end != 32))
        return false;
    uint32_t combined = 0;
    blocks->clear();
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t blockEnd = i + 1 < starts.size() ? starts[i + 1] : end;
        if (blockEnd < starts[i] + 80)
            return false;
        const uint32_t crc = uint32_t(ReadBits(data, starts[i] + 48, 32));
        combined = (combined << 1 | combined >> 31) ^ crc;
        blocks->push_back({starts[i], blockEnd, crc});
    }
    return combined == uint32_t(ReadBits(data, end + 48, 32));
}

// One block rewritten as a whole stream: the stream header, the block's bits, the end magic
// and the block's CRC as the combined one.
std::vector<uint8_t> BlockAsStream(const uint8_t* data, size_t size, const Bzip2Block& block)
{
    const size_t bits = block.endBit - block.startBit;
    std::vector<uint8_t> out((32 + bits + 80 + 7) / 8, 0);
    std::memcpy(out.data(), data, 4);
    const size_t first = block.startBit / 8;
    const int shift = int(block.startBit % 8);
    const size_t bytes = (bits + 7) / 8;
    for (size_t i = 0; i < bytes; ++i) {
        uint8_t v = uint8_t(data[first + i] << shift);
        if (shift && first + i + 1 < size)
            v = uint8_t(v | data[first + i + 1] >> (8 - shift));
        out[4 + i] = v;
    }
    if (bits % 8)
        out[4 + bytes - 1] &= uint8_t(0xFF << (8 - bits % 8));
    size_t at = 32 + bits;
    auto put = [&](uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++at)
            if ((value >> i) & 1)
                out[at / 8] |= uint8_t(0x80 >> (at % 8));
    };
    put(kEndMagic, 48);
    put(block.crc, 32);
    return out;
}

// Decoded bytes on their way from a decoder to the applier.
struct Piece {
    std::unique_ptr<uint8_t[]> data;
    size_t size;
    size_t used;
};

struct DecodedBlock {
    bool ok = false;
    std::vector<Piece> pieces;
    uint64_t total = 0;
};

// Decodes a one-block stream whole into pieces; fails when it is damaged, does not end with
// its data or decodes to more than limit bytes.
DecodedBlock DecodeBlock(std::vector<uint8_t> stream, uint64_t limit)
{
    DecodedBlock result;
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
        return result;
    bz.next_in = reinterpret_cast<char*>(stream.data());
    bz.avail_in = unsigned(stream.size());
    int rc = BZ_OK;
    while (rc == BZ_OK && result.total <= limit) {
        Piece piece{std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kPieceSize]), 0, 0};
        if (!piece.data)
            break;
        bz.next_out = reinterpret_cast<char*>(piece.data.get());
        bz.avail_out = unsigned(kPieceSize);
        while (rc == BZ_OK && bz.avail_out != 0) {
            const unsigned before = bz.avail_out;
            const unsigned inBefore = bz.avail_in;
            rc = BZ2_bzDecompress(&bz);
            if (rc == BZ_OK && bz.avail_out == before && bz.avail_in == inBefore)
                rc = BZ_UNEXPECTED_EOF; // no progress: the stream wants more than it has
        }
        piece.size = kPieceSize - bz.avail_out;
        result.total += piece.size;
        if (piece.size)
            result.pieces.push_back(std::move(piece));
    }
    BZ2_bzDecompressEnd(&bz);
    result.ok = rc == BZ_STREAM_END && bz.avail_in == 0 && result.total <= limit;
    return result;
}

// One bzip2 stream that occupies a block of the difference exactly.
class BlockReader {
public:
    BlockReader(const char* name, const uint8_t* data, size_t size) : name_(name), data_(data), size_(size) {}
    ~BlockReader() { Stop(); }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // limit: the most bytes the stream may decode to. threaded: decode ahead on a thread.
    bool Start(uint64_t limit, bool threaded, std::string* error)
    {
        limit_ = limit;
        std::memset(&stream_, 0, sizeof stream_);
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK)
            return Fail(error, "cannot start bzip2");
        streamOpen_ = true;
        stream_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data_));
        stream_.avail_in = 0;
        threaded_ = threaded;
        if (threaded_)
            thread_ = std::thread([this] { Produce(); });
        return true;
    }

    // Exactly count bytes of the stream into destination.
    bool Read(uint8_t* destination, size_t count, std::string* error)
    {
        if (!threaded_) {
            const char* why = Decode(destination, count, nullptr);
            return why ? Fail(error, why) : true;
        }
        std::unique_lock lock(mutex_);
        while (count > 0) {
            ready_.wait(lock, [this] { return !pieces_.empty() || done_; });
            if (pieces_.empty())
                return Fail(error, failure_ ? failure_ : "ends early");
            Piece& piece = pieces_.front();
            const size_t n = std::min(count, piece.size - piece.used);
            std::memcpy(destination, piece.data.get() + piece.used, n);
            piece.used += n;
            destination += n;
            count -= n;
            queued_ -= n;
            if (piece.used == piece.size) {
                pieces_.pop_front();
                room_.notify_one();
            }
        }
        return true;
    }

    // True when the stream ended right at the end of its block and every decoded byte was
    // read.
    bool Finish(std::string* error)
    {
        if (!threaded_) {
            uint8_t extra = 0;
            size_t got = 0;
            const char* why = Decode(&extra, 1, &got);
            if (got != 0)
                return Fail(error, "holds more data than the control tuples use");
            if (!ended_)
                return Fail(error, why ? why : "ends early");
            return true;
        }
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !pieces_.empty() || done_; });
        if (!pieces_.empty())
            return Fail(error, "holds more data than the control tuples use");
        if (failure_)
            return Fail(error, failure_);
        return true;
    }

private:
    bool Fail(std::string* error, const char* why)
    {
        if (error)
            *error = std::string("(The ") + name_ + " block of the difference " + why + ".)";
        return false;
    }

    // Decodes up to count bytes into destination; with got null, exactly count bytes are
    // wanted. Returns null on success (or, with got, on a clean end), else the reason. A clean
    // end sets ended_ and requires the stream to have used the whole block.
    const char* Decode(uint8_t* destination, size_t count, size_t* got)
    {
        size_t done = 0;
        while (done < count) {
            if (ended_)
                break;
            if (stream_.avail_in == 0) {
                const size_t used = size_t(reinterpret_cast<const uint8_t*>(stream_.next_in) - data_);
                const size_t left = size_ - used;
                if (left == 0)
                    return "is truncated";
                stream_.avail_in = unsigned(std::min<size_t>(left, 1u << 30));
            }
            const size_t want = std::min<size_t>(count - done, 1u << 30);
            stream_.next_out = reinterpret_cast<char*>(destination + done);
            stream_.avail_out = unsigned(want);
            const int rc = BZ2_bzDecompress(&stream_);
            const size_t produced = want - stream_.avail_out;
            done += produced;
            total_ += produced;
            if (total_ > limit_)
                return "decodes to more bytes than the target holds";
            if (rc == BZ_STREAM_END) {
                const size_t used = size_t(reinterpret_cast<const uint8_t*>(stream_.next_in) - data_);
                if (used != size_)
                    return "is followed by stray bytes";
                ended_ = true;
            } else if (rc != BZ_OK) {
                return "is damaged";
            }
        }
        if (got)
            *got = done;
        else if (done < count)
            return "ends early";
        return nullptr;
    }

    // Hands a piece to the reader, waiting while too much is queued. False when stopping.
    bool Push(Piece piece)
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queued_ < kBytesAhead || stopping_; });
        if (stopping_)
            return false;
        queued_ += piece.size - piece.used;
        pieces_.push_back(std::move(piece));
        ready_.notify_one();
        return true;
    }

    void Finished(const char* why)
    {
        std::lock_guard lock(mutex_);
        failure_ = why;
        done_ = true;
        ready_.notify_one();
    }

    enum class Outcome { Done, Stopped, Fallback };

    // Decodes the stream's blocks several at a time and hands them on in order. *pushed counts
    // the bytes handed on, which a fallback to whole-stream decoding skips.
    Outcome ProduceBlocks(uint64_t* pushed)
    {
        std::vector<Bzip2Block> blocks;
        if (!SplitBzip2(data_, size_, &blocks))
            return Outcome::Fallback;
        std::deque<std::future<DecodedBlock>> running;
        size_t next = 0;
        while (next < blocks.size() || !running.empty()) {
            while (running.size() < kBlockWorkers && next < blocks.size()) {
                std::vector<uint8_t> stream = BlockAsStream(data_, size_, blocks[next++]);
                running.push_back(std::async(std::launch::async, DecodeBlock, std::move(stream), limit_));
            }
            DecodedBlock block = running.front().get();
            running.pop_front();
            if (!block.ok || block.total > limit_ - *pushed)
                return Outcome::Fallback;
            for (Piece& piece : block.pieces) {
                const size_t n = piece.size;
                if (!Push(std::move(piece)))
                    return Outcome::Stopped;
                *pushed += n;
            }
        }
        return Outcome::Done;
    }

    // Decodes the stream whole, dropping the first skip bytes that were handed on already.
    void ProduceSerial(uint64_t skip)
    {
        for (;;) {
            Piece piece{std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kPieceSize]), 0, 0};
            if (!piece.data)
                return Finished("cannot be decoded: out of memory");
            const char* why = Decode(piece.data.get(), kPieceSize, &piece.size);
            // Bytes handed on already are passed over: the reader has them.
            const size_t dropped = size_t(std::min<uint64_t>(skip, piece.size));
            skip -= dropped;
            piece.used = dropped;
            if (piece.used < piece.size && !Push(std::move(piece)))
                return;
            if (why)
                return Finished(why);
            if (ended_)
                return Finished(skip ? "ends early" : nullptr);
        }
    }

    void Produce()
    {
        uint64_t pushed = 0;
        switch (ProduceBlocks(&pushed)) {
        case Outcome::Done:
            return Finished(nullptr);
        case Outcome::Stopped:
            return;
        case Outcome::Fallback:
            return ProduceSerial(pushed);
        }
    }

    void Stop()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            room_.notify_one();
            thread_.join();
        }
        if (streamOpen_)
            BZ2_bzDecompressEnd(&stream_);
        streamOpen_ = false;
    }

    const char* name_;
    const uint8_t* data_;
    size_t size_;
    uint64_t limit_ = 0;
    uint64_t total_ = 0;
    bz_stream stream_{};
    bool streamOpen_ = false;
    bool ended_ = false;
    bool threaded_ = false;

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Piece> pieces_;
    size_t queued_ = 0;
    bool done_ = false;
    bool stopping_ = false;
    const char* failure_ = nullptr;
};

bool Fail(std::string* error, const char* text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool ReadBsdiffHeader(const uint8_t* payload, size_t size, BsdiffHeader* header, std::string* error)
{
    if (size < kBsdiffHeaderSize || std::memcmp(payload, "BSDIFF40", 8) != 0)
        return Fail(error, "(The difference is not in the BSDIFF40 form.)");
    header->ctrlLength = ReadOfft(payload + 8);
    header->diffLength = ReadOfft(payload + 16);
    header->newSize = ReadOfft(payload + 24);
    if (header->ctrlLength < 0 || header->diffLength < 0 || header->newSize < 0)
        return Fail(error, "(The difference has a negative length.)");
    const uint64_t room = size - kBsdiffHeaderSize;
    if (uint64_t(header->ctrlLength) > room || uint64_t(header->diffLength) > room - uint64_t(header->ctrlLength))
        return Fail(error, "(The blocks of the difference reach past its end.)");
    return true;
}

bool ApplyBsdiff(const uint8_t* payload, size_t payloadSize, const uint8_t* old, size_t oldSize, uint8_t* out,
                 size_t newSize, Hash::MD5Context* digest, std::string* error, BsdiffDecode mode)
{
    BsdiffHeader header;
    if (!ReadBsdiffHeader(payload, payloadSize, &header, error))
        return false;
    if (uint64_t(header.newSize) != newSize)
        return Fail(error, "(The new size of the difference is not the target size.)");
    if (oldSize > uint64_t(INT64_MAX))
        return Fail(error, "(The source is too large.)");

    const uint8_t* ctrlData = payload + kBsdiffHeaderSize;
    const uint8_t* diffData = ctrlData + header.ctrlLength;
    const uint8_t* extraData = diffData + header.diffLength;
    const size_t extraLength = payloadSize - kBsdiffHeaderSize - size_t(header.ctrlLength) - size_t(header.diffLength);

    const bool threaded = mode == BsdiffDecode::Threaded || (mode == BsdiffDecode::Auto && newSize >= kThreadedFrom);
    BlockReader ctrl("control", ctrlData, size_t(header.ctrlLength));
    BlockReader diff("difference", diffData, size_t(header.diffLength));
    BlockReader extra("extra", extraData, extraLength);
    if (!ctrl.Start(UINT64_MAX, false, error) || !diff.Start(newSize, threaded, error) ||
        !extra.Start(newSize, threaded, error))
        return false;

    const int64_t oldEnd = int64_t(oldSize);
    const int64_t newEnd = int64_t(newSize);
    int64_t oldPos = 0;
    int64_t newPos = 0;
    int idle = 0;
    while (newPos < newEnd) {
        uint8_t tuple[24];
        if (!ctrl.Read(tuple, sizeof tuple, error))
            return false;
        const int64_t add = ReadOfft(tuple);
        const int64_t copy = ReadOfft(tuple + 8);
        const int64_t seek = ReadOfft(tuple + 16);
        if (add < 0 || copy < 0)
            return Fail(error, "(The difference has a negative length.)");
        if (add > newEnd - newPos)
            return Fail(error, "(The difference writes past the target size.)");
        if (add == 0 && copy == 0) {
            if (++idle > kMaxIdleTuples)
                return Fail(error, "(The difference has too many empty control tuples.)");
        } else {
            idle = 0;
        }

        // The old bytes that lie inside the source: [max(oldPos, 0), min(oldPos + add, oldEnd)).
        int64_t addEnd;
        if (__builtin_add_overflow(oldPos, add, &addEnd))
            return Fail(error, "(A position of the difference overflows.)");
        // In slices, so that adding and hashing keep pace with the decoders.
        for (int64_t done = 0; done < add;) {
            const int64_t n = std::min<int64_t>(add - done, kSlice);
            uint8_t* target = out + newPos + done;
            if (!diff.Read(target, size_t(n), error))
                return false;
            const int64_t at = oldPos + done;
            const int64_t from = std::max<int64_t>(at, 0);
            const int64_t to = std::min<int64_t>(at + n, oldEnd);
            if (from < to) {
                uint8_t* o = target + (from - at);
                const uint8_t* s = old + from;
                const size_t count = size_t(to - from);
                for (size_t i = 0; i < count; ++i)
                    o[i] = uint8_t(o[i] + s[i]);
            }
            if (digest)
                Hash::MD5Update(digest, target, size_t(n));
            done += n;
        }
        newPos += add;
        oldPos = addEnd;

        if (copy > newEnd - newPos)
            return Fail(error, "(The difference writes past the target size.)");
        for (int64_t done = 0; done < copy;) {
            const int64_t n = std::min<int64_t>(copy - done, kSlice);
            if (!extra.Read(out + newPos + done, size_t(n), error))
                return false;
            if (digest)
                Hash::MD5Update(digest, out + newPos + done, size_t(n));
            done += n;
        }
        newPos += copy;
        if (__builtin_add_overflow(oldPos, seek, &oldPos))
            return Fail(error, "(A position of the difference overflows.)");
    }
    return ctrl.Finish(error) && diff.Finish(error) && extra.Finish(error);
}

} // namespace Vantrell::Patch
