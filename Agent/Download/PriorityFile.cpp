/*
 * Turns the text of a priority file into entries and combines them with a torrent's files into a
 * section per piece. Parsing refuses at the first bad line. FileSections then matches entries to
 * files by path and tags, and both WantedFiles and BuildPriorityInfo rest on it, so they agree on
 * what is wanted. From the resulting PriorityInfo and the caller's thresholds, StageBytes sums
 * bytes per stage and GatePriorities decides which pieces may load now. Nothing is kept between
 * calls; a caller repeats them when presence or thresholds change.
 */
#include "Agent/Download/PriorityFile.h"

#include "Agent/Core/AgentLog.h"
#include "Shared/BitTorrent/TorrentTypes.h"
#include "Shared/DownloadSupport/TagRule.h"

#include <algorithm>
#include <fstream>
#include <unordered_map>

namespace Agent {

namespace {

// Empty fields are kept, so the field count is the number of tabs plus one: a line ending in a tab
// after its path has three fields, the last one empty.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

bool ReadSection(const std::string& text, int32_t* section)
{
    // Three digits at most keep the value at 999 or less, so the sum below cannot overflow.
    if (text.empty() || text.size() > 3)
        return false;
    int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *section = value;
    return true;
}

int32_t Refuse(int32_t code, size_t lineNumber, const char* what, std::string* message)
{
    if (message)
        *message = "priority file line " + std::to_string(lineNumber) + ": " + what;
    return code;
}

} // namespace

// Entries read before a refused line stay in the vector, so the returned code has to be checked
// before the entries are used.
int32_t ParsePriorityFile(const std::string& text, std::vector<PriorityEntry>* entries, std::string* message)
{
    entries->clear();
    if (text.size() > kPriorityFileMaxBytes)
        return Refuse(PriorityCode::kTooLarge, 0, "file over the size limit", message);
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Without a final newline end is the text size, so start passes it and the loop stops. A
        // final newline adds no empty last line.
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Skipped lines have been counted already, so the number in a message matches the line in
        // the file.
        if (line.empty() || line[0] == '#')
            continue;
        if (line.find('\0') != std::string::npos)
            return Refuse(PriorityCode::kMalformed, lineNumber, "NUL in line", message);
        const std::vector<std::string> fields = SplitTabs(line);
        if (fields.size() < 2 || fields.size() > 3)
            return Refuse(PriorityCode::kMalformed, lineNumber, "expected section, path and optional tags", message);
        PriorityEntry entry;
        if (!ReadSection(fields[0], &entry.section))
            return Refuse(PriorityCode::kMalformed, lineNumber, "section is not a number", message);
        // Sections 0 to 255 pass. 256 to 999 are refused here as too large, while 1000 has four
        // digits and was refused above as malformed.
        if (entry.section >= kPriorityFileMaxSections)
            return Refuse(PriorityCode::kTooLarge, lineNumber, "section over the limit", message);
        if (fields[1].empty())
            return Refuse(PriorityCode::kMalformed, lineNumber, "empty path", message);
        entry.path = fields[1];
        if (fields.size() == 3) {
            size_t from = 0;
            const std::string& tags = fields[2];
            // Empty tags are dropped: "a,,b" gives a and b. At the last tag comma is the text
            // size, so from ends one past it and the loop stops, also for an empty field.
            while (from <= tags.size()) {
                size_t comma = tags.find(',', from);
                if (comma == std::string::npos)
                    comma = tags.size();
                if (comma > from)
                    entry.tags.push_back(tags.substr(from, comma - from));
                from = comma + 1;
            }
        }
        if (entries->size() >= kPriorityFileMaxEntries)
            return Refuse(PriorityCode::kTooLarge, lineNumber, "more entries than the limit", message);
        entries->push_back(std::move(entry));
    }
    return 0;
}

