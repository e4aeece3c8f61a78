/*
 * Finds the on-disk spelling of a path whose letter case may differ, trying exact names first and
 * searching folder listings only for components that miss. FindPathNoCase builds the result from
 * left to right and MatchInFolder supplies each inexact name, from a small shared cache when the
 * folder is unchanged. NoteEntryCreated keeps a cached listing current after the program adds an
 * entry. One mutex guards the cache, and it is not held while a folder is being read.
 */
#include "System/Platform/CaseInsensitivePath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace Vantrell::Platform {
namespace {

void AppendComponent(std::string& path, std::string_view component)
{
    if (!path.empty() && path.back() != '/')
        path += '/';
    path.append(component);
}

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 names outside ASCII must
// match exactly.
std::string Fold(std::string_view name)
{
    std::string folded(name);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// Listings of recently searched folders: folded name to the name on disk (the first in
// byte order when several differ only in case). A listing is used while the folder's
// identity and its modification and change times are those seen when it was read, so a
// folder changed by anyone is read again; entries made through NoteEntryCreated are added
// to the listing instead, so that making many files in one folder stays linear.
struct FolderListing {
    std::string folder;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    std::unordered_map<std::string, std::string> names;
    uint64_t lastUse = 0;
};

constexpr size_t kMaxListings = 8;
// Guards gListings and gUseCounter. FindListing and StoreListing do not lock, so their callers
// must hold it, and a pointer from FindListing is good only until the lock is released, since a
// later store may overwrite its slot.
std::mutex gListingMutex;
std::vector<FolderListing> gListings;
uint64_t gUseCounter = 0;

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Device and inode catch a different folder put at the same path; the two times catch entries
// added, removed or renamed.
bool Matches(const FolderListing& listing, const struct stat& info)
{
    return listing.device == info.st_dev && listing.inode == info.st_ino && SameTime(listing.modified, info.st_mtim) &&
           SameTime(listing.changed, info.st_ctim);
}

FolderListing* FindListing(const std::string& folder)
{
    for (FolderListing& listing : gListings)
        if (listing.folder == folder)
            return &listing;
    return nullptr;
}

// Replaces the listing of the same folder if there is one, so a folder has one slot. Otherwise it
// fills a free slot, and with all eight taken it overwrites the one with the smallest lastUse.
void StoreListing(FolderListing&& fresh)
{
    fresh.lastUse = ++gUseCounter;
    if (FolderListing* old = FindListing(fresh.folder)) {
        *old = std::move(fresh);
        return;
    }
    if (gListings.size() < kMaxListings) {
        gListings.push_back(std::move(fresh));
        return;
    }
    auto oldest = std::min_element(gListings.begin(), gListings.end(),
                                   [](const FolderListing& a, const FolderListing& b) { return a.lastUse < b.lastUse; });
    *oldest = std::move(fresh);
}

// The entry of `folder` whose name equals `name` without regard to case; false when none.
bool MatchInFolder(const std::string& folder, std::string_view name, std::string* match)
{
    // An empty folder text stands for the current directory when calling the system, but the cache
    // key stays empty.
    const std::string opened = folder.empty() ? "." : folder;
    struct stat info;
    if (::stat(opened.c_str(), &info) != 0)
        return false;
    const std::string key = Fold(name);
    {
        std::lock_guard<std::mutex> lock(gListingMutex);
        if (FolderListing* listing = FindListing(folder); listing && Matches(*listing, info)) {
            listing->lastUse = ++gUseCounter;
            const auto found = listing->names.find(key);
            if (found == listing->names.end()) {
                // No system call failed on this path, so errno is set by hand for the caller.
                errno = ENOENT;
                return false;
            }
            *match = found->second;
            return true;
        }
    }
    // Read the folder; the times were taken before, so a change while reading makes the
    // listing stale at once.
    DIR* dir = ::opendir(opened.c_str());
    if (!dir)
        return false;
    FolderListing fresh;
    fresh.folder = folder;
    fresh.device = info.st_dev;
    fresh.inode = info.st_ino;
    fresh.modified = info.st_mtim;
    fresh.changed = info.st_ctim;
    while (dirent* entry = ::readdir(dir)) {
        // A new key starts with an empty string, which marks it as unset. With "Readme" and
        // "README" on disk both fold to "readme", and "README" is kept because it sorts first,
        // whatever order readdir returns.
        std::string& known = fresh.names[Fold(entry->d_name)];
        if (known.empty() || std::strcmp(entry->d_name, known.c_str()) < 0)
            known = entry->d_name;
    }
    ::closedir(dir);
    const auto found = fresh.names.find(key);
    const bool result = found != fresh.names.end();
    if (result)
        *match = found->second;
    {
        std::lock_guard<std::mutex> lock(gListingMutex);
        // Stored even when the name was not found, so repeated misses in an unchanged folder need
        // no new read.
        StoreListing(std::move(fresh));
    }
    // Set last, because closing the folder and storing the listing may have changed errno.
    if (!result)
        errno = ENOENT;
    return result;
}

// Uses lstat, so a link counts as existing even if its target is missing. On false, errno tells
// the caller why.
bool Exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

bool FindPathNoCase(const char* path, std::string* found, bool allowMissingLast, bool* lastExists)
{
    if (lastExists)
        *lastExists = false;
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    const std::string_view text(path);
    std::vector<std::string_view> components;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        // Skips the empty pieces that doubled, leading or trailing slashes produce.
        if (end > start)
            components.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const bool absolute = text.front() == '/';
    const bool trailing = text.size() > 1 && text.back() == '/';

    std::string result = absolute ? "/" : "";
    size_t first = 0;
    // Most misses differ only in the last component: when the folder exists as given,
    // only that component needs a search.
    if (components.size() > 1) {
        std::string parent = result;
        for (size_t i = 0; i + 1 < components.size(); ++i)
            AppendComponent(parent, components[i]);
        // For "data/maps/A.txt" with "data/maps" present, result starts as "data/maps" and the
        // loop handles only "A.txt". If the folder is missing, the loop starts from the first
        // component.
        if (Exists(parent)) {
            result = std::move(parent);
            first = components.size() - 1;
        }
    }

    for (size_t i = first; i < components.size(); ++i) {
        const std::string_view component = components[i];
        const bool last = i + 1 == components.size();
        std::string candidate = result;
        AppendComponent(candidate, component);
        if (component == "." || component == ".." || Exists(candidate)) {
            result = std::move(candidate);
            if (last && lastExists)
                *lastExists = true;
            continue;
        }
        // Only a missing entry justifies a search; errors such as a denied folder end the lookup
        // with errno from lstat.
        if (errno != ENOENT)
            return false;
        std::string match;
        // The search runs in result, which already has the on-disk spelling of the earlier
        // components.
        if (MatchInFolder(result, component, &match)) {
            AppendComponent(result, match);
            if (last && lastExists)
                *lastExists = true;
            continue;
        }
        if (!last || !allowMissingLast) {
            errno = ENOENT;
            return false;
        }
        // Reached only for a missing last component that the caller allows; lastExists stays
        // false.
        result = std::move(candidate);
    }
    if (trailing && (result.empty() || result.back() != '/'))
        result += '/';
    *found = std::move(result);
    return true;
}

} // namespace Vantrell::Platform

namespace Vantrell::Platform {

// Adds the name to the cached listing of its folder and takes over the folder's new times. The
// folder part must be spelled as it was in the search, since listings are found by that text; a
// folder with no listing needs nothing.
void NoteEntryCreated(const char* path)
{
    if (!path)
        return;
    const std::string_view text(path);
    const size_t end = text.find_last_not_of('/');
    if (end == std::string_view::npos)
        return;
    const size_t slash = text.rfind('/', end);
    // For "data/New/" the name ends at 7 and the slash is at 4, giving folder "data" and name
    // "New". A slash at 0 keeps "/" as the folder, and no slash gives the empty text that the
    // search also uses.
    std::string folder = slash == std::string_view::npos ? "" : std::string(text.substr(0, slash == 0 ? 1 : slash));
    const std::string_view name = text.substr(slash == std::string_view::npos ? 0 : slash + 1,
                                              end - (slash == std::string_view::npos ? 0 : slash + 1) + 1);
    std::lock_guard<std::mutex> lock(gListingMutex);
    FolderListing* listing = FindListing(folder);
    if (!listing)
        return;
    struct stat info;
    if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0 || info.st_ino != listing->inode) {
        listing->folder.clear(); // forget it
        return;
    }
    std::string& known = listing->names[Fold(name)];
    // Applies the same byte-order rule as reading the folder, so both ways of filling a listing
    // pick the same name.
    if (known.empty() || name < std::string_view(known))
        known = std::string(name);
    // Without the new times Matches would fail and the next search would read the whole folder
    // again.
    listing->modified = info.st_mtim;
    listing->changed = info.st_ctim;
}

} // namespace Vantrell::Platform
