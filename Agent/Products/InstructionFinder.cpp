/*
 * Obtains the instructions for registering an installed product and works out its locale and uid
 * from the files on disk. The finders return the same kind of JSON object from different sources:
 * given directly, fetched from a URL, or taken from a product's remote configuration.
 * DetectInstallOptions() then walks the install folder with the expression from the instructions,
 * keeps the supported locales that it finds, picks one with the help of the hints and writes the
 * result into the product. Throughout, 0 means success and another value is the error code to
 * report.
 */
#include "Agent/Products/InstructionFinder.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/FetchHelpers.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/RegexMatcher.h"
#include "Agent/Products/RemoteConfig.h"
#include "System/Strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <dirent.h>
#include <sys/stat.h>

namespace Agent {

namespace {

constexpr int32_t kErrorBadRequest = 2311;
constexpr int32_t kErrorDownload = 2212;
constexpr int32_t kErrorNoLocation = 800;
// Bounds of the folder walk: nested folders and entries looked at.
constexpr int kMaxWalkDepth = 64;
constexpr size_t kMaxWalkEntries = 200000;
// Bounds both the file paths of the walk and the length of a formatted uid.
constexpr size_t kMaxPath = 1023;

// Replaces whatever "valid_uids" the instructions held, so that the finder's own uid is the single
// one accepted.
void OnlyUid(json::Object& out, const std::string& uid)
{
    json::Array uids;
    uids.Insert(json::String(uid));
    out["valid_uids"] = uids;
}

int32_t Refuse(const char* message)
{
    LogAndPrint(kAgentErrorsLogFile, 0, "%s\n", message);
    return kErrorBadRequest;
}

// Every file below the folder, matched against the expression; symbolic links are neither
// followed nor matched.
struct LocaleWalk {
    RegexMatcher& matcher;
    std::vector<std::string>& found;
    size_t entries = 0;

    void Walk(const std::string& folder, int depth)
    {
        // The start folder has depth 0, so 64 levels below it are still read.
        if (depth > kMaxWalkDepth)
            return;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            return;
        // The names are collected and the folder is closed before going deeper, so nested folders
        // do not each keep a descriptor open.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        // readdir() gives no fixed order; sorting makes it predictable which entries are seen
        // before the limit ends the walk.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            // The count is shared by the whole walk and includes entries that are skipped later.
            // Once it is over the limit, each outer folder also returns at its next entry.
            if (++entries > kMaxWalkEntries)
                return;
            const std::string path = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + name;
            if (path.size() > kMaxPath)
                continue;
            // lstat() describes a link itself and not its target, so a link back to a parent
            // folder cannot send the walk round in circles.
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                Walk(path, depth + 1);
            } else if (S_ISREG(info.st_mode) && matcher.Match(path)) {
                std::string locale;
                // The expression needs a group named "locale_name"; a matching path without it
                // adds nothing. The same locale may be added many times, and the caller sorts out
                // the repeats.
                if (matcher.GetGroupString("locale_name", locale)) {
                    LogAndPrint(kAgentLogFile, 0, "Register - Found locale using path '%s'\n", path.c_str());
                    found.push_back(locale);
                }
            }
        }
    }
};

bool Contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The entries of the table's array under the key that are candidates, in the array's order;
// the candidates stay as they are when none is.
void NarrowBy(const json::Array& array, std::vector<std::string>& candidates)
{
    // With the candidates enUS, deDE, frFR and the array frFR, enGB, enUS the result is frFR,
    // enUS: the table's order replaces the old one, which matters because the first candidate wins
    // in the end. The comparison is exact, including case.
    std::vector<std::string> narrowed;
    for (const json::UnknownElement& element : array) {
        if (element.IsString() && Contains(candidates, element.AsString().Value()) &&
            !Contains(narrowed, element.AsString().Value()))
            narrowed.push_back(element.AsString().Value());
    }
    if (!narrowed.empty())
        candidates = std::move(narrowed);
}

} // namespace

// ---- finders

int32_t JsonInstructionFinder::Find(json::Object& out)
{
    out = instructions_;
    OnlyUid(out, uid_);
    return 0;
}

