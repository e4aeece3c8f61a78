/*
 * Supplies the platform's fixed words and picks a game archive from a folder by the two numbers in
 * its file name. The first MatchArchiveName on a match object has List expand the name pattern,
 * walk the folder and store the fitting files; later calls choose from that stored list. Files
 * that appear afterwards are seen only through a new match object.
 */
#include "Agent/Products/Platform.h"

#include "Agent/Core/AgentUtil.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace Agent::Platform {

const char* GetPlatformName() { return "Mac"; }
const char* GetOSName() { return "OSX"; }
const char* GetCpuName() { return "PPC"; }
const char* GetAppExtension() { return "app"; }

void ExpandPlaceholders(std::string& text)
{
    if (text.empty())
        return;
    const struct {
        const char* placeholder;
        const char* word;
    } kWords[] = {{"{CPU}", GetCpuName()}, {"{PLATFORM}", GetCpuName()}, {"{EXT}", GetAppExtension()},
                  {"{OS}", GetOSName()}};
    for (const auto& row : kWords) {
        const size_t length = std::strlen(row.placeholder);
        // Each search starts again at the front, which ends only because no replacement word
        // contains a placeholder.
        for (size_t at = text.find(row.placeholder); at != std::string::npos; at = text.find(row.placeholder))
            text.replace(at, length, row.word);
    }
}

namespace {
// "q2-0-500-OSX-final.TSR" gives the numbers 0 and 500. In "q2-500-OSX-final.TSR" the second group
// stays unset, which GroupNumber turns into 0.
constexpr const char* kArchiveNamePattern = "^(?:a3|q2|tnh)\\-(\\d+)\\-?(\\d+)?\\-{OS}-(Ptr-)?(final|patch)\\.TSR$";

int32_t GroupNumber(const std::string& name, const Util::Regex::Group& group)
{
    if (group.start < 0)
        return 0;
    return std::atoi(name.substr(static_cast<size_t>(group.start), group.length).c_str());
}

void List(ArchiveNameMatch& match)
{
    // Set before the folder is opened, so a folder that cannot be opened counts as listed and
    // stays empty for this object.
    match.scanned = true;
    std::string pattern = kArchiveNamePattern;
    ExpandPlaceholders(pattern);
    const Util::Regex regex(pattern.c_str(), Util::Regex::kCaseless);
    DIR* dir = ::opendir(match.folder.c_str());
    if (dir == nullptr)
        return;
    std::string base = match.folder;
    if (!base.empty() && base.back() != '/')
        base += '/';
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (::stat((base + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        std::vector<Util::Regex::Group> groups;
        // Group 0 is the whole match, so three groups are needed to reach both numbers.
        if (!regex.Search(name, &groups) || groups.size() < 3)
            continue;
        match.entries.push_back({GroupNumber(name, groups[1]), GroupNumber(name, groups[2]), base + name});
    }
    ::closedir(dir);
}
} // namespace

std::string MatchArchiveName(ArchiveNameMatch& match)
{
    if (!match.scanned)
        List(match);
    // With 400 wanted, full archives 0-450 and 0-500 yield 0-500. Only a strictly higher number
    // replaces the best, so of equal ones the first in directory order wins. If no full archive is
    // above 400, an archive such as 400-450 is taken.
    int32_t best = match.wanted;
    std::string result;
    for (const auto& entry : match.entries) {
        if (entry.first == 0 && entry.second > best) {
            best = entry.second;
            result = entry.path;
        }
    }
    if (result.empty())
        for (const auto& entry : match.entries)
            if (entry.first == match.wanted)
                return entry.path;
    return result;
}

} // namespace Agent::Platform
