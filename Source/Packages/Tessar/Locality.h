#pragma once
// Where an archive member's bytes lie in the disk file that holds the archive, and whether
// they are present there yet. A streamed archive (open flag 0x8) lies in a partial file whose
// blocks arrive through the streaming layer; every other archive counts as local.
#include "Packages/Streaming/StorageTracker.h"
#include "System/File.h"

#include <cstdint>

class HSFile;

namespace Vantrell::Tessar {

// A located member: its stored bytes [position, position + storedSize) in the container, the
// chunk digests right behind them (digestBytes, format 3), and the layer that holds it.
struct ArchiveFileLocation {
    int64_t position = 0;
    uint64_t storedSize = 0;
    uint64_t digestBytes = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
    uint64_t archive = 0;                  // the layer the name resolved in
    Vantrell::File::Handle* container = nullptr; // the disk file of that layer (null: none)
};

// Resolves the name in the archive (and the layers below it) and fills its location. False
// for a name not found, a patch entry, or a file of a folder archive (it has no container).
bool LocateArchiveFile(uint64_t archive, const char* name, uint16_t locale, ArchiveFileLocation* location);

// The streaming record of the disk file behind an open file (a member: its archive's file);
// empty when there is none.
Vantrell::Streaming::StorageFileRef GetStorageFileRef(HSFile* file);

// True when streaming is off, the handle is null or not streamed, or the length is 0;
// otherwise whether the backing store holds the whole range.
bool IsFileRangeLocal(Vantrell::File::Handle* handle, int64_t offset, int64_t length);

// 1 when the member's stored bytes and chunk digests are all present, 0 when some are
// missing, -1 when the name cannot be located.
int GetFileLocalAmountInternal(uint64_t archive, const char* name);

} // namespace Vantrell::Tessar
