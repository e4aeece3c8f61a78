/*
 * Finds components on disk by trying a blueprint's locators in order. Each locator class supplies
 * only a path through Locate; the shared GetRecords then picks the reader by source kind, and
 * EvaluateBlueprint takes the first record with matching codes. Preference-based locators depend
 * on the alias reader, which has to be set before they are used. Blueprints own their locators
 * through raw pointers, so copying one clones every locator and destroying one deletes them.
 */
#include "Packages/Version/ComponentLocator.h"

#include "Packages/Version/VersionReaders.h"
#include "System/File.h"
#include "System/Strings.h"
#include "System/SystemInfo.h"

#include <atomic>
#include <memory>

namespace Version {
namespace {

// Atomic, so it can be set while other threads resolve paths.
std::atomic<AliasReader> g_aliasReader{nullptr};

} // namespace

void SetAliasReader(AliasReader reader) { g_aliasReader.store(reader); }

std::string JoinPathToString(const std::string& base, const std::string& relative)
{
    std::string result;
    Vantrell::String::JoinPathString(result, base.c_str(), relative.c_str());
    return result;
}

// ---- PreferencePath

PreferencePath::PreferencePath(int32_t root, const std::string& key, const std::string& valueName)
    : root(root), key(key), valueName(valueName)
{
    // The parameter has the same name and is const, so "this->" is needed to reach the member
    // copy.
    for (char& c : this->key)
        if (c == '/')
            c = '\\';
}

bool PreferencePath::Resolve(std::string* out) const
{
    out->clear();
    // Loaded once, so the null test and the call below use the same reader even if it is replaced
    // in between.
    const AliasReader reader = g_aliasReader.load();
    if ((root != 1 && root != 2) || reader == nullptr)
        return false;
    // Room for 1024 characters and the terminator. A reader that reports success but leaves an
    // empty path still counts as a failure.
    char buffer[1025] = {};
    if (!reader(key.c_str(), valueName.c_str(), root, buffer, sizeof buffer) || buffer[0] == '\0')
        return false;
    out->assign(buffer);
    return true;
}

// ---- Locators

bool ComponentLocator::Locate(std::string*) const { return false; }

// Every derived class must override this. One that did not would be copied as a plain
// ComponentLocator, whose Locate fails, so the blueprint copies held by a database would find
// nothing through it.
ComponentLocator* ComponentLocator::Clone() const { return new ComponentLocator(kind_); }

bool ComponentLocator::GetRecords(std::vector<ComponentRecord>* records) const
{
    // Emptied before anything can fail, because EvaluateBlueprint reuses one list for all locators
    // and must not see records of an earlier one.
    records->clear();
    std::string path;
    if (!Locate(&path) || kind_ > kSourceComponentFile)
        return false;
    switch (kind_) {
    case kSourceBundleXml:
    case kSourceServiceBundleXml: return ReadBundleComponentXml(path, records);
    case kSourceGameRecord: return ReadGameVersionRecord(path, records);
    case kSourceArchiveXml: return ReadComponentXmlFile(path, records);
    case kSourceMachOXml: return ReadMachOComponentXml(path, records);
    case kSourceComponentFile: return ReadComponentFile(path, records);
    default:
        // 2, 3 and 7 empty the list and read nothing; 0 and 1 have no reader.
        return false;
    }
}

AbsolutePathLocator::AbsolutePathLocator(std::string path, uint32_t kind) : ComponentLocator(kind), path_(std::move(path))
{
}

bool AbsolutePathLocator::Locate(std::string* path) const
{
    *path = path_;
    return true;
}

ComponentLocator* AbsolutePathLocator::Clone() const { return new AbsolutePathLocator(path_, kind_); }

ProcessPathLocator::ProcessPathLocator(std::string relativePath, uint32_t kind)
    : ComponentLocator(kind), relative_(std::move(relativePath))
{
}

// Unlike the other locators, this one checks the disk, so a missing file makes the blueprint move
// on without running a reader. Directories count as well, since a bundle is a directory. The path
// is left empty on failure.
bool ProcessPathLocator::Locate(std::string* path) const
{
    path->clear();
    char folder[1024] = {};
    if (!Vantrell::System::GetApplicationDirectory(folder, sizeof folder))
        return false;
    *path = JoinPathToString(folder, relative_);
    const uint32_t type = Vantrell::File::GetFileType(path->c_str());
    if (type == Vantrell::File::kTypeFile || type == Vantrell::File::kTypeDirectory)
        return true;
    path->clear();
    return false;
}

ComponentLocator* ProcessPathLocator::Clone() const { return new ProcessPathLocator(relative_, kind_); }

RegistryPathLocator::RegistryPathLocator(const PreferencePath& preference, int32_t alternateRoot,
                                         std::string relativePath, uint32_t kind)
    : ComponentLocator(kind), preference_(preference), alternateRoot_(alternateRoot), relative_(std::move(relativePath))
{
}

RegistryPathLocator::RegistryPathLocator(const PreferencePath& preference, std::string relativePath, uint32_t kind)
    : RegistryPathLocator(preference, kNoAlternate, std::move(relativePath), kind)
{
}

// Tries the same key and value name under the primary root, then under the alternate. With roots 1
// and 2, a value missing for the current user is looked up machine-wide. The alternate is used
// only when the first attempt gives no path: a stored folder that no longer exists still wins
// here, and the failure shows up later in the reader.
bool RegistryPathLocator::Locate(std::string* path) const
{
    auto attempt = [&](const PreferencePath& preference) {
        path->clear();
        std::string folder;
        if (preference.Resolve(&folder))
            *path = JoinPathToString(folder, relative_);
        return !path->empty();
    };
    if (attempt(preference_))
        return true;
    // 6 skips the second attempt. Other values below 6 get through, but Resolve refuses all except
    // 1 and 2.
    if (alternateRoot_ < kNoAlternate) {
        PreferencePath alternate = preference_;
        alternate.root = alternateRoot_;
        return attempt(alternate);
    }
    return false;
}

ComponentLocator* RegistryPathLocator::Clone() const
{
    return new RegistryPathLocator(preference_, alternateRoot_, relative_, kind_);
}

// ---- Blueprints

ComponentBlueprint::ComponentBlueprint(const ComponentCode& program, const ComponentCode& component,
                                       ComponentLocator* l1, ComponentLocator* l2, ComponentLocator* l3,
                                       ComponentLocator* l4, ComponentLocator* l5, ComponentLocator* l6)
    : program(program), component(component)
{
    for (ComponentLocator* locator : {l1, l2, l3, l4, l5, l6})
        AddLocator(locator);
}

// Clones each locator instead of copying its pointer, as both blueprints delete their own list
// when destroyed.
ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : program(other.program), component(other.component)
{
    for (const ComponentLocator* locator : other.locators)
        locators.push_back(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other)
{
    if (this == &other)
        return *this;
    // Cloned before the old locators are deleted, so an exception while cloning leaves this
    // blueprint as it was.
    std::deque<ComponentLocator*> copies;
    for (const ComponentLocator* locator : other.locators)
        copies.push_back(locator->Clone());
    Clear();
    program = other.program;
    component = other.component;
    locators = std::move(copies);
    return *this;
}

ComponentBlueprint::~ComponentBlueprint() { Clear(); }

void ComponentBlueprint::Clear()
{
    for (ComponentLocator* locator : locators)
        delete locator;
    locators.clear();
}

// Ownership passes with the call: the locator must come from new, and the caller must not use it
// afterwards, since an unusable one is already deleted on return. The result is true even for null
// or a refused locator, so it does not tell whether one was added.
bool ComponentBlueprint::AddLocator(ComponentLocator* locator)
{
    if (locator == nullptr)
        return true;
    if (!locator->IsUsable())
        delete locator; // the blueprint took ownership of what it was given
    else
        locators.push_back(locator);
    return true;
}

// Puts the locator ahead of all present ones, so it is tried first. Of two added this way, the
// later one comes first.
bool ComponentBlueprint::AddLocatorFront(ComponentLocator* locator)
{
    if (locator == nullptr)
        return true;
    if (!locator->IsUsable())
        delete locator;
    else
        locators.push_front(locator);
    return true;
}

// Elements must come from new and appear only once, or they would be deleted wrongly here.
ComponentBlueprints::~ComponentBlueprints()
{
    for (ComponentBlueprint* blueprint : *this)
        delete blueprint;
}

// A null record pointer is allowed and only asks whether the component exists. A locator that
// reads records but none with both codes does not end the search; the next one is tried. The match
// is copied to the heap because the local list goes away on return.
bool EvaluateBlueprint(const ComponentBlueprint& blueprint, ComponentRecord** record)
{
    if (record != nullptr)
        *record = nullptr;
    std::vector<ComponentRecord> records;
    for (const ComponentLocator* locator : blueprint.locators) {
        if (!locator->GetRecords(&records))
            continue;
        for (const ComponentRecord& found : records) {
            if (found.program.Equals(blueprint.program) && found.component.Equals(blueprint.component)) {
                if (record != nullptr)
                    *record = new ComponentRecord(found);
                return true;
            }
        }
    }
    return false;
}

} // namespace Version
