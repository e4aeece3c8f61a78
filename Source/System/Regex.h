#pragma once
// Regular expressions (PCRE2) for the whole system. Every match runs under a match limit
// and a depth limit, so a pattern that backtracks badly on some text ends as "no match"
// instead of running away. Named groups are found by name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell {

class Regex {
public:
    enum : uint32_t { kCaseless = 1 };

    // The limits each match runs under; reaching one counts as no match.
    static constexpr uint32_t kMatchLimit = 1000000;
    static constexpr uint32_t kDepthLimit = 10000;

    // A group's position in the searched text; start -1 when it took no part.
    struct Group {
        ptrdiff_t start = -1;
        size_t length = 0;
    };

    // A pattern that does not compile leaves the expression invalid (IsValid false); it
    // then matches nothing.
    explicit Regex(const char* pattern, uint32_t flags = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool IsValid() const { return code_ != nullptr; }
    // Number of capturing groups of the pattern.
    uint32_t GroupCount() const;
    // The number of the named group, -1 when the pattern has no group of that name.
    int32_t GroupNumber(const char* name) const;

    // Searches the text once from its start. On a match, groups (when given) receives the
    // whole match followed by every group of the pattern.
    bool Search(const char* text, size_t length, std::vector<Group>* groups = nullptr) const;
    bool Search(const std::string& text, std::vector<Group>* groups = nullptr) const
    {
        return Search(text.data(), text.size(), groups);
    }

private:
    void* code_ = nullptr;
};

} // namespace Vantrell
