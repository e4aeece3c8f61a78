/*
 * Collects hardware facts from text files under /proc and /sys and from sysconf. The cpuinfo text
 * is parsed first, block by block; counts it does not supply are then filled in from topology
 * files or sysconf, and a cpufreq clock replaces the parsed one when available. The finished
 * processor record is built once per process on first use and shared read-only, so later changes
 * do not show; memory and model are read anew at each call.
 */
#include "System/Platform/ProcFacts.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace Vantrell::Platform {

namespace {

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return text.substr(begin, end - begin);
}

uint32_t ToNumber(const std::string& text)
{
    // Base 0 accepts decimal and 0x-prefixed hexadecimal; text without a number gives 0.
    return uint32_t(std::strtoul(text.c_str(), nullptr, 0));
}

bool ReadFile(const char* path, std::string* text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return true;
}

bool ReadNumberFile(const std::string& path, uint64_t* value)
{
    std::string text;
    if (!ReadFile(path.c_str(), &text))
        return false;
    text = Trim(text);
    // The digit test refuses "-1", which strtoull would otherwise turn into a huge value.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

void SetFlags(CpuFacts& facts, const std::string& flags)
{
    std::istringstream words(flags);
    std::string word;
    while (words >> word) {
        if (word == "mmx")
            facts.mmx = true;
        else if (word == "sse")
            facts.sse = true;
        else if (word == "sse2")
            facts.sse2 = true;
        else if (word == "pni")
            facts.sse3 = true;
        else if (word == "sse4_1")
            facts.sse41 = true;
        else if (word == "altivec")
            facts.altivec = true;
    }
}

void DeriveRawFields(CpuFacts& facts)
{
    // The base family field stops at 15 and the rest goes to the extended field: family 23 splits
    // into 15 and 8. Family 6, model 158, stepping 10 gives extended model 9 and base model 14,
    // hence signature 0x906EA.
    const uint32_t baseFamily = facts.family >= 15 ? 15 : facts.family;
    facts.extendedFamily = facts.family >= 15 ? facts.family - 15 : 0;
    facts.extendedModel = facts.family >= 6 ? (facts.model >> 4) & 0xF : 0;
    const uint32_t baseModel = facts.model & 0xF;
    facts.signature = (facts.stepping & 0xF) | (baseModel << 4) | ((baseFamily & 0xF) << 8) |
                      (facts.extendedModel << 16) | ((facts.extendedFamily & 0xFF) << 20);
}

// Physical and package counts from /sys/devices/system/cpu/cpuN/topology.
void CountFromTopology(CpuFacts& facts)
{
    // Pairs are needed because core ids can repeat across packages; hardware threads of one core
    // collapse into one entry. Two packages with cores 0 to 3 and two threads each give 16
    // processors, 8 cores and 2 packages.
    std::set<std::pair<uint64_t, uint64_t>> cores;
    std::set<uint64_t> packages;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < (configured > 0 ? configured : 0); ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        uint64_t package = 0;
        uint64_t core = 0;
        // A processor without readable topology files is left out of both counts.
        if (!ReadNumberFile(base + "physical_package_id", &package) || !ReadNumberFile(base + "core_id", &core))
            continue;
        cores.insert({package, core});
        packages.insert(package);
    }
    facts.physicalCount = uint32_t(cores.size());
    facts.packageCount = uint32_t(packages.size());
}

CpuFacts ReadCpuFacts()
{
    std::string text;
    CpuFacts facts = ReadFile("/proc/cpuinfo", &text) ? ParseCpuInfo(text) : CpuFacts{};
    // This replaces the package count too, so both numbers come from one source.
    if (facts.physicalCount == 0)
        CountFromTopology(facts);
    if (facts.logicalCount == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        facts.logicalCount = online > 0 ? uint32_t(online) : 0;
    }
    uint64_t kiloHertz = 0;
    // The cpufreq files hold kilohertz. The first one that can be read decides; a zero there keeps
    // the parsed clock.
    if (ReadNumberFile("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", &kiloHertz) ||
        ReadNumberFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &kiloHertz)) {
        if (kiloHertz > 0)
            facts.frequencyHz = kiloHertz * 1000;
    }
    return facts;
}

} // namespace

CpuFacts ParseCpuInfo(const std::string& text)
{
    CpuFacts facts;
    std::set<std::pair<uint32_t, uint32_t>> cores;
    std::set<uint32_t> packages;
    bool first = true;        // still in the first processor's block
    bool inBlock = false;
    bool havePhysical = false;
    bool haveCore = false;
    uint32_t physical = 0;
    uint32_t core = 0;

    // Ids are committed at the end of a block, since the pair is complete only then. A block
    // without a "processor" line, or a repeated blank line, leaves first as it is, so the
    // identification fields can still be taken from a later block.
    auto endBlock = [&] {
        if (havePhysical) {
            packages.insert(physical);
            if (haveCore)
                cores.insert({physical, core});
        }
        if (inBlock)
            first = false;
        inBlock = havePhysical = haveCore = false;
    };

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (Trim(line).empty()) {
            endBlock();
            continue;
        }
        if (colon == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (key == "processor") {
            // Starts a new block even where no blank line separates two processors.
            if (inBlock)
                endBlock();
            inBlock = true;
            ++facts.logicalCount;
        } else if (key == "physical id") {
            havePhysical = true;
            physical = ToNumber(value);
        } else if (key == "core id") {
            haveCore = true;
            core = ToNumber(value);
        } else if (first) {
            // The clock is converted with rounding: a "cpu MHz" of 2400.5 becomes 2400500000 Hz.
            if (key == "cpu family")
                facts.family = ToNumber(value);
            else if (key == "model")
                facts.model = ToNumber(value);
            else if (key == "stepping")
                facts.stepping = ToNumber(value);
            else if (key == "model name")
                facts.brand = value;
            else if (key == "cpu MHz")
                facts.frequencyHz = uint64_t(std::strtod(value.c_str(), nullptr) * 1000000.0 + 0.5);
            else if (key == "flags")
                SetFlags(facts, value);
        }
    }
    // Commits the last block when the text ends without a blank line.
    endBlock();

    facts.physicalCount = uint32_t(cores.size());
    facts.packageCount = uint32_t(packages.size());
    DeriveRawFields(facts);
    return facts;
}

const CpuFacts& GetCpuFacts()
{
    // C++ initialises a function-local static once, even when several threads arrive together.
    static const CpuFacts facts = ReadCpuFacts();
    return facts;
}

uint64_t GetPhysicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

std::string GetMachineModel()
{
    std::string text;
    if (!ReadFile("/sys/devices/virtual/dmi/id/product_name", &text))
        return {};
    const size_t end = text.find('\n');
    return Trim(end == std::string::npos ? text : text.substr(0, end));
}

} // namespace Vantrell::Platform
