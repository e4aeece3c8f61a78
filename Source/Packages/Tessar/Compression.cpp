// Sector codecs: zlib, bzip2 and raw LZMA1 payloads over in-memory buffers, the raw-sector rule
// and the method byte, and the PKWARE DCL expander behind `blast`.
#include "Packages/Tessar/Compression.h"

#include "Packages/Tessar/SFileErrors.h"

#include <bzlib.h>
extern "C" {
#include <libdynamite.h> // a C header without C++ guards
}
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace System_SComp {

namespace {

// zlib and bzip2 count in unsigned int: larger buffers are fed in pieces of this size.
constexpr size_t kPiece = size_t(1) << 30;

// Caps a count at 1 GiB so that it fits the libraries' unsigned counters. For 1.5 GiB, the first
// piece is 1 GiB and the second is the remaining half.
unsigned Piece(size_t left)
{
    return static_cast<unsigned>(std::min(left, kPiece));
}

// zlib streams are reused by each thread: a reset costs far less than a new stream per sector.
struct DeflateStream {
    z_stream stream{};
    int level = 0;
    bool ready = false;

    ~DeflateStream()
    {
        if (ready)
            deflateEnd(&stream);
    }

    // Leaves the stream ready for new input at the wanted level. The same level as last time needs
    // a reset only; another level ends the old stream and sets up a new one.
    CodecStatus Begin(int wanted)
    {
        if (ready && level == wanted)
            return deflateReset(&stream) == Z_OK ? CodecStatus::Ok : CodecStatus::NoMemory;
        if (ready)
            deflateEnd(&stream);
        // Cleared before the new setup, so that a failing `deflateInit` does not leave the
        // destructor or the next call to end a stream that no longer exists.
        ready = false;
        stream = z_stream{};
        const int result = deflateInit(&stream, wanted);
        if (result != Z_OK)
            return result == Z_MEM_ERROR ? CodecStatus::NoMemory : CodecStatus::BadArgument;
        ready = true;
        level = wanted;
        return CodecStatus::Ok;
    }
};

// `windowBits` 15 reads a zlib stream; -15 reads raw deflate data (no header, no trailer).
template <int windowBits>
struct InflateStream {
    z_stream stream{};
    bool ready = false;

    ~InflateStream()
    {
        if (ready)
            inflateEnd(&stream);
    }

    // The window setting is part of the type, so a stream that is ready can be reset whatever it
    // decoded before, including data that ended in an error.
    CodecStatus Begin()
    {
        if (ready)
            return inflateReset(&stream) == Z_OK ? CodecStatus::Ok : CodecStatus::NoMemory;
        stream = z_stream{};
        const int result = inflateInit2(&stream, windowBits);
        if (result != Z_OK)
            return result == Z_MEM_ERROR ? CodecStatus::NoMemory : CodecStatus::BadArgument;
        ready = true;
        return CodecStatus::Ok;
    }
};

// One set per thread, so no lock is needed. A codec call has to finish with its stream before the
// same thread starts another one of that kind.
thread_local DeflateStream t_deflate;
thread_local InflateStream<15> t_inflate;
thread_local InflateStream<-15> t_inflateRaw;

// Destination for zero-byte outputs: the libraries refuse null buffers.
unsigned char g_none[1];

unsigned char* OutPointer(void* destination)
{
    return destination ? static_cast<unsigned char*>(destination) : g_none;
}

// Shares the one-byte buffer with `OutPointer`. It stands in for a null source, which
// `CompressPayload` and `DecompressPayload` admit only when the length is zero.
const unsigned char* InPointer(const void* source)
{
    return source ? static_cast<const unsigned char*>(source) : g_none;
}

// Compresses in a loop that refills the counters with at most one piece per round. `*written` is
// set only when the whole stream, trailer included, fits into `capacity`; running out of room is
// reported as `NoGain`, not as an error.
CodecStatus ZlibCompress(const void* source, size_t length, void* destination, size_t capacity, size_t* written,
                         int level)
{
    if (level < -1 || level > 9)
        return CodecStatus::BadArgument;
    DeflateStream& d = t_deflate;
    if (const CodecStatus begun = d.Begin(level); begun != CodecStatus::Ok)
        return begun;
    z_stream& z = d.stream;
    z.next_in = const_cast<Bytef*>(InPointer(source));
    z.next_out = OutPointer(destination);
    size_t inLeft = length;
    size_t outLeft = capacity;
    for (;;) {
        const unsigned inPiece = Piece(inLeft);
        const unsigned outPiece = Piece(outLeft);
        z.avail_in = inPiece;
        z.avail_out = outPiece;
        // `Z_FINISH` may be given only once the rest of the input is on offer. From then on the
        // pieces cover all that is left, so later rounds keep finishing.
        const int result = deflate(&z, inPiece == inLeft ? Z_FINISH : Z_NO_FLUSH);
        const size_t taken = inPiece - z.avail_in;
        const size_t made = outPiece - z.avail_out;
        inLeft -= taken;
        outLeft -= made;
        if (result == Z_STREAM_END) {
            *written = capacity - outLeft;
            return CodecStatus::Ok;
        }
        // `Z_BUF_ERROR` only means that this round could not go on with the counters it had. The
        // progress test below decides whether another round is of use.
        if (result != Z_OK && result != Z_BUF_ERROR)
            return CodecStatus::BadArgument;
        if (outLeft == 0 || (taken == 0 && made == 0))
            return CodecStatus::NoGain;
    }
}

// Inflates `length` bytes into exactly `expected` bytes; `trailer` bytes must be left behind the
// end of the deflate data.
template <int windowBits>
CodecStatus Inflate(InflateStream<windowBits>& d, const void* source, size_t length, void* destination,
                    size_t expected, size_t trailer)
{
    if (const CodecStatus begun = d.Begin(); begun != CodecStatus::Ok)
        return begun;
    z_stream& z = d.stream;
    z.next_in = const_cast<Bytef*>(InPointer(source));
    z.next_out = OutPointer(destination);
    size_t inLeft = length;
    size_t outLeft = expected;
    for (;;) {
        const unsigned inPiece = Piece(inLeft);
        const unsigned outPiece = Piece(outLeft);
        z.avail_in = inPiece;
        z.avail_out = outPiece;
        // The last piece is inflated with Z_FINISH: a stream that ends within it is not copied
        // into the sliding window, which only later calls on the same stream would need.
        const int result = inflate(&z, inPiece == inLeft && outPiece == outLeft ? Z_FINISH : Z_NO_FLUSH);
        // The counters now hold what was left over, so the differences are this round's input and
        // output.
        const size_t taken = inPiece - z.avail_in;
        const size_t made = outPiece - z.avail_out;
        inLeft -= taken;
        outLeft -= made;
        // The end of the stream is not enough: the output must have the exact expected size and
        // the input must stop right before the trailer. Extra bytes behind the stream therefore
        // count as damage.
        if (result == Z_STREAM_END)
            return inLeft == trailer && outLeft == 0 ? CodecStatus::Ok : CodecStatus::Damaged;
        if (result == Z_MEM_ERROR)
            return CodecStatus::NoMemory;
        if (result != Z_OK && result != Z_BUF_ERROR)
            return CodecStatus::Damaged; // data error, or a preset dictionary we never use
        if (taken == 0 && made == 0)
            return CodecStatus::Damaged; // input ended early, or more output than expected
    }
}

// No trailer is left over here, because zlib reads and checks the Adler-32 value itself in this
// mode.
CodecStatus ZlibDecompress(const void* source, size_t length, void* destination, size_t expected)
{
    return Inflate(t_inflate, source, length, destination, expected, 0);
}

// A zlib stream whose bytes are known to be intact: its header is checked, and the deflate data
// between it and the 4-byte Adler-32 trailer is inflated raw, which saves a checksum pass over
// the whole output.
CodecStatus ZlibDecompressVerified(const void* source, size_t length, void* destination, size_t expected)
{
    constexpr size_t kHeader = 2;
    constexpr size_t kTrailer = 4;
    const unsigned char* in = static_cast<const unsigned char*>(source);
    // The header and trailer alone take 6 bytes. The test also keeps the reads of `in[0]` and
    // `in[1]` inside the input.
    if (length < kHeader + kTrailer)
        return CodecStatus::Damaged;
    // For the common header 0x78 0x9C, the low four bits are 8, the high four are 7, and 0x789C is
    // 30876, which is 31 times 996, so the check passes.
    const unsigned cmf = in[0];
    const unsigned flg = in[1];
    // Method 8 (deflate), a window of at most 32 KiB, the check bits, and no preset dictionary.
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0)
        return CodecStatus::Damaged;
    return Inflate(t_inflateRaw, in + kHeader, length - kHeader, destination, expected, kTrailer);
}

// Works like `ZlibCompress`, but sets up a new stream for each call, because bzip2 has no reset.
// Once that stream exists, all ways out lead through `BZ2_bzCompressEnd`.
CodecStatus Bzip2Compress(const void* source, size_t length, void* destination, size_t capacity, size_t* written,
                          int level)
{
    if (level != -1 && (level < 1 || level > 9))
        return CodecStatus::BadArgument;
    // A block larger than the input only costs memory.
    const size_t blocksNeeded = std::max<size_t>(1, (length + 99999) / 100000);
    // Block sizes count in units of 100000 bytes. An input of 250000 bytes needs 3, so the default
    // level of 9 is lowered to 3; an empty input still uses 1, the smallest the library takes.
    const int blockSize = static_cast<int>(std::min<size_t>(level == -1 ? 9 : size_t(level), blocksNeeded));
    bz_stream bz{};
    const int init = BZ2_bzCompressInit(&bz, blockSize, 0, 0);
    if (init != BZ_OK)
        return init == BZ_MEM_ERROR ? CodecStatus::NoMemory : CodecStatus::BadArgument;
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(InPointer(source)));
    bz.next_out = reinterpret_cast<char*>(OutPointer(destination));
    size_t inLeft = length;
    size_t outLeft = capacity;
    // Starts as `NoGain`, so that leaving the loop for want of room or progress needs no
    // assignment.
    CodecStatus status = CodecStatus::NoGain;
    for (;;) {
        const unsigned inPiece = Piece(inLeft);
        const unsigned outPiece = Piece(outLeft);
        bz.avail_in = inPiece;
        bz.avail_out = outPiece;
        const int result = BZ2_bzCompress(&bz, inPiece == inLeft ? BZ_FINISH : BZ_RUN);
        const size_t taken = inPiece - bz.avail_in;
        const size_t made = outPiece - bz.avail_out;
        inLeft -= taken;
        outLeft -= made;
        if (result == BZ_STREAM_END) {
            *written = capacity - outLeft;
            status = CodecStatus::Ok;
            break;
        }
        if (result != BZ_RUN_OK && result != BZ_FINISH_OK) {
            status = CodecStatus::BadArgument;
            break;
        }
        if (outLeft == 0 || (taken == 0 && made == 0))
            break; // NoGain
    }
    BZ2_bzCompressEnd(&bz);
    return status;
}

