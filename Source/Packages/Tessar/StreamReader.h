#pragma once
// Reads a range of a stream that is checked in fixed chunks (the per-chunk MD5s of an
// archive's stored data): the range goes straight into the caller's buffer, and the chunks in
// which it starts and ends are completed in a work buffer so that whole chunks are at hand.
#include "System/Buffers.h"

#include <cstdint>

namespace System_Tessar {

// Reads up to *count bytes at position into buffer; *count receives what was read.
using StreamSourceRead = bool (*)(void* context, void* buffer, int64_t position, uint32_t* count);

struct StreamReader {
    ByteBuffer work;              // whole chunks: the first at 0, the last at 0 or q
    uint8_t* destination = nullptr;
    uint32_t length = 0;          // n
    uint32_t chunkSize = 0;       // q
    int64_t totalSize = 0;
    bool before = false;          // complete the chunk in which the range starts
    bool after = false;           // complete the chunk in which it ends
    bool partialEnd = false;      // the chunk being completed is the stream's last, partial one
    StreamSourceRead read = nullptr;
    void* context = nullptr;

    // Reads the whole chunk that holds the position into the work buffer at 0.
    static bool FillChunk(StreamReader* reader, int64_t position);
    // Reads the range into the destination and, as the flags ask, completes the first chunk
    // (work buffer at 0) and the last one (at q when the first is completed too, else at 0).
    // Refused when a flagged chunk is not reached across by the range (it would take bytes
    // from beyond the destination).
    static bool ReadAligned(StreamReader* reader, int64_t position);
    // Mode 0 reads the range directly, 1 fills the chunk that holds the position, 2 is the
    // aligned read; any other mode fails.
    static bool ReadOrigin(StreamReader* reader, int64_t position, int mode);
    // Chooses the mode for [position, position + length) and sets the three flags: 1 when the
    // range lies inside one chunk without covering it, 2 when a chunk at either end is only
    // partly covered, else 0.
    static int Plan(StreamReader* reader, int64_t position);
};

} // namespace System_Tessar
