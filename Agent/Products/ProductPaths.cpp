// Paths of a product's files beneath its install folder, the launch path, redirected files
// and the expansion list.
#include "Agent/Products/Product.h"

#include "Agent/Core/AgentRootServices.h"
#include "Agent/Products/Platform.h"
#include "System/File.h"
#include "System/Strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace Agent {

namespace {

// "." and ".." components resolved by text, separators made single; relative texts stay
// relative. A ".." above the start is kept so that the containment check refuses it.
std::string CollapseDots(const std::string& path)
{
    // Empty parts vanish, so "/a//b/./../c/" becomes "/a/c", while "a/../../x" becomes "../x"
    // because the second ".." has nothing left to remove.
    std::vector<std::string> parts;
    size_t start = 0;
    // The test is <= so that the last part, which ends at the end of the text, is handled too;
    // start then becomes size + 1 and the loop stops.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result = !path.empty() && path.front() == '/' ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i)
        result += (i ? "/" : "") + parts[i];
    return result;
}

// Both arguments must already be collapsed, since this compares text only. The separator test
// after the prefix keeps "/opt/game2" from counting as beneath "/opt/game".
bool IsBeneath(const std::string& path, const std::string& root)
{
    if (root == "/")
        return !path.empty() && path.front() == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// Empty when the path can't be resolved, for instance because a component doesn't exist; callers
// treat that as a result of its own.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

} // namespace

// Returns an empty string for every refusal, so callers must test for it. With installDir
// "/opt/game", "data/../../x" collapses to "/opt/x" and is refused. On success the joined text is
// returned, not its collapsed or link-resolved form.
std::string Product::MakeInstallPath(const std::string& relative) const
{
    if (installDir.empty())
        return {};
    char joined[2048];
    Vantrell::String::JoinPath(joined, sizeof joined, installDir.c_str(), relative.c_str());
    std::string path = joined;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.size() > kMaxProductPath)
        return {};
    const std::string root = CollapseDots(installDir);
    if (!IsBeneath(CollapseDots(path), root))
        return {};
    // Links: the deepest part of the path that exists must resolve beneath the resolved root.
    const std::string realRoot = RealPath(root);
    // When the install folder can't be resolved, for instance before it is created, there are no
    // links to follow and the text check alone decides.
    if (realRoot.empty())
        return path;
    std::string probe = CollapseDots(path);
    while (probe.size() > root.size()) {
        struct stat st {};
        // lstat sees a link itself, so a dangling link stops the walk here; RealPath then fails on
        // it and the path is refused. With stat the link would be passed over as absent.
        if (::lstat(probe.c_str(), &st) == 0)
            break;
        probe.erase(probe.find_last_of('/'));
    }
    const std::string realProbe = RealPath(probe);
    if (realProbe.empty() || !IsBeneath(realProbe, realRoot))
        return {};
    return path;
}

std::string Product::GetBinaryVersionPath() const
{
    return binaryVersionPath.empty() ? GetDefaultExecutableName(false) : MakeInstallPath(binaryVersionPath);
}

// An empty patchPath leaves out untouched, but a refused one sets it to empty, so the caller's
// initial value survives only in the first case.
void Product::ResolveMigrationPatchPath(std::string& out) const
{
    if (!migrationInfo.patchPath.empty())
        out = MakeInstallPath(migrationInfo.patchPath);
}

void Product::ResolveRebasePatchPath(std::string& out) const
{
    if (!rebaseInfo.patchPath.empty())
        out = MakeInstallPath(rebaseInfo.patchPath);
}

// For 64-bit, an explicit binaryLaunchPath64 wins, then the built-in names, then the 32-bit path,
// so a 64-bit request can yield a 32-bit name.
std::string Product::GetDefaultExecutableName(bool want64) const
{
    if (!want64)
        return MakeInstallPath(binaryLaunchPath);
    if (!binaryLaunchPath64.empty())
        return MakeInstallPath(binaryLaunchPath64);
    if (Vantrell::String::EqualI(product.c_str(), "tnhb") && !binaryLaunchPath.empty()) {
        static const struct {
            const char* name;
            const char* name64;
        } kBuiltIn[] = {{"tnh.exe", "tnh-64.exe"}, {"tarnhold.app", "tarnhold-64.app"}};
        for (const auto& row : kBuiltIn)
            if (Vantrell::String::EqualI(binaryLaunchPath.c_str(), row.name))
                return MakeInstallPath(row.name64);
    }
    return MakeInstallPath(binaryLaunchPath);
}

std::string Product::ResolveInstallFilePath(const std::string& relative) const
{
    std::string path = relative.substr(0, kMaxProductPath);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    // The lookup comes after the separators are changed, so "data\a.bin" and "data/a.bin" find the
    // same redirect.
    auto found = catalogRedirectList.find(Vantrell::String::HashI(path.c_str()));
    if (found != catalogRedirectList.end())
        path = found->second;
    if (Vantrell::File::IsAbsolutePath(path.c_str()))
        return path.substr(0, kMaxProductPath);
    return MakeInstallPath(path);
}

bool Product::InstallDirExists() const { return Vantrell::File::IsLocalDirectory(installDir.c_str()); }

bool Product::CheckInstallDir(bool repair) const
{
    return repair ? AdminService::RepairPermissions(installDir, true) : AdminService::CheckPermissions(installDir, true);
}

// Order is fixed: level 2 with both flags set gives "base", the OS name, the locales, "EXP1",
// "EXP2", "ALT", "NEXT". A level of zero or below adds no "EXP" entry.
void Product::GetExpansionList(std::vector<std::string>& out, bool withNext) const
{
    out.clear();
    out.emplace_back("base");
    out.emplace_back(Platform::GetOSName());
    out.insert(out.end(), installedLocales.begin(), installedLocales.end());
    for (int32_t level = 1; level <= expansionLevel; ++level)
        out.push_back("EXP" + std::to_string(level));
    if (alternate)
        out.emplace_back("ALT");
    if (withNext)
        out.emplace_back("NEXT");
}

void Product::GetExpansionTags(std::vector<std::string>& out, bool withNext) const
{
    std::vector<std::string> list;
    GetExpansionList(list, withNext);
    out.clear();
    out.reserve(list.size());
    out.insert(out.end(), list.begin(), list.end());
}

// An empty folder yields "/.agent.db", which is why the callers below check installDir first. On
// failure path is left empty.
bool Product::GetAgentDbPath(const std::string& folder, std::string& path)
{
    path = folder;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty() || path.back() != '/')
        path += '/';
    path += ".agent.db";
    // The longest accepted path is 2047 characters, leaving room for a terminator in a 2048-byte
    // buffer.
    if (path.size() >= 2048) {
        path.clear();
        return false;
    }
    return true;
}

bool Product::HasAgentDb() const
{
    std::string path;
    return !installDir.empty() && GetAgentDbPath(installDir, path) && Vantrell::File::IsFile(path.c_str());
}

bool Product::IsAgentDbReadable() const
{
    std::string path;
    // access tests the real user ID, not the effective one, and a missing file also gives false.
    return !installDir.empty() && GetAgentDbPath(installDir, path) && ::access(path.c_str(), R_OK) == 0;
}

} // namespace Agent
