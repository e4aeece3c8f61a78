// The record's JSON forms: the settings reader by key, the stored record, the client view and
// the session status.
#include "Agent/Products/Product.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Products/Platform.h"
#include "Agent/Products/RemoteConfig.h"
#include "System/Strings.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace Agent {

namespace {

std::string Lower(const std::string& text) { return LowerCaseText(text); }

// Converts a JSON number to an integer by cutting the fraction and clamping to the type's range,
// because casting an out-of-range double is undefined. For int32_t, 3.9 gives 3, -3.9 gives -3 and
// 1e12 gives 2147483647; NaN gives 0.
template <class Int>
Int Truncate(double value)
{
    if (std::isnan(value))
        return 0;
    const double t = std::trunc(value);
    if (t <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // The comparison includes equality because the int64_t maximum rounds up to 2^63 as a double,
    // and casting that value would overflow.
    if (t >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(t);
}

// The strings of an array; json::Exception ("Bad cast") at the first element of another type.
std::vector<std::string> StringsOf(const json::Array& array, bool skipEmpty)
{
    std::vector<std::string> strings;
    for (const json::UnknownElement& element : array) {
        const std::string& text = element.AsString().Value();
        // Launch arguments are read with skipEmpty set, while the locale lists keep empty strings.
        if (!skipEmpty || !text.empty())
            strings.push_back(text);
    }
    return strings;
}

void Put(json::Object& object, const char* name, json::UnknownElement element)
{
    object.Insert(json::Object::Member(name, std::move(element)));
}
void PutString(json::Object& object, const char* name, const std::string& text) { Put(object, name, json::String(text)); }
void PutNumber(json::Object& object, const char* name, double number) { Put(object, name, json::Number(number)); }
void PutBool(json::Object& object, const char* name, bool flag) { Put(object, name, json::Boolean(flag)); }
void PutStrings(json::Object& object, const char* name, const std::vector<std::string>& strings)
{
    json::Array array;
    for (const std::string& text : strings)
        array.Insert(json::String(text));
    Put(object, name, std::move(array));
}

// A settings key and the record member it sets.
template <class Field>
struct MemberKey {
    const char* name;
    Field Product::*field;
};

// The member of the named key, or null when the table has no such key.
template <class Field, size_t N>
Field Product::*FindMember(const MemberKey<Field> (&keys)[N], const std::string& name)
{
    // The comparison is exact. It ignores case in effect because the table keys are lower case and
    // ApplySettings lowers each name before passing it on.
    for (const MemberKey<Field>& key : keys)
        if (name == key.name)
            return key.field;
    return nullptr;
}

// Keys that name a program to start or actions to run: never taken from a client's body.
bool IsProgramKey(const std::string& lower)
{
    // The first four keys hold strings and are stopped in ApplyConfigString; "on_update_events"
    // holds an array and is stopped in ApplyConfigStructured. A new key of this sort must be added
    // here to be covered by both.
    return lower == "binary_launch_path" || lower == "binary_launch_path64" || lower == "uninstall_path" ||
           lower == "shortcut_target_path" || lower == "on_update_events";
}

} // namespace

// Brings a path to the form in which it is stored: at most kMaxProductPath bytes, forward slashes,
// and one trailing slash removed. "Games\Foo\" becomes "Games/Foo".
std::string Product::NormalizePath(const std::string& text)
{
    std::string path = text.substr(0, kMaxProductPath);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// Returns true even when the path is refused, because the result says that the key was recognised,
// not that the value was stored. The field then keeps its old value.
bool Product::SetPathField(std::string& field, const std::string& value)
{
    // Tested before NormalizePath, which would otherwise cut the text silently and store a
    // different path.
    if (value.size() > kMaxProductPath) {
        Log(kAgentErrorsLogFile, 0, "Product %s: a path of %zu bytes was refused.\n", uid.c_str(), value.size());
        return true;
    }
    field = NormalizePath(value);
    return true;
}

// Handles the string keys that count as configuration. True means the key is dealt with; false
// lets ApplySettings offer it to ApplyStateString when state is wanted.
bool Product::ApplyConfigString(const std::string& name, const std::string& value, SettingsSource source)
{
    // Checked before the tables are searched. Returning true also keeps the key from being offered
    // to the state reader.
    if (source == SettingsSource::RequestBody && IsProgramKey(name)) {
        Log(kAgentErrorsLogFile, 0, "Product %s: \"%s\" of a request body was ignored.\n", uid.c_str(), name.c_str());
        return true;
    }
    static const MemberKey<std::string> kTexts[] = {{"product", &Product::product},
                                     {"updater_product", &Product::updaterProduct},
                                     {"update_method", &Product::updateMethod},
                                     {"update_regex", &Product::updateRegex},
                                     {"update_identifier", &Product::updateIdentifier},
                                     {"priority_file_layout", &Product::priorityFileLayout},
                                     {"patch_url", &Product::patchUrl},
                                     {"patch_url_beta", &Product::patchUrlBeta},
                                     {"uid_override", &Product::uidOverride}};
    // A null member pointer means that the table lacks the key. The texts in this table are stored
    // as they come.
    if (std::string Product::*field = FindMember(kTexts, name)) {
        this->*field = value;
        return true;
    }
    // Paths have a table of their own because they go through SetPathField, with its length limit
    // and normalisation. A path key put into the table above would skip both.
    static const MemberKey<std::string> kPaths[] = {{"archive_override_subpath", &Product::archiveOverrideSubpath},
                                     {"data_dir", &Product::dataDir},
                                     {"base_update_files_dir", &Product::baseUpdateFilesDir},
                                     {"torrent_file_path", &Product::torrentFilePath},
                                     {"manifest_file_path", &Product::manifestFilePath},
                                     {"priority_file_path", &Product::priorityFilePath},
                                     {"binary_version_path", &Product::binaryVersionPath},
                                     {"binary_launch_path", &Product::binaryLaunchPath},
                                     {"binary_launch_path64", &Product::binaryLaunchPath64},
                                     {"shortcut_target_path", &Product::shortcutTargetPath},
                                     {"uninstall_path", &Product::uninstallPath}};
    if (std::string Product::*field = FindMember(kPaths, name)) {
        // Remembers that the key was given, so that WriteConfigJson writes it back even when its
        // value is empty.
        if (field == &Product::baseUpdateFilesDir)
            baseUpdateFilesDirSet = true;
        return SetPathField(this->*field, value);
    }
    return false;
}

// Fractions and out-of-range values are handled by Truncate, so no number makes this fail.
// last_played is a timestamp and needs the 64-bit form.
bool Product::ApplyConfigNumber(const std::string& name, double value)
{
    if (name == "expansion_level")
        expansionLevel = Truncate<int32_t>(value);
    else if (name == "migration_required_build")
        migrationRequiredBuild = Truncate<int32_t>(value);
    else if (name == "use_sparse")
        useSparse = Truncate<int32_t>(value);
    else if (name == "universal_patch_id")
        universalPatchId = Truncate<int32_t>(value);
    else if (name == "last_played")
        lastPlayed = Truncate<int64_t>(value);
    else
        return false;
    return true;
}

bool Product::ApplyConfigBoolean(const std::string& name, bool value)
{
    static const MemberKey<bool> kFlags[] = {{"ptr", &Product::ptr},
                                     {"beta", &Product::beta},
                                     {"supports_multibox", &Product::supportsMultibox},
                                     {"fullpath_hash", &Product::fullpathHash},
                                     {"trevane", &Product::trevane},
                                     {"side_by_side_patching", &Product::sideBySidePatching},
                                     {"alternate", &Product::alternate},
                                     {"supports_offline", &Product::supportsOffline},
                                     {"use_old_updater", &Product::useOldUpdater}};
    if (bool Product::*field = FindMember(kFlags, name)) {
        this->*field = value;
        return true;
    }
    // These two do not fit the table: one lies inside localBuild, and use_sparse is an integer
    // that also arrives as a boolean. True is stored as 3, and WriteConfigJson writes that number,
    // which ApplyConfigNumber reads back.
    if (name == "perform_ogg_to_wav")
        localBuild.performOggToWav = value;
    else if (name == "use_sparse")
        useSparse = value ? 3 : 0;
    else
        return false;
    return true;
}

namespace {
// Updates just the members that are present, so an object with a "uri" alone keeps the earlier
// path and size. Values of another type are skipped.
void ReadPatchReference(const json::Object& object, PatchReference& reference)
{
    for (const json::Object::Member& member : object) {
        const std::string name = Lower(member.name);
        if (name == "uri" && member.element.IsString())
            reference.uri = member.element.AsString().Value();
        else if (name == "patch_path" && member.element.IsString())
            reference.patchPath = member.element.AsString().Value();
        else if (name == "patch_size" && member.element.IsNumber()) {
            const double size = member.element.AsNumber().Value();
            // The upper bound is 2^64, the first value that uint64_t cannot hold. Zero, negative,
            // too large and NaN sizes become 0; 1024.7 becomes 1024.
            reference.patchSize = size > 0 && size < 1.8446744073709552e19 ? static_cast<uint64_t>(size) : 0;
        }
    }
}
} // namespace

// Receives nulls, objects and arrays, as the simpler kinds have their own readers. As there, true
// means dealt with and false passes the key on to the state reader.
bool Product::ApplyConfigStructured(const std::string& name, const json::UnknownElement& value, SettingsSource source)
{
    // Accepted and dropped: its content is not stored.
    if (name == "archive_list")
        return true;
    if (source == SettingsSource::RequestBody && IsProgramKey(name)) {
        Log(kAgentErrorsLogFile, 0, "Product %s: \"%s\" of a request body was ignored.\n", uid.c_str(), name.c_str());
        return true;
    }
    if (value.IsNull()) {
        // Null empties the launch arguments. For other keys it changes nothing.
        if (name == "launch_arguments") {
            launchArguments.clear();
            return true;
        }
        return false;
    }
    if (value.IsObject()) {
        const json::Object& object = value.AsObject();
        // The form is nested: each section may hold a "game_dir" and a "language" object, which in
        // turn holds the locale list and the chosen locales. Names are lowered at each level where
        // they are compared, since ApplySettings lowered the outermost one alone.
        if (name == "form") {
            for (const json::Object::Member& section : object) {
                if (!section.element.IsObject())
                    continue;
                ApplyFormGameDir(section.element.AsObject());
                for (const json::Object::Member& part : section.element.AsObject()) {
                    if (Lower(part.name) != "language" || !part.element.IsObject())
                        continue;
                    // The order of the items does not change the selected locale. With the list
                    // "enUS", "deDE" and selected_locale "deDE" the result is "deDE": read first,
                    // it keeps ApplyInstalledLocales from picking a default; read last, it
                    // overwrites that default.
                    for (const json::Object::Member& item : part.element.AsObject()) {
                        const std::string itemName = Lower(item.name);
                        if (itemName == "language" && item.element.IsArray())
                            ApplyInstalledLocales(item.element.AsArray());
                        else if (itemName == "selected_locale" && item.element.IsString())
                            selectedLocale = item.element.AsString().Value();
                        else if (itemName == "selected_asset_locale" && item.element.IsString())
                            selectedAssetLocale = item.element.AsString().Value();
                    }
                }
            }
            return true;
        }
        if (name == "catalog_redirect_list") {
            // The new list replaces the old one instead of being merged with it. A value that is
            // not a string ends the reading, and the entries before it stay.
            catalogRedirectList.clear();
            for (const json::Object::Member& member : object) {
                if (!member.element.IsString())
                    return false;
                catalogRedirectList[Vantrell::String::HashI(member.name.c_str())] = member.element.AsString().Value();
            }
            return true;
        }
        if (name == "migration_info") {
            ReadPatchReference(object, migrationInfo);
            return true;
        }
        if (name == "rebase_info") {
            ReadPatchReference(object, rebaseInfo);
            return true;
        }
        if (name == "opaque_product_specific") {
            opaqueProductSpecific = object;
            return true;
        }
        return false;
    }
    if (value.IsArray()) {
        const json::Array& array = value.AsArray();
        if (name == "launch_arguments") {
            // Cleared first, so when StringsOf throws on a bad element the arguments are left
            // empty. The locale lists below are assigned after StringsOf has returned and keep
            // their old content in that case.
            launchArguments.clear();
            launchArguments = StringsOf(array, true);
            return true;
        }
        if (name == "display_locales") {
            displayLocales = StringsOf(array, false);
            return true;
        }
        if (name == "supported_locales") {
            supportedLocales = StringsOf(array, false);
            return true;
        }
        if (name == "on_update_events") {
            onUpdateEvents = ReadOnUpdateEvents(array);
            // False when a non-empty array produced no event at all. An empty array is a valid way
            // to remove the events.
            return array.Empty() || !onUpdateEvents.empty();
        }
        if (name == "uninstall") {
            uninstall = array;
            return true;
        }
    }
    return false;
}

// Reached when ApplySettings was called with state and the key was no configuration key. A refused
// value still returns true, because the key itself was known.
bool Product::ApplyStateString(const std::string& name, const std::string& value)
{
    if (name == "install_dir")
        return SetPathField(installDir, value);
    if (name == "selected_locale") {
        // The setter may refuse a locale that supported_locales lacks; the earlier selection then
        // stays. The outcome can therefore depend on whether supported_locales was applied before
        // this key.
        SetSelectedLocale(value);
        return true;
    }
    if (name == "selected_asset_locale") {
        SetSelectedAssetLocale(value);
        return true;
    }
    if (name == "config_url") {
        config.configUrl = value;
        return true;
    }
    // Picks the digest that the key names, or null for other keys. ParseDigestText writes nothing
    // when it refuses, so bad text leaves the previous digest in place.
    uint8_t* digest = name == "torrent_hash" ? config.torrentMd5
                      : name == "mfil_hash"  ? config.mfilMd5
                      : name == "game_data_hash" ? config.gameDataMd5
                                                 : nullptr;
    if (digest != nullptr) {
        if (!ParseDigestText(value, digest))
            Log(kAgentErrorsLogFile, 0, "Product %s: \"%s\" is no digest; it was refused.\n", uid.c_str(),
                name.c_str());
        return true;
    }
    // The two texts are stored unchecked here. RefreshFromConfig calls Validate after the whole
    // object has been applied, when the digests and the URL are known too.
    if (name == "baseline")
        localBuild.baseline = value;
    else if (name == "config_xml")
        config.SetConfigText(value);
    else if (name == "game_data")
        config.SetGameData(value);
    else if (name == "region") {
        if (!SetRegion(value))
            Log(kAgentErrorsLogFile, 0, "Product %s: unknown region refused.\n", uid.c_str());
    } else
        return false;
    return true;
}

bool Product::ApplyStateNumber(const std::string& name, double value)
{
    if (name == "update_progress")
        updateProgress = value;
    else if (name == "update_playable_progress")
        updatePlayableProgress = value;
    else if (name == "current_version") {
        // The configuration's build follows current_version, so both must change together; the
        // names of the torrent and mfil files contain that build.
        currentVersion = Truncate<int32_t>(value);
        config.build = currentVersion;
    } else
        return false;
    return true;
}

bool Product::ApplyStateBoolean(const std::string& name, bool value)
{
    if (name == "playable")
        SetPlayable(value);
    else if (name == "ever_playable")
        SetEverPlayable(value);
    else if (name == "patch_application_complete")
        localBuild.patchApplicationComplete = value;
    else if (name == "download_complete")
        localBuild.downloadComplete = value;
    else if (name == "background_download_complete")
        localBuild.backgroundDownloadComplete = value;
    else if (name == "background_download_available")
        localBuild.backgroundDownloadAvailable = value;
    else if (name == "opt_in_feedback")
        optInFeedback = value;
    else
        return false;
    return true;
}

// Replaces the list and fills in selections that are still empty. With "enUS" and "deDE" installed
// and nothing selected, both selections become "enUS", provided that the setters accept it. An
// existing selection is kept even when the new list lacks it.
void Product::ApplyInstalledLocales(const json::Array& array)
{
    installedLocales = StringsOf(array, false);
    if (selectedLocale.empty() && !installedLocales.empty())
        SetSelectedLocale(installedLocales.front());
    // Must follow the step above, because it copies the locale selected there. If that one was
    // refused and is still empty, the asset locale stays empty as well.
    if (selectedAssetLocale.empty() && !selectedLocale.empty())
        SetSelectedAssetLocale(selectedLocale);
}

bool Product::ApplyStateStructured(const std::string& name, const json::UnknownElement& value)
{
    if (name == "installed_locales" && value.IsArray()) {
        ApplyInstalledLocales(value.AsArray());
        return true;
    }
    if (name == "sessions" && value.IsObject()) {
        // Rebuilds the sessions from a stored record, so that games which outlived the agent
        // process are tracked again. Entries that are not objects are skipped, and fields of a
        // wrong type keep the defaults set below.
        for (const json::Object::Member& member : value.AsObject()) {
            if (!member.element.IsObject())
                continue;
            int32_t pid = 0;
            std::string params;
            bool run64bit = false;
            Vantrell::Time::Timestamp startTime = 0;
            for (const json::Object::Member& item : member.element.AsObject()) {
                const std::string itemName = Lower(item.name);
                if (itemName == "pid" && item.element.IsNumber())
                    pid = Truncate<int32_t>(item.element.AsNumber().Value());
                else if (itemName == "params" && item.element.IsString())
                    params = item.element.AsString().Value();
                else if (itemName == "run64bit" && item.element.IsBoolean())
                    run64bit = item.element.AsBoolean().Value();
                else if (itemName == "start_time" && item.element.IsNumber())
                    startTime = Truncate<int64_t>(item.element.AsNumber().Value());
            }
            // The member name is the session number as WriteStateJson wrote it with
            // std::to_string.
            const int32_t number = std::atoi(member.name.c_str());
            // A session whose recorded start time no longer matches names a reused pid.
            Scoped<GameSession> session(new GameSession(pid, GetDefaultExecutableName(run64bit), params, false,
                                                        run64bit, startTime == 0 ? -1 : startTime));
            if (!session->IsSameProcess())
                continue;
            // The lock covers just the insertion; the session object is built and checked before
            // it is taken. A session already stored under the same number is replaced.
            Vantrell::Lock::MutexLock(&sessionMutex);
            sessions[number] = session;
            Vantrell::Lock::MutexUnlock(&sessionMutex);
        }
        return true;
    }
    return false;
}

// Walks the object once in its own order and hands each member to the reader for its JSON type,
// configuration first and then, if wanted, state. Whatever depends on several keys has to wait
// until after the loop, because the keys may come in any order.
void Product::ApplySettings(const json::Object& object, bool withState, SettingsSource source)
{
    // Counts nesting through a constructor and destructor, so the count drops again even when a
    // "Bad cast" exception leaves the loop. While it is above zero, RecomputeBinaryVersionPath
    // does nothing.
    struct Depth {
        explicit Depth(int& value) : depth(value) { ++depth; }
        ~Depth() { --depth; }
        int& depth;
    } depth(applyDepth_);
    for (const json::Object::Member& member : object) {
        const std::string name = Lower(member.name);
        const json::UnknownElement& value = member.element;
        bool taken = false;
        switch (value.GetKind()) {
        case json::Kind::String:
            // The state reader runs only when the configuration reader did not take the key, so a
            // name known to both would be treated as configuration.
            taken = ApplyConfigString(name, value.AsString().Value(), source) ||
                    (withState && ApplyStateString(name, value.AsString().Value()));
            break;
        case json::Kind::Number:
            taken = ApplyConfigNumber(name, value.AsNumber().Value()) ||
                    (withState && ApplyStateNumber(name, value.AsNumber().Value()));
            break;
        case json::Kind::Boolean:
            taken = ApplyConfigBoolean(name, value.AsBoolean().Value()) ||
                    (withState && ApplyStateBoolean(name, value.AsBoolean().Value()));
            break;
        // Null, object and array arrive here; ApplyConfigStructured tells them apart itself.
        default:
            taken = ApplyConfigStructured(name, value, source) || (withState && ApplyStateStructured(name, value));
            break;
        }
        (void)taken;
    }
    // Sessions may have been read before the launch path keys of the same object, so their launch
    // paths are worked out again now that every member has been applied.
    for (auto& [number, session] : sessions)
        if (session)
            session->SetLaunchPath(GetDefaultExecutableName(session->Is64Bit()));
    PruneDeadSessions();
    // A manually updated product counts as complete and playable, whatever the flags in the object
    // said. This has to follow the loop, or a later "playable": false would undo it.
    if (updateMethod == "manual update") {
        everPlayable = true;
        localBuild.stageComplete = true;
        playable = true;
        localBuild.patchApplicationComplete = true;
        localBuild.downloadComplete = true;
    }
    // Assigned directly because the depth counter is still above zero here, and
    // RecomputeBinaryVersionPath would skip the work.
    localBuild.binaryVersionFullPath = GetBinaryVersionPath();
}

// Shared by the form reader and callers that want just the install folder. With several "game_dir"
// members, the last one that SetInstallDir accepts wins.
void Product::ApplyFormGameDir(const json::Object& object)
{
    for (const json::Object::Member& member : object)
        if (Lower(member.name) == "game_dir" && member.element.IsString())
            SetInstallDir(member.element.AsString().Value());
}

// Applies the game data on top of the current settings. Empty text and text that is no valid JSON
// change nothing.
void Product::ApplyGameData(const std::string& text)
{
    if (text.empty())
        return;
    json::Object blob;
    try {
        json::Reader::Read(blob, text);
    } catch (const json::Exception&) {
        return;
    }
    // The sections of this machine: the locale and the platform.
    const std::string locale = !installedLocales.empty() ? installedLocales.front() : selectedLocale;
    // The first installed locale is preferred over the selected one, which serves when nothing is
    // listed as installed. SelectConfigSections then reduces the text to one flat set of settings
    // for this locale and platform.
    RemoteConfigRequest request(std::vector<std::string>{locale, Platform::GetPlatformName()});
    json::Object effective;
    SelectConfigSections(effective, request, blob);
    // Without state, so keys such as "playable" or "install_dir" in the game data are ignored.
    ApplySettings(effective, false);
}

// The order matters. The settings supply the product name, URL, digests and texts; Validate needs
// these and empties a game data text that fails its digest; ApplyGameData then does nothing for an
// empty text. Where the object and the game data share a configuration key, the game data wins
// because it comes last.
void Product::RefreshFromConfig(const json::Object& object, SettingsSource source)
{
    ApplySettings(object, true, source);
    config.Validate(product);
    ApplyGameData(config.gameData);
}

void Product::LoadRecord(const json::UnknownElement& element)
{
    // Done first so that values of an earlier record do not survive where the new one lacks the
    // key. An element that is no object leaves the product in its reset state.
    Reset();
    if (element.IsObject())
        RefreshFromConfig(element.AsObject());
    Vantrell::Lock::MutexLock(&sessionMutex);
    // Restored sessions come without an operation. Each gets one here and is listed as active, so
    // a game that is still running counts as an operation under way just like a newly started one.
    // The lock is needed for both the map and activeOperations.
    for (auto& [number, session] : sessions) {
        if (!session || session->GetOperation() != nullptr)
            continue;
        Scoped<Operation> operation(new Operation(this, kOperationGameSession));
        session->SetOperation(operation.get());
        activeOperations.push_back(kOperationGameSession);
    }
    Vantrell::Lock::MutexUnlock(&sessionMutex);
}

// ---- writers

void Product::WriteConfigJson(json::Object& object) const
{
    // The keys match those that ApplySettings reads. Some that it reads, such as
    // supported_locales, migration_info and on_update_events, are not written as keys of their
    // own.
    PutString(object, "uid_override", uidOverride);
    PutNumber(object, "expansion_level", expansionLevel);
    PutNumber(object, "migration_required_build", migrationRequiredBuild);
    PutBool(object, "ptr", ptr);
    PutBool(object, "beta", beta);
    Put(object, "opaque_product_specific", opaqueProductSpecific);
    PutBool(object, "supports_multibox", supportsMultibox);
    PutBool(object, "fullpath_hash", fullpathHash);
    PutString(object, "archive_override_subpath", archiveOverrideSubpath);
    PutString(object, "data_dir", dataDir);
    PutBool(object, "trevane", trevane);
    // Written as the full number, so a stored 3 stays 3. The client view reduces it to a boolean.
    PutNumber(object, "use_sparse", useSparse);
    PutBool(object, "side_by_side_patching", sideBySidePatching);
    PutNumber(object, "universal_patch_id", universalPatchId);
    // Left out unless the key was once given, so that reading the record back does not turn an
    // unset folder into an empty one that was set.
    if (baseUpdateFilesDirSet)
        PutString(object, "base_update_files_dir", baseUpdateFilesDir);
    PutString(object, "patch_url", patchUrl);
    PutString(object, "patch_url_beta", patchUrlBeta);
    PutString(object, "priority_file_layout", priorityFileLayout);
    PutString(object, "product", product);
    PutString(object, "updater_product", updaterProduct);
    PutString(object, "update_identifier", updateIdentifier);
    PutString(object, "update_method", updateMethod);
    PutString(object, "update_regex", updateRegex);
    PutString(object, "torrent_file_path", torrentFilePath);
    PutString(object, "manifest_file_path", manifestFilePath);
    PutString(object, "priority_file_path", priorityFilePath);
    PutString(object, "binary_version_path", binaryVersionPath);
    PutString(object, "binary_launch_path", binaryLaunchPath);
    PutString(object, "binary_launch_path64", binaryLaunchPath64);
    PutString(object, "shortcut_target_path", shortcutTargetPath);
    PutString(object, "uninstall_path", uninstallPath);
    PutBool(object, "alternate", alternate);
    PutBool(object, "supports_offline", supportsOffline);
    // Empty lists are left out, so on reading an absent key means an empty list, given that Reset
    // ran before.
    if (!installedLocales.empty())
        PutStrings(object, "installed_locales", installedLocales);
    if (!displayLocales.empty())
        PutStrings(object, "display_locales", displayLocales);
    if (!launchArguments.empty())
        PutStrings(object, "launch_arguments", launchArguments);
}

namespace {
// Shared by the stored record and the client view, so a key added here appears in both.
// stageComplete and the version are not written.
void WriteBuildInfo(json::Object& object, const LocalBuildInfo& info)
{
    PutBool(object, "patch_application_complete", info.patchApplicationComplete);
    PutBool(object, "download_complete", info.downloadComplete);
    PutBool(object, "background_download_available", info.backgroundDownloadAvailable);
    PutBool(object, "background_download_complete", info.backgroundDownloadComplete);
    PutBool(object, "perform_ogg_to_wav", info.performOggToWav);
    PutString(object, "baseline", info.baseline);
}
} // namespace

void Product::WriteStateJson(json::Object& object) const
{
    // The stored record is the configuration form plus state; LoadRecord reads both parts back in
    // one pass.
    WriteConfigJson(object);
    PutString(object, "install_dir", installDir);
    PutNumber(object, "current_version", currentVersion);
    PutBool(object, "playable", playable);
    PutBool(object, "ever_playable", everPlayable);
    PutString(object, "selected_locale", selectedLocale);
    PutString(object, "selected_asset_locale", selectedAssetLocale);
    PutNumber(object, "update_progress", updateProgress);
    PutNumber(object, "update_playable_progress", updatePlayableProgress);
    PutNumber(object, "last_played", static_cast<double>(lastPlayed));
    json::Object stored;
    // Request workers start and end sessions while the main loop saves the record.
    auto* lock = const_cast<Vantrell::Lock::Mutex*>(&sessionMutex);
    Vantrell::Lock::MutexLock(lock);
    for (const auto& [number, session] : sessions) {
        // A session whose game has ended is left out, so it is not restored with the next load.
        if (!session || !session->IsRunning())
            continue;
        json::Object entry;
        PutNumber(entry, "pid", session->GetPid());
        PutString(entry, "params", session->GetLaunchArguments());
        PutBool(entry, "run64bit", session->Is64Bit());
        // Kept so that reading the record can tell the same process from a new one that was given
        // the same pid.
        PutNumber(entry, "start_time", static_cast<double>(session->GetStartTime()));
        Put(stored, std::to_string(number).c_str(), std::move(entry));
    }
    Vantrell::Lock::MutexUnlock(lock);
    if (!stored.Empty())
        Put(object, "sessions", std::move(stored));
    // The configuration text's own digest is not written, because Validate takes it from this URL.
    PutString(object, "config_url", config.configUrl);
    PutString(object, "mfil_hash", DigestText(config.mfilMd5));
    PutString(object, "torrent_hash", DigestText(config.torrentMd5));
    PutNumber(object, "build", config.build);
    PutString(object, "config_xml", config.configText);
    PutString(object, "game_data_hash", DigestText(config.gameDataMd5));
    PutString(object, "game_data", config.gameData);
    WriteBuildInfo(object, localBuild);
}

// Gives clients a reduced view: the configuration text, the game data, the sessions and the
// program paths are left out. It is not const because it asks for the local build, and those
// methods are not const either.
void Product::WriteClientJson(json::Object& object)
{
    PutString(object, "uid_override", uidOverride);
    PutString(object, "install_dir", installDir);
    if (!selectedLocale.empty())
        PutString(object, "selected_locale", selectedLocale);
    if (!selectedAssetLocale.empty())
        PutString(object, "selected_asset_locale", selectedAssetLocale);
    PutNumber(object, "expansion_level", expansionLevel);
    PutNumber(object, "current_version", currentVersion);
    PutString(object, "local_version", GetLocalBuildText(false));
    Put(object, "opaque_product_specific", opaqueProductSpecific);
    PutBool(object, "supports_multibox", supportsMultibox);
    PutBool(object, "trevane", trevane);
    // Clients see just the lowest bit: 3 gives true, 2 gives false.
    PutBool(object, "use_sparse", (useSparse & 1) != 0);
    WriteOperationsJson(object);
    PutBool(object, "playable", playable);
    PutBool(object, "ever_playable", everPlayable);
    PutNumber(object, "last_played", static_cast<double>(lastPlayed));
    PutNumber(object, "update_progress", updateProgress);
    // One flag covers both cases. NeedsRebase is true when a rebase URI is known and differs from
    // the baseline, for example "b2" against "b1"; IsMigrationNeeded is asked only when that is
    // false.
    PutBool(object, "needs_rebase", NeedsRebase() || IsMigrationNeeded());
    PutString(object, "product", product);
    PutString(object, "update_method", updateMethod);
    PutString(object, "patch_url", patchUrl);
    PutString(object, "patch_url_beta", patchUrlBeta);
    PutString(object, "config_url", config.configUrl);
    PutString(object, "mfil_hash", DigestText(config.mfilMd5));
    PutString(object, "torrent_hash", DigestText(config.torrentMd5));
    PutBool(object, "alternate", alternate);
    PutBool(object, "supports_offline", supportsOffline);
    if (!installedLocales.empty())
        PutStrings(object, "installed_locales", installedLocales);
    if (!displayLocales.empty())
        PutStrings(object, "display_locales", displayLocales);
    WriteBuildInfo(object, localBuild);
}

void Product::WriteSessionStatusJson(int32_t number, json::Object& object)
{
    // Held until the answer is written, because another thread could otherwise drop the session
    // while it is being read.
    Vantrell::Lock::MutexLock(&sessionMutex);
    auto found = sessions.find(number);
    if (found == sessions.end() || !found->second) {
        // An unknown number is no error: the answer has pid -1 and the path of the default
        // executable, chosen with want64 false.
        object["pid"] = json::Number(-1);
        object["launch_path"] = json::String(GetDefaultExecutableName(false));
    } else {
        GameSession& session = *found->second;
        if (session.IsRunning()) {
            object["pid"] = json::Number(session.GetPid());
        } else {
            // Asking about a session whose game has ended sets last_played to the time of the
            // question. The session stays in the map, so asking again moves the time forward.
            lastPlayed = Vantrell::Time::GetTimestamp();
            object["pid"] = json::Number(-1);
        }
        object["launch_path"] = json::String(session.GetLaunchPath());
        // The key is absent when the game was started without arguments.
        if (!session.GetLaunchArguments().empty())
            object["launch_arguments"] = json::String(session.GetLaunchArguments());
    }
    Vantrell::Lock::MutexUnlock(&sessionMutex);
}

} // namespace Agent
