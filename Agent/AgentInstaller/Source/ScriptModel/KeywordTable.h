#pragma once
// A fixed map from a name to a small integer (element codes, attribute names, keyword values).
// Names compare byte for byte, with case. Tables are usually function-local statics built from
// a constant list on first use.
#include "ScriptModel/Fnv1a.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

struct KeywordEntry {
    const char* name;
    int32_t value;
};

class KeywordTable {
public:
    KeywordTable() = default;
    // The pairs up to the first null name, added in order (a repeated name keeps its first value).
    explicit KeywordTable(const KeywordEntry* entries);

    // Adds the pair unless the name is present already.
    void Add(const char* name, int32_t value);
    // True and the value when present; otherwise false with the value untouched.
    bool Find(const char* name, int32_t& value) const;
    size_t Size() const { return map_.size(); }

private:
    std::unordered_map<std::string, int32_t, Fnv1a32, std::equal_to<>> map_;
};
