/*
 * Maps paths and logical names to integer file ids through two ordered maps. RegisterPath
 * normalises a path before it becomes a key, while a name leads to a path key and from there to
 * the id. Find tries the text as given, then as a name, and only then pays for normalising it.
 * Lookups and registrations share one recursive mutex, and ids are handed out in rising order from
 * 0.
 */
#include "Packages/Streaming/FileTable.h"

#include "System/File.h"
#include "System/Strings.h"

namespace Vantrell::Streaming {

void PathHash::Assign(const char* value)
{
    text = value ? value : "";
    hash = String::HashI(text.c_str());
}

bool PathHash::operator<(const PathHash& other) const
{
    // The text is compared only when the hashes are equal, so most steps of a map search cost one
    // integer comparison.
    if (hash != other.hash)
        return hash < other.hash;
    return String::CompareI(text.c_str(), other.text.c_str()) < 0;
}

int32_t FileTable::Find(const char* text)
{
    if (!text)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const PathHash key(text);
    if (auto found = paths_.find(key); found != paths_.end())
        return found->second;
    // A name needs two steps, name to path key and path key to id. If the second finds nothing,
    // the text is still tried as a path below.
    if (auto name = names_.find(key); name != names_.end()) {
        if (auto found = paths_.find(name->second); found != paths_.end())
            return found->second;
    }
    // Any other spelling of a registered path finds it; nothing new is registered, so paths
    // the process merely touches never grow the table.
    char absolute[1024];
    if (!File::MakeAbsolutePath(text, absolute, sizeof absolute, false))
        return -1;
    String::StripTrailingSeparator(absolute);
    String::MakeLower(absolute);
    if (auto found = paths_.find(PathHash(absolute)); found != paths_.end())
        return found->second;
    return kNoEntry;
}

int32_t FileTable::RegisterPath(const char* path)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return RegisterPathLocked(path);
}

int32_t FileTable::RegisterPathLocked(const char* path)
{
    char absolute[1024];
    if (!path || !File::MakeAbsolutePath(path, absolute, sizeof absolute, false))
        return -1;
    String::StripTrailingSeparator(absolute);
    String::MakeLower(absolute);
    const PathHash key(absolute);
    if (auto found = paths_.find(key); found != paths_.end())
        return found->second;
    // This test follows the lookup, so a closed table still answers for paths it knows.
    if (closed_)
        return -1;
    const int32_t id = nextId_++;
    paths_.emplace(key, id);
    return id;
}

int32_t FileTable::RegisterName(const char* name, const char* path)
{
    if (!name || !path)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    char forward[1025];
    String::CopyPathForward(path, forward, sizeof forward);
    const PathHash pathKey(forward);
    const PathHash nameKey(name);
    // Entering the same name for the same path again is harmless: it falls through to the lookup
    // and returns the existing id.
    auto known = names_.find(nameKey);
    if (known == names_.end())
        names_.emplace(nameKey, pathKey);
    else if (String::CompareI(known->second.text.c_str(), pathKey.text.c_str()) != 0)
        return -1;
    auto found = paths_.find(pathKey);
    if (found != paths_.end())
        return found->second;
    const int32_t id = nextId_++;
    paths_.emplace(pathKey, id);
    return id;
}

} // namespace Vantrell::Streaming
