/*
 * Finds numbered copies of an application bundle in the folder that holds it, and deletes old
 * ones. Find splits the bundle path into folder and name, and Walk then checks each sibling folder
 * by kind, by the bundle inside it and by number, collecting the matches and the best one in
 * result_. RemoveOldCopies works on that result, so Find has to run first; without a best copy it
 * does nothing.
 */
#include "Agent/Products/AppBundle.h"

#include "System/Platform/BeneathPath.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace Agent {

namespace {
bool StartsWithI(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Vantrell::String::EqualNI(text.c_str(), prefix.c_str(), prefix.size());
}

// Also true when nothing follows `from`, which is how "Game." comes to be copy number 0.
bool AllDigits(const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// 14 days are 1,209,600 seconds, here in nanoseconds. The LL on the first factor makes the whole
// product 64-bit.
constexpr Vantrell::Time::Timestamp kCopyAge = 14LL * 24 * 3600 * 1000000000LL;
} // namespace

// The specific prefixes must be tested first, because "Game.beta.3" also starts with "Game.". Any
// other word, as in "Game.foo.3", counts as a release.
int32_t AppBundle::ClassifyCopy(const std::string& name, const std::string& entry)
{
    if (StartsWithI(entry, name + ".beta."))
        return kCopyBeta;
    if (StartsWithI(entry, name + ".ptr."))
        return kCopyTest;
    if (StartsWithI(entry, name + "."))
        return kCopyRelease;
    return 0;
}

int32_t AppBundle::ParseCopyNumber(const std::string& name, const std::string& entry)
{
    // The name is taken literally (it may hold pattern characters); then one optional word
    // and a dot, then only digits.
    if (!StartsWithI(entry, name + "."))
        return -1;
    const size_t rest = name.size() + 1;
    size_t digits = rest;
    // With the name "Game", `rest` is 5. "Game.12" is all digits from there and gives 12; in
    // "Game.beta.12" the next dot is at 9, so the digits start at 10 and give 12 too.
    if (!AllDigits(entry, rest)) {
        const size_t dot = entry.find('.', rest);
        // Refuses "Game.12a", which has no second dot, and "Game..5", whose word is empty.
        if (dot == std::string::npos || dot == rest)
            return -1;
        for (size_t i = rest; i < dot; ++i)
            if (!IsWordCharacter(entry[i]))
                return -1;
        if (!AllDigits(entry, dot + 1))
            return -1;
        digits = dot + 1;
    }
    return std::atoi(entry.c_str() + digits);
}

// `folder` must end in "/", because entry names are appended to it directly. Matches are added to
// result_, which is not cleared first.
void AppBundle::Walk(const std::string& folder)
{
    const SearchFlags mask = mode_ == 0 ? kCopyRelease : mode_;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..")
            continue;
        struct stat st {};
        // lstat, so a symbolic link to a folder is not taken for a copy. The bundle inside is
        // checked with stat, which does follow a link.
        if (::lstat((folder + entryName).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const int32_t kind = ClassifyCopy(name_, entryName);
        // Kind 0 is skipped under every mask, even kCopyAll, since 0 & -1 is 0.
        if ((kind & mask) == 0)
            continue;
        const std::string candidate = folder + entryName + "/" + name_ + ".app";
        struct stat bundle {};
        if (::stat(candidate.c_str(), &bundle) != 0 || !S_ISDIR(bundle.st_mode))
            continue;
        const int32_t number = ParseCopyNumber(name_, entryName);
        if (number < 0)
            continue;
        // A path of 1023 characters or more is still listed in `copies` but cannot become the best
        // one, so Found() may be false although copies exist.
        if (number > result_.bestNumber && candidate.size() < 1023) {
            result_.bestNumber = number;
            result_.bestKind = kind;
            result_.bestPath = candidate;
        }
        result_.copies[number] = {candidate, kind};
    }
    ::closedir(dir);
}

void AppBundle::Find(const char* bundlePath)
{
    if (bundlePath == nullptr)
        return;
    const std::string path = bundlePath;
    const size_t slash = path.find_last_of('/');
    // "/Apps/Game.app" gives the folder "/Apps/" and the name "Game"; a bare "Game.app" is looked
    // up in "./".
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name_.find_last_of('.');
    if (dot != std::string::npos)
        name_.erase(dot);
    Walk(folder);
    // The fallback leaves mode_ at kCopyAll, so a later Find on the same object accepts every kind
    // at once.
    if (result_.copies.empty() && mode_ == 0) {
        mode_ = kCopyAll;
        Walk(folder);
    }
}

bool AppBundle::IsCopyOld(const std::string& path)
{
    struct stat st {};
    // A copy that cannot be examined counts as not old and therefore stays.
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // The file time counts from the POSIX epoch; the offset moves it to the epoch of GetTimestamp
    // before the two are compared.
    const Vantrell::Time::Timestamp modified =
        (static_cast<int64_t>(st.st_mtim.tv_sec) - Vantrell::Time::kPosixEpochOffsetSeconds) *
            Vantrell::Time::kNanosecondsPerSecond +
        st.st_mtim.tv_nsec;
    return modified <= Vantrell::Time::GetTimestamp() - kCopyAge;
}

bool AppBundle::RemoveOldCopies()
{
    if (!Found())
        return true;
    const std::map<int32_t, AppBundleResult::Copy> copies = result_.copies;
    int32_t kept = 0;
    // The map is sorted by number, so walking it backwards meets the newest copies first. With 4,
    // 5, 6 and 7 of the best kind, 7 and 6 stay whatever their age, and only 5 and 4 go on to the
    // age check.
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        if (it->second.kind != result_.bestKind)
            continue;
        if (kept < 2) {
            ++kept;
            continue;
        }
        if (!IsCopyOld(it->second.path))
            continue;
        // The copy folder: the bundle path without "/<name>.app".
        const std::string copyFolder = it->second.path.substr(0, it->second.path.find_last_of('/'));
        // For "/Apps/Game.5/Game.app" the copy folder is "/Apps/Game.5", the parent "/Apps" and
        // the leaf "Game.5".
        const size_t slash = copyFolder.find_last_of('/');
        const std::string parent = slash == 0 ? "/" : copyFolder.substr(0, slash);
        const std::string leaf = copyFolder.substr(slash + 1);
        const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0)
            return false;
        struct stat st {};
        // From here on the copy is addressed by its leaf name relative to the open parent, so a
        // later change to the parent's path does not redirect the deletion.
        const bool isFolder = ::fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        struct stat marker {};
        bool marked = false;
        if (isFolder) {
            const int copyFd = ::openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (copyFd >= 0) {
                // The marker must itself be a regular file; a link of that name does not count.
                marked = ::fstatat(copyFd, kCopyMarkerName, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode);
                ::close(copyFd);
            }
        }
        // A copy without the marker is left in place and counts as success, so the loop goes on to
        // the next one.
        bool removed = true;
        if (marked)
            removed = Vantrell::Platform::RemoveTreeAt(parentFd, leaf.c_str());
        ::close(parentFd);
        if (!removed)
            return false;
    }
    return true;
}

} // namespace Agent
