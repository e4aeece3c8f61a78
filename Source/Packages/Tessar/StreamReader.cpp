/*
 * Reads a byte range and completes the partly covered chunks at its ends in a work buffer. Plan
 * runs first: it returns the mode for ReadOrigin and sets the flags that FillChunk and ReadAligned
 * rely on. Each source read must return exactly the bytes asked, so a short read fails the call.
 */
#include "Packages/Tessar/StreamReader.h"

#include <cstring>

namespace System_Tessar {

namespace {

bool ReadExact(StreamReader* reader, void* buffer, int64_t position, uint32_t length)
{
    uint32_t count = length;
    return reader->read && reader->read(reader->context, buffer, position, &count) && count == length;
}

bool EnsureWork(StreamReader* reader, size_t size)
{
    return reader->work.size >= size || reader->work.Resize(size);
}

} // namespace

bool StreamReader::FillChunk(StreamReader* reader, int64_t position)
{
    const int64_t q = reader->chunkSize;
    if (q == 0 || position < 0)
        return false;
    const int64_t start = position / q * q;
    // With q 4096 and a total of 10000, the last chunk holds 1808 bytes.
    const auto wanted = static_cast<uint32_t>(reader->partialEnd ? reader->totalSize % q : q);
    if (!EnsureWork(reader, size_t(q)))
        return false;
    return ReadExact(reader, reader->work.data, start, wanted);
}

bool StreamReader::ReadAligned(StreamReader* reader, int64_t position)
{
    const int64_t q = reader->chunkSize;
    const int64_t n = reader->length;
    if (q == 0 || position < 0)
        return false;
    const int64_t r = position % q;
    const int64_t e = (position + n) % q;
    if ((reader->before && n < q - r) || (reader->after && n < e))
        return false;
    const size_t needed = size_t(reader->before && reader->after ? 2 * q : q);
    if ((reader->before || reader->after) && !EnsureWork(reader, needed))
        return false;

    if (reader->before && !ReadExact(reader, reader->work.data, position - r, static_cast<uint32_t>(r)))
        return false;
    bool result = ReadExact(reader, reader->destination, position, static_cast<uint32_t>(n));
    // With q 4096, position 1000 and n 5000, r is 1000 and e is 1904: the 1000 bytes read above
    // and the 3096 copied here make up the first chunk.
    if (reader->before)
        std::memcpy(reader->work.data + r, reader->destination, size_t(q - r));
    if (reader->after && result) {
        uint8_t* chunk = reader->work.data + (reader->before ? q : 0);
        // In the same example 2192 bytes from position 6000 fill the last chunk behind its first
        // 1904. The value is negative when the range ends past the data of a partial last chunk,
        // and the read then fails.
        const int64_t rest = (reader->partialEnd ? reader->totalSize % q : q) - e;
        result = rest >= 0 && ReadExact(reader, chunk + e, position + n, static_cast<uint32_t>(rest));
        if (result)
            std::memcpy(chunk, reader->destination + (n - e), size_t(e));
    }
    return result;
}

bool StreamReader::ReadOrigin(StreamReader* reader, int64_t position, int mode)
{
    switch (mode) {
    case 0:
        return ReadExact(reader, reader->destination, position, reader->length);
    case 1:
        // Fills only the work buffer; the destination stays untouched.
        return FillChunk(reader, position);
    case 2:
        return ReadAligned(reader, position);
    default:
        return false;
    }
}

int StreamReader::Plan(StreamReader* reader, int64_t position)
{
    reader->before = reader->after = reader->partialEnd = false;
    const int64_t q = reader->chunkSize;
    const int64_t n = reader->length;
    if (q == 0 || n == 0)
        return 0;
    const int64_t end = position + n;
    const int64_t r = position % q;
    const int64_t e = end % q;
    const bool startPartial = r != 0;
    // A range that stops at the stream's end has no bytes after it to complete the chunk with.
    const bool endPartial = e != 0 && end != reader->totalSize;
    const int64_t firstChunk = position - r;
    // Uses the last byte, end - 1, so a range that stops on a chunk boundary is not counted into
    // the next chunk.
    if (firstChunk == (end - 1) / q * q && (startPartial || endPartial)) {
        reader->partialEnd = firstChunk + q > reader->totalSize;
        return 1;
    }
    reader->before = startPartial;
    reader->after = endPartial;
    reader->partialEnd = endPartial && (end - e) + q > reader->totalSize;
    return startPartial || endPartial ? 2 : 0;
}

} // namespace System_Tessar
