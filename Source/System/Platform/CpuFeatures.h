#pragma once
// Instruction-set extensions of the processor we run on, read once with cpuid.

namespace Vantrell::Platform {

struct CpuFeatures {
    bool ssse3 = false;
    bool sse41 = false;
    bool sha = false;   // SHA-1/SHA-256 extensions
};

// Probed on first use; the same answer for the life of the process. All false on processors
// other than x86.
const CpuFeatures& GetCpuFeatures();

} // namespace Vantrell::Platform