// `status` starts as `Damaged` and changes only for a complete stream that used all input and
// filled all output, or for a lack of memory.
CodecStatus Bzip2Decompress(const void* source, size_t length, void* destination, size_t expected)
{
    bz_stream bz{};
    const int init = BZ2_bzDecompressInit(&bz, 0, 0);
    if (init != BZ_OK)
        return init == BZ_MEM_ERROR ? CodecStatus::NoMemory : CodecStatus::BadArgument;
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(InPointer(source)));
    bz.next_out = reinterpret_cast<char*>(OutPointer(destination));
    size_t inLeft = length;
    size_t outLeft = expected;
    CodecStatus status = CodecStatus::Damaged;
    for (;;) {
        const unsigned inPiece = Piece(inLeft);
        const unsigned outPiece = Piece(outLeft);
        bz.avail_in = inPiece;
        bz.avail_out = outPiece;
        const int result = BZ2_bzDecompress(&bz);
        const size_t taken = inPiece - bz.avail_in;
        const size_t made = outPiece - bz.avail_out;
        inLeft -= taken;
        outLeft -= made;
        if (result == BZ_STREAM_END) {
            if (inLeft == 0 && outLeft == 0)
                status = CodecStatus::Ok;
            break;
        }
        if (result != BZ_OK) {
            if (result == BZ_MEM_ERROR)
                status = CodecStatus::NoMemory;
            break;
        }
        if (taken == 0 && made == 0)
            break; // input ended early, or more output than expected
    }
    BZ2_bzDecompressEnd(&bz);
    return status;
}