int32_t UrlInstructionFinder::Find(json::Object& out)
{
    std::string text;
    if (!SyncUrlToString(url_.c_str(), text, &cancel_))
        return kErrorDownload;
    // Parsed into a local object, so out is left unchanged when the text is not valid JSON.
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (const std::exception&) {
        return kErrorBadRequest;
    }
    out = object;
    OnlyUid(out, uid_);
    return 0;
}

GameBlobInstructionFinder::GameBlobInstructionFinder(std::string productCode, std::string patchUrl,
                                                     std::string localeHint, std::string regionHint)
    : productCode_(std::move(productCode)), patchUrl_(std::move(patchUrl)), localeHint_(std::move(localeHint)),
      regionHint_(std::move(regionHint))
{
    // A provisional uid, as the locale is not known yet: the code "Abc" gives "abc_undetermined_".
    // The conversion goes through unsigned char because tolower() is undefined for negative
    // values.
    uid_ = productCode_;
    std::transform(uid_.begin(), uid_.end(), uid_.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    uid_ += "_undetermined_";
}

int32_t GameBlobInstructionFinder::Find(json::Object& out)
{
    RemoteConfigRequest request(patchUrl_, productCode_, std::vector<std::string>{"mac"});
    json::Object merged;
    // A download error is passed on with its own code; the bad-request code below is for a
    // configuration without a usable "register_game_info" object.
    if (const int32_t code = DownloadRemoteConfig(request, merged))
        return code;
    const auto info = merged.Find("register_game_info");
    if (info == merged.End() || !info->element.IsObject())
        return kErrorBadRequest;
    out = info->element.AsObject();
    // An empty hint leaves the value that came with the configuration in place; a given one
    // overrides it.
    if (!regionHint_.empty())
        out["patch_region_hint"] = json::String(regionHint_);
    if (!localeHint_.empty())
        out["locale_hint"] = json::String(localeHint_);
    // A list at the top level of the configuration takes precedence over one inside
    // "register_game_info".
    const auto supported = merged.Find("supported_locales");
    if (supported != merged.End() && supported->element.IsArray())
        out["supported_locales"] = supported->element;
    // Moved last, because info and supported point into merged and must be read before it is
    // emptied.
    out["config"] = std::move(merged);
    return 0;
}

// ---- install options

std::string FormatUid(const std::string& format, const std::string& locale)
{
    // Replaces each "%s" with the locale and copies other characters, including other percent
    // signs, unchanged: "Game_%s" with "enUS" gives "game_enus". The text is not used as a printf
    // format, so a stray "%d" in it does no more than stay there.
    std::string uid;
    for (size_t i = 0; i < format.size() && uid.size() < kMaxPath; ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            uid += locale;
            ++i;
        } else {
            uid += format[i];
        }
    }
    // A locale is appended whole, so the text can pass the limit by a few characters: 1022 plus
    // "enUS" makes 1026, cut here to 1023.
    uid.resize(std::min(uid.size(), kMaxPath));
    std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return uid;
}

bool IsPlainUid(const std::string& uid)
{
    if (uid.empty())
        return false;
    // The uid becomes one segment of the URI "/game/<uid>", so a separator in it would change the
    // path. Control characters are refused too, while bytes from 0x80 up, as in UTF-8, pass.
    return std::none_of(uid.begin(), uid.end(), [](unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7f; });
}

