#pragma once
// Repair on demand: what happens when stored bytes of an archive fail their digest.
//
// A streamed archive (open flag 0x8) lies in a partial file whose blocks came from a server;
// a block damaged on disk, or one that arrived damaged, can be fetched again. The error
// handler that the file opener (and the archive's table loader) chooses decides:
// - TsrRepairOnDemandErrorHandler, the default: marks the failing ranges missing in the
//   backing store, so that the next read fetches them from the server, and lets the reader
//   check again, at most kRepairTries times, each try logged to "Logs/repair-on-demand.log";
// - TsrErrorHandler, with the repair-off switch (SFileSetRepairDisabled): fails at once;
// - TsrStandaloneRepairErrorHandler, in stand-alone mode: the same handler without its repair
//   step, so it fails at once too.
// Archives that are not streamed, or whose file has no streaming record, are never repaired.
#include "Packages/Storage/PartialFile.h"
#include "Packages/Tessar/IOStack.h"
#include "System/File.h"

#include <cstddef>
#include <cstdint>

namespace Vantrell::Tessar {

class TsrArchive;

inline constexpr uint32_t kRepairTries = 3;

// Stored bytes that failed their digest: up to two ranges of the archive's disk file (the
// bytes and the digest that covers them).
struct RepairRequest {
    const char* what = "";           // "chunk", "table": for the log
    uint64_t index = 0;              // which chunk or table
    const char* name = "";           // the member or archive, for the log
    bool streamed = false;           // the archive was opened as streamed
    Vantrell::File::Handle* container = nullptr; // the archive's disk file
    struct Range {
        int64_t offset = 0;
        int64_t length = 0;
    } ranges[2];
    size_t rangeCount = 0;
};

class TsrErrorHandler : public System_Tessar::IOErrorHandler {
public:
    // A failed write is never repaired.
    bool OnWriteError(System_Tessar::FileRecord*, const void*, int64_t) override { return false; }
    // Called for the attempt-th failure (1-based) of the same read. True when the ranges will
    // come from the server again and the caller should read and check once more.
    virtual bool OnChecksumMismatch(const RepairRequest& request, uint32_t attempt);
};

class TsrRepairOnDemandErrorHandler : public TsrErrorHandler {
public:
    bool OnChecksumMismatch(const RepairRequest& request, uint32_t attempt) override;

protected:
    // Marks the ranges missing; false when there is nothing to fetch them from.
    virtual bool Repair(const RepairRequest& request);
};

class TsrStandaloneRepairErrorHandler : public TsrRepairOnDemandErrorHandler {
protected:
    bool Repair(const RepairRequest&) override { return false; }
};

// The handler for files and tables opened now, by the switches (process-wide objects that
// hold no state).
TsrErrorHandler* SelectErrorHandler();

} // namespace Vantrell::Tessar

namespace System_Tessar {
// Marks a range of a streamed file's backing store missing, so that its blocks are fetched
// again (the repair step of repair on demand).
bool MarkSourceRangeMissing(Vantrell::Storage::BackingStore* source, int64_t offset, int64_t length);
} // namespace System_Tessar
