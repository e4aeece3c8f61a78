// ".agent.db": the product file in the install folder by which an existing install is
// recognised. Written atomically (temporary file, fsync, rename, fsync of the folder) with
// mode 0644; read only when it is a regular file of the agent's user (or root) that nobody
// else can write, no larger than kMaxAgentDbBytes.
#include "Agent/Products/Product.h"

#include "Agent/Core/AgentLog.h"
#include "System/Platform/FileSync.h"
#include "System/Strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

using Vantrell::Platform::WriteAll;

namespace Agent {

namespace {

// 16 MiB, that is 16,777,216 bytes. A file of exactly this size is still read, because
// ReadTrustedFile refuses only larger ones; the limit also bounds the buffer it allocates from the
// file's reported size.
constexpr off_t kMaxAgentDbBytes = 16 * 1024 * 1024;

// Puts the new text in a temporary file beside the target and renames it over the target, so a
// reader opens either the whole old file or the whole new one. Both names must lie in the same
// folder, since rename cannot cross file systems. On false the old file is untouched.
bool ReplaceFile(const std::string& path, const std::string& text)
{
    const size_t slash = path.find_last_of('/');
    // "a/b/x" gives "a/b", "/x" gives "/" and a bare "x" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the six X in the string itself, so from here on `temporary` holds the real
    // name that rename and unlink need.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file with mode 0600, hence the fchmod. The text must be flushed before
    // the rename below; otherwise a crash could leave the final name on a file whose content never
    // reached the disk.
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, text) && Vantrell::Platform::FullSync(fd);
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is a change to the folder, so the folder is flushed as well. A failure here is
    // ignored: the new file is already in place under its name.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        Vantrell::Platform::FullSync(dir);
        ::close(dir);
    }
    return true;
}

