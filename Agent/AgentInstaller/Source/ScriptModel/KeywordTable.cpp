#include "ScriptModel/KeywordTable.h"

#include <string_view>

KeywordTable::KeywordTable(const KeywordEntry* entries)
{
    for (; entries && entries->name; ++entries)
        Add(entries->name, entries->value);
}

void KeywordTable::Add(const char* name, int32_t value)
{
    if (name)
        map_.try_emplace(name, value);
}

bool KeywordTable::Find(const char* name, int32_t& value) const
{
    if (!name)
        return false;
    const auto found = map_.find(std::string_view(name));
    if (found == map_.end())
        return false;
    value = found->second;
    return true;
}
