/*
 * Continues the running CRC-32 of a stored file, with or without its MD5.
 */
#include "System/Hash.h"

#include <zlib.h>

namespace Vantrell::Hash {

namespace {

uint32_t ContinueCRC(uint32_t crc, const void* data, size_t length)
{
    // zlib answers a null buffer with the initial CRC of 0, so an empty update with null data
    // would lose the running value.
    if (length == 0)
        return crc;
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

} // namespace

void FileChecksum::Update(FileChecksum* record, const void* data, size_t length)
{
    record->crc = ContinueCRC(record->crc, data, length);
    MD5Update(&record->md5, data, length);
}

void FileChecksum::UpdateCRC(FileChecksum* record, const void* data, size_t length)
{
    record->crc = ContinueCRC(record->crc, data, length);
}

} // namespace Vantrell::Hash
