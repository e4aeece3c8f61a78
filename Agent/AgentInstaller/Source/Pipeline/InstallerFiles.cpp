/*
 * Opens, reads, writes and closes the installer's archives and files through the archive library,
 * and turns each failure into a status with a category and a localized message. The three holder
 * classes fill in their handle after a successful open or creation and clear it on close, so a
 * holder can be used again after a failure. Creating a file may go through the elevated agent to
 * repair permissions before it is tried again. Beside the holders stand a line reader, a
 * whole-file reader and a per-archive bit map that the run shares.
 */
#include "Pipeline/InstallerFiles.h"

#include "System/Bitfield.h"

#include "Agent/Admin/AdminCommands.h"
#include "Engine/InstallerEngine.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/InstallerUIState.h"
#include "System/File.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// InstallerFile::Open tries this set first and falls back to kOpenRead, which lacks the write
// flag.
constexpr uint32_t kOpenReadWrite = SFILE_OPEN_ANY_ARCHIVE | SFILE_OPEN_DISK_WRITE | SFILE_OPEN_DISK; // 13
constexpr uint32_t kOpenRead = SFILE_OPEN_ANY_ARCHIVE | SFILE_OPEN_DISK;                              // 9

InstallerCategory Category(uint32_t category, std::string detail = {})
{
    return InstallerCategory{category, std::move(detail)};
}

InstallerStatus Error(uint32_t category, const std::string& message)
{
    return InstallerStatus(ERROR, message, Category(category));
}

// Gives "<unknown>" when the library does not know the handle, for example one that was closed
// already.
std::string ArchiveNameOf(uint64_t archive)
{
    char buffer[1024];
    if (!SFileGetArchiveName(archive, buffer, sizeof buffer))
        return "<unknown>";
    return buffer;
}

// True when the path names a symbolic link (dangling or not). Such a path is never created
// over: the creation would truncate the link's target.
bool IsSymbolicLink(const std::string& path)
{
    // With O_NOFOLLOW the open fails with ELOOP when the last part of the path is a link, whether
    // or not its target exists. O_NONBLOCK keeps a named pipe at the path from blocking the call.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
        ::close(descriptor);
        return false;
    }
    // Other errors, such as a missing file or a denied access, count as "not a link" and leave the
    // decision to the creation itself.
    return errno == ELOOP;
}

// One attempt at creating the file. Null stands for a link at the path as well as for a failed
// creation, so Create treats both the same way.
HSFile* CreateOnce(const std::string& path)
{
    if (IsSymbolicLink(path))
        return nullptr;
    HSFile* file = nullptr;
    if (!SFileCreateDiskFile(path.c_str(), SFILE_CREATE_NEW, 0, 0, &file))
        return nullptr;
    return file;
}

} // namespace


bool InstallerFileExists(const std::string& path)
{
    return Vantrell::File::GetFileType(ToPosixPath(path).c_str()) == Vantrell::File::kTypeFile;
}

bool InstallerFolderExists(const std::string& path)
{
    return Vantrell::File::IsDirectory(ToPosixPath(path).c_str());
}

void ForEachLineInFile(const std::string& path, const std::function<bool(const std::string&)>& callback,
                       bool stripNewline)
{
    constexpr size_t kLineLimit = 1999;
    Vantrell::File::Handle* file = nullptr;
    if (!Vantrell::File::Open(ToPosixPath(path).c_str(), Vantrell::File::kModeRead, &file) || !file)
        return;
    char chunk[8192];
    uint32_t have = 0;
    uint32_t used = 0;
    bool ended = false;
    std::string line;
    for (;;) {
        // Refills the chunk once it is used up. The count passed to Read is the room on the way in
        // and the bytes received on the way out; a failed read is handled like the end of the
        // file.
        if (used == have && !ended) {
            have = sizeof chunk;
            used = 0;
            if (!Vantrell::File::Read(file, chunk, &have) || have == 0) {
                have = 0;
                ended = true;
            }
        }
        // Reached at the end of the data alone. A last line without a line feed is still
        // delivered, and its answer is ignored because nothing follows.
        if (used == have) {
            if (!line.empty())
                (void)callback(line);
            break;
        }
        const char c = chunk[used++];
        line += c;
        // Delivers at a line feed or at the limit. 1998 characters and their line feed arrive as
        // one line of 1999 bytes; 1999 characters fill the limit first, so their line feed comes
        // as a line of its own, empty when stripped.
        if (c != '\n' && line.size() < kLineLimit)
            continue;
        // A piece cut at the limit has no line feed, so its last character must stay.
        if (stripNewline && c == '\n')
            line.pop_back();
        // Leaves by break, not return, so the file is closed below.
        if (!callback(line))
            break;
        line.clear();
    }
    Vantrell::File::Close(file);
}

