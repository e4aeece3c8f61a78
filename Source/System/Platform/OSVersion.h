#pragma once
// The operating-system version that the program reports.
//
// The version record reports the desktop-system release that this platform layer stands
// in for, so that version gates in product data and installer scripts behave as they were
// designed. The release comes from a setting: the environment variable below, a text
// "major.minor.patch" (or "major.minor"); without it, or when it cannot be read, the
// default "10.6.8". The real kernel release is available separately, for logs.
#include <string>

namespace Vantrell::Platform {

inline constexpr const char* kOSVersionVariable = "VANTRELL_OS_VERSION";
inline constexpr const char* kDefaultOSVersion = "10.6.8";

struct OSRelease {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// "major.minor.patch" or "major.minor" of non-negative decimal numbers, nothing else;
// false (release untouched) for any other text or null.
bool ParseOSRelease(const char* text, OSRelease* release);

// The release named by the setting, or the default.
OSRelease ReadOSReleaseSetting();

// The kernel's name and release as uname gives them ("Linux 6.1.0-18-amd64"); "" when
// unknown.
std::string GetKernelRelease();

} // namespace Vantrell::Platform
