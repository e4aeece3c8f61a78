/*
 * Searches a text and keeps the subject, the outcome and the group positions together, so that
 * named groups can be read afterwards. Match has to run before the getters, and each call replaces
 * what the previous one left.
 */
#include "Agent/Core/RegexMatcher.h"

#include <cstdlib>
#include <cstring>

namespace Agent {

namespace {
constexpr size_t kGroupBuffer = 1024;
}

RegexMatcher::RegexMatcher(const char* pattern) : regex_(pattern ? pattern : "", Vantrell::Regex::kCaseless) {}

bool RegexMatcher::Match(const std::string& text)
{
    // The groups are positions in the subject, so a copy is kept and the caller's text may go
    // away.
    subject_ = text;
    groups_.clear();
    matched_ = regex_.IsValid() && regex_.Search(subject_, &groups_);
    return matched_;
}

bool RegexMatcher::GetGroup(const char* name, char* buffer, size_t size) const
{
    if (!matched_ || !name || !buffer || size == 0)
        return false;
    const int32_t number = regex_.GroupNumber(name);
    // A negative start marks a group that took no part in the match.
    if (number < 0 || size_t(number) >= groups_.size() || groups_[size_t(number)].start < 0)
        return false;
    const Vantrell::Regex::Group& group = groups_[size_t(number)];
    // One byte is kept for the terminator: "12345" with size 4 gives "123".
    const size_t length = group.length < size - 1 ? group.length : size - 1;
    std::memcpy(buffer, subject_.data() + group.start, length);
    buffer[length] = '\0';
    return true;
}

bool RegexMatcher::GetGroupString(const char* name, std::string& out) const
{
    char buffer[kGroupBuffer];
    if (!GetGroup(name, buffer, sizeof buffer))
        return false;
    out = buffer;
    return true;
}

bool RegexMatcher::GetGroupInt(const char* name, int& out) const
{
    char buffer[kGroupBuffer];
    if (!GetGroup(name, buffer, sizeof buffer))
        return false;
    // A group that does not begin with a number gives 0 and still counts as read.
    out = std::atoi(buffer);
    return true;
}

bool RegexMatcher::MatchPatchName(const std::string& text, std::string& prefix, std::string& dataset, int& build)
{
    return Match(text) && GetGroupString("prefix", prefix) && GetGroupString("dataset", dataset) &&
           GetGroupInt("build", build);
}

} // namespace Agent
