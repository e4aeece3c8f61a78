#pragma once
// The run's install log and the status texts of the message log. This install log is plain
// text (the product rules' HTML log replaces it, docs/placeholders.md): lines gather under its
// lock and Write appends them to the file that SetFileName named.
#include "ScriptModel/InstallerStatus.h"

#include <mutex>
#include <string>
#include <vector>

class InstallLog {
public:
    static InstallLog& Instance();

    void SetFileName(const std::string& path);
    std::string GetFileName();
    // "{Warning}: %s" for a warning, "{Error}: %s" for an error, else the message; nothing for
    // an empty message.
    void AddStatus(const InstallerStatus& status);
    // Splits the text at CR LF.
    void AddText(const std::string& text);
    void Clear();
    bool IsEmpty();
    // Appends the pending lines, each ended by CR LF, and clears them.
    InstallerStatus Write();
    // Writes the pending lines when there are any and a file is named, then drops them.
    void Flush();

private:
    std::mutex mutex_;
    std::string fileName_;
    std::vector<std::string> lines_;
};

// One "%s: %s" line per status with a message, separated by CR LF (an empty message after a
// non-empty text leaves an empty line).
std::string FormatInstallerStatusList(const InstallerStatusList& list);
