#pragma once
// Named boolean flags that installer scripts test in "if" blocks, and the two parser parts that
// turn those tests and the "dataset" blocks into skipping while a script is read.
//
// Conditions and options live in two sets under one process-wide recursive mutex; a name tests
// true when it is in either. Every call is atomic; a test followed by a set is not.
#include "ScriptModel/AttributeParser.h"
#include "ScriptModel/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Conditions {

void SetCondition(const std::string& name, bool on);
void SetOption(const std::string& name, bool on);
bool TestCondition(const std::string& name);
void SetHasChanged(const std::string& name);
bool TestHasChanged(const std::string& name);
void ClearOptions();
void ClearAll();

// The machine facts that the built-in conditions compare with; tests replace them.
struct SystemFacts {
    virtual ~SystemFacts() = default;
    virtual uint64_t PhysicalMemory() = 0; // bytes
    virtual uint64_t CpuFrequency() = 0;   // Hz
    virtual uint32_t CpuCount() = 0;       // processor cores
};
// Null: the machine's own facts.
void SetSystemFacts(SystemFacts* facts);

// "MacOS", "IsAdmin", "SupportedOS" (and "RecommendedOS"), "EnoughRAM", "EnoughCPU", then the
// current product rules' install-type conditions.
void SetBuiltInConditions();

} // namespace Conditions

// Runs the current product rules' SetInstallTypeConditions.
void RunProductInstallTypeCheck();

// The supported- and recommended-system checks against the product data (Engine/InstallLocation.cpp).
bool CheckSupportedOS();
bool CheckRecommendedOS();

// The skip bits of the open "if" blocks, innermost last; any depth.
class ComparisonParser {
public:
    bool IsSkipping() const;
    InstallerStatus StartIf(const char** attributes);
    InstallerStatus EndIf();
    InstallerStatus StartElse();
    InstallerStatus EndElse();
    size_t Depth() const { return skip_.size(); }

private:
    std::vector<bool> skip_;
    size_t skipping_ = 0;             // how many bits are set
    std::vector<size_t> orphanElses_; // depths of bits that an "else" without "if" added
    void Push(bool skip);
    void Flip();
};

// The names of the open "dataset" blocks, outermost first, and whether the product rules take
// their content.
class DatasetParser {
public:
    bool IsSkipping() const { return !selected_; }
    InstallerStatus StartDataset(const char** attributes);
    InstallerStatus EndDataset();
    const std::vector<std::string>& Names() const { return names_; }

private:
    void Recompute();
    bool selected_ = true;
    std::vector<std::string> names_;
};