// Stores the low byte first whatever the machine's byte order: 0x00010000 is written as 00 00 01
// 00.
void PutU32(unsigned char* to, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetU32(const unsigned char* from)
{
    // Each byte is widened to unsigned before the shift. Left as promoted `int`, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return uint32_t(from[0]) | uint32_t(from[1]) << 8 | uint32_t(from[2]) << 16 | uint32_t(from[3]) << 24;
}

// Writes a small header in front of the raw LZMA1 data, because a raw stream does not carry its
// own settings: one byte for lc, lp and pb, then the dictionary size in four bytes.
// `LzmaDecompress` reads the same layout.
CodecStatus LzmaCompress(const void* source, size_t length, void* destination, size_t capacity, size_t* written,
                         int level)
{
    if (level < -1 || level > 9)
        return CodecStatus::BadArgument;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, level == -1 ? 6u : uint32_t(level)))
        return CodecStatus::BadArgument;
    // A dictionary larger than the input only costs memory, in the encoder and in every decoder.
    if (length < options.dict_size)
        options.dict_size = static_cast<uint32_t>(std::max<size_t>(length, LZMA_DICT_SIZE_MIN));
    // Has to come before the header is written. It also covers a null destination, which
    // `CompressPayload` lets through only with a capacity of zero.
    if (capacity < kLzmaPayloadHeader)
        return CodecStatus::NoGain;
    unsigned char* out = static_cast<unsigned char*>(destination);
    // Packs three settings into one byte. With lc 3, lp 0 and pb 2, this is (2 * 5 + 0) * 9 + 3 =
    // 93.
    out[0] = static_cast<unsigned char>((options.pb * 5 + options.lp) * 9 + options.lc);
    PutU32(out + 1, options.dict_size);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t made = 0;
    const lzma_ret result = lzma_raw_buffer_encode(filters, nullptr, InPointer(source), length,
                                                   out + kLzmaPayloadHeader, &made, capacity - kLzmaPayloadHeader);
    switch (result) {
    case LZMA_OK:
        *written = kLzmaPayloadHeader + made;
        return CodecStatus::Ok;
    case LZMA_BUF_ERROR:
        return CodecStatus::NoGain;
    case LZMA_MEM_ERROR:
        return CodecStatus::NoMemory;
    default:
        return CodecStatus::BadArgument;
    }
}

