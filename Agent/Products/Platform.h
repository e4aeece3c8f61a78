#pragma once
// OVERVIEW: the fixed words that name the platform in version rows, configuration sections
// and archive file names ("Mac", "OSX", "PPC", "app": servers and archive names rely on
// them), the placeholders that put them into name patterns, and the search for the newest
// full game archive of a folder.
#include <cstdint>
#include <string>
#include <vector>

namespace Agent::Platform {

const char* GetPlatformName();
const char* GetOSName();
const char* GetCpuName();
const char* GetAppExtension();

// Replaces every "{CPU}", "{PLATFORM}" (the CPU word), "{EXT}" and "{OS}", in that order.
void ExpandPlaceholders(std::string& text);

// The archive files of one folder whose names fit the archive-name pattern, listed once, at
// the first MatchArchiveName.
struct ArchiveNameMatch {
    struct Entry {
        int32_t first = 0;
        int32_t second = 0;
        std::string path;
    };
    ArchiveNameMatch(std::string folderPath, int32_t wantedBuild) : folder(std::move(folderPath)), wanted(wantedBuild) {}

    std::vector<Entry> entries;
    bool scanned = false;
    std::string folder;
    int32_t wanted = 0;
};

// The full archive (first number 0) with the highest second number above the wanted build;
// else the first archive whose first number is the wanted build; else empty.
std::string MatchArchiveName(ArchiveNameMatch& match);

} // namespace Agent::Platform
