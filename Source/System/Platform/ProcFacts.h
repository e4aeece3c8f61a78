#pragma once
// Processor, memory and machine facts of the running system, read from /proc/cpuinfo,
// /sys/devices/system/cpu, /sys/devices/virtual/dmi and sysconf.
#include <cstdint>
#include <string>

namespace Vantrell::Platform {

// What /proc/cpuinfo tells about the processors. The identification numbers are the
// display values that the kernel shows (family with the extended family added, model with
// the extended model added); the raw fields are derived from them.
struct CpuFacts {
    uint32_t family = 0;          // display family ("cpu family")
    uint32_t model = 0;           // display model ("model")
    uint32_t stepping = 0;
    uint32_t extendedFamily = 0;  // family - 15 from family 15 on, else 0
    uint32_t extendedModel = 0;   // model >> 4 from family 6 on, else 0
    uint32_t signature = 0;       // the cpuid leaf-1 signature rebuilt from the fields above

    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;            // the flag "pni"
    bool sse41 = false;           // the flag "sse4_1"
    bool altivec = false;

    uint32_t logicalCount = 0;    // "processor" entries
    uint32_t physicalCount = 0;   // distinct (physical id, core id) pairs; 0 when not shown
    uint32_t packageCount = 0;    // distinct physical ids; 0 when not shown
    uint64_t frequencyHz = 0;     // "cpu MHz" of the first processor
    std::string brand;            // "model name" of the first processor
};

// Parses the text of /proc/cpuinfo. Missing fields stay 0 (or empty).
CpuFacts ParseCpuInfo(const std::string& text);

// The running system's facts, read once and kept: /proc/cpuinfo, completed from the
// topology files of /sys/devices/system/cpu when cpuinfo names no physical ids, and the
// logical count from sysconf when cpuinfo lists no processors. The frequency prefers the
// nominal clock of cpufreq (base_frequency, then cpuinfo_max_freq) over "cpu MHz".
const CpuFacts& GetCpuFacts();

// Installed memory in bytes (physical pages times the page size); 0 when unknown.
uint64_t GetPhysicalMemoryBytes();

// The machine's model name (DMI product name), "" when the system does not give one.
std::string GetMachineModel();

} // namespace Vantrell::Platform