CodecStatus LzmaDecompress(const void* source, size_t length, void* destination, size_t expected)
{
    if (length < kLzmaPayloadHeader)
        return CodecStatus::Damaged;
    const unsigned char* in = static_cast<const unsigned char*>(source);
    unsigned properties = in[0];
    // Valid property bytes end at 224, which is (4 * 5 + 4) * 9 + 8. Anything above would unpack
    // to a pb larger than 4.
    if (properties >= 9 * 5 * 5)
        return CodecStatus::Damaged;
    lzma_options_lzma options{};
    // Undoes the packing of `LzmaCompress`: 93 gives lc = 93 % 9 = 3, then 93 / 9 = 10 gives lp =
    // 10 % 5 = 0 and pb = 10 / 5 = 2.
    options.lc = properties % 9;
    properties /= 9;
    options.lp = properties % 5;
    options.pb = properties / 5;
    if (options.lc + options.lp > LZMA_LCLP_MAX)
        return CodecStatus::Damaged;
    // No match of a sound stream reaches back further than the output so far, so the decoder's
    // dictionary never needs to be larger than the expected size: a hostile dictionary size
    // cannot make it allocate more.
    const uint64_t stored = GetU32(in + 1);
    // Raised to the library's minimum so that the bounds of the clamp stay in order even for a
    // tiny output. With a stored size of 8 MiB and 65536 expected bytes, the decoder gets 65536.
    const uint64_t needed = std::max<uint64_t>(expected, LZMA_DICT_SIZE_MIN);
    options.dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(stored, LZMA_DICT_SIZE_MIN, needed));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t taken = 0;
    size_t made = 0;
    const lzma_ret result = lzma_raw_buffer_decode(filters, nullptr, in + kLzmaPayloadHeader, &taken,
                                                   length - kLzmaPayloadHeader, OutPointer(destination), &made,
                                                   expected);
    if (result == LZMA_MEM_ERROR)
        return CodecStatus::NoMemory;
    if (result != LZMA_OK)
        return CodecStatus::Damaged;
    // The stream must use up the whole payload and fill the whole output. Bytes left on either
    // side mean damage.
    return taken == length - kLzmaPayloadHeader && made == expected ? CodecStatus::Ok : CodecStatus::Damaged;
}

