#pragma once
// Enumerators over the entries of an archive.
//
// Flags: bit 0 (1) report files, bit 1 (2) go below the folder's subfolders, bit 2 (4) report
// folders, bit 3 (8) report delete markers, bit 4 (16) list in block-table order (otherwise in
// name order). Next answers 0 at the end, 2 for a file, 3 for a folder, 4 for a delete marker,
// and 1 when the name does not fit the caller's buffer (the entry is then passed over).
//
// The entries are taken when the enumeration starts: changes to the archive afterwards are
// not seen. The enumerator keeps a reference to its archive.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace Vantrell::File {
struct DirectoryEntry;
}

namespace Vantrell::Tessar {

class TsrArchive;

inline constexpr uint32_t kEnumFiles = 0x1;
inline constexpr uint32_t kEnumRecurse = 0x2;
inline constexpr uint32_t kEnumFolders = 0x4;
inline constexpr uint32_t kEnumDeleted = 0x8;
inline constexpr uint32_t kEnumBlockOrder = 0x10;

inline constexpr int kEnumEnd = 0;
inline constexpr int kEnumError = 1;
inline constexpr int kEnumFile = 2;
inline constexpr int kEnumFolder = 3;
inline constexpr int kEnumDeletedEntry = 4;

class Enumerator {
public:
    virtual ~Enumerator();
    // Takes the entries; false when the archive is gone.
    virtual bool Start() = 0;
    // The next entry's name (relative to the prefix) into the buffer, and its kind.
    virtual int Next(char* buffer, size_t size) = 0;
    // Restarts with the prefix (a folder ending with a separator, or empty); it is stored
    // without its last character.
    virtual void SetPrefix(const char* prefix) = 0;

    // Deletes the enumerator; false for null.
    static bool Release(Enumerator* enumerator);

protected:
    // Takes a reference to the archive (the caller holds one while this runs).
    Enumerator(TsrArchive* archive, uint32_t flags, const char* pattern);

    TsrArchive* archive_;
    uint32_t flags_;
    std::string pattern_; // a wildcard pattern over whole names, or empty
};

class TSREnumerator : public Enumerator {
public:
    TSREnumerator(TsrArchive* archive, uint32_t flags, const char* pattern);
    ~TSREnumerator() override;

    bool Start() override;
    int Next(char* buffer, size_t size) override;
    void SetPrefix(const char* prefix) override;

    // The folder to report before the entry while folders are listed: of the entry's folder
    // prefixes, from the longest, the first that is known makes the one a level longer known
    // and is answered (full from the archive root). Empty when the entry's own folder is known,
    // when it has no folder, or when no prefix is known (so folders are reported only below a
    // non-empty prefix).
    std::string MakeEntryName(const std::string& path);

protected:
    struct Item {
        std::string name; // full, '\\' separators
        uint32_t index;
        bool deleted;
    };
    // The entries to list, in listing order.
    virtual void Order(std::vector<Item>& items);

    std::string prefix_; // without its trailing separator
    std::vector<Item> items_;
    size_t cursor_ = 0;
    std::unordered_set<std::string> known_;   // folders known, normalised
    std::unordered_set<std::string> reported_; // one-level folders already reported

private:
    int Report(const std::string& full, int kind, char* buffer, size_t size);
};

class TSREnumeratorBlockOrder : public TSREnumerator {
public:
    TSREnumeratorBlockOrder(TsrArchive* archive, uint32_t flags, const char* pattern);
    ~TSREnumeratorBlockOrder() override;

protected:
    void Order(std::vector<Item>& items) override;

private:
    std::vector<uint32_t> blockOrder_;
};

// The enumerator of a folder archive: the regular files and folders below its root (links are
// passed over), in byte order of their names. Each Next rescans the folder being listed, so a
// file added meanwhile is listed before the listing ends. Answers 2 for a file, 3 for a folder.
class OnDiskEnumerator : public Enumerator {
public:
    OnDiskEnumerator(TsrArchive* archive, uint32_t flags, const char* pattern);
    ~OnDiskEnumerator() override;

    // False unless the root (with the prefix) is a folder; then scans it.
    bool Start() override;
    int Next(char* buffer, size_t size) override;
    void SetPrefix(const char* prefix) override;

    // Walks the folder (relative to the root and prefix) into the lists; *grown (optional) is
    // set when the file list was not empty before and has grown. Answers the walk's result.
    static bool ScanDirectory(OnDiskEnumerator* enumerator, const std::string& relative, bool* grown);

private:
    struct Info {
        uint64_t size;
        bool folder;
    };
    // Adds the entry to the map of folders or of files, by its kind.
    static bool WalkCallback(const Vantrell::File::DirectoryEntry& entry);
    std::string DiskPath(const std::string& relative) const;

    std::string root_;
    std::string prefix_;   // '\\' separators, one behind, or empty
    std::string scanning_; // the folder being walked, relative
    std::string current_;  // the folder being listed, relative
    std::map<std::string, Info> files_;
    std::map<std::string, Info> directories_;
    std::vector<std::string> order_; // names in listing order
    std::vector<std::string> pending_;
    size_t cursor_ = 0;
};

} // namespace Vantrell::Tessar
