/*
 * Maps names to integers in an open-addressed table with linear probing. Adding looks the name up
 * first, grows the table if needed, then takes the first free slot from the hash's home position;
 * lookup walks the same path. Both rely on a power-of-two size, so that a mask can replace the
 * modulo, and on free slots to end the walk.
 */
#include "ScriptModel/KeywordTable.h"

#include <cstring>

namespace {

// FNV-1a and the length of a NUL-terminated name, in one pass.
uint32_t HashName(const char* name, size_t* length)
{
    uint32_t hash = 2166136261u;
    const char* p = name;
    for (; *p; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 16777619u;
    }
    *length = static_cast<size_t>(p - name);
    return hash;
}

} // namespace

KeywordTable::KeywordTable(const KeywordEntry* entries)
{
    for (; entries && entries->name; ++entries)
        Add(entries->name, entries->value);
}

void KeywordTable::Grow()
{
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 16 : old.size() * 2);
    const size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
        if (!slot.used)
            continue;
        // The stored hash gives the new home slot without reading the name again.
        size_t i = slot.hash & mask;
        while (slots_[i].used)
            i = (i + 1) & mask;
        slots_[i] = std::move(slot);
    }
}

void KeywordTable::Add(const char* name, int32_t value)
{
    if (!name)
        return;
    int32_t existing = 0;
    if (Find(name, existing))
        return;
    // Keeps at least half the slots free: with 16 slots the eighth name still fits (16 > 16 is
    // false), and the ninth grows the table to 32. An empty table gets its first 16 here.
    if ((size_ + 1) * 2 > slots_.size())
        Grow();
    size_t length = 0;
    const uint32_t hash = HashName(name, &length);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].used)
        i = (i + 1) & mask;
    slots_[i].hash = hash;
    slots_[i].value = value;
    slots_[i].name.assign(name, length);
    slots_[i].used = true;
    ++size_;
}

bool KeywordTable::Find(const char* name, int32_t& value) const
{
    if (!name || slots_.empty())
        return false;
    size_t length = 0;
    const uint32_t hash = HashName(name, &length);
    const size_t mask = slots_.size() - 1;
    // A free slot proves the name absent, because entries are never removed and so leave no gaps
    // in a probe path.
    for (size_t i = hash & mask; slots_[i].used; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.hash == hash && slot.name.size() == length && std::memcmp(slot.name.data(), name, length) == 0) {
            value = slot.value;
            return true;
        }
    }
    return false;
}
