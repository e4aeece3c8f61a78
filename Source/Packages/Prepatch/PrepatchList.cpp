/*
 * Opens an archive, checks its signature against the configured key and carries out the commands
 * of its "prepatch.lst" in order. ApplyPrepatchList owns the archive handle and the list buffer
 * and hands each command's name to a Walk. The Walk writes a failure straight into the shared
 * PrepatchResult, and the loop ends once the status is no longer kPrepatchRunning. Extract records
 * the identity of the file it wrote, and Execute looks that record up, so a file's extract line
 * has to come before its execute line.
 */
#include "Packages/Prepatch/PrepatchList.h"

#include "Packages/Tessar/ArchiveSignature.h"
#include "Packages/Tessar/SFile.h"
#include "System/Memory.h"
#include "System/Platform/BeneathPath.h"
#include "System/Process.h"
#include "System/Platform/FileSync.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using Vantrell::Platform::WriteAll;

#ifndef VANTRELL_PREPATCH_KEY
#define VANTRELL_PREPATCH_KEY ""
#endif

namespace Kestrow {

namespace {

constexpr size_t kNameMax = 4096;

// An unset and an empty variable both fall back to the build setting. A variable whose text does
// not parse does not fall back: the call returns false.
bool SigningKey(Vantrell::Tessar::ArchivePublicKey* key)
{
    const char* text = std::getenv(kPrepatchKeyVariable);
    if (!text || !*text)
        text = VANTRELL_PREPATCH_KEY;
    return *text && Vantrell::Tessar::ParsePublicKeyText(text, key);
}

// A command's name as a relative path beneath the folder ('/' separators); false for one that
// could leave it or that holds a control character.
bool CheckName(const std::string& name, std::string* relative)
{
    // Read as unsigned char, so bytes from 0x80 up, as in UTF-8 names, pass; as negative char
    // values they would fall below 0x20.
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    // Splitting and joining gives one spelling per file: "Tools\tool" and "Tools/tool" both become
    // "Tools/tool", so an execute finds the record of an extract that was written the other way.
    std::string folders, leaf;
    if (!Vantrell::Platform::SplitRelativePath(name, kNameMax, &folders, &leaf))
        return false;
    *relative = folders.empty() ? leaf : folders + "/" + leaf;
    return true;
}

// Owns one descriptor and closes it at the end of the scope, which covers the early returns in
// Walk. A negative value means there is nothing to close. A copy would close the same number
// twice, hence the deleted copy operations.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

using FileId = std::pair<dev_t, ino_t>;

// Carries the state of one run from command to command. The result and the archive are borrowed:
// both must stay valid while the Walk is in use, and it does not close the archive.
class Walk {
public:
    Walk(PrepatchResult* result, uint64_t archive) : result_(result), archive_(archive)
    {
        // An archive path without a separator, such as "patch.tsr", leaves targetFolder empty; the
        // root is then the current directory.
        root_ = result->targetFolder.empty() ? "." : result->targetFolder;
    }

    void Extract(const std::string& name);
    void Execute(const std::string& name);
    void Delete(const std::string& name);

private:
    void Fail(int32_t status, std::string message)
    {
        result_->status = status;
        result_->message = std::move(message);
    }
    std::string PathOf(const std::string& relative) const { return result_->targetFolder + relative; }

