/*
 * Derives the bundle folder from the path of the running executable and, in the other direction,
 * an executable from a bundle folder. GetMainBundlePath prefers the override, which a mutex
 * guards, and otherwise uses a result computed on first use. BundleExecutablePath ignores the
 * override and compares with the real executable's location.
 */
#include "System/Platform/BundleLocation.h"

#include "System/Strings.h"

#include <climits>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace Vantrell::Platform {

namespace {

std::mutex gOverrideMutex;
std::string gOverride;

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The length test comes first because the subtraction is unsigned and would wrap for a shorter
    // text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string GetExecutablePath()
{
    std::vector<char> buffer(PATH_MAX + 1);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlink cuts silently and adds no terminator, so a completely filled buffer may hold a
        // cut path and is doubled for another try.
        if (size_t(length) < buffer.size())
            return std::string(buffer.data(), size_t(length));
        buffer.resize(buffer.size() * 2);
    }
}

std::string BundlePathForExecutable(const std::string& executable)
{
    if (executable.empty())
        return {};
    const std::string folder = String::ParentFolder(executable); // .../Name.app/Contents/MacOS
    const std::string contents = String::ParentFolder(folder);   // .../Name.app/Contents
    const std::string bundle = String::ParentFolder(contents);   // .../Name.app
    // "/opt/Tool.app/Contents/MacOS/Tool" gives "/opt/Tool.app", while "/opt/build/tool" gives
    // "/opt/build". A folder named just ".app" has no name to derive an executable from and does
    // not count.
    if (String::LastComponent(folder) == "MacOS" && String::LastComponent(contents) == "Contents" &&
        EndsWith(bundle, ".app") && String::LastComponent(bundle) != ".app")
        return bundle;
    return folder;
}

std::string GetMainBundlePath()
{
    {
        std::lock_guard<std::mutex> lock(gOverrideMutex);
        if (!gOverride.empty())
            return gOverride;
    }
    static const std::string bundle = BundlePathForExecutable(GetExecutablePath());
    return bundle;
}

void SetMainBundlePathOverride(const char* path)
{
    std::string value = path ? path : "";
    // Stops at one character so that "/" stays the root instead of becoming empty, which would
    // remove the override.
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    std::lock_guard<std::mutex> lock(gOverrideMutex);
    gOverride = value;
}

std::string BundleExecutablePath(const std::string& bundle)
{
    if (bundle.empty())
        return {};
    std::string path = bundle;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string name = String::LastComponent(path);
    // Dropping the four characters of ".app" turns "Tool.app" into "Tool"; the size test excludes
    // a bare ".app".
    if (EndsWith(name, ".app") && name.size() > 4)
        return path + "/Contents/MacOS/" + name.substr(0, name.size() - 4);
    // A plain folder is a bundle only as the main bundle of a program outside the shape.
    const std::string executable = GetExecutablePath();
    if (BundlePathForExecutable(executable) == path)
        return executable;
    return {};
}

} // namespace Vantrell::Platform
