/*
 * Holds two process-wide sets of names, conditions and options, and turns tests on them into
 * skipping while a script is read. SetBuiltInConditions fills in flags from the machine, the
 * product data and the product rules. The handlers of an "if" fold its attributes into one result,
 * whose opposite ComparisonParser stacks as a skip bit. DatasetParser works apart from that: it
 * stacks block names and lets the product rules decide on the whole stack.
 */
#include "ScriptModel/Conditions.h"

#include "ProductRules/ProductSpecific.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/Fnv1a.h"
#include "ScriptModel/SymbolTable.h"
#include "System/SystemInfo.h"
#include "System/Using.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace {

void NoShutdown() {}

using NameSet = std::unordered_set<std::string, Fnv1a32, std::equal_to<>>;

// Members are built in order and destroyed in reverse, so the use registration comes before the
// sets and ends after them.
struct Store {
    Store() : use("Conditions", NoShutdown) { Vantrell::Using::AddDependency("Conditions", "Vantrell::Memory"); }
    Vantrell::Using::ScopedUse use;
    std::recursive_mutex mutex;
    NameSet conditions;
    NameSet options;
};

// Built on the first call; the language makes sure that concurrent first calls build it just once.
Store& Instance()
{
    static Store store;
    return store;
}

struct MachineFacts : Conditions::SystemFacts {
    uint64_t PhysicalMemory() override { return Vantrell::System::GetPhysicalMemory(); }
    uint64_t CpuFrequency() override { return Vantrell::System::GetCpuFrequency(); }
    uint32_t CpuCount() override { return Vantrell::System::GetCpuCount(); }
};

// Not owned: a replacement must stay alive until it is taken out again. Null selects the real
// machine.
std::atomic<Conditions::SystemFacts*> gFacts{nullptr};

// The caller holds the store's mutex. Adding a present name or removing an absent one changes
// nothing.
void Set(NameSet& set, const std::string& name, bool on)
{
    if (on)
        set.insert(name);
    else
        set.erase(name);
}

} // namespace

namespace Conditions {

void SetCondition(const std::string& name, bool on)
{
    Store& store = Instance();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Set(store.conditions, name, on);
}

void SetOption(const std::string& name, bool on)
{
    Store& store = Instance();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Set(store.options, name, on);
}

// Because either set is enough, switching a condition off has no effect on the test while an
// option of the same name is on.
bool TestCondition(const std::string& name)
{
    Store& store = Instance();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    return store.conditions.count(name) || store.options.count(name);
}

// The flag is an ordinary condition, so SetHasChanged("Disc") lets a script test "DiscHasChanged".
// ClearOptions leaves it alone; ClearAll removes it.
void SetHasChanged(const std::string& name)
{
    SetCondition(name + "HasChanged", true);
}

bool TestHasChanged(const std::string& name)
{
    return TestCondition(name + "HasChanged");
}

void ClearOptions()
{
    Store& store = Instance();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    store.options.clear();
}

void ClearAll()
{
    Store& store = Instance();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    store.options.clear();
    store.conditions.clear();
}

void SetSystemFacts(SystemFacts* facts)
{
    gFacts.store(facts);
}

// The flags set directly here are only switched on, so one left from an earlier call stays until
// it is cleared.
void SetBuiltInConditions()
{
    static MachineFacts machine;
    SystemFacts* facts = gFacts.load();
    if (!facts)
        facts = &machine;
    SetCondition("MacOS", true);
    SetCondition("IsAdmin", true);
    if (CheckSupportedOS()) {
        SetCondition("SupportedOS", true);
        if (CheckRecommendedOS())
            SetCondition("RecommendedOS", true);
    }
    InstallerProductData& data = ProductDataTable();
    // The platform's own figure goes first, and zero falls back to the general one. If both are
    // zero, every machine has enough.
    int32_t ram = InstallerAtoi(data.Substitute("{MacOS_SuggestedRAM}").c_str());
    if (ram == 0)
        ram = InstallerAtoi(data.Substitute("{SuggestedRAM}").c_str());
    // Shifting by 20 turns bytes into mebibytes: 4294967296 becomes 4096. The cast through 32
    // unsigned bits makes a negative suggestion huge, so -1 asks for 4294967295.
    if ((facts->PhysicalMemory() >> 20) >= static_cast<uint64_t>(static_cast<uint32_t>(ram)))
        SetCondition("EnoughRAM", true);
    const int32_t mhz = InstallerAtoi(data.Substitute("{Intel_SuggestedMHz}").c_str());
    // Adding 20 MHz before the division forgives a clock slightly below its nominal speed:
    // 1980000000 Hz counts as 2000 MHz.
    const uint64_t clock = (facts->CpuFrequency() + 20000000ull) / 1000000ull;
    // Two or more processors pass at any clock speed.
    if (clock >= static_cast<uint64_t>(static_cast<uint32_t>(mhz)) || facts->CpuCount() >= 2)
        SetCondition("EnoughCPU", true);
    // Runs last, so the product rules find the flags above already set and can still change them.
    RunProductInstallTypeCheck();
}

} // namespace Conditions