    PrepatchResult* result_;
    uint64_t archive_;
    std::string root_;
    std::map<std::string, FileId> extracted_; // written by this run, by relative path
};

void Walk::Extract(const std::string& name)
{
    if (name.empty())
        return Fail(kPrepatchExtractFailed, "");
    std::string relative;
    if (!CheckName(name, &relative))
        return Fail(kPrepatchExtractFailed, name);
    void* buffer = nullptr;
    uint32_t size = 0;
    // The archive is asked for the name as the list spells it; the normalised one is for the disk.
    if (!SFileLoadFile(archive_, name.c_str(), &buffer, &size, 0, 0))
        return Fail(kPrepatchExtractFailed, result_->archivePath);
    std::string leaf;
    Fd parent(Vantrell::Platform::OpenParentBeneath(root_, relative, kNameMax, &leaf, true));
    bool written = false;
    FileId id{};
    if (parent.Get() >= 0) {
        // A new file under a name of its own, renamed over the target once complete: a link in
        // the target's place is replaced, never written through.
        static std::mt19937_64 random(std::random_device{}());
        std::string temporary;
        int fd = -1;
        // O_EXCL makes a name that is taken fail with EEXIST, and that error alone leads to
        // another try with a new random suffix.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            char suffix[40];
            std::snprintf(suffix, sizeof suffix, ".prepatch-%016llx", static_cast<unsigned long long>(random()));
            // At most 1 + 200 + 26 = 227 bytes, which stays below the usual limit of 255 for a
            // file name however long the leaf is.
            temporary = "." + leaf.substr(0, 200) + suffix;
            fd = openat(parent.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd >= 0) {
            struct stat info {};
            // Synced before the rename, so that after a crash the target's name does not stand for
            // data that never reached the disk.
            written = WriteAll(fd, static_cast<const uint8_t*>(buffer), size) && fsync(fd) == 0 &&
                      fstat(fd, &info) == 0;
            // A rename keeps device and inode, so the identity taken from the temporary file is
            // also that of the target.
            id = {info.st_dev, info.st_ino};
            close(fd);
            written = written && renameat(parent.Get(), temporary.c_str(), parent.Get(), leaf.c_str()) == 0;
            if (!written)
                unlinkat(parent.Get(), temporary.c_str(), 0);
        }
    }
    Vantrell::Memory::FreeChecked(buffer);
    if (!written)
        return Fail(kPrepatchExtractFailed, PathOf(relative));
    // A second extract of the same name replaces the record, as it replaced the file.
    extracted_[relative] = id;
}

void Walk::Execute(const std::string& name)
{
    if (name.empty())
        return Fail(kPrepatchExecuteFailed, "");
    std::string relative;
    if (!CheckName(name, &relative))
        return Fail(kPrepatchExecuteFailed, name);
    const std::string path = PathOf(relative);
    // Only what this run took from the authenticated archive runs, and only while the file in
    // its place is still that one.
    const auto found = extracted_.find(relative);
    if (found == extracted_.end())
        return Fail(kPrepatchExecuteFailed, path);
    std::string leaf;
    Fd parent(Vantrell::Platform::OpenParentBeneath(root_, relative, kNameMax, &leaf));
    Fd file(parent.Get() >= 0 ? openat(parent.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    struct stat info {};
    // Identity check and mode change both go through the open descriptor, so they concern the same
    // file. Extract created it as 0644, without the execute bit.
    if (file.Get() < 0 || fstat(file.Get(), &info) != 0 || FileId{info.st_dev, info.st_ino} != found->second ||
        fchmod(file.Get(), 0755) != 0)
        return Fail(kPrepatchExecuteFailed, path);
    if (!Vantrell::Process::LaunchPath(path.c_str(), {}, nullptr, false, nullptr))
        return Fail(kPrepatchExecuteFailed, path);
}

void Walk::Delete(const std::string& name)
{
    if (name.empty())
        return Fail(kPrepatchDeleteFailed, "");
    std::string relative;
    if (!CheckName(name, &relative))
        return Fail(kPrepatchDeleteFailed, name);
    std::string leaf;
    Fd parent(Vantrell::Platform::OpenParentBeneath(root_, relative, kNameMax, &leaf));
    // The errno tested below comes from OpenParentBeneath, so no call that may change it belongs
    // in between.
    if (parent.Get() < 0) {
        // A missing folder holds nothing to delete; a link on the way is refused.
        if (errno != ENOENT && errno != ENOTDIR)
            Fail(kPrepatchDeleteFailed, PathOf(relative));
        return;
    }
    struct stat info {};
    // A file that is already gone counts as deleted. A link in its place is not followed here, and
    // unlinkat removes the link itself.
    if (fstatat(parent.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return;
    if (unlinkat(parent.Get(), leaf.c_str(), 0) != 0)
        Fail(kPrepatchDeleteFailed, PathOf(relative));
}

} // namespace

PrepatchResult ApplyPrepatchList(const char* archivePath, uint32_t skipFlags)
{
    PrepatchResult result;
    result.archivePath = archivePath ? archivePath : "";
    result.skipFlags = skipFlags;
    uint64_t archive = 0;
    if (result.archivePath.empty() || !SFileOpenArchive(result.archivePath.c_str(), 0, 0, &archive)) {
        result.status = kPrepatchOpenFailed;
        result.message = result.archivePath;
        return result;
    }
    Vantrell::Tessar::ArchivePublicKey key;
    int32_t level = 0;
    // A successful call is not enough: the level it reports must also reach kAuthVerified.
    if (!SigningKey(&key) ||
        !SFileAuthenticateArchiveEx(archive, &level, key.modulus, sizeof key.modulus, key.exponent, sizeof key.exponent,
                                    Vantrell::Tessar::kDefaultSignatureTag) ||
        level < Vantrell::Tessar::kAuthVerified) {
        SFileCloseArchive(archive);
        result.status = kPrepatchNotAuthentic;
        result.message = result.archivePath;
        return result;
    }
    // The separator stays in the folder, so PathOf can append a name directly: "/g/patch.tsr"
    // gives "/g/".
    const size_t separator = result.archivePath.find_last_of("/\\");
    if (separator != std::string::npos)
        result.targetFolder = result.archivePath.substr(0, separator + 1);

    void* buffer = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(archive, "prepatch.lst", &buffer, &size, 1, 0)) {
        SFileCloseArchive(archive);
        result.status = kPrepatchNoList;
        result.message = result.archivePath;
        return result;
    }
    // The view points into the buffer, which is why the buffer is freed only after the loop.
    const std::string_view text(static_cast<const char*>(buffer), size);
    Walk walk(&result, archive);
    for (size_t at = 0; at < text.size() && text[at] != '\0' && result.status == kPrepatchRunning;) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos)
            break; // text after the last "\r\n" is not a line
        const std::string_view line = text.substr(at, end - at);
        // Moves past both bytes of "\r\n": for "delete a\r\n" at 0, end is 8 and the next line
        // starts at 10.
        at = end + 2;
        // The keywords include their space, so the line "extract " yields an empty name, which the
        // command then refuses.
        const auto rest = [&](std::string_view keyword) { return std::string(line.substr(keyword.size())); };
        if (line.starts_with("extract ")) {
            if (!(skipFlags & kSkipExtract))
                walk.Extract(rest("extract "));
        } else if (line.starts_with("execute ")) {
            if (!(skipFlags & kSkipExecute))
                walk.Execute(rest("execute "));
        } else if (line.starts_with("delete ")) {
            if (!(skipFlags & kSkipDelete))
                walk.Delete(rest("delete "));
        }
    }
    Vantrell::Memory::FreeChecked(buffer);
    SFileCloseArchive(archive);
    // Still running means that no command failed, which also holds for a list without commands or
    // with all of them skipped.
    if (result.status == kPrepatchRunning) {
        result.status = kPrepatchDone;
        result.message.clear();
    }
    return result;
}

} // namespace Kestrow
