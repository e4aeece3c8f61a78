/*
 * Builds the backup path by appending a suffix, adds a value to a vector after a linear search,
 * and frees a chunk chain by reading a node's link before deleting it.
 */
#include "Packages/Tessar/ArchiveSupport.h"

#include "System/Buffers.h"

#include <algorithm>

std::string& GetWriteCacheBackupPath(std::string& result, const char* archiveName)
{
    result = archiveName ? archiveName : "";
    result += ".writeCacheBackup";
    return result;
}

void AppendUnique(std::vector<uint32_t>& values, uint32_t value)
{
    if (std::find(values.begin(), values.end(), value) == values.end())
        values.push_back(value);
}

void ReleaseChunkList(ChunkBuffer* first)
{
    while (first) {
        ChunkBuffer* next = first->next;
        delete first;
        first = next;
    }
}
