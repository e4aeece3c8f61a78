#pragma once
// Where the running program's application bundle lies.
//
// Bundles keep their directory shape on this platform: "Name.app/Contents/MacOS/Name" is
// the executable, "Name.app/Contents/Info.plist" the description and
// "Name.app/Contents/Resources/" the resources. The main bundle is the "*.app" folder found
// by going up from the executable (/proc/self/exe) past "Contents/MacOS". An executable
// that does not lie in that shape (a test program, a tool run from the build folder) is
// its own bundle: the bundle path is then the folder that holds the executable.
#include <string>

namespace Vantrell::Platform {

// The running executable's absolute path with links resolved; "" when unknown.
std::string GetExecutablePath();

// The bundle path for an executable path, by the rule above; "" for an empty path.
std::string BundlePathForExecutable(const std::string& executable);

// The main bundle's path: the override when one is set, else the bundle of the running
// executable (worked out once). No trailing '/'.
std::string GetMainBundlePath();

// Replaces the main bundle's path for this process, so that the folder rules built on it
// can be tried on a bundle shape in a temporary folder; null or "" removes the override.
void SetMainBundlePathOverride(const char* path);

// The executable of a bundle: "<bundle>/Contents/MacOS/<name without .app>" for a "*.app"
// folder; for the main bundle when it is not in that shape, the running executable.
// "" when the bundle path is empty.
std::string BundleExecutablePath(const std::string& bundle);

} // namespace Vantrell::Platform
