/*
 * Builds, for each inspected program, an ordered list of blueprints that say where its components
 * may lie on disk. Fixed code lists drive the loops, and the locators of a blueprint go in by
 * preference. The Vorreach II part also consults the disk while building: it resolves the install
 * path, walks the versioned base folders and takes the highest number that passes a check, so its
 * result depends on what is installed at that moment. The install key is shared state under one
 * mutex, and only its first replacement takes effect.
 */
#include "Packages/Version/ComponentTables.h"

#include "System/File.h"
#include "System/Regex.h"
#include "System/Strings.h"

#include <climits>
#include <cstdlib>
#include <mutex>

namespace Version {
namespace {

ComponentCode Code(const char* text) { return ComponentCode::FromString(text); }

CodeList Codes(std::initializer_list<const char*> texts)
{
    CodeList list;
    for (const char* text : texts)
        list.push_back(Code(text));
    return list;
}

// The formats used here take one to three strings; arguments that a format does not name are
// passed along and ignored. A fourth %s would read an argument that is not there.
std::string Fill(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {})
{
    char buffer[1024];
    Vantrell::String::Format(buffer, sizeof buffer, format, a.c_str(), b.c_str(), c.c_str());
    return buffer;
}

// A locator below the install folder of the desktop client, Ashfall III or Tarnhold: the
// current user's value first, then the machine-wide one.
ComponentLocator* UserInstall(const char* key, const std::string& relative, uint32_t kind)
{
    return new RegistryPathLocator(PreferencePath(1, key, "InstallPath"), 2, relative, kind);
}

ComponentLocator* Vr2Install(const std::string& relative, uint32_t kind)
{
    // GetVr2InstallPath returns a copy, so a later SetVr2KeySuffix leaves locators built earlier
    // on the key that was current then.
    return new RegistryPathLocator(GetVr2InstallPath(), relative, kind);
}

bool Exists(const std::string& path)
{
    // Directories count as well as files, because an application such as Vr2.app is a bundle,
    // which is a folder on disk.
    const uint32_t type = Vantrell::File::GetFileType(path.c_str());
    return type == Vantrell::File::kTypeFile || type == Vantrell::File::kTypeDirectory;
}

bool HasGameData(const std::string& folder, const std::string&) { return Exists(folder + "/patch.Vr2Archive"); }
bool HasApplication(const std::string& folder, const std::string&) { return Exists(folder + "/Vr2.app"); }
bool HasLocale(const std::string& folder, const std::string& locale)
{
    return Exists(Fill("%s/patch-%s.Vr2Archive", folder, locale));
}

// Guards both the suffix and the path pointer below. It is not recursive, so code that holds it
// must not call SetVr2KeySuffix or GetVr2InstallPath.
std::mutex g_vr2Mutex;
std::string g_vr2Suffix; // the whole key, "Vorreach II Retail\\" + suffix
PreferencePath* g_vr2Path = nullptr;

// Carries one search through the directory walk, which hands it back as the entry's context. It
// points to the caller's pattern and argument, so both must outlive the walk.
struct BaseSearch {
    const Vantrell::Regex* pattern;
    BaseCheck check;
    const std::string* argument;
    // Kept apart from best because 0 is a possible number, so best alone could not tell a match
    // from none.
    bool found = false;
    int32_t best = 0;
};

// Returns true on every path, for skipped entries too; the outcome is left in the search record
// alone. The cheap tests on type, name and number come before the check, which goes to the disk.
bool VisitBase(const Vantrell::File::DirectoryEntry& entry)
{
    auto* search = static_cast<BaseSearch*>(entry.context);
    if (!entry.isDirectory)
        return true;
    std::vector<Vantrell::Regex::Group> groups;
    const std::string name = entry.name;
    if (!search->pattern->Search(name, &groups))
        return true;
    long long number = 0;
    if (groups.size() > 1 && groups[1].start >= 0) {
        const std::string digits = name.substr(static_cast<size_t>(groups[1].start), groups[1].length);
        // More digits than a 32-bit number holds (leading zeros aside) do not qualify.
        const size_t significant = digits.find_first_not_of('0');
        if (significant != std::string::npos && digits.size() - significant > 10)
            return true;
        number = std::strtoll(digits.c_str(), nullptr, 10);
        // The length test lets ten digits through, so 2147483648 gets this far and is refused
        // here, while 2147483647 passes. This also makes the cast to int32_t below lossless.
        if (number > INT32_MAX)
            return true;
    }
    if (!search->check(JoinPathToString(entry.directory, name), *search->argument))
        return true;
    // Numbers are compared, not names, so Base10 beats Base9 in whatever order the walk delivers
    // them.
    if (!search->found || number > search->best)
        search->best = static_cast<int32_t>(number);
    search->found = true;
    return true;
}

} // namespace

const CodeList& GetLocaleCodes()
{
    static const CodeList list = Codes({"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE", "itIT", "jaJP", "plPL",
                                        "ruRU", "koKR", "zhCN", "zhTW"});
    return list;
}

const CodeList& GetTnhLocaleCodes()
{
    // Differs from the Vorreach II list in content too: it has ptPT but lacks itIT, jaJP and plPL,
    // so neither list can stand in for the other.
    static const CodeList list =
        Codes({"enUS", "enGB", "esMX", "esES", "frFR", "deDE", "ruRU", "ptBR", "ptPT", "koKR", "zhCN", "zhTW"});
    return list;
}

const CodeList& GetClientProgramCodes()
{
    static const CodeList list = Codes({"CLNT"});
    return list;
}

const CodeList& GetA3ProgramCodes()
{
    static const CodeList list = Codes({"A3"});
    return list;
}

const CodeList& GetVr2ProgramCodes()
{
    static const CodeList list = Codes({"Q2", "Q2B"});
    return list;
}

const CodeList& GetTnhProgramCodes()
{
    static const CodeList list = Codes({"Tnh", "TnhT", "TnhB"});
    return list;
}

// The program index is unnamed because nothing here varies with it; the parameter keeps the
// signature the builders share.
void BuildClientBlueprints(int32_t, ComponentBlueprints* out)
{
    for (const ComponentCode& code : GetClientProgramCodes())
        out->push_back(new ComponentBlueprint(code, Code("Game"), UserInstall("Cinderwing", "CorvaneClient.app", 4)));
}

void BuildA3Blueprints(int32_t, ComponentBlueprints* out)
{
    const char* key = "Ashfall III";
    for (const ComponentCode& code : GetA3ProgramCodes())
        out->push_back(new ComponentBlueprint(code, Code("Game"), UserInstall(key, "Ashfall III.app", 4)));
    out->push_back(new ComponentBlueprint(Code("Tool"), Code("Mac"), UserInstall(key, "Ashfall III Launcher.app", 4),
                                          UserInstall(key, "Launcher.app", 4)));
    out->push_back(new ComponentBlueprint(Code("Corv"), Code("Mac"),
                                          UserInstall(key, "Ashfall III.app/Contents/MacOS/corvane.bundle", 8)));
}

void BuildTnhBlueprints(int32_t, ComponentBlueprints* out)
{
    const char* key = "Tarnhold";
    for (const ComponentCode& code : GetTnhProgramCodes()) {
        out->push_back(new ComponentBlueprint(code, Code("Game"), UserInstall(key, "Tarnhold.app", 4),
                                              UserInstall(key, "Tarnhold.app", 5)));
        for (const ComponentCode& locale : GetTnhLocaleCodes()) {
            const std::string l = locale.ToString();
            // For deDE the order is Data/deDE/patch-deDE-2.TSR, then patch-deDE.TSR, then
            // locale-deDE.TSR. With three program codes and twelve locales the two loops append 3
            // * (1 + 12) = 39 blueprints.
            out->push_back(new ComponentBlueprint(code, locale, UserInstall(key, Fill("Data/%s/patch-%s-2.TSR", l, l), 6),
                                                  UserInstall(key, Fill("Data/%s/patch-%s.TSR", l, l), 6),
                                                  UserInstall(key, Fill("Data/%s/locale-%s.TSR", l, l), 6)));
        }
    }
    out->push_back(new ComponentBlueprint(Code("Tool"), Code("Mac"), UserInstall(key, "Data/tools.TSR", 6),
                                          UserInstall(key, "Tarnhold Launcher.app", 4),
                                          UserInstall(key, "Launcher.app", 4)));
    out->push_back(new ComponentBlueprint(Code("Corv"), Code("Mac"),
                                          UserInstall(key, "Tarnhold.app/Contents/Frameworks/Corvane.bundle", 8)));
}

void BuildVr2Blueprints(int32_t programIndex, ComponentBlueprints* out)
{
    static const char* const kCampaigns[] = {"Campaigns/Nullgate.Vr2Campaign/Base.Vr2Data",
                                             "Campaigns/Hivefall.Vr2Campaign/Base.Vr2Data",
                                             "Campaigns/Dawnrise.Vr2Campaign/Base.Vr2Data",
                                             "Campaigns/Core.Vr2Campaign/Base.Vr2Data"};
    const bool test = programIndex == 3;
    for (const ComponentCode& code : GetVr2ProgramCodes()) {
        // (C, "1Plr"): the campaign archives, newest first, those of the newest patch first.
        auto* game = new ComponentBlueprint(code, Code("1Plr"));
        std::string base;
        // When no base folder holds patch.Vr2Archive, just the four plain campaign paths remain;
        // otherwise there are eight locators, the patched ones ahead.
        if (FindNewestVr2Base(programIndex, &base, &HasGameData, {})) {
            const std::string patch = Fill("%s/patch.Vr2Archive", base);
            for (const char* campaign : kCampaigns)
                game->AddLocator(Vr2Install(Fill("%s#%s", patch, campaign), 6));
        }
        for (const char* campaign : kCampaigns)
            game->AddLocator(Vr2Install(campaign, 6));
        out->push_back(game);

        std::string app;
        // Without an application in a base folder the Mac blueprint is left out, so a program code
        // contributes 15 or 16 blueprints.
        if (GetVr2AppPath(programIndex, &app))
            out->push_back(new ComponentBlueprint(code, Code("Mac"), Vr2Install(app, 4)));

        for (const ComponentCode& locale : GetLocaleCodes()) {
            const std::string l = locale.ToString();
            const std::string data = Fill("Mods/Core.Vr2Mod/%s.Vr2Data", l);
            auto* blueprint = new ComponentBlueprint(code, locale);
            // Each locale runs its own search, because the newest base folder need not hold a
            // patch for every language. The search overwrites base, so an earlier value must not
            // be relied on after it.
            if (FindNewestVr2Base(programIndex, &base, &HasLocale, l))
                blueprint->AddLocator(Vr2Install(Fill("%s/patch-%s.Vr2Archive#%s", base, l, data), 6));
            blueprint->AddLocator(Vr2Install(data, 6));
            out->push_back(blueprint);
        }
    }

    auto* corvBase = new ComponentBlueprint(Code("Corv"), Code("base"));
    auto* corvMac = new ComponentBlueprint(Code("Corv"), Code("Mac"));
    if (test) {
        corvBase->AddLocator(Vr2Install("Test/Corvane/Corvane-patch.TSR", 6));
        corvMac->AddLocator(Vr2Install("Test/Support/Corvane.bundle", 8));
        corvMac->AddLocator(Vr2Install("Test/Support/Corvane.bundle", 9));
    }
    corvBase->AddLocator(Vr2Install("Corvane/Corvane-patch.TSR", 6));
    corvBase->AddLocator(Vr2Install("Corvane/Corvane.TSR", 6));
    corvMac->AddLocator(Vr2Install("Support/Corvane.bundle", 8));
    corvMac->AddLocator(Vr2Install("Support/Corvane.bundle", 9));
    out->push_back(corvBase);
    out->push_back(corvMac);
    out->push_back(new ComponentBlueprint(Code("Tool"), Code("Mac"), Vr2Install("Support/tools.TSR", 6),
                                          Vr2Install("Vorreach II.app", 4)));
}

void SetVr2KeySuffix(const std::string& suffix)
{
    std::lock_guard<std::mutex> lock(g_vr2Mutex);
    g_vr2Suffix = "Vorreach II Retail\\" + suffix;
    // The fixed part with its backslash takes 19 characters, so up to 60 characters of the suffix
    // survive.
    if (g_vr2Suffix.size() > 79)
        g_vr2Suffix.resize(79);
}

PreferencePath GetVr2InstallPath()
{
    std::lock_guard<std::mutex> lock(g_vr2Mutex);
    if (g_vr2Path == nullptr)
        g_vr2Path = new PreferencePath(2, "Vorreach II Retail", "InstallPath");
    // Swaps in the stored key only while the path still has the plain one. After that the
    // comparison fails, so a suffix set later is stored but has no effect.
    if (!g_vr2Suffix.empty() && g_vr2Path->key == "Vorreach II Retail")
        *g_vr2Path = PreferencePath(2, g_vr2Suffix, "InstallPath");
    return *g_vr2Path;
}

bool GetVr2CoreDataPath(std::string* path)
{
    return RegistryPathLocator(GetVr2InstallPath(), "Mods/Core.Vr2Mod/Base.Vr2Data", 6).Locate(path);
}

std::vector<std::string> GetVr2VersionsFolder(int32_t programIndex)
{
    if (programIndex == 3)
        return {"Test/Versions", "Versions"};
    return {"Versions"};
}

bool FindNewestVr2Base(int32_t programIndex, std::string* relativePath, BaseCheck check, const std::string& argument)
{
    // The group repeats, so a long run of digits backtracks heavily when the name does not
    // end after it; the expression's match limits end such a search as no match.
    static const Vantrell::Regex pattern("^Base(\\d+)*$", Vantrell::Regex::kCaseless);
    // The first versions folder with a match ends the search, so for index 3 a Base100 in
    // Test/Versions wins over a Base200 in Versions.
    for (const std::string& versions : GetVr2VersionsFolder(programIndex)) {
        std::string install;
        if (!GetVr2InstallPath().Resolve(&install))
            continue;
        const std::string folder = JoinPathToString(install, versions);
        BaseSearch search{&pattern, check, &argument};
        Vantrell::File::ProcessDirectory(folder.c_str(), &search, &VisitBase, true);
        if (search.found) {
            char name[1100];
            // The walk used the full path, but the result is put together from the relative
            // folder, because the locators start from the install folder themselves.
            Vantrell::String::Format(name, sizeof name, "%s%d", JoinPathToString(versions, "Base").c_str(), search.best);
            *relativePath = name;
            return true;
        }
    }
    relativePath->clear();
    return false;
}

bool GetVr2AppPath(int32_t programIndex, std::string* relativePath)
{
    std::string base;
    // Accepts only folders that contain Vr2.app, so this base may differ from the one chosen for
    // the patch archives.
    if (!FindNewestVr2Base(programIndex, &base, &HasApplication, {})) {
        relativePath->clear();
        return false;
    }
    *relativePath = JoinPathToString(base, "Vr2.app");
    return true;
}

} // namespace Version
