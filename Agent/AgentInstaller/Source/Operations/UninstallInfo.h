#pragma once
// The uninstall attribute of a file or folder operation ("uninstall", "option_message"): how the
// uninstaller treats the object, written as the object's "type" in the uninstall data.
#include "ScriptModel/InstallerStatus.h"

#include <cstdint>
#include <string>

struct UninstallInfo {
    enum Type : uint32_t { Normal = 0, Skip = 1, Defer = 2, Recursive = 3, ForceRecursive = 4 };

    uint32_t type = Normal;
    std::string optionMessage;

    // One of "normal", "skip", "defer", "recursive", "force_recursive"; anything else leaves the
    // type normal and gives an ERROR.
    InstallerStatus SetUninstallType(const char* word);
    InstallerStatus ValidateForFile() const;
    InstallerStatus ValidateForFolder() const;
    // The "type" attributes of the object in the uninstall data; the option message is escaped,
    // so that it cannot add attributes to the file the uninstaller deletes folders from.
    std::string FormatAttributes() const;

    static const UninstallInfo& NormalRecord();
    static const UninstallInfo& DeferRecord();
};
