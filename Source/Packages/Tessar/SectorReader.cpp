/*
 * Passes one sector's stored bytes to the reader's delivery callback: directly, after a checksum
 * match, or after decryption. The last two both end in DeliverPlainSector, where the callback's
 * result and count decide success. The caller sets sectorIndex beforehand, since it selects both
 * the checksum and the key.
 */
#include "Packages/Tessar/SectorReader.h"

#include <zlib.h>

namespace System_Tessar {

uint32_t SectorChecksum(const void* data, uint32_t length)
{
    const auto sum = static_cast<uint32_t>(adler32_z(0, static_cast<const Bytef*>(data), length));
    // The sum starts from 0 instead of 1, so a sector of nothing but zero bytes reaches 0 here.
    return sum == 0 ? 0xFFFFFFFFu : sum;
}

bool DeliverPlainSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    if (!reader || !reader->deliver || !count)
        return false;
    // Saved first because the callback may overwrite the count.
    const uint32_t asked = *count;
    return reader->deliver(reader->deliverContext, position, count, buffer, length) && *count == asked;
}

uint32_t ExpectedSectorChecksum(const SectorReader& reader)
{
    if (reader.sectorChecksums && reader.sectorIndex < reader.sectorChecksumCount)
        return reader.sectorChecksums[reader.sectorIndex];
    return 0;
}

bool DeliverVerifiedSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    if (!reader || !count)
        return false;
    const uint32_t expected = ExpectedSectorChecksum(*reader);
    if (expected != 0 && SectorChecksum(buffer, *count) != expected)
        return false;
    return DeliverPlainSector(reader, position, count, buffer, length);
}

bool DeliverDecryptedSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    if (!reader || !count || !reader->cipher)
        return false;
    // The buffer stays decrypted even when the delivery then fails.
    reader->cipher(buffer, *count, reader->fileKey + reader->sectorIndex);
    return DeliverPlainSector(reader, position, count, buffer, length);
}

} // namespace System_Tessar
