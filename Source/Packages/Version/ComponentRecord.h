#pragma once
// Codes that name a program or one of its components, and the record of one located
// component.
#include <cstdint>
#include <string>

namespace Version {

// Exactly four characters and a terminating zero; a shorter code is padded with zero bytes.
// Codes are equal and ordered by their numeric form (the four bytes big-endian).
struct ComponentCode {
    char chars[5] = {0, 0, 0, 0, 0};

    static ComponentCode FromChars(char a, char b, char c, char d);
    // The first four characters of the text, padded with zero bytes.
    static ComponentCode FromString(const std::string& text);
    // The non-zero characters in order.
    std::string ToString() const;
    uint32_t ToFourCC() const;
    bool Equals(const ComponentCode& other) const { return ToFourCC() == other.ToFourCC(); }
    // The text has at most four characters and begins with the code's characters up to its
    // first zero byte (Q2 matches "Q2" and "Q2B", not "Q").
    bool MatchesText(const char* text) const;
    bool operator==(const ComponentCode& other) const { return Equals(other); }
};

struct ComponentRecord {
    ComponentCode program;
    ComponentCode component;
    std::string location; // where the record was read
    std::string version;  // the version text as found

    ComponentRecord() = default;
    ComponentRecord(const ComponentCode& program, const ComponentCode& component, std::string location,
                    std::string version);
};

// Orders by program, then component (numeric forms, unsigned).
struct ComponentRecordLess {
    bool operator()(const ComponentRecord& a, const ComponentRecord& b) const;
};

} // namespace Version