void RunProductInstallTypeCheck()
{
    if (BaseProductSpecific* rules = GetCurrentProductRules())
        rules->SetInstallTypeConditions();
}


// ---- ComparisonParser

namespace {

// Symbols are substituted first, so a script can pick the condition's name through a symbol. A
// null value tests the empty name.
bool Test(const char* value)
{
    return Conditions::TestCondition(MainSymbols().Substitute(value ? value : ""));
}

// The result of one "if" as its attributes fold in, left to right.
struct IfState {
    // Starting at false means that an "and" attribute has no effect until an "or" attribute has
    // made the result true.
    bool result = false;
};

// There is no precedence, only attribute order: true_condition A, and_true_condition B,
// or_true_condition C means (A and B) or C. Once the result is true, further "or" tests are not
// made.
InstallerStatus OrTrue(IfState& s, const char* v)
{
    if (!s.result)
        s.result = Test(v);
    return InstallerStatus();
}
InstallerStatus OrFalse(IfState& s, const char* v)
{
    if (!s.result)
        s.result = !Test(v);
    return InstallerStatus();
}
InstallerStatus AndTrue(IfState& s, const char* v)
{
    if (s.result)
        s.result = Test(v);
    return InstallerStatus();
}
InstallerStatus AndFalse(IfState& s, const char* v)
{
    if (s.result)
        s.result = !Test(v);
    return InstallerStatus();
}

// The 42 names: "true_condition", "or_true_condition" and "or_true_condition1" to 9 (or-true);
// the same three forms of "false" (or-false); "and_true_condition" and 1 to 9; the same of
// "and_false".
const AttributeTable<IfState>& IfTable()
{
    // The table's entries are built from pointers into these strings, so the list is complete
    // before the table is made and is never changed afterwards.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const char* base : {"true_condition", "false_condition"})
            list.push_back(base);
        for (const char* base : {"or_true_condition", "or_false_condition", "and_true_condition", "and_false_condition"}) {
            list.push_back(base);
            for (int i = 1; i <= 9; ++i)
                list.push_back(base + std::to_string(i));
        }
        return list;
    }();
    static const AttributeTable<IfState> table = [] {
        std::vector<AttributeTable<IfState>::Entry> entries;
        for (const std::string& name : names) {
            AttributeTable<IfState>::Handler handler = OrTrue;
            // The "and" prefixes must be tested first: "and_false_condition" also contains "false"
            // and would otherwise get the or-false handler.
            if (name.find("and_true") == 0)
                handler = AndTrue;
            else if (name.find("and_false") == 0)
                handler = AndFalse;
            else if (name.find("false") != std::string::npos)
                handler = OrFalse;
            entries.push_back({name.c_str(), handler});
        }
        return AttributeTable<IfState>(entries);
    }();
    return table;
}

} // namespace