ArchiveMap& InstallerArchiveMap()
{
    // Built on the first call and kept until the process ends, so references to it stay valid
    // between runs.
    static ArchiveMap map;
    return map;
}

void ArchiveMapAdd(ArchiveMap& map, const std::string& name, uint32_t bit, uint32_t bitCount)
{
    // An existing name keeps its array, so the bitCount of later calls has no effect.
    auto [entry, added] = map.try_emplace(name);
    // Rounds up to whole bytes: a count of 10 gives (10 + 7) / 8 = 2. The cast keeps the addition
    // from wrapping for counts near the 32-bit limit.
    if (added)
        entry->second.assign((static_cast<size_t>(bitCount) + 7) / 8, 0);
    // The bound is checked by byte: with 2 bytes, bit 15 still fits (15 / 8 = 1) and bit 16 is
    // dropped.
    if (bit / 8 < entry->second.size())
        Vantrell::Util::Bitfield(entry->second.data()).Set(bit);
}

bool ArchiveMapContains(const ArchiveMap& map, const std::string& name, uint32_t bit)
{
    // Uses find, as a lookup with [] would add an entry for each name asked about.
    const auto found = map.find(name);
    if (found == map.end() || bit / 8 >= found->second.size())
        return false;
    // Bitfield takes a pointer to mutable bytes, hence the cast; the bit is tested here and not
    // changed.
    return Vantrell::Util::Bitfield(const_cast<uint8_t*>(found->second.data())).Test(bit) != 0;
}

void ArchiveMapClear(ArchiveMap& map)
{
    map.clear();
}

std::string GetFileNameForArchiveHandle(uint64_t archive)
{
    // Zero is not a handle but the way to ask for a file in whichever open archive has it, so
    // there is no name to look up.
    if (archive == 0)
        return "<any>";
    return ArchiveNameOf(archive);
}

// ---- TSRArchive

TSRArchive::~TSRArchive()
{
    Close();
}

std::string TSRArchive::Name() const
{
    return GetFileNameForArchiveHandle(handle_);
}

InstallerStatus TSRArchive::Open(const std::string& path, int32_t priority, uint32_t flags)
{
    const std::string name = ToPosixPath(path);
    // A second open is refused because it would replace handle_ and leave the first archive with
    // no one to close it.
    if (IsOpen())
        return Error(kInstallerCategoryMessage,
                     FormatInstallerMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (TSRArchive::Open)", name,
                                            Name()));
    uint64_t handle = 0;
    // The library gets the path as the caller wrote it; the converted name serves the messages.
    if (!SFileOpenArchive(path.c_str(), priority, flags | 0x8000u, &handle)) {
        // Read before the file type is asked for, so that this check cannot replace the error
        // being reported.
        const uint32_t error = SFileGetLastError();
        // Updated on failure alone, to tell a missing archive from one that is there but cannot be
        // opened. After a success it keeps its earlier value.
        fileExists_ = Vantrell::File::GetFileType(path.c_str()) != 0;
        return Error(108, FormatInstallerMessage("{Error%dOpening%s} {ContactTechSupport} (TSRArchive::Open)",
                                                 static_cast<int>(error), name));
    }
    handle_ = handle;
    return InstallerStatus();
}

