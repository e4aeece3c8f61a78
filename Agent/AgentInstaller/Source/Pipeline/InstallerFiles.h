#pragma once
// Holders of the installer's archives and files: each owns one handle of the archive library,
// turns failures into statuses with localized message keys, and closes its handle when it is
// destroyed (dropping that status).
#include "Packages/Tessar/SFile.h"
#include "ScriptModel/InstallerStatus.h"
#include "System/Buffers.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One open archive.
class TSRArchive {
public:
    TSRArchive() = default;
    ~TSRArchive();
    TSRArchive(const TSRArchive&) = delete;
    TSRArchive& operator=(const TSRArchive&) = delete;

    // Opens the archive with the priority and the flags (0x8000 added). After a failure,
    // FileExists tells whether something of that path is on disk.
    InstallerStatus Open(const std::string& path, int32_t priority, uint32_t flags);
    InstallerStatus Close();
    bool IsOpen() const { return handle_ != 0; }
    uint64_t Handle() const { return handle_; }
    bool FileExists() const { return fileExists_; }
    std::string Name() const;

private:
    bool fileExists_ = false;
    uint64_t handle_ = 0;
};

// One open file of an archive (or of every open archive).
class TSRFile {
public:
    TSRFile() = default;
    ~TSRFile();
    TSRFile(const TSRFile&) = delete;
    TSRFile& operator=(const TSRFile&) = delete;

    // SFileOpenFileEx with the selector (16 bytes or null), locale, flags (with archive 0 the
    // flag 1 is added) and size limit (UINT64_MAX for none).
    static InstallerStatus OpenFromArchive(const std::string& name, const uint8_t* selector, uint64_t archive,
                                           uint32_t flags, HSFile** file, uint64_t sizeLimit, uint16_t locale = 0);
    static InstallerStatus Open(TSRFile& holder, const std::string& name, const uint8_t* selector, uint64_t archive,
                                uint64_t sizeLimit);
    static InstallerStatus Open(TSRFile& holder, const std::string& name, uint64_t archive);
    static InstallerStatus Close(TSRFile& holder);
    static std::string GetFileName(const TSRFile& holder);
    static std::string GetArchiveName(const TSRFile& holder);

    bool IsOpen() const { return file_ != nullptr; }
    HSFile* FileHandle() const { return file_; }
    uint64_t ArchiveHandle() const { return archive_; }

private:
    uint64_t archive_ = 0;
    HSFile* file_ = nullptr;
};

// One file on disk, opened through the archive library's disk files.
class InstallerFile {
public:
    InstallerFile() = default;
    virtual ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // Creates the file (or empties it), with its missing folders. A symbolic link at the path
    // is refused, so its target is never truncated. A creation that fails is retried once after
    // the elevated agent repaired the file's, then the folder's permissions.
    InstallerStatus Create(const std::string& path);
    // Opens an existing file read-write when allowed, else read-only.
    InstallerStatus Open(const std::string& path);
    InstallerStatus Read(uint32_t size, void* buffer);
    InstallerStatus Overwrite(uint32_t size, const void* data);
    static InstallerStatus Overwrite(HSFile* handle, const std::string& name, uint32_t size, const void* data);
    InstallerStatus GetFileSize(uint32_t& size);
    InstallerStatus Resize(uint32_t size);
    InstallerStatus Close();

    bool IsOpen() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    HSFile* FileHandle() const { return file_; }

private:
    std::string path_;
    HSFile* file_ = nullptr;
};

// The whole file into the buffer: the worst status of open, size and read; the buffer is
// emptied when the read fails. A file of 4 GiB or more is refused.
InstallerStatus ReadWholeFile(const std::string& path, ByteBuffer& buffer);

// Whether the path names an existing file (not a folder).
bool InstallerFileExists(const std::string& path);
// Whether the path names an existing folder.
bool InstallerFolderExists(const std::string& path);

// Calls back with each line of the file: a line ends after its line feed or at 1999 bytes
// (a longer line arrives in pieces), the last one at the end of the file; with stripNewline
// the line is cut at its line feed (a carriage return before it stays). A false answer ends
// the reading. A file that cannot be opened gives no call.
void ForEachLineInFile(const std::string& path, const std::function<bool(const std::string&)>& callback,
                       bool stripNewline);

// Which entries of which archives were handled: a bit array per archive name (compared byte
// by byte), made with all bits clear on the name's first use.
using ArchiveMap = std::map<std::string, std::vector<uint8_t>>;
// The run's map; the install thread clears it when a run starts and ends.
ArchiveMap& InstallerArchiveMap();
// A bit at or beyond the count given when the name was first added is ignored.
void ArchiveMapAdd(ArchiveMap& map, const std::string& name, uint32_t bit, uint32_t bitCount);
bool ArchiveMapContains(const ArchiveMap& map, const std::string& name, uint32_t bit);
void ArchiveMapClear(ArchiveMap& map);

// "<any>" for 0, the archive's name as opened, "<unknown>" for an invalid handle.
std::string GetFileNameForArchiveHandle(uint64_t archive);
