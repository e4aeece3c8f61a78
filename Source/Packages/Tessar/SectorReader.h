#pragma once
// The sector reader of a transformed archive file: it walks the file's sector offset table and
// hands each sector's stored bytes to a delivery function, plain, checked against the file's
// sector checksums, or decrypted.
#include <cstdint>

namespace Vantrell::Tessar {
class TsrFile;
}

namespace System_Tessar {

// Takes a sector: its position in the file's stored data, the count (in: the bytes asked,
// out: the bytes taken), the buffer and its length.
using SectorDeliver = bool (*)(void* context, int64_t position, uint32_t* count, void* buffer, uint32_t length);
// Decrypts (or encrypts) a sector in place with the key.
using SectorCipher = void (*)(void* buffer, uint32_t length, uint32_t key);

struct SectorReader {
    const uint32_t* sectorOffsets = nullptr;  // the file's sector offset table; [0] is its length in bytes
    uint32_t sectorIndex = 0;                 // the sector being delivered
    int64_t base = 0;                         // the file's stored data in the archive
    Vantrell::Tessar::TsrFile* file = nullptr;
    uint32_t checksumBlockSize = 0;           // the archive's chunk size (0: no chunk digests)
    int64_t blockChecksumPosition = 0;        // where the file's chunk digests start, 16 bytes each
    SectorDeliver deliver = nullptr;
    void* deliverContext = nullptr;
    const uint32_t* sectorChecksums = nullptr; // one Adler-32 per sector, 0 = not checked
    uint32_t sectorChecksumCount = 0;
    uint32_t fileKey = 0;
    SectorCipher cipher = nullptr;

    uint32_t SectorCount() const { return sectorOffsets ? sectorOffsets[0] / 4 - 2 : 0; }
};

// The sector checksum of stored bytes: Adler-32 started from 0, with 0 counted as 0xFFFFFFFF
// (a stored 0 means "not checked").
uint32_t SectorChecksum(const void* data, uint32_t length);

// Each calls the reader's delivery function and succeeds only when the count taken equals
// the count asked.
bool DeliverPlainSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length);
// First, when the table has a non-zero value for the current sector, the sector's checksum
// must equal it.
bool DeliverVerifiedSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length);
// The checksum the verified delivery checks the reader's current sector against; 0 when the
// sector has none, and is delivered unchecked.
uint32_t ExpectedSectorChecksum(const SectorReader& reader);
// First decrypts the sector in place with the file key plus the sector index.
bool DeliverDecryptedSector(SectorReader* reader, int64_t position, uint32_t* count, void* buffer, uint32_t length);

} // namespace System_Tessar
