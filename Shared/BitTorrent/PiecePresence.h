#pragma once
// OVERVIEW
// Which parts of a product's files are present. The torrent layer, the streaming layer and
// the installer share one record per file, so a piece one of them completes counts for all
// three. The layer reaches that record only through this interface: open it for a file and
// its size, test, set and clear 16384-byte blocks or byte ranges, flush.
//
// A range counts as present when every block it touches is present. Setting a range marks
// the blocks it covers whole, and the last block of the file when the range reaches the
// file's end; clearing a range clears every block it touches.
#include <cstdint>
#include <memory>
#include <string>

namespace Shared::BitTorrent {

constexpr uint64_t kPresenceBlockSize = 16384;

class PiecePresence {
public:
    virtual ~PiecePresence() = default;
    virtual uint64_t FileSize() const = 0;
    virtual bool IsBlockPresent(uint64_t block) const = 0;
    virtual bool IsRangePresent(uint64_t offset, uint64_t size) const = 0;
    virtual void MarkRangePresent(uint64_t offset, uint64_t size) = 0;
    virtual void MarkRangeMissing(uint64_t offset, uint64_t size) = 0;
    virtual uint64_t PresentBlocks() const = 0;
    // Writes what changed since the last flush; false on an I/O error.
    virtual bool Flush() = 0;
    // True when the record lives in the file itself, after its data: nothing but the record
    // may then write at or past FileSize(), and the file is never cut to FileSize().
    virtual bool KeepsTrailer() const { return false; }
};

class PresenceStore {
public:
    virtual ~PresenceStore() = default;
    // The record of the file at path with the given size; null when it cannot be opened. A
    // record whose size differs from the file's is started empty.
    virtual std::unique_ptr<PiecePresence> Open(const std::string& path, uint64_t size) = 0;
};

// The partial files' store: a file that already is a single-layout partial file of this size
// (a streaming archive) keeps its presence in its own "ptv3" trailer; any other file gets the
// split layout, its ".meta" record beside the plain data file (docs/partial-files.md).
class PartialFilePresenceStore : public PresenceStore {
public:
    std::unique_ptr<PiecePresence> Open(const std::string& path, uint64_t size) override;
};

} // namespace Shared::BitTorrent