int32_t ReadPriorityFile(const std::string& path, std::vector<PriorityEntry>* entries, std::string* message)
{
    entries->clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (message)
            *message = "cannot open priority file " + path;
        return PriorityCode::kUnreadable;
    }
    std::string text;
    // One byte more than the limit is asked for, so that an oversized file arrives too long and is
    // refused by the parser instead of being cut off unnoticed.
    text.resize(kPriorityFileMaxBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Only bad() counts as a failure: a file shorter than the buffer sets the eof and fail bits in
    // a normal read, and gcount gives its true length.
    if (in.bad()) {
        if (message)
            *message = "cannot read priority file " + path;
        return PriorityCode::kUnreadable;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    return ParsePriorityFile(text, entries, message);
}

namespace {

// The file's path beneath the folder, or the path itself when it is not beneath it.
std::string TorrentPath(const std::string& folder, const std::string& path)
{
    std::string root = folder;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    // The separator after the root is checked too: with folder "/g/", "/g/data/a" becomes
    // "data/a", but "/gx/a" stays whole.
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return path;
}

// Each file's section, or -1 when it is not wanted; and the section count.
std::vector<int32_t> FileSections(const TorrentShape& shape, const std::vector<PriorityEntry>& entries,
                                  const std::vector<std::string>& chosenTags, int32_t* sectionCount)
{
    const std::vector<Shared::BitTorrent::FileInfo>& files = *shape.files;
    std::vector<int32_t> sections(files.size(), 0);
    *sectionCount = 1;
    if (entries.empty())
        return sections;
    std::unordered_map<std::string, size_t> byPath;
    // emplace keeps the first index if two files share a path.
    for (size_t i = 0; i < files.size(); ++i)
        byPath.emplace(TorrentPath(shape.folder, files[i].path), i);
    // Taken over all entries, even those that match no file or whose tags are not chosen, so the
    // section count depends on the priority file alone. Sections 0 and 2 give a count of 3.
    int32_t highest = 0;
    for (const PriorityEntry& entry : entries)
        highest = std::max(highest, entry.section);
    *sectionCount = highest + 1;
    std::vector<bool> named(files.size(), false);
    for (const PriorityEntry& entry : entries) {
        const auto found = byPath.find(entry.path);
        if (found == byPath.end()) {
            Log(kAgentDownloadLogFile, 0, "Priority file: no torrent file %s, entry ignored\n", entry.path.c_str());
            continue;
        }
        const size_t index = found->second;
        if (named[index])
            continue; // the first entry of a path holds
        // Marked before the tags are judged: a file whose tags are not chosen must keep -1 and not
        // fall into the last section with the unnamed files below.
        named[index] = true;
        sections[index] = Shared::DownloadSupport::TagsChosen(entry.tags, chosenTags) ? entry.section : -1;
    }
    for (size_t i = 0; i < files.size(); ++i)
        if (!named[i])
            sections[i] = highest;
    return sections;
}

} // namespace

std::vector<bool> WantedFiles(const TorrentShape& shape, const std::vector<PriorityEntry>& entries,
                              const std::vector<std::string>& chosenTags)
{
    int32_t count = 0;
    const std::vector<int32_t> sections = FileSections(shape, entries, chosenTags, &count);
    std::vector<bool> wanted(sections.size());
    for (size_t i = 0; i < sections.size(); ++i)
        wanted[i] = sections[i] >= 0;
    return wanted;
}

PriorityInfo* BuildPriorityInfo(const TorrentShape& shape, const std::vector<PriorityEntry>& entries,
                                const std::vector<std::string>& chosenTags)
{
    auto* info = new PriorityInfo;
    int32_t count = 1;
    const std::vector<int32_t> sections = FileSections(shape, entries, chosenTags, &count);
    info->sectionCount = count;
    // Each piece starts at count, which IsWanted reads as not wanted; the minimum below can only
    // lower it. With count 3, a piece shared by files of sections 2 and 0 ends in section 0.
    std::vector<int32_t> pieceSection(static_cast<size_t>(std::max(shape.pieceCount, 0)), count);
    const std::vector<Shared::BitTorrent::FileInfo>& files = *shape.files;
    for (size_t i = 0; i < files.size(); ++i) {
        if (sections[i] < 0)
            continue;
        // The range is clamped to the piece count, so the index below stays inside pieceSection.
        const int32_t first = std::max(files[i].firstPiece, 0);
        const int32_t last = std::min(files[i].lastPiece, shape.pieceCount - 1);
        for (int32_t p = first; p <= last; ++p)
            pieceSection[static_cast<size_t>(p)] = std::min(pieceSection[static_cast<size_t>(p)], sections[i]);
    }
    info->pieces.resize(pieceSection.size());
    for (size_t p = 0; p < pieceSection.size(); ++p) {
        const bool present = p < shape.present.size() && shape.present[p];
        // Section 2 gives 5 when present and 4 when missing. A present vector that is too short
        // counts as missing.
        info->pieces[p] = (pieceSection[p] << 1) | (present ? 1 : 0);
    }
    return info;
}

// With thresholds 0 and 5, section 0 is stage 0, section 3 stage 1 and section 6 stage 2. The
// first match wins, so thresholds have to ascend for each to open a stage of its own. Without
// thresholds everything is stage 0.
int StageOfSection(int32_t section, const std::vector<int32_t>& thresholds)
{
    int stage = static_cast<int>(thresholds.size());
    for (size_t k = 0; k < thresholds.size(); ++k) {
        if (thresholds[k] >= section) {
            stage = static_cast<int>(k);
            break;
        }
    }
    return std::min(stage, kStageCount - 1);
}

std::vector<int64_t> WantedBytesPerPiece(const TorrentShape& shape, const std::vector<bool>& wantedFiles)
{
    std::vector<int64_t> bytes(static_cast<size_t>(std::max(shape.pieceCount, 0)), 0);
    if (shape.pieceSize <= 0)
        return bytes;
    const std::vector<Shared::BitTorrent::FileInfo>& files = *shape.files;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!wantedFiles[i] || files[i].size == 0)
            continue;
        const int64_t begin = static_cast<int64_t>(files[i].offset);
        const int64_t end = begin + static_cast<int64_t>(files[i].size);
        for (int32_t p = std::max(files[i].firstPiece, 0); p <= std::min(files[i].lastPiece, shape.pieceCount - 1); ++p) {
            const int64_t pieceBegin = static_cast<int64_t>(p) * shape.pieceSize;
            // With pieces of 100 bytes, a file of 100 bytes at offset 150 adds 50 to piece 1 and
            // 50 to piece 2. Adding up lets several small files share a piece.
            const int64_t overlap = std::min(end, pieceBegin + shape.pieceSize) - std::max(begin, pieceBegin);
            if (overlap > 0)
                bytes[static_cast<size_t>(p)] += overlap;
        }
    }
    return bytes;
}

