/*
 * Supplies the default answers for a product's rules and holds the rules object and launcher
 * folder that the whole process shares. Most defaults are fixed values, so a derived class
 * overrides just the slots where it differs. Finding an installed product is the one default with
 * real logic: it combines installer parameters, the caller's folder and the launcher folder, which
 * therefore has to be set beforehand if it is to serve as the fallback. The shared objects are
 * used without a lock.
 */
#include "ProductRules/ProductSpecific.h"

#include "ProductRules/ProductTables.h"
#include "ScriptModel/InstallerParameters.h"
#include "ScriptModel/InstallerText.h"
#include "System/File.h"

InstallerStatus BaseProductSpecific::Initialize(TSRArchive&) { return InstallerStatus(); }
bool BaseProductSpecific::IncludeDataset(const std::vector<std::string>&) { return true; }
bool BaseProductSpecific::RegisterInstallPath(const std::string&) { return true; }
// The pointer refers to the member string, so it is valid only until SetApplicationName changes
// the name or the object is destroyed.
const char* BaseProductSpecific::GetApplicationName() { return applicationName_.c_str(); }
const char* BaseProductSpecific::GetProgramCode() { return ""; }
void BaseProductSpecific::SetInstallTypeConditions() {}
std::string BaseProductSpecific::GetDataSubPath() { return {}; }
ConflictKind BaseProductSpecific::GetFolderConflictKind(ConflictKind policy, const std::string&) { return policy; }
// Location is passed by reference so that an override can change it; the base leaves it alone and
// returns the same value.
int BaseProductSpecific::AdjustTargetPath(int& location, const std::string&) { return location; }
void* BaseProductSpecific::GetVersionTracker() { return nullptr; }
bool BaseProductSpecific::IsVr2Family() { return false; }
int32_t BaseProductSpecific::GetKindCode() { return -1; }
bool BaseProductSpecific::IsStreamingReady() { return false; }
bool BaseProductSpecific::UsesStreaming() { return true; }
bool BaseProductSpecific::SkipsSystemRequirements() { return false; }
bool BaseProductSpecific::IsFullInstall() { return true; }
bool BaseProductSpecific::PrepareReleaseNotes() { return true; }
// When the product data has no such key, the table's own fallback makes this "Installer".
std::string BaseProductSpecific::GetDisplayName() { return ProductDataTable().Substitute("{DisplayProductName}"); }
bool BaseProductSpecific::UsesProductData() { return true; }
// Null here, unlike the empty string from GetProgramCode, so callers have to test the pointer
// before reading it.
const char* BaseProductSpecific::GetVirtualStoreKey() { return nullptr; }

// Takes installFolder as a first guess and replaces it with the folder found. Parameter 30 wins
// over everything; otherwise the guess is kept if the application is there, or unchecked when
// streaming is ready. companionPath is written only for a patch.
InstallerStatus BaseProductSpecific::FindInstalledProduct(std::string& installFolder, std::string& companionPath,
                                                          bool patch)
{
    const bool streaming = IsStreamingReady();
    const std::string& installed = GetInstallerParameter(30);
    if (!installed.empty()) {
        installFolder = EnsureTrailingChar(ToWindowsPath(installed), '\\');
    } else if (!streaming) {
        // The name is appended directly, so the incoming folder needs its trailing separator
        // already: "C:\Games\" and "App.exe" give "C:\Games\App.exe".
        const std::string application = installFolder + GetApplicationName();
        if (Vantrell::File::GetFileType(ToPosixPath(application).c_str()) == 0)
            installFolder = GetLauncherFolder();
    }
    // Reached with an empty folder when, for example, the launcher folder was the fallback but was
    // never set.
    if (installFolder.empty()) {
        if (!patch)
            return InstallerStatus(ERROR, "Unable to find installed product.", DefaultInstallerCategory());
        return InstallerStatus(ERROR,
                               FormatInstallerMessage("{File%sNotFound} {ContactTechSupport}", GetApplicationName()),
                               DefaultInstallerCategory());
    }
    // Puts a caller's folder that was kept as it came into the same form as the other two sources.
    installFolder = EnsureTrailingChar(ToWindowsPath(installFolder), '\\');
    if (patch) {
        companionPath = GetInstallerParameter(37);
        // Parameter 37 names a file, of which only the folder is passed on; without the parameter
        // the result is empty.
        if (!companionPath.empty())
            companionPath = ParentPathOf(companionPath);
    }
    return InstallerStatus();
}

namespace {

std::unique_ptr<BaseProductSpecific>& CurrentRules()
{
    static std::unique_ptr<BaseProductSpecific> rules;
    return rules;
}

std::string& LauncherFolder()
{
    static std::string folder;
    return folder;
}

} // namespace

void SetCurrentProductRules(std::unique_ptr<BaseProductSpecific> rules)
{
    // Destroys the previous rules, so pointers obtained earlier from GetCurrentProductRules dangle
    // after this.
    CurrentRules() = std::move(rules);
}

BaseProductSpecific* GetCurrentProductRules()
{
    return CurrentRules().get();
}

void SetLauncherFolder(const std::string& folder)
{
    // An empty folder stays empty, so FindInstalledProduct can still recognise it as not set.
    LauncherFolder() = folder.empty() ? folder : EnsureTrailingChar(ToWindowsPath(folder), '\\');
}

const std::string& GetLauncherFolder()
{
    return LauncherFolder();
}

std::string ParentPathOf(const std::string& path)
{
    // Both separators count: "C:/Games/App/a.exe" gives "C:\Games\App\". A path that already ends
    // in a separator keeps its last folder.
    const size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return {};
    return ToWindowsPath(path.substr(0, last + 1));
}