InstallerStatus TSRArchive::Close()
{
    if (!IsOpen())
        return InstallerStatus();
    // The name is looked up through the handle, so it has to be fetched before the archive is
    // closed.
    const std::string name = ToPosixPath(Name());
    const uint64_t handle = handle_;
    // Cleared before the close, so a failed close is not tried again by the destructor and the
    // holder can open another archive.
    handle_ = 0;
    if (!SFileCloseArchive(handle))
        return Error(108, FormatInstallerMessage("{Error%dClosing%s} {ContactTechSupport} (TSRArchive::Close/SFileCloseArchive)",
                                                 static_cast<int>(SFileGetLastError()), name));
    return InstallerStatus();
}

// ---- TSRFile

TSRFile::~TSRFile()
{
    Close(*this);
}

InstallerStatus TSRFile::OpenFromArchive(const std::string& name, const uint8_t* selector, uint64_t archive,
                                         uint32_t flags, HSFile** file, uint64_t sizeLimit, uint16_t locale)
{
    // Stands in for a null selector, so the library is handed a pointer to 16 bytes in either
    // case.
    static const uint8_t kNoSelector[16] = {};
    if (archive == 0)
        flags |= SFILE_OPEN_ANY_ARCHIVE;
    *file = nullptr;
    if (!SFileOpenFileEx(archive, name.c_str(), selector ? selector : kNoSelector, locale, flags, file, sizeLimit)) {
        *file = nullptr;
        return Error(108, FormatInstallerMessage(
                              "{Error%dOpening%sInArchive%s} {ContactTechSupport} (TSRFile::OpenFromArchive)",
                              static_cast<int>(SFileGetLastError()), ToPosixPath(name),
                              ToPosixPath(GetFileNameForArchiveHandle(archive))));
    }
    return InstallerStatus();
}

InstallerStatus TSRFile::Open(TSRFile& holder, const std::string& name, const uint8_t* selector, uint64_t archive,
                              uint64_t sizeLimit)
{
    // Unlike the other two holders, this one closes what it has and goes on. The old file is gone
    // even when the new open fails.
    if (holder.IsOpen())
        Close(holder);
    // Opened into a local first, so the holder's two fields change together and on success alone.
    HSFile* file = nullptr;
    InstallerStatus status = OpenFromArchive(name, selector, archive, 0, &file, sizeLimit);
    if (status.IsFailure())
        return status;
    holder.file_ = file;
    holder.archive_ = archive;
    return status;
}

InstallerStatus TSRFile::Open(TSRFile& holder, const std::string& name, uint64_t archive)
{
    return Open(holder, name, nullptr, archive, UINT64_MAX);
}

InstallerStatus TSRFile::Close(TSRFile& holder)
{
    // Closing an empty holder does nothing, which lets the destructor and Open call this freely.
    // The library's answer to the close is not passed on.
    if (holder.file_)
        SFileCloseFile(holder.file_);
    holder.file_ = nullptr;
    holder.archive_ = 0;
    return InstallerStatus();
}

std::string TSRFile::GetFileName(const TSRFile& holder)
{
    if (!holder.file_)
        return {};
    char buffer[1024];
    if (!SFileGetFileNameCopy(holder.file_, buffer, sizeof buffer))
        return {};
    return buffer;
}

std::string TSRFile::GetArchiveName(const TSRFile& holder)
{
    // Zero means a closed holder, but also a file opened over all archives: which archive supplied
    // it is not recorded, so that case gives "<unknown>" too.
    if (holder.archive_ == 0)
        return "<unknown>";
    return ArchiveNameOf(holder.archive_);
}

// ---- InstallerFile

InstallerFile::~InstallerFile()
{
    Close();
}

