#pragma once
// A fixed map from a name to a small integer (element codes, attribute names, keyword values).
// Names compare byte for byte, with case, and hash with 32-bit FNV-1a. Tables are usually
// function-local statics built from a constant list on first use, then only read; the script
// parser looks a name up for every tag, so the table is open-addressed and hashes and measures a
// name in one pass.
#include <cstdint>
#include <string>
#include <vector>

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
    size_t Size() const { return size_; }

private:
    struct Slot {
        uint32_t hash = 0;
        int32_t value = 0;
        std::string name;
        bool used = false;
    };
    void Grow();

    std::vector<Slot> slots_; // a power of two, at most half full
    size_t size_ = 0;
};
