/*
 * Compiles a PCRE2 pattern once and runs bounded searches with it. The compiled code is kept as an
 * untyped pointer, so the header needs no PCRE2 types, and null marks an invalid expression, which
 * the queries answer with 0, -1 or false. Each search creates and frees its own match data and
 * context.
 */
#include "System/Regex.h"

// Must come before the include: it maps the generic pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace Vantrell {

Regex::Regex(const char* pattern, uint32_t flags)
{
    if (pattern == nullptr)
        return;
    int error = 0;
    PCRE2_SIZE offset = 0;
    const uint32_t options = (flags & kCaseless) ? PCRE2_CASELESS : 0;
    // UTF mode is not requested, so matching and group offsets work in bytes.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset,
                          nullptr);
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

uint32_t Regex::GroupCount() const
{
    uint32_t captures = 0;
    if (code_ != nullptr)
        pcre2_pattern_info(static_cast<pcre2_code*>(code_), PCRE2_INFO_CAPTURECOUNT, &captures);
    return captures;
}

int32_t Regex::GroupNumber(const char* name) const
{
    if (code_ == nullptr || name == nullptr)
        return -1;
    const int number = pcre2_substring_number_from_name(static_cast<pcre2_code*>(code_),
                                                        reinterpret_cast<PCRE2_SPTR>(name));
    // Errors are negative, including the one for a name shared by several groups.
    return number > 0 ? number : -1;
}

bool Regex::Search(const char* text, size_t length, std::vector<Group>* groups) const
{
    auto* code = static_cast<pcre2_code*>(code_);
    if (code == nullptr)
        return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (match == nullptr || context == nullptr) {
        pcre2_match_context_free(context);
        pcre2_match_data_free(match);
        return false;
    }
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    static const char empty = '\0';
    // Null text is searched as empty text, so a pattern that can match nothing still succeeds.
    const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text ? text : &empty), text ? length : 0, 0, 0,
                                  match, context);
    if (found > 0 && groups != nullptr) {
        const uint32_t captures = GroupCount();
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match);
        const uint32_t pairs = pcre2_get_ovector_count(match);
        // Filled only on a match; otherwise the caller's vector keeps its contents. For "(a)|(b)"
        // on "b", entry 1 keeps start -1 and entry 2 gets start 0, length 1.
        groups->assign(captures + 1, Group{});
        for (uint32_t i = 0; i <= captures && i < pairs; ++i) {
            if (vector[2 * i] == PCRE2_UNSET)
                continue;
            (*groups)[i].start = static_cast<ptrdiff_t>(vector[2 * i]);
            (*groups)[i].length = vector[2 * i + 1] - vector[2 * i];
        }
    }
    pcre2_match_context_free(context);
    pcre2_match_data_free(match);
    // A limit reached (or any other error) is no match.
    return found > 0;
}

} // namespace Vantrell
