#pragma once
// The path table of a manifest: every streamed path and every logical name gets one file id,
// the key of the manifest's file items. Keys order by their case-insensitive hash and then by
// their text, so two paths whose hashes collide stay two files.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Vantrell::Streaming {

struct PathHash {
    PathHash() = default;
    explicit PathHash(const char* text) { Assign(text); }
    void Assign(const char* text);

    uint64_t hash = 0;
    std::string text;
    bool operator<(const PathHash& other) const;
};

class FileTable {
public:
    FileTable() = default;
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;

    // The id that no entry carries.
    static constexpr int32_t kNoEntry = -2;
    // The id of a known path or logical name, or of the registered path that the text names
    // once made absolute; kNoEntry for any other path (nothing is registered), -1 when the
    // text cannot be made absolute.
    int32_t Find(const char* text);
    // Absolute, without one trailing separator, lower-cased; -1 when the path cannot be made
    // absolute or the table is closed to new paths.
    int32_t RegisterPath(const char* path);
    // Enters a logical name for a path; -1 when the name is known for another path.
    int32_t RegisterName(const char* name, const char* path);
    // No new paths after this (ids of known ones are still answered).
    void Close() { closed_ = true; }

    std::recursive_mutex& Mutex() { return mutex_; }

private:
    int32_t RegisterPathLocked(const char* path);

    std::recursive_mutex mutex_;
    std::map<PathHash, PathHash> names_;
    std::map<PathHash, int32_t> paths_;
    int32_t nextId_ = 0;
    bool closed_ = false;
};

} // namespace Vantrell::Streaming
