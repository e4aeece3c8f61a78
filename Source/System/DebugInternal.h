#pragma once
// Shared by the error reports and the crash handling of System/Debug.h.
#include <cstdint>

namespace Vantrell::Debug {

// Facts worked out when crash handling is installed, so that a report made on the crash
// thread needs no allocation and no lock: the bundle paths and the local-time offset.
struct ReportFacts {
    bool valid;
    char programPath[1024];
    char programFolder[1024];
    char programName[64];
    int64_t utcOffset;
};
extern ReportFacts gReportFacts;

} // namespace Vantrell::Debug