// One set bit at any depth is enough, so a true "if" inside a skipped one stays skipped.
bool ComparisonParser::IsSkipping() const
{
    return skipping_ != 0;
}

// Push, Flip and EndIf keep skipping_ equal to the number of set bits; a change to skip_ that
// leaves the counter out would skip too much or too little.
void ComparisonParser::Push(bool skip)
{
    skip_.push_back(skip);
    skipping_ += skip ? 1 : 0;
}

void ComparisonParser::Flip()
{
    // An "else" outside any "if" works on a bit of its own that its end flips back.
    if (skip_.empty()) {
        skip_.push_back(false);
        // The depth is recorded after the push, so it is 1 here, and EndElse can tell this bit
        // from those of nested blocks.
        orphanElses_.push_back(skip_.size());
    }
    const bool bit = skip_.back();
    skip_.back() = !bit;
    if (bit)
        --skipping_;
    else
        ++skipping_;
}

InstallerStatus ComparisonParser::StartIf(const char** attributes)
{
    IfState state;
    // The attributes are evaluated even inside a skipped block, since each "if" needs a bit for
    // its end tag. An "if" without attributes stays false and skips.
    const InstallerStatus status = ParseAllAttributes(IfTable(), state, attributes);
    // A failed "if" still pushes a bit (a skipping one), so that its end tag pops its own.
    Push(status.IsFailure() || !state.result);
    return status;
}

InstallerStatus ComparisonParser::EndIf()
{
    // A surplus end tag is ignored, which keeps the counter from dropping below zero.
    if (!skip_.empty()) {
        if (skip_.back())
            --skipping_;
        skip_.pop_back();
    }
    return InstallerStatus();
}

InstallerStatus ComparisonParser::StartElse()
{
    Flip();
    return InstallerStatus();
}

InstallerStatus ComparisonParser::EndElse()
{
    // Turns the bit back to what the "if" pushed, so EndIf adjusts the counter by the right value.
    // For an "else" on its own the bit goes false, true, false and is then removed with its
    // recorded depth.
    Flip();
    if (!orphanElses_.empty() && orphanElses_.back() == skip_.size() && !skip_.back()) {
        orphanElses_.pop_back();
        skip_.pop_back();
    }
    return InstallerStatus();
}

// ---- DatasetParser

namespace {

InstallerStatus DatasetName(std::vector<std::string>& names, const char* value)
{
    names.push_back(value ? value : "");
    return InstallerStatus();
}

} // namespace

InstallerStatus DatasetParser::StartDataset(const char** attributes)
{
    static const AttributeTable<std::vector<std::string>> table{{"name", DatasetName}};
    // Comparing the sizes afterwards shows whether a name attribute arrived, even if another
    // attribute failed.
    const size_t before = names_.size();
    InstallerStatus status = ParseAllAttributes(table, names_, attributes);
    if (names_.size() == before) {
        // Without a name its end tag would remove the enclosing block's: push an empty one.
        names_.emplace_back();
        status.Keep(MakeInstallerError(
            FormatInstallerMessage("A dataset tag is missing its name. {ContactTechSupport} (DatasetParser::StartDataset)")));
    }
    // A failed tag leaves the selection as it was, but its name stays on the stack for the end
    // tag.
    if (status.IsFailure())
        return status;
    Recompute();
    return status;
}

InstallerStatus DatasetParser::EndDataset()
{
    if (!names_.empty())
        names_.pop_back();
    // Leaving a block can bring its surroundings back into the selection, so the rules are asked
    // again with the shorter stack.
    Recompute();
    return InstallerStatus();
}

// The rules see the outer names as well, so the answer for an inner block can depend on where it
// lies. Outside any block, or without product rules, the content is taken.
void DatasetParser::Recompute()
{
    if (names_.empty()) {
        selected_ = true;
        return;
    }
    BaseProductSpecific* rules = GetCurrentProductRules();
    selected_ = rules ? rules->IncludeDataset(names_) : true;
}
