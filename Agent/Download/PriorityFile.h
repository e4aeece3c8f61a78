#pragma once
// OVERVIEW
// The priority file of a product (docs/priority-file.md) and what the downloaders make of
// it: the priority layout of a torrent (`PriorityInfo`: one section per piece and whether the
// piece is present), the grouping of sections into the three download stages by thresholds,
// and the piece priorities that download the earliest unfinished stage first.
//
// The priority file comes from the network: its size, entry count and section numbers are
// capped, and a malformed file is refused with a code, never trusted in part.
#include "System/Lock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Shared::BitTorrent {
struct FileInfo;
}

namespace Agent {

namespace PriorityCode {
constexpr int32_t kUnreadable = 2220;  // the priority file cannot be read
constexpr int32_t kMalformed = 2221;   // a line is not "section<TAB>path[<TAB>tags]"
constexpr int32_t kTooLarge = 2222;    // over the size, entry or section limits
} // namespace PriorityCode

constexpr size_t kPriorityFileMaxBytes = 16u << 20;
constexpr size_t kPriorityFileMaxEntries = 1u << 20;
constexpr int32_t kPriorityFileMaxSections = 256;

// The number of download stages that listeners see.
constexpr int kStageCount = 3;

struct PriorityEntry {
    std::string path;              // the file's path in the torrent, '/' separated
    int32_t section = 0;           // 0 .. kPriorityFileMaxSections - 1
    std::vector<std::string> tags; // all must be chosen for the file to be wanted
};

// Reads the text of a priority file; 0, or a PriorityCode with a message naming the line.
int32_t ParsePriorityFile(const std::string& text, std::vector<PriorityEntry>* entries, std::string* message);
// Reads the file at path (at most kPriorityFileMaxBytes) and parses it.
int32_t ReadPriorityFile(const std::string& path, std::vector<PriorityEntry>* entries, std::string* message);

// The priority layout of a torrent (counted): one int per piece, bit 0 set when the piece is
// present and value >> 1 its section; and the number of sections. A piece that touches no
// wanted file carries the section count, at or past the last section.
class PriorityInfo : public Vantrell::Lock::RefCounted {
public:
    std::vector<int32_t> pieces;
    int32_t sectionCount = 1;

    bool IsPresent(int32_t piece) const { return (pieces[static_cast<size_t>(piece)] & 1) != 0; }
    int32_t GetSection(int32_t piece) const { return pieces[static_cast<size_t>(piece)] >> 1; }
    bool IsWanted(int32_t piece) const { return GetSection(piece) < sectionCount; }
    void SetPresent(int32_t piece) { pieces[static_cast<size_t>(piece)] |= 1; }
};

// What a torrent's layout needs besides the priority file: its files (paths beneath folder),
// piece size and count, and which pieces are present (empty: none).
struct TorrentShape {
    std::string folder;
    const std::vector<Shared::BitTorrent::FileInfo>* files = nullptr;
    int64_t pieceSize = 0;
    int32_t pieceCount = 0;
    std::vector<bool> present;
};

// The torrent's priority layout. Each file takes its entry's section when the entry's tags
// are chosen, and is not wanted when they are not; a file without an entry is in the last
// section; a piece takes the lowest section of the wanted files it touches. No entries: all
// pieces in section 0. Entries that name no file of the torrent are logged and ignored.
PriorityInfo* BuildPriorityInfo(const TorrentShape& shape, const std::vector<PriorityEntry>& entries,
                                const std::vector<std::string>& chosenTags);

// The files of the torrent that are wanted (by index in shape.files).
std::vector<bool> WantedFiles(const TorrentShape& shape, const std::vector<PriorityEntry>& entries,
                              const std::vector<std::string>& chosenTags);

// The stage of a section: the first k with thresholds[k] >= section, else the number of
// thresholds; capped at kStageCount - 1 for the listeners' three stages.
int StageOfSection(int32_t section, const std::vector<int32_t>& thresholds);

// Bytes of wanted files in each piece (pad files and unwanted files excluded).
std::vector<int64_t> WantedBytesPerPiece(const TorrentShape& shape, const std::vector<bool>& wantedFiles);

// Missing (or, with present true, present) wanted bytes of each of the three stages.
void StageBytes(const PriorityInfo& info, const std::vector<int64_t>& pieceBytes, const std::vector<int32_t>& thresholds,
                bool present, int64_t out[kStageCount]);

// Piece priorities of the gating: pieces of the earliest unfinished stage 7, of the stage
// right after it 4, of later and of finished stages 0; pieces of no wanted file 0.
std::vector<uint8_t> GatePriorities(const PriorityInfo& info, const std::vector<int32_t>& thresholds);

} // namespace Agent
