/*
 * Remembers which bytes of half-written blocks have arrived, so that several small writes can add
 * up to a whole block. A tracker takes over the intervals saved for its path when constructed,
 * merges pieces in AddBytes, and puts what is left back in the table when destroyed. The table is
 * process-wide, guarded by its mutex and kept in memory only.
 */
#include "Packages/Storage/PartialFile.h"

#include "System/Strings.h"

#include <map>
#include <mutex>

namespace Vantrell::Storage {

namespace {

// Intervals of half-written blocks left by trackers of this process, by normalized path.
struct SavedTable {
    std::mutex mutex;
    std::map<std::string, PartialBlockTracker::BlockMap> paths;
};
SavedTable& Saved()
{
    static SavedTable* table = new SavedTable; // outlives every tracker, also at exit
    return *table;
}

} // namespace

// lastBlockBytes_ is 0 when the size is a multiple of the block size. For 40000 bytes in
// 16384-byte blocks it is 7232, with 3 blocks.
PartialBlockTracker::PartialBlockTracker(const char* path, int64_t size, uint32_t blockSize)
    : lastBlockBytes_(uint32_t(size % blockSize)), blockSize_(blockSize),
      blockCount_(uint32_t((size + blockSize - 1) / blockSize))
{
    char forward[1024];
    String::CopyPathForward(path ? path : "", forward, sizeof forward);
    path_ = forward;
    SavedTable& table = Saved();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.paths.find(path_);
    if (found != table.paths.end()) {
        blocks_ = std::move(found->second);
        // The entry leaves the table, so one tracker at a time owns these intervals.
        table.paths.erase(found);
    }
}

PartialBlockTracker::~PartialBlockTracker()
{
    if (blocks_.empty() || path_.empty())
        return;
    SavedTable& table = Saved();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.paths[path_] = std::move(blocks_);
}

bool PartialBlockTracker::AddBytes(uint32_t block, uint32_t begin, uint32_t count)
{
    const uint32_t expected = (block + 1 == blockCount_ && lastBlockBytes_ != 0) ? lastBlockBytes_ : blockSize_;
    uint32_t end = begin + count;
    if (end > expected)
        end = expected;
    if (begin >= end)
        return false;
    if (begin == 0 && end == expected) {
        blocks_.erase(block);
        return true;
    }
    Intervals& intervals = blocks_[block];
    // Merge [begin, end) with every interval it touches.
    auto it = intervals.upper_bound(begin);
    // Touching counts as overlap: with [0, 4096) stored, adding [4096, 16384) moves begin to 0 and
    // completes a 16384-byte block.
    if (it != intervals.begin()) {
        auto previous = std::prev(it);
        if (previous->second >= begin) {
            begin = previous->first;
            if (previous->second > end)
                end = previous->second;
            it = intervals.erase(previous);
        }
    }
    // One piece can bridge several stored intervals; absorbing them all keeps the map disjoint.
    while (it != intervals.end() && it->first <= end) {
        if (it->second > end)
            end = it->second;
        it = intervals.erase(it);
    }
    intervals[begin] = end;
    if (begin == 0 && end == expected) {
        blocks_.erase(block);
        return true;
    }
    return false;
}

void ClearSavedPartialBlocks()
{
    SavedTable& table = Saved();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.paths.clear();
}

size_t SavedPartialBlockPaths()
{
    SavedTable& table = Saved();
    std::lock_guard<std::mutex> guard(table.mutex);
    return table.paths.size();
}

} // namespace Vantrell::Storage