// The file's text, or false (logged) when it is missing, no regular file, a link, owned by
// another user, writable by group or others, or too large.
bool ReadTrustedFile(const std::string& path, std::string& text)
{
    // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from hanging
    // on a FIFO without a writer; the file type can only be checked afterwards on the descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A file that does not exist is the one open failure that leaves no log line.
        if (errno != ENOENT)
            Log(kAgentErrorsLogFile, 0, "Product file %s cannot be opened (%s).\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    const char* refusal = nullptr;
    // The checks use fstat on the open descriptor, so they describe the very file that is read
    // below, even if the path is replaced meanwhile. The first failing check supplies the log
    // text.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refusal = "is no regular file";
    else if (st.st_uid != ::geteuid() && st.st_uid != 0)
        refusal = "belongs to another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "is writable by others";
    else if (st.st_size > kMaxAgentDbBytes)
        refusal = "is too large";
    if (refusal != nullptr) {
        Log(kAgentErrorsLogFile, 0, "Product file %s %s; it was not read.\n", path.c_str(), refusal);
        ::close(fd);
        return false;
    }
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    // Reads at most the size seen by fstat. A file that grows meanwhile is cut at that size; one
    // that shrinks ends the loop with a read of 0, and the resize below drops the unread zero
    // bytes.
    while (done < text.size()) {
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    text.resize(done);
    // An empty file, or one whose first read fails, gives false without a log line.
    return !text.empty();
}

} // namespace

// Wraps the product's state record as {"uid": ..., "config": {...}}, the two members ReadAgentDb
// insists on. The install folder is left out of the record; ReadAgentDb supplies its own.
bool Product::WriteAgentDb(const std::string& uidText)
{
    std::string path;
    if (!GetAgentDbPath(installDir, path))
        return false;
    json::Object record;
    WriteStateJson(record);
    // The file is readable by everybody: launch arguments of sessions may carry tickets.
    for (const char* name : {"install_dir", "sessions"}) {
        auto found = record.Find(name);
        if (found != record.End())
            record.Erase(found);
    }
    record["preinstalled"] = json::Boolean(true);
    json::Object outer;
    outer.Insert(json::Object::Member("uid", json::String(uidText)));
    outer.Insert(json::Object::Member("config", std::move(record)));
    std::string text;
    json::Writer::Write(outer, text);
    if (!ReplaceFile(path, text)) {
        Log(kAgentErrorsLogFile, 0, "Product file %s could not be written (%s).\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Copies install state only. Members such as installDir and supportedLocales are not touched, so a
// field added to Product does not travel from the product file until it is listed here.
void Product::TakeStateFrom(const Product& other)
{
    uid = other.uid;
    installedLocales = other.installedLocales;
    selectedLocale = other.selectedLocale;
    selectedAssetLocale = other.selectedAssetLocale;
    playable = other.playable;
    everPlayable = other.everPlayable;
    localBuild.downloadComplete = other.localBuild.downloadComplete;
    localBuild.patchApplicationComplete = other.localBuild.patchApplicationComplete;
    localBuild.stageComplete = other.localBuild.stageComplete;
    localBuild.backgroundDownloadAvailable = other.localBuild.backgroundDownloadAvailable;
    localBuild.backgroundDownloadComplete = other.localBuild.backgroundDownloadComplete;
    localBuild.baseline = other.localBuild.baseline;
    updateProgress = other.updateProgress;
    updatePlayableProgress = other.updatePlayableProgress;
    currentVersion = other.currentVersion;
    config.build = other.config.build;
    config.configUrl = other.config.configUrl;
    std::memcpy(config.torrentMd5, other.config.torrentMd5, 16);
    std::memcpy(config.mfilMd5, other.config.mfilMd5, 16);
    std::memcpy(config.configMd5, other.config.configMd5, 16);
    config.configText = other.config.configText;
    // Runs after the build, digests and text have been copied, and uses this object's own
    // `product`, which is not taken from `other`.
    config.Parse(product);
    RecomputeBinaryVersionPath();
}

// Takes over the state of an existing install if the file names one of `uids`. Every failure
// leaves this object as it was, except a foreign uid, which also clears the ever-playable flag.
bool Product::ReadAgentDb(const std::vector<std::string>& uids)
{
    std::string path, text;
    if (!GetAgentDbPath(installDir, path) || !ReadTrustedFile(path, text))
        return false;
    json::Object file;
    try {
        json::Reader::Read(file, text);
    } catch (const json::Exception&) {
        Log(kAgentErrorsLogFile, 0, "Product file %s is not JSON.\n", path.c_str());
        return false;
    }
    auto fileUid = file.Find("uid");
    auto fileConfig = file.Find("config");
    if (fileUid == file.End() || fileConfig == file.End() || !fileUid->element.IsString()) {
        Log(kAgentErrorsLogFile, 0, "Product file %s has no uid or config.\n", path.c_str());
        return false;
    }
    const std::string& named = fileUid->element.AsString().Value();
    bool accepted = false;
    // Case is ignored, and an empty list accepts no file.
    for (const std::string& candidate : uids)
        accepted = accepted || Vantrell::String::EqualI(candidate.c_str(), named.c_str());
    if (!accepted) {
        SetEverPlayable(false);
        return false;
    }
    // Read into a scratch record: configuration (programs, paths, actions) stays what the
    // instructions gave; only the install's state is taken over, and only when all of it read.
    json::UnknownElement stored = fileConfig->element;
    // WriteAgentDb leaves sessions out, but a file on disk may still hold them, in any spelling of
    // the name, so they are dropped before the record is loaded.
    if (stored.IsObject()) {
        json::Object& members = stored.AsObject();
        for (auto it = members.Begin(); it != members.End();)
            it = LowerCaseText(it->name) == "sessions" ? members.Erase(it) : std::next(it);
    }
    Scoped<Product> scratch(new Product(named, false));
    scratch->product = product;
    scratch->installDir = installDir;
    scratch->supportedLocales = supportedLocales;
    try {
        scratch->LoadRecord(stored);
    } catch (const json::Exception& error) {
        Log(kAgentErrorsLogFile, 0, "Product file %s could not be applied: %s\n", path.c_str(), error.what());
        return false;
    }
    TakeStateFrom(*scratch);
    // Must follow TakeStateFrom, which copies uid and everPlayable from the scratch product. The
    // file's own spelling of the uid is kept, and a matching file counts as proof that the install
    // was once playable.
    uid = named;
    everPlayable = true;
    return true;
}

} // namespace Agent