// Tries up to three times: at once, after the elevated agent repaired the file's permissions, and
// after it repaired the folder's. A canceled or disabled elevation ends the call early with its
// own status; otherwise a lasting failure becomes error 108.
InstallerStatus InstallerFile::Create(const std::string& path)
{
    const std::string name = ToPosixPath(path);
    if (IsOpen())
        return Error(kInstallerCategoryMessage,
                     FormatInstallerMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Create)",
                                            name, path_));
    // The result is not checked: if a folder is still missing, the creation below fails and
    // reports it.
    Vantrell::File::CreateParentDirectories(name.c_str());
    HSFile* file = CreateOnce(name);

    // Answers 1 and 2 of the elevated agent end the creation; 3 asks for one more attempt.
    auto escalate = [&](int answer, const char* disabledText, InstallerStatus* result) {
        // Besides the returned status, the whole install is marked failed and the error code is
        // set for the interface. True tells Create to return the result at once.
        if (answer == Agent::Admin::kResultCanceled) {
            InstallerEngine::Instance().SetFailed();
            SetInstallerError(2160, "");
            *result = InstallerStatus(CANCEL, "Elevation canceled", DefaultInstallerCategory());
            return true;
        }
        if (answer == Agent::Admin::kResultDisabled) {
            InstallerEngine::Instance().SetFailed();
            SetInstallerError(2601, "");
            *result = InstallerStatus(ERROR, disabledText, DefaultInstallerCategory());
            return true;
        }
        // Any other answer leaves file null without a new attempt, and Create moves on to its next
        // step.
        if (answer == Agent::Admin::kResultDone)
            file = CreateOnce(name);
        return false;
    };

    InstallerStatus result;
    // Repairing the file's own permissions makes sense when something exists at the path; for a
    // new name the folder is the first suspect.
    if (!file && Vantrell::File::GetFileType(name.c_str()) != 0) {
        if (escalate(Agent::Admin::FixFilePermissions(name), "SecondLogon disabled", &result))
            return result;
    }
    // Also runs when the first repair did not help, so one creation can send two commands to the
    // agent.
    if (!file) {
        char folder[1024];
        Vantrell::String::SplitPath(name.c_str(), folder, sizeof folder, nullptr, 0);
        // The folder part is empty for a bare file name, and then there is nothing to repair.
        if (folder[0] && Vantrell::File::IsDirectory(folder)) {
            if (escalate(Agent::Admin::FixFolderPermissions(folder), "SecondLogon Disabled", &result))
                return result;
        }
    }
    if (!file)
        return Error(108, FormatInstallerMessage("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", name));
    // Set together and on success alone, because IsOpen goes by the path and the other methods
    // then use the handle.
    file_ = file;
    path_ = name;
    return InstallerStatus();
}

InstallerStatus InstallerFile::Open(const std::string& path)
{
    const std::string name = ToPosixPath(path);
    if (IsOpen())
        return Error(kInstallerCategoryMessage,
                     FormatInstallerMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)", name,
                                            path_));
    HSFile* file = nullptr;
    // A file that may not be written can still be opened for reading this way.
    if (!SFileOpenFile(0, name.c_str(), kOpenReadWrite, &file)) {
        file = nullptr;
        if (!SFileOpenFile(0, name.c_str(), kOpenRead, &file))
            return Error(108, FormatInstallerMessage("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", name));
    }
    file_ = file;
    path_ = name;
    return InstallerStatus();
}

