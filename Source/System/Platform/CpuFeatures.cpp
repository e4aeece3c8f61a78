/*
 * Asks the processor once which instruction extensions it has and keeps the answer for the life of
 * the process. On other architectures the features keep their defaults.
 */
#include "System/Platform/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Vantrell::Platform {

namespace {

CpuFeatures Probe()
{
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
        return features;
    const unsigned maxLeaf = eax;
    // Higher leaves are read only if leaf 0 reported them as supported.
    if (maxLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        features.ssse3 = (ecx & bit_SSSE3) != 0;
        features.sse41 = (ecx & bit_SSE4_1) != 0;
    }
    if (maxLeaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        features.sha = (ebx & bit_SHA) != 0;
#endif
    return features;
}

} // namespace

const CpuFeatures& GetCpuFeatures()
{
    // Initialization of a local static runs once, even when several threads make the first call
    // together.
    static const CpuFeatures features = Probe();
    return features;
}

} // namespace Vantrell::Platform