void StageBytes(const PriorityInfo& info, const std::vector<int64_t>& pieceBytes, const std::vector<int32_t>& thresholds,
                bool present, int64_t out[kStageCount])
{
    for (int k = 0; k < kStageCount; ++k)
        out[k] = 0;
    const int32_t count = static_cast<int32_t>(std::min(info.pieces.size(), pieceBytes.size()));
    for (int32_t p = 0; p < count; ++p) {
        if (!info.IsWanted(p) || info.IsPresent(p) != present)
            continue;
        // A piece counts whole in the stage of its lowest section, even for bytes that belong to a
        // file of a later section.
        out[StageOfSection(info.GetSection(p), thresholds)] += pieceBytes[static_cast<size_t>(p)];
    }
}

std::vector<uint8_t> GatePriorities(const PriorityInfo& info, const std::vector<int32_t>& thresholds)
{
    // A single missing wanted piece makes its stage unfinished; a stage without wanted pieces
    // counts as finished.
    bool unfinished[kStageCount] = {false, false, false};
    const int32_t count = static_cast<int32_t>(info.pieces.size());
    for (int32_t p = 0; p < count; ++p)
        if (info.IsWanted(p) && !info.IsPresent(p))
            unfinished[StageOfSection(info.GetSection(p), thresholds)] = true;
    uint8_t stagePriority[kStageCount] = {0, 0, 0};
    for (int k = 0; k < kStageCount; ++k) {
        if (!unfinished[k])
            continue;
        stagePriority[k] = 7;
        // Only the direct neighbour is considered: if stages 0 and 2 are unfinished and 1 is
        // finished, the result is 7, 0, 0. Stage 2 waits until stage 0 is done, and the priorities
        // have to be built again then.
        if (k + 1 < kStageCount && unfinished[k + 1])
            stagePriority[k + 1] = 4;
        break;
    }
    std::vector<uint8_t> priorities(info.pieces.size(), 0);
    // Present pieces of an open stage get its priority too. When no stage is unfinished, all stay
    // at 0.
    for (int32_t p = 0; p < count; ++p)
        if (info.IsWanted(p))
            priorities[static_cast<size_t>(p)] = stagePriority[StageOfSection(info.GetSection(p), thresholds)];
    return priorities;
}

} // namespace Agent
