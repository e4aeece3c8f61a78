#pragma once
// The version of an application bundle, read from its information property list
// ("<bundle>/Contents/Info.plist", an XML property list).
#include "Packages/Version/ProgramVersion.h"

#include <map>
#include <string>

namespace Version {

// The string values of the top-level dictionary of an XML property list file, by key.
// Values of other kinds (numbers, booleans, nested dictionaries and arrays) are left out.
// False when the file cannot be read or is not a well-formed property list.
bool ReadPropertyListStrings(const std::string& path, std::map<std::string, std::string>* strings);

// Reads the bundle's version: "VantrellFileVersion" when it gives exactly four numbers,
// else "CFBundleVersion" when it gives at least one (parts it does not give are 0). Each is
// scanned as "%d.%d.%d.%d". All parts are set to 0 first; false when neither key serves.
bool ReadInfoPlistVersion(const char* bundlePath, ProgramVersion* version);

// ReadInfoPlistVersion into a fresh version, copied out only on success. False for a null
// version or an empty path.
bool ReadBundleVersion(const char* bundlePath, ProgramVersion* version);

} // namespace Version
