#pragma once
// A program's four-part version number: major, minor, revision, build. -1 marks an unset
// part; a version is valid when all four parts are 0 or greater.
#include <cstdint>
#include <string>

namespace Version {

struct ProgramVersion {
    int32_t parts[4] = {-1, -1, -1, -1};

    void Set(int32_t major, int32_t minor, int32_t revision, int32_t build)
    {
        parts[0] = major;
        parts[1] = minor;
        parts[2] = revision;
        parts[3] = build;
    }
    void Assign(const ProgramVersion& other) { *this = other; }
    void CopyParts(const ProgramVersion& other) { *this = other; }
    void Fill(int32_t value) { Set(value, value, value, value); }
    bool IsValid() const { return parts[0] >= 0 && parts[1] >= 0 && parts[2] >= 0 && parts[3] >= 0; }
    int32_t Build() const { return parts[3]; }
    // "%d.%d.%d.%d" of the parts (an unset version gives "-1.-1.-1.-1").
    std::string JoinParts() const
    {
        return std::to_string(parts[0]) + '.' + std::to_string(parts[1]) + '.' + std::to_string(parts[2]) + '.' +
               std::to_string(parts[3]);
    }
    // The text scanned as "%d.%d.%d.%d" (blanks and signs before each number, anything after
    // the fourth ignored); InvalidVersion unless exactly four numbers, all 0 or greater, were
    // read. A null or empty text is invalid.
    static ProgramVersion Parse(const char* text);
    bool operator==(const ProgramVersion& other) const = default;
};

// Four parts of -1.
extern const ProgramVersion InvalidVersion;

} // namespace Version