int32_t DetectInstallOptions(Product& product, const json::Object& instructions)
{
    std::string pattern, format, localeHint, regionHint;
    std::vector<std::string> supported;
    // The expression, the uid format and the supported locales are required. The two tables may be
    // missing but must be objects when present, and the hints are optional. The product is not
    // changed until all checks have passed, so a refusal leaves it as it was.
    if (!JsonMapGetString(instructions, "locale_regex", pattern))
        return Refuse("Register Failure - Parsing Instructions missing or invalid 'locale_regex'");
    if (!JsonMapGetString(instructions, "uid_format_string", format))
        return Refuse("Register Failure - Parsing Instructions missing or invalid 'uid_format_string'");
    if (!JsonGetStringArray(instructions, "supported_locales", supported))
        return Refuse("Register Failure - Parsing Instructions missing or invalid 'supported_locales'");
    json::Object regionTable, languageTable;
    if (const auto found = instructions.Find("region_hint_table"); found != instructions.End()) {
        if (!found->element.IsObject())
            return Refuse("Register Failure - Parsing Instructions invalid 'region_hint_table'");
        regionTable = found->element.AsObject();
    }
    if (const auto found = instructions.Find("language_hint_table"); found != instructions.End()) {
        if (!found->element.IsObject())
            return Refuse("Register Failure - Parsing Instructions invalid 'language_hint_table'");
        languageTable = found->element.AsObject();
    }
    JsonMapGetString(instructions, "patch_region_hint", regionHint);
    JsonMapGetString(instructions, "locale_hint", localeHint);

    RegexMatcher matcher(pattern);
    std::vector<std::string> found;
    LocaleWalk walk{matcher, found};
    // An invalid expression skips the walk; nothing is found then, and the call ends with the
    // no-location error instead of the bad-request one.
    if (matcher.IsValid())
        walk.Walk(product.installDir, 0);

    // Keeps the locales that are both supported and found, once each and in the order of the
    // supported list. That order is the fallback preference when no hint narrows the choice.
    std::vector<std::string> detected;
    for (const std::string& locale : supported) {
        if (Contains(found, locale) && !Contains(detected, locale))
            detected.push_back(locale);
    }
    if (detected.empty()) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Register Failure - Unable to identify a valid install locale at folder '%s'\n",
                    product.installDir.c_str());
        return kErrorNoLocation;
    }

    std::vector<std::string> candidates;
    // A hint that matches a detected locale, ignoring case, settles the choice, and the tables are
    // not consulted.
    const auto hinted = std::find_if(detected.begin(), detected.end(), [&](const std::string& locale) {
        return Vantrell::String::EqualI(locale.c_str(), localeHint.c_str());
    });
    if (!localeHint.empty() && hinted != detected.end()) {
        candidates.push_back(localeHint);
    } else {
        candidates = detected;
        // Example: detected are enUS, deDE, frFR, and the locale hint is deAT. A region entry of
        // deDE, frFR leaves those two; a language group of deAT, deDE then leaves deDE. Each table
        // is used only while at least two candidates remain.
        if (candidates.size() >= 2) {
            const auto region = regionTable.Find(regionHint);
            if (region != regionTable.End() && region->element.IsArray())
                NarrowBy(region->element.AsArray(), candidates);
        }
        if (candidates.size() >= 2) {
            for (const json::Object::Member& group : languageTable) {
                if (!group.element.IsArray())
                    continue;
                const json::Array& locales = group.element.AsArray();
                const bool holdsHint = std::any_of(locales.begin(), locales.end(), [&](const json::UnknownElement& e) {
                    return e.IsString() && e.AsString().Value() == localeHint;
                });
                // Only the first group that holds the hint counts, even when none of its locales
                // is a candidate and the list stays as it was.
                if (holdsHint) {
                    NarrowBy(locales, candidates);
                    break;
                }
            }
        }
    }
    // There is at least one candidate: the detected list is not empty here, and NarrowBy() never
    // empties its list.
    const std::string chosen = candidates.front();
    // Moves the chosen locale to the front without listing it twice; in the example the order
    // becomes deDE, enUS, frFR.
    detected.erase(std::remove(detected.begin(), detected.end(), chosen), detected.end());
    detected.insert(detected.begin(), chosen);

    const std::string uid = FormatUid(format, chosen);
    // Checked after formatting, because both the format and the locale can bring in a refused
    // character.
    if (!IsPlainUid(uid))
        return Refuse("Register Failure - Parsing Instructions invalid 'uid_format_string'");
    product.SetUid(uid);
    for (const std::string& locale : detected)
        product.SetSelectedLocale(locale);
    // The loop above has already passed the chosen locale first; passing it again makes it the
    // last one set as well.
    product.SetSelectedLocale(chosen);
    product.SetRegion(chosen);
    return 0;
}

} // namespace Agent