// Treats both ranges as half open, so buffers that merely touch do not overlap: 10 bytes at 100
// and a second buffer at 110 are separate.
bool Overlap(const void* a, size_t aLength, const void* b, size_t bLength)
{
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + bLength && y < x + aLength;
}

// Scratch space for the second and later methods of a list.
thread_local std::vector<unsigned char> t_scratch;

} // namespace

// `NoGain` maps to no error, since it only says that the data did not shrink. A bad argument, or a
// value outside the enumeration, ends at the last return.
uint32_t SFileErrorOf(CodecStatus status)
{
    switch (status) {
    case CodecStatus::Ok:
    case CodecStatus::NoGain:
        return SFILE_ERROR_NONE;
    case CodecStatus::Damaged:
        return SFILE_ERROR_FILE_CORRUPT;
    case CodecStatus::Unsupported:
        return SFILE_ERROR_NOT_SUPPORTED;
    case CodecStatus::NoMemory:
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    case CodecStatus::BadArgument:
        break;
    }
    return SFILE_ERROR_INVALID_PARAMETER;
}

// A method that can be read. Imploded data is expanded but not produced here, so this set is
// larger than that of `CanCompressWith`.
bool IsKnownMethod(uint16_t method)
{
    return CanCompressWith(method) || method == kMethodImplode;
}

bool CanCompressWith(uint16_t method)
{
    return method == kMethodNone || method == kMethodZlib || method == kMethodBzip2 || method == kMethodLzma;
}

// An empty list is valid too, as `all_of` is true for no elements. `CompressSector` replaces an
// empty list with its default.
bool IsValidMethodList(std::span<const uint16_t> methods)
{
    return std::all_of(methods.begin(), methods.end(), CanCompressWith);
}

// Gives a destination size for `CompressPayload`, or 0 for a method it cannot write and for
// lengths whose margin might overflow. For 4096 bytes and bzip2, the bound is 4096 + 40 + 600 =
// 4736.
size_t PayloadBound(uint16_t method, size_t length)
{
    if (length > SIZE_MAX / 4)
        return 0;
    switch (method) {
    case kMethodNone:
        return length;
    case kMethodZlib:
        return compressBound(length) + 64; // a margin over zlib's own bound for input fed in pieces
    case kMethodBzip2:
        return length + length / 100 + 600;
    case kMethodLzma:
        return kLzmaPayloadHeader + length + length / 3 + 128;
    default:
        return 0;
    }
}

