#pragma once
// The rules object of one product. The engine, the script model and the operations call these
// slots and never test for a particular product. Only the base answers are here; the rules of
// the games come with the product rules (docs/placeholders.md).
#include "ScriptModel/InstallerStatus.h"

#include <memory>
#include <string>
#include <vector>

class TSRArchive;

// Values of a script's "conflict" attribute, as folder conflict kinds.
enum class ConflictKind : int { Warn = 0, AlreadyInstalled = 1, Replace = 2, OverlayFolders = 3 };

class BaseProductSpecific {
public:
    struct ArchivePattern {
        std::string pattern;
        uint32_t flags = 0;
    };

    BaseProductSpecific() = default;
    virtual ~BaseProductSpecific() = default;

    virtual InstallerStatus Initialize(TSRArchive& tome);
    virtual bool IncludeDataset(const std::vector<std::string>& datasets);
    virtual bool RegisterInstallPath(const std::string& folder);
    virtual const char* GetApplicationName();
    virtual const char* GetProgramCode();
    virtual void SetInstallTypeConditions();
    virtual std::string GetDataSubPath();
    // The effective conflict kind for the folder; the base keeps the script's own.
    virtual ConflictKind GetFolderConflictKind(ConflictKind policy, const std::string& folder);
    virtual int AdjustTargetPath(int& location, const std::string& path);
    virtual InstallerStatus FindInstalledProduct(std::string& installFolder, std::string& companionPath, bool patch);
    virtual void* GetVersionTracker();
    virtual bool IsVr2Family();
    virtual int32_t GetKindCode();
    virtual bool IsStreamingReady();
    virtual bool UsesStreaming();
    virtual bool SkipsSystemRequirements();
    virtual bool IsFullInstall();
    virtual bool PrepareReleaseNotes();
    virtual std::string GetDisplayName();
    virtual bool UsesProductData();
    virtual const char* GetVirtualStoreKey();

    // The name GetApplicationName answers (the product load sets it).
    void SetApplicationName(const std::string& name) { applicationName_ = name; }

protected:
    std::vector<ArchivePattern> archives_;
    std::vector<std::string> discNames_;
    std::string applicationName_;
};

// The current product rules of the run (the installer engine holds them once it exists).
void SetCurrentProductRules(std::unique_ptr<BaseProductSpecific> rules);
BaseProductSpecific* GetCurrentProductRules();

// The folder of the launching program, Windows form with its trailing separator.
void SetLauncherFolder(const std::string& folder);
const std::string& GetLauncherFolder();
// The folder part of a path with its trailing separator, in Windows form; empty without one.
std::string ParentPathOf(const std::string& path);
