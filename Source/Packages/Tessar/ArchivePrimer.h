#pragma once
// The archive primer: a small file that carries the metadata ranges of a streamed archive (its
// header and tables) with MD5 digests. Extract checks the primer and writes every range into
// the destination's partial file at its place, so that the archive opens at once and its file
// data streams in later.
//
// Layout (little-endian): header word (kept, not examined), the streamed file version the
// destination's store must hold, the entry count N, N entries of 40 bytes (primer offset 8,
// amount 8, MD5 of the range 16, archive offset 8), the MD5 of everything before it; the
// ranges' bytes lie anywhere after, each followed by one MD5 per 16384-byte chunk.
#include "Packages/Streaming/StorageTracker.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Vantrell::Tessar {

class ArchivePrimer {
public:
    using LogFunction = void (*)(const char* format, ...);

    struct Entry {
        uint64_t primerOffset = 0;
        uint64_t amount = 0;
        uint8_t md5[16] = {};
        uint64_t archiveOffset = 0;
    };

    // The header word that Build writes (readers keep it without looking at it).
    static constexpr uint32_t kBuiltHeaderWord = 1;
    static constexpr uint32_t kHeadSize = 12;
    static constexpr uint32_t kEntrySize = 40;
    static constexpr uint32_t kDigestSize = 16;

    ArchivePrimer();
    virtual ~ArchivePrimer();
    ArchivePrimer(const ArchivePrimer&) = delete;
    ArchivePrimer& operator=(const ArchivePrimer&) = delete;

    // Null selects the silent default.
    void SetLogFunction(LogFunction log);
    // Reads and checks the primer and writes its ranges into the destination (null: the primer
    // path without its extension), which must open as a streamed file.
    bool Extract(const char* primerPath, const char* destination);
    bool VerifyRange(const uint8_t* bytes, uint64_t length, const uint8_t expected[16]);
    // Writes the entry chunk by chunk, each checked against its own digest; chunks that do not
    // match are skipped, and an entry whose bytes or digests run past the primer is skipped.
    bool CopyRange(Streaming::StorageFile* store, const Entry& entry);

    // A primer for the ranges [first, second) of the archive's bytes, each widened to whole
    // 16384-byte blocks of the archive (the last cut at its end): each range's bytes start
    // on a 16384-byte block of the primer, followed by their chunk digests. False for a range
    // outside the bytes.
    static bool Build(const std::vector<uint8_t>& archive, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                      uint32_t version, std::vector<uint8_t>* out);

    uint32_t headerWord = 0;
    uint32_t version = 0;
    std::vector<Entry> entries;
    uint8_t headerDigest[16] = {};
    std::vector<uint8_t> primer;
    uint64_t chunkSize = 16384;

private:
    bool Load(const char* path);
    bool ParseHead();
    bool Copy(Streaming::StorageFile* store);
    LogFunction log_;
};

} // namespace Vantrell::Tessar