// Null pointers are accepted only with a size of zero. `*written` is set on `Ok` alone, so callers
// must look at the status before they use it.
CodecStatus CompressPayload(uint16_t method, const void* source, size_t length, void* destination, size_t capacity,
                            size_t* written, int level)
{
    if (!written || (!source && length) || (!destination && capacity))
        return CodecStatus::BadArgument;
    switch (method) {
    case kMethodNone:
        if (capacity < length)
            return CodecStatus::NoGain;
        if (length)
            std::memmove(destination, source, length);
        *written = length;
        return CodecStatus::Ok;
    case kMethodZlib:
        return ZlibCompress(source, length, destination, capacity, written, level);
    case kMethodBzip2:
        return Bzip2Compress(source, length, destination, capacity, written, level);
    case kMethodLzma:
        return LzmaCompress(source, length, destination, capacity, written, level);
    default:
        return CodecStatus::Unsupported;
    }
}

// The caller has to know the exact output size. A payload that yields fewer or more bytes is
// damaged, and the destination may then hold part of the output.
CodecStatus DecompressPayload(uint16_t method, const void* source, size_t length, void* destination, size_t expected)
{
    if ((!source && length) || (!destination && expected))
        return CodecStatus::BadArgument;
    switch (method) {
    case kMethodNone:
        if (length != expected)
            return CodecStatus::Damaged;
        if (length)
            std::memmove(destination, source, length);
        return CodecStatus::Ok;
    case kMethodZlib:
        return ZlibDecompress(source, length, destination, expected);
    case kMethodBzip2:
        return Bzip2Decompress(source, length, destination, expected);
    case kMethodLzma:
        return LzmaDecompress(source, length, destination, expected);
    case kMethodImplode: {
        // The expander counts in 32 bits, so larger sizes have to be refused before the casts
        // below would cut them off.
        if (length > UINT32_MAX || expected > UINT32_MAX)
            return CodecStatus::BadArgument;
        // Goes in as the room available and comes back as the bytes written. It keeps its old
        // value on failure, so the result has to be tested along with it.
        uint32_t made = static_cast<uint32_t>(expected);
        const int result = ExplodeResult(destination, &made, source, static_cast<uint32_t>(length));
        if (result == BLAST_UNSUPPORTED)
            return CodecStatus::Unsupported;
        return result == 0 && made == expected ? CodecStatus::Ok : CodecStatus::Damaged;
    }
    default:
        return CodecStatus::Unsupported;
    }
}

// Tries each listed method on the same source and keeps the shortest result, stored as a method
// byte and its payload. If none is shorter than the input, the raw bytes are stored without a
// method byte. `DecompressSector` tells the two apart by size alone.
CodecStatus CompressSector(std::span<const uint16_t> methods, const void* source, size_t length, void* destination,
                           size_t capacity, size_t* written, int level)
{
    // The destination needs room for the full input length because the raw sector is the fallback.
    // It must not overlap the source, which is read again for each method and for that fallback.
    if (!source || !destination || !written || length == 0 || capacity < length ||
        Overlap(source, length, destination, capacity))
        return CodecStatus::BadArgument;
    static constexpr uint16_t kDefault[] = {kMethodDefault};
    if (methods.empty())
        methods = kDefault;
    if (!IsValidMethodList(methods))
        return CodecStatus::Unsupported;

    unsigned char* out = static_cast<unsigned char*>(destination);
    // Counts the method byte along with the payload. For a sector of 4096 bytes the first payload
    // may take up to 4094; if it takes 1999, `best` becomes 2000 and the next method has to manage
    // with 1998.
    size_t best = length; // the raw sector
    bool compressed = false;
    for (size_t i = 0; i < methods.size(); ++i) {
        const uint16_t method = methods[i];
        // The raw sector is already the starting point, and a method listed twice would give the
        // same result again, so both are passed over.
        if (method == kMethodNone || std::find(methods.begin(), methods.begin() + i, method) != methods.begin() + i)
            continue;
        if (best < 3)
            break; // no method byte and payload can be shorter
        // Only a result shorter than the best so far is of use: method byte + payload < best.
        const size_t limit = best - 2;
        unsigned char* target = out + 1;
        // The first success is written straight behind the method byte. After that the destination
        // holds the best result so far, so later attempts go to the scratch buffer, where a failed
        // one does no harm.
        if (compressed) {
            try {
                // The scratch buffer only grows, and each thread keeps its own for the sectors to
                // come.
                if (t_scratch.size() < limit)
                    t_scratch.resize(limit);
            } catch (const std::bad_alloc&) {
                return CodecStatus::NoMemory;
            }
            target = t_scratch.data();
        }
        size_t made = 0;
        const CodecStatus status = CompressPayload(method, source, length, target, limit, &made, level);
        if (status == CodecStatus::NoGain)
            continue;
        // Any status other than `Ok` and `NoGain` ends the whole call, even if an earlier method
        // had succeeded, and `*written` is left unset.
        if (status != CodecStatus::Ok)
            return status;
        if (target != out + 1)
            std::memcpy(out + 1, target, made);
        out[0] = static_cast<unsigned char>(method);
        best = 1 + made;
        compressed = true;
    }
    // Needed even after failed attempts, as those may have left partial output in the destination.
    if (!compressed)
        std::memcpy(out, source, length);
    *written = best;
    return CodecStatus::Ok;
}

