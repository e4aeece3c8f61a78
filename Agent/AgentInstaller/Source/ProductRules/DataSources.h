#pragma once
// Where the installer's own data come from. The configured source is a tome (an archive opened
// into the caller's holder at priority 2000) or a loose folder on disk; the disc and web
// branches of the full product rules are not here (docs/placeholders.md).
#include "Pipeline/InstallerFiles.h"

#include <string>

// The tome or folder that ResolveDataSourcePath and FindDataFile read (empty: none).
void SetInstallerDataSource(const std::string& path);
const std::string& GetInstallerDataSource();

// Opens the configured tome into the holder (priority 2000, the given flags). A loose folder
// leaves the holder closed and gives SUCCESS; no source gives ERROR.
InstallerStatus ResolveDataSourcePath(TSRArchive& holder, int kind, uint32_t flags);
// Looks the data file (or, with `folder`, any file below the folder) up in the source: WARNING
// or better when it is there.
InstallerStatus FindDataFile(const std::string& path, int folder, int kind, uint32_t flags);

// The member path of a data file: under "InstallCD\\ALL", else under "InstallCD\\{ProductCode}"
// ("InstallCD" without a product code); empty when the archive holds it in neither.
std::string GetProductDataFolder(uint64_t archive, const std::string& name);
