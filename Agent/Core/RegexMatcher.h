#pragma once
// A compiled, caseless regular expression that keeps its last match, so that named groups
// can be read from it afterwards. Matches run under the core's match and depth limits: a
// limit reached counts as no match.
#include "System/Regex.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Agent {

class RegexMatcher {
public:
    explicit RegexMatcher(const char* pattern);
    explicit RegexMatcher(const std::string& pattern) : RegexMatcher(pattern.c_str()) {}
    RegexMatcher(const RegexMatcher&) = delete;
    RegexMatcher& operator=(const RegexMatcher&) = delete;

    bool IsValid() const { return regex_.IsValid(); }
    // Searches the text and keeps it with the match; false for a pattern that did not compile.
    bool Match(const std::string& text);
    // The named group of the last successful match into the buffer, cut to size - 1 bytes
    // and terminated; false when there was no match or the group took no part.
    bool GetGroup(const char* name, char* buffer, size_t size) const;
    bool GetGroupString(const char* name, std::string& out) const;
    bool GetGroupInt(const char* name, int& out) const;
    // Match and the groups "prefix", "dataset" and "build" all present.
    bool MatchPatchName(const std::string& text, std::string& prefix, std::string& dataset, int& build);

private:
    Vantrell::Regex regex_;
    std::string subject_;
    bool matched_ = false;
    std::vector<Vantrell::Regex::Group> groups_;
};

} // namespace Agent