InstallerStatus InstallerFile::Read(uint32_t size, void* buffer)
{
    if (!IsOpen())
        return Error(108, FormatInstallerMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Read)"));
    // No byte count is asked for, so the caller must not request more than is left. Asking for 100
    // bytes near the end of an 11-byte file gives the media error, with the path as the category's
    // detail.
    if (!SFileReadFile(file_, buffer, size, nullptr, 0))
        return InstallerStatus(
            ERROR,
            FormatInstallerMessage("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                   static_cast<int>(Vantrell::File::GetLastError()), path_, GetMediaNameForPath(path_)),
            Category(102, path_));
    return InstallerStatus();
}

InstallerStatus InstallerFile::Overwrite(uint32_t size, const void* data)
{
    if (!IsOpen())
        return Error(108, FormatInstallerMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Overwrite)"));
    return Overwrite(file_, path_, size, data);
}

// Works on a handle the caller owns; the name serves the error message and nothing is closed here.
InstallerStatus InstallerFile::Overwrite(HSFile* handle, const std::string& name, uint32_t size, const void* data)
{
    if (!System_Tessar::IOUnit::Write(handle, data, size))
        return Error(104, FormatInstallerMessage("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                                 ToPosixPath(name)));
    return InstallerStatus();
}

InstallerStatus InstallerFile::GetFileSize(uint32_t& size)
{
    if (!IsOpen())
        return Error(108, FormatInstallerMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::GetFileSize)"));
    const int64_t length = System_Tessar::IOUnit::GetSize(file_);
    if (length < 0)
        return Error(108, FormatInstallerMessage("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                                 static_cast<int>(Vantrell::File::GetLastError()), path_));
    // The size is capped, not cut to its low bits. A file of 4294967295 bytes succeeds with that
    // size; one byte more gives the same number with a warning.
    if (length > 0xFFFFFFFFll) {
        size = 0xFFFFFFFFu;
        return InstallerStatus(
            WARNING,
            FormatInstallerMessage("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", path_, size),
            DefaultInstallerCategory());
    }
    size = static_cast<uint32_t>(length);
    return InstallerStatus();
}

InstallerStatus InstallerFile::Resize(uint32_t size)
{
    if (!IsOpen())
        return Error(108, FormatInstallerMessage("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Resize)"));
    if (!System_Tessar::IOUnit::SetSize(file_, size)) {
        // Saved before the free space is queried, which could set a new error.
        const int error = static_cast<int>(Vantrell::File::GetLastError());
        // How many bytes the disk is short of, in signed 64-bit numbers as the result can be
        // negative. Asking for 5000000 with 2000000 free gives 3000000; with enough space free the
        // detail is 0, since the cause lies elsewhere.
        const long long missing =
            static_cast<long long>(size) - static_cast<long long>(Vantrell::File::GetFreeSpace(path_.c_str()));
        return InstallerStatus(
            ERROR,
            FormatInstallerMessage("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)", error,
                                   path_, size),
            Category(105, FormatString("%lld", missing > 0 ? missing : 0)));
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::Close()
{
    if (!IsOpen() && !file_)
        return InstallerStatus();
    InstallerStatus status;
    // The message needs path_, so the fields are cleared afterwards. They are cleared even when
    // the close fails, so it is not repeated.
    if (file_ && !SFileCloseFile(file_))
        status = Error(kInstallerCategoryMessage,
                       FormatInstallerMessage("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                              static_cast<int>(Vantrell::File::GetLastError()), path_));
    file_ = nullptr;
    path_.clear();
    return status;
}

InstallerStatus ReadWholeFile(const std::string& path, ByteBuffer& buffer)
{
    // Closes itself on the early returns below.
    InstallerFile file;
    InstallerStatus status = file.Open(path);
    if (status.IsFailure())
        return status;
    uint32_t size = 0;
    status.Keep(file.GetFileSize(size));
    // A warning is raised to an error because the buffer is not filled; an error from GetFileSize
    // is returned unchanged.
    if (status.code >= WARNING) {
        // 4 GiB or more: the size is only a bound, and nothing that large is read whole.
        if (status.code == WARNING)
            status = InstallerStatus(ERROR, status.message, DefaultInstallerCategory());
        return status;
    }
    if (!buffer.Resize(size)) {
        status.Keep(Error(105, FormatInstallerMessage("{Error%dGettingSizeOf%s} {ContactTechSupport} (ReadWholeFile)", 8,
                                                      ToPosixPath(path))));
        return status;
    }
    // An empty file succeeds with an empty buffer and no read call.
    if (size > 0) {
        const InstallerStatus read = file.Read(size, buffer.data);
        if (read.IsFailure())
            buffer.Resize(0);
        status.Keep(read);
    }
    // Closed explicitly so that a failure counts in the result; the destructor would drop it.
    status.Keep(file.Close());
    return status;
}
