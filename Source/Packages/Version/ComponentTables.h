#pragma once
// The component tables of the programs whose installations are inspected: one builder per
// program appends the blueprints of every component in a fixed order. Every locator lies
// below the program's install folder, named by its "InstallPath" preference value.
//
// Vorreach II keeps versioned folders ("Versions/Base<build>"): the newest base folder
// that holds a given file decides which patch archives are looked at first.
#include "Packages/Version/ComponentLocator.h"

#include <string>
#include <vector>

namespace Version {

using CodeList = std::vector<ComponentCode>;

const CodeList& GetLocaleCodes();    // Vorreach II, 14 codes
const CodeList& GetTnhLocaleCodes(); // Tarnhold, 12 codes
const CodeList& GetClientProgramCodes();
const CodeList& GetA3ProgramCodes();
const CodeList& GetVr2ProgramCodes();
const CodeList& GetTnhProgramCodes();

void BuildClientBlueprints(int32_t programIndex, ComponentBlueprints* out);
void BuildA3Blueprints(int32_t programIndex, ComponentBlueprints* out);
void BuildTnhBlueprints(int32_t programIndex, ComponentBlueprints* out);
// Index 3 is the test variant ("Test" folders first); any other index the release one.
void BuildVr2Blueprints(int32_t programIndex, ComponentBlueprints* out);

// Stores "Vorreach II Retail\\" + suffix (at most 79 characters) as the install key; it
// takes effect at the next use of the install path unless the key was replaced already.
void SetVr2KeySuffix(const std::string& suffix);
PreferencePath GetVr2InstallPath();
// The install folder joined with "Mods/Core.Vr2Mod/Base.Vr2Data" (not checked on disk).
bool GetVr2CoreDataPath(std::string* path);
std::vector<std::string> GetVr2VersionsFolder(int32_t programIndex);

// Answers whether a base folder (full path) qualifies, given the check argument.
using BaseCheck = bool (*)(const std::string& folder, const std::string& argument);
// The newest "Base<n>" folder of the versions folders (in order) that passes the check, as
// "<versions folder>/Base<n>" relative to the install folder. A name whose number does not
// fit 32 bits does not qualify.
bool FindNewestVr2Base(int32_t programIndex, std::string* relativePath, BaseCheck check, const std::string& argument);
bool GetVr2AppPath(int32_t programIndex, std::string* relativePath);

} // namespace Version
