/*
 * Decides whether a read that failed its digest is worth another try, and prepares the storage for
 * it. SelectErrorHandler picks a shared handler; its OnChecksumMismatch filters the request and
 * calls the virtual Repair, which marks the bytes missing through MarkSourceRangeMissing. Nothing
 * is fetched here: a true answer only tells the caller to read again, and that read brings the new
 * bytes.
 */
#include "Packages/Tessar/RepairOnDemand.h"

#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Tessar/GlobalState.h"
#include "System/Log.h"

#include <cstdint>
#include <mutex>

namespace Vantrell::Tessar {

bool TsrErrorHandler::OnChecksumMismatch(const RepairRequest&, uint32_t)
{
    return false;
}

bool TsrRepairOnDemandErrorHandler::OnChecksumMismatch(const RepairRequest& request, uint32_t attempt)
{
    // Attempts count from 1, so with kRepairTries at 3 the fourth failure of the same read is
    // final.
    if (attempt == 0 || attempt > kRepairTries || !request.streamed || !request.container || request.rangeCount == 0)
        return false;
    if (!Repair(request))
        return false;
    LogRepairOnDemand("Repair on demand: %s %llu of \"%s\" failed its digest; fetching %lld bytes at %lld again "
                      "(try %u of %u)\n",
                      request.what, static_cast<unsigned long long>(request.index), request.name,
                      static_cast<long long>(request.ranges[0].length), static_cast<long long>(request.ranges[0].offset),
                      attempt, kRepairTries);
    return true;
}

bool TsrRepairOnDemandErrorHandler::Repair(const RepairRequest& request)
{
    const Streaming::StorageFileRef record = Streaming::StorageOfHandle(request.container);
    if (!record || !record->backingStore)
        return false;
    // Fetched blocks still waiting for the storage thread are written first, so that none of
    // them marks a block present again once it is marked missing here.
    std::lock_guard<std::recursive_mutex> guard(record->mutex);
    record->WritePending(INT64_MAX);
    // The bound of 2 is the size of the ranges array, whatever rangeCount says.
    for (size_t i = 0; i < request.rangeCount && i < 2; ++i) {
        if (!System_Tessar::MarkSourceRangeMissing(record->backingStore, request.ranges[i].offset,
                                                   request.ranges[i].length))
            return false;
    }
    return true;
}

// The repair-off switch is asked first and so wins over stand-alone mode. The handlers are static:
// callers share them and must not delete them.
TsrErrorHandler* SelectErrorHandler()
{
    static TsrErrorHandler plain;
    static TsrRepairOnDemandErrorHandler repair;
    static TsrStandaloneRepairErrorHandler standalone;
    if (IsRepairDisabled())
        return &plain;
    if (IsStandaloneMode())
        return &standalone;
    return &repair;
}

} // namespace Vantrell::Tessar

namespace System_Tessar {

bool MarkSourceRangeMissing(Vantrell::Storage::BackingStore* source, int64_t offset, int64_t length)
{
    return source && source->MarkRangeMissing(offset, length);
}

} // namespace System_Tessar