// Undoes `CompressSector`, and expands imploded sectors, which carry no method byte. `verified`
// tells that the stored bytes are known to be intact, and matters for zlib alone.
CodecStatus DecompressSector(bool imploded, const void* source, size_t stored, void* destination, size_t expected,
                             bool verified)
{
    // A stored sector is never longer than its content, because the raw form is the upper limit.
    // An expected size of 0 always ends here.
    if (stored == 0 || stored > expected)
        return CodecStatus::Damaged;
    if (!source || !destination)
        return CodecStatus::BadArgument;
    // Equal sizes mean raw data, whatever the first byte looks like. Here the buffers may overlap
    // or be the same, which the compressed forms below do not allow.
    if (stored == expected) {
        if (source != destination)
            std::memmove(destination, source, stored);
        return CodecStatus::Ok;
    }
    if (Overlap(source, stored, destination, expected))
        return CodecStatus::BadArgument;
    if (imploded)
        return DecompressPayload(kMethodImplode, source, stored, destination, expected);
    const unsigned char* in = static_cast<const unsigned char*>(source);
    // A method byte of `kMethodNone` passes this test but fails later as damaged, since its
    // payload is shorter than the expected size.
    if (!IsKnownMethod(in[0]))
        return CodecStatus::Unsupported;
    if (verified && in[0] == kMethodZlib)
        return ZlibDecompressVerified(in + 1, stored - 1, destination, expected);
    return DecompressPayload(in[0], in + 1, stored - 1, destination, expected);
}

namespace {

// The whole source, handed to the decompressor once; asked again, there is no more.
struct ExplodeSource {
    const unsigned char* data;
    unsigned length;
    bool given = false;
};

// A return of 0 tells `BlastRead` that the input has ended. An empty source gives that answer at
// the first request.
unsigned ExplodeInput(void* how, const unsigned char** buffer)
{
    auto* source = static_cast<ExplodeSource*>(how);
    if (source->given)
        return 0;
    source->given = true;
    *buffer = source->data;
    return source->length;
}

struct ExplodeSink {
    unsigned char* data;
    uint32_t capacity;
    uint32_t written = 0;
};

int ExplodeOutput(void* how, unsigned char* buffer, unsigned length)
{
    auto* sink = static_cast<ExplodeSink*>(how);
    // Written as a subtraction from the capacity so that the sum cannot overflow; `written` never
    // exceeds `capacity`. With 4096 bytes of room and 4000 written, 96 more are accepted and 97
    // are refused.
    if (length > sink->capacity - sink->written)
        return 1;
    std::memcpy(sink->data + sink->written, buffer, length);
    sink->written += length;
    return 0;
}

} // namespace

// Runs `blast` from one memory buffer to another. `*destinationLength` is the room on entry and
// the number of bytes written on success; after a failure it is unchanged, though the destination
// may have been written to.
int ExplodeResult(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength)
{
    if (!destinationLength || (!destination && *destinationLength) || (!source && sourceLength))
        return BLAST_DAMAGED;
    ExplodeSource input{static_cast<const unsigned char*>(source), sourceLength};
    ExplodeSink output{static_cast<unsigned char*>(destination), *destinationLength};
    const int result = blast(ExplodeInput, &input, ExplodeOutput, &output);
    if (result == 0)
        *destinationLength = output.written;
    return result;
}

