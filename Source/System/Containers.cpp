/*
 * Reorders cache entries, reads a record's leading word and points a record's area descriptors at
 * its own storage.
 */
#include "System/Containers.h"

#include <algorithm>
#include <cstring>

namespace Vantrell::Util {

void MoveToBack(BlockCacheEntry* entries, size_t count, size_t index)
{
    if (index + 1 >= count)
        return;
    std::rotate(entries + index, entries + index + 1, entries + count);
}

uint32_t GetFirstWord(const void* record)
{
    uint32_t word;
    // Copying bytewise lets the record lie at any alignment.
    std::memcpy(&word, record, sizeof word);
    return word;
}

void SmallVector::Init()
{
    areas[0] = Area{sizeof small, small};
    areas[1] = Area{sizeof large1, large1};
    areas[2] = Area{sizeof large2, large2};
    text.clear();
}

} // namespace Vantrell::Util
