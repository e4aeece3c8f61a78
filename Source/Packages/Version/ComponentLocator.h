#pragma once
// OVERVIEW
// A component of a program (the game application, a launcher, a data archive, a language
// pack, the service bundle) is described by a blueprint: its program and component codes
// and an ordered list of locators. A locator finds one candidate place on disk and names,
// by its version source kind, the reader that turns that place into component records.
// Evaluating a blueprint tries its locators in order and yields the first record that
// carries the blueprint's own codes, so the order is a priority order (a patch archive
// listed first hides the base archive listed after it).
//
// Install folders come from the preference store through an alias reader that the program
// sets at start-up (SetAliasReader); without one every preference path fails to resolve.
#include "Packages/Version/ComponentRecord.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Version {

// Version source kinds: which reader a locator's path goes to.
enum : uint32_t {
    kSourceNone = 0,
    kSourceUnusable = 1,            // refused by blueprints
    kSourceBundleXml = 4,           // "Contents/Resources/VantrellComponent.xml" of a bundle
    kSourceGameRecord = 5,          // the game version record of an application bundle
    kSourceArchiveXml = 6,          // "VantrellComponent.xml" in an archive ("path#folder")
    kSourceServiceBundleXml = 8,    // as 4, for the service bundle
    kSourceMachOXml = 9,            // the "__TEXT"/"VANTRELLCOMPONENT" section of an executable
    kSourceComponentFile = 10,      // a description at an offset of a plain file
};

// Reads a path stored as a file alias under (key, value name) of a preference root (1 the
// current user, 2 the machine-wide preferences) into the buffer; false when there is none.
using AliasReader = bool (*)(const char* key, const char* valueName, int32_t root, char* buffer, size_t size);
void SetAliasReader(AliasReader reader);

// JoinPath of the core string helpers (1025-byte buffer) into a string.
std::string JoinPathToString(const std::string& base, const std::string& relative);

// A value in the preference store: root, key (stored with '/' turned into '\\') and value name.
struct PreferencePath {
    int32_t root = 0;
    std::string key;
    std::string valueName;

    PreferencePath() = default;
    PreferencePath(int32_t root, const std::string& key, const std::string& valueName);
    // The alias path (at most 1024 characters); out emptied and false on failure.
    bool Resolve(std::string* out) const;
};

class ComponentLocator {
public:
    explicit ComponentLocator(uint32_t kind) : kind_(kind) {}
    virtual ~ComponentLocator() = default;

    virtual bool Locate(std::string* path) const;
    virtual ComponentLocator* Clone() const;
    bool IsUsable() const { return kind_ != kSourceUnusable; }
    // Empties the list, locates, and runs the kind's reader on the path.
    bool GetRecords(std::vector<ComponentRecord>* records) const;
    uint32_t Kind() const { return kind_; }

protected:
    uint32_t kind_;
};

// A fixed path, never checked on disk.
class AbsolutePathLocator : public ComponentLocator {
public:
    AbsolutePathLocator(std::string path, uint32_t kind);
    bool Locate(std::string* path) const override;
    ComponentLocator* Clone() const override;

private:
    std::string path_;
};

// A path beside the running application bundle; true only when something exists there.
class ProcessPathLocator : public ComponentLocator {
public:
    ProcessPathLocator(std::string relativePath, uint32_t kind);
    bool Locate(std::string* path) const override;
    ComponentLocator* Clone() const override;

private:
    std::string relative_;
};

// A path below an install folder named in the preference store, with an alternate root
// (6: none) tried when the primary value is missing. The joined path is not checked.
class RegistryPathLocator : public ComponentLocator {
public:
    static constexpr int32_t kNoAlternate = 6;

    RegistryPathLocator(const PreferencePath& preference, int32_t alternateRoot, std::string relativePath,
                        uint32_t kind);
    RegistryPathLocator(const PreferencePath& preference, std::string relativePath, uint32_t kind);
    bool Locate(std::string* path) const override;
    ComponentLocator* Clone() const override;

private:
    PreferencePath preference_;
    int32_t alternateRoot_;
    std::string relative_;
};

class ComponentBlueprint {
public:
    // Takes every non-null, usable locator in argument order (an unusable one is deleted).
    ComponentBlueprint(const ComponentCode& program, const ComponentCode& component, ComponentLocator* l1 = nullptr,
                       ComponentLocator* l2 = nullptr, ComponentLocator* l3 = nullptr, ComponentLocator* l4 = nullptr,
                       ComponentLocator* l5 = nullptr, ComponentLocator* l6 = nullptr);
    ComponentBlueprint(const ComponentBlueprint& other);
    ComponentBlueprint& operator=(const ComponentBlueprint& other);
    virtual ~ComponentBlueprint();

    bool AddLocator(ComponentLocator* locator);
    bool AddLocatorFront(ComponentLocator* locator);

    ComponentCode program;
    ComponentCode component;
    std::deque<ComponentLocator*> locators;

private:
    void Clear();
};

// Owns its blueprints.
class ComponentBlueprints : public std::vector<ComponentBlueprint*> {
public:
    ComponentBlueprints() = default;
    ComponentBlueprints(const ComponentBlueprints&) = delete;
    ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;
    virtual ~ComponentBlueprints();
};

// The first record of a locator, in locator order, that carries the blueprint's codes; the
// caller owns it. False and no record when none does.
bool EvaluateBlueprint(const ComponentBlueprint& blueprint, ComponentRecord** record);

} // namespace Version