bool Explode(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength)
{
    return ExplodeResult(destination, destinationLength, source, sourceLength) == 0;
}

} // namespace System_SComp

namespace {

// One expansion: the caller's callbacks and what the decompressor has been given so far.
struct BlastCall {
    BlastInput in;
    void* inHow;
    BlastOutput out;
    void* outHow;
    // `next` and `left` carry the unread rest of the caller's last piece from one read to the
    // next.
    const unsigned char* next = nullptr;
    unsigned left = 0;
    bool inputEnded = false;
    bool outputRefused = false;
};

// Fills the expander's buffer from pieces of any size. If 100 bytes are wanted and the caller
// supplies 60 at a time, the second piece gives 40 and its last 20 wait for the next read. After
// the input has ended, the caller's callback is not asked again.
size_t BlastRead(void* buffer, size_t size, void* cookie)
{
    auto* call = static_cast<BlastCall*>(cookie);
    auto* to = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size && !call->inputEnded) {
        if (call->left == 0) {
            const unsigned char* piece = nullptr;
            const unsigned count = call->in(call->inHow, &piece);
            if (count == 0 || !piece) {
                call->inputEnded = true;
                break;
            }
            call->next = piece;
            call->left = count;
        }
        const size_t take = std::min<size_t>(size - done, call->left);
        std::memcpy(to + done, call->next, take);
        call->next += take;
        call->left -= static_cast<unsigned>(take);
        done += take;
    }
    return done;
}

size_t BlastWrite(void* buffer, size_t size, void* cookie)
{
    auto* call = static_cast<BlastCall*>(cookie);
    // The expander reads missing input as zero bits and would go on producing bytes from them:
    // once the input has run out, nothing more is passed on and the expansion stops.
    if (call->inputEnded || call->outputRefused)
        return 0;
    auto* from = static_cast<unsigned char*>(buffer);
    for (size_t done = 0; done < size;) {
        // The callback counts in unsigned int, so a larger block is passed on in several parts.
        const unsigned piece = static_cast<unsigned>(std::min<size_t>(size - done, UINT_MAX));
        if (call->out(call->outHow, from + done, piece) != 0) {
            call->outputRefused = true;
            return 0;
        }
        done += piece;
    }
    return size;
}

} // namespace

// Adapts the caller's callbacks to the library's reader and writer, with `call` as the state that
// both share.
int blast(BlastInput in, void* inHow, BlastOutput out, void* outHow)
{
    if (!in || !out)
        return BLAST_DAMAGED;
    BlastCall call{in, inHow, out, outHow};
    const DynamiteResult result = dynamite_explode(BlastRead, BlastWrite, &call);
    // The two flags are tested before the library's own result, because a stop caused by
    // `BlastWrite` would otherwise look like damaged data. Input that ran out comes first, as it
    // also makes `BlastWrite` refuse.
    if (call.inputEnded)
        return BLAST_INPUT_ENDED;
    if (call.outputRefused)
        return BLAST_OUTPUT_REFUSED;
    if (result == DYNAMITE_NOT_IMPLEMENTED)
        return BLAST_UNSUPPORTED;
    return result == DYNAMITE_SUCCESS ? 0 : BLAST_DAMAGED;
}

// Equal lengths mean that the sector was stored as it is, so it is copied and `*destinationLength`
// is already right. With any other length the source is expanded, and the length becomes the
// number of bytes written if that succeeds.
bool ExpandImplodedSector(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength)
{
    if (!destinationLength)
        return false;
    if (*destinationLength == sourceLength) {
        if (sourceLength && (!destination || !source))
            return false;
        // `memmove` permits a source and destination that overlap, and a copy onto itself is
        // skipped.
        if (destination != source && sourceLength)
            std::memmove(destination, source, sourceLength);
        return true;
    }
    return System_SComp::Explode(destination, destinationLength, source, sourceLength);
}
