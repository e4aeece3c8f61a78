#pragma once
// Readers that turn a place on disk into component records: the component description
// ("VantrellComponent.xml" in a bundle or an archive, or embedded in an executable's
// "__TEXT"/"VANTRELLCOMPONENT" section), the game version record made from a bundle's
// version, and a description at an offset of a plain file.
//
// A component description lists <component> elements with <product> (program code, first
// four characters), <name> (component code) and <version> children; other elements are not
// looked at. Every reader of a record list empties it first and answers whether the parse
// (or the record) succeeded; readers never throw and log nothing (the executable reader's
// messages go to standard error).
#include "Packages/Version/BundleVersion.h"
#include "Packages/Version/ComponentRecord.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Version {

// Largest component file or section text read.
inline constexpr uint64_t kMaxComponentTextSize = 16u << 20;

// ReadBundleVersion into a fresh version, copied out on success when out is given.
bool ReadBundleVersionString(const char* bundlePath, ProgramVersion* out);

// Appends the records of the text (location: the given path); the list is not emptied.
// True when the whole text parsed.
bool ParseComponentXml(std::vector<ComponentRecord>* records, const std::string& location, const std::string& xml);

bool ReadBundleComponentXml(const std::string& bundlePath, std::vector<ComponentRecord>* records);
bool ReadComponentXmlFile(const std::string& locatedPath, std::vector<ComponentRecord>* records);
bool ReadMachOComponentXml(const std::string& path, std::vector<ComponentRecord>* records);
bool ReadGameVersionRecord(const std::string& bundlePath, std::vector<ComponentRecord>* records);
bool ReadComponentFile(const std::string& path, std::vector<ComponentRecord>* records);

// The file offset and size of a section of a Mach-O file (plain or universal; the Intel
// architecture of a universal file, else its first one).
bool LocateMachOSection(FILE* stream, const char* segment, const char* section, uint64_t* offset, uint32_t* size);
// Appends the section's text up to its first zero byte.
bool ReadMachOSectionText(std::string* out, FILE* stream, const char* segment, const char* section);

// Searches the text once with the pattern (caseless); on a match sets first and second to
// the decimal values of groups 1 and 2 when they exist and took part. False when the pattern
// does not compile or does not match.
bool ExtractNumbers(const char* pattern, const char* text, int32_t* first, int32_t* second);

} // namespace Version
