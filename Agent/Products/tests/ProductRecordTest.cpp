// The record's fields, the settings reader by key and its stored and client forms.
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

using Agent::Product;
using Agent::Scoped;
using ProductTest::Parse;
using ProductTest::Text;

namespace {

// Checks how a Product's fields are filled from JSON and written out again. ApplySettings reads a
// record by key, with a flag that lets state fields through, while RefreshFromConfig and
// ApplyGameData admit less. WriteStateJson gives the form that LoadRecord can read back, and
// WriteClientJson gives a different selection for clients. Most tests apply some JSON and then
// look at the fields or at the stored text, which the helper here produces.
std::string StoredText(const Product& product)
{
    json::Object object;
    product.WriteStateJson(object);
    return Text(object);
}

// The comparison covers the whole text, so names, order and defaults are all fixed by it. A new
// stored field, or a moved one, has to be added here in the same place. Lists that are empty, such
// as the locales and launch arguments, do not appear at all.
const char* const kFreshRecord =
    R"({"uid_override":"","expansion_level":0,"migration_required_build":-1,"ptr":false,"beta":false,)"
    R"("opaque_product_specific":{},"supports_multibox":false,"fullpath_hash":false,"archive_override_subpath":"",)"
    R"("data_dir":"","trevane":false,"use_sparse":0,"side_by_side_patching":false,"universal_patch_id":-1,)"
    R"("patch_url":"","patch_url_beta":"","priority_file_layout":"","product":"","updater_product":"",)"
    R"("update_identifier":"","update_method":"","update_regex":"","torrent_file_path":"","manifest_file_path":"",)"
    R"("priority_file_path":"","binary_version_path":"","binary_launch_path":"","binary_launch_path64":"",)"
    R"("shortcut_target_path":"","uninstall_path":"","alternate":false,"supports_offline":false,"install_dir":"",)"
    R"("current_version":0,"playable":false,"ever_playable":false,"selected_locale":"","selected_asset_locale":"",)"
    R"("update_progress":0,"update_playable_progress":0,"last_played":0,"config_url":"",)"
    R"("mfil_hash":"00000000000000000000000000000000","torrent_hash":"00000000000000000000000000000000",)"
    R"("build":0,"config_xml":"","game_data_hash":"00000000000000000000000000000000","game_data":"",)"
    R"("patch_application_complete":false,"download_complete":false,"background_download_available":false,)"
    R"("background_download_complete":false,"perform_ogg_to_wav":false,"baseline":""})";

TEST(ProductRecord, FreshRecordDefaultsAndStoredForm)
{
    Scoped<Product> product(new Product("wow", false));
    EXPECT_EQ(product->activeOperations, (std::vector<int32_t>{0}));
    EXPECT_TRUE(product->useOldUpdater);
    EXPECT_EQ(StoredText(*product), kFreshRecord);

    // The second constructor argument puts kind 1 into the active list from the start, behind the
    // 0 that each product has.
    Scoped<Product> installing(new Product("wow", true));
    EXPECT_EQ(installing->activeOperations, (std::vector<int32_t>{0, 1}));
}

struct SettingsCase {
    const char* name;
    const char* settings; // applied with state to a fresh record
    // Applied in a call of its own, so a row can show what happens to values that are already set,
    // such as playable going from true to false.
    const char* before;   // applied first, when not null
    std::function<void(Product&)> check;
};

// Every row gets a new product, so nothing carries over between rows. The optional first settings
// and the main ones are both applied with the state flag set, and the row's function then checks
// the outcome.
TEST(ProductRecord, SettingsTable)
{
    const SettingsCase cases[] = {
        {"name in other case", R"({"Product":"x","UPDATE_METHOD":"simple update"})", nullptr,
         [](Product& p) {
             // Keys are matched without regard to case on reading but written back in their usual
             // spelling, so the stored text says "product" although "Product" was read.
             EXPECT_EQ(p.product, "x");
             EXPECT_TRUE(p.IsSimpleUpdate());
             EXPECT_NE(StoredText(p).find(R"("product":"x")"), std::string::npos);
         }},
        {"wrong type is ignored", R"({"product":5,"ptr":"yes","expansion_level":true,"install_dir":7})", nullptr,
         [](Product& p) {
             // A value of another JSON type neither raises an error nor gets converted: the text
             // "yes" does not set ptr, and true does not become expansion level 1.
             EXPECT_EQ(p.product, "");
             EXPECT_FALSE(p.ptr);
             EXPECT_EQ(p.expansionLevel, 0);
             EXPECT_EQ(p.installDir, "");
         }},
        {"use_sparse number 2", R"({"use_sparse":2})", nullptr,
         [](Product& p) {
             // The field is a number inside although clients see a boolean. The stored form keeps
             // the 2 so that it survives a reload, while the row below shows true being held as 3.
             EXPECT_EQ(p.useSparse, 2);
             EXPECT_NE(StoredText(p).find(R"("use_sparse":2)"), std::string::npos);
             json::Object client;
             p.WriteClientJson(client);
             // The value 2 is reported to clients as false, so testing the field for nonzero would
             // give a different answer.
             EXPECT_FALSE(client["use_sparse"].AsBoolean().Value());
         }},
        {"use_sparse true", R"({"use_sparse":true})", nullptr, [](Product& p) { EXPECT_EQ(p.useSparse, 3); }},
        {"launch_arguments drop empty ones", R"({"launch_arguments":["","-one",""]})", nullptr,
         [](Product& p) { EXPECT_EQ(p.launchArguments, (std::vector<std::string>{"-one"})); }},
        {"launch_arguments null empties", R"({"launch_arguments":null})", R"({"launch_arguments":["-a"]})",
         [](Product& p) { EXPECT_TRUE(p.launchArguments.empty()); }},
        {"launch_arguments empty array is not written", R"({"launch_arguments":[]})", R"({"launch_arguments":["-a"]})",
         [](Product& p) { EXPECT_EQ(StoredText(p).find("launch_arguments"), std::string::npos); }},
        {"current_version truncates", R"({"current_version":12345.9})", nullptr,
         [](Product& p) {
             // The fraction is cut off and not rounded, and one key fills both the current version
             // and the build of the download configuration.
             EXPECT_EQ(p.currentVersion, 12345);
             EXPECT_EQ(p.config.build, 12345);
         }},
        {"huge numbers saturate", R"({"expansion_level":1e300,"universal_patch_id":-1e300})", nullptr,
         [](Product& p) {
             // Converting a double outside the range of the integer is undefined in C++, so such
             // values have to be clamped to the nearest limit first.
             EXPECT_EQ(p.expansionLevel, INT32_MAX);
             EXPECT_EQ(p.universalPatchId, INT32_MIN);
         }},
        {"playable false keeps ever_playable", R"({"playable":false})", R"({"playable":true})",
         [](Product& p) {
             // The flag everPlayable records that the product was playable once, and a later false
             // does not take it back. The completion flags of the local build do follow and are
             // cleared. The next row shows that everPlayable cannot be cleared while playable is
             // set.
             EXPECT_TRUE(p.everPlayable);
             EXPECT_FALSE(p.localBuild.downloadComplete);
             EXPECT_FALSE(p.localBuild.patchApplicationComplete);
             EXPECT_FALSE(p.localBuild.stageComplete);
         }},
        {"ever_playable false while playable", R"({"ever_playable":false})", R"({"playable":true})",
         [](Product& p) { EXPECT_TRUE(p.everPlayable); }},
        {"installed locales select both", R"({"installed_locales":["deDE","frFR"]})", nullptr,
         [](Product& p) {
             // No locale was selected, so the first one in the list, deDE, is taken for both text
             // and assets.
             EXPECT_EQ(p.selectedLocale, "deDE");
             EXPECT_EQ(p.selectedAssetLocale, "deDE");
         }},
        {"unsupported locale refused", R"({"selected_locale":"xxXX"})", R"({"supported_locales":["enUS"]})",
         [](Product& p) {
             // The supported list holds just enUS. A refused locale must also stay out of the
             // installed list, which would otherwise name a language that was turned down.
             EXPECT_EQ(p.selectedLocale, "");
             EXPECT_TRUE(p.installedLocales.empty());
         }},
        {"locale appended once", R"({"selected_locale":"enUS","selected_asset_locale":"enUS"})", nullptr,
         [](Product& p) { EXPECT_EQ(p.installedLocales, (std::vector<std::string>{"enUS"})); }},
        {"changed locale clears completion", R"({"selected_locale":"frFR"})",
         R"({"selected_locale":"enUS","playable":true,"download_complete":true})",
         [](Product& p) {
             // Completion belonged to the enUS files. After the switch to frFR the product has to
             // count as unfinished, or it would seem ready without the new language.
             EXPECT_FALSE(p.playable);
             EXPECT_FALSE(p.localBuild.downloadComplete);
         }},
        {"manual update is playable", R"({"update_method":"manual update","playable":false})", nullptr,
         [](Product& p) {
             // The update method overrides the explicit false in the same settings: a product
             // updated by hand is marked playable, and all completion flags are set with it.
             EXPECT_TRUE(p.playable);
             EXPECT_TRUE(p.everPlayable);
             EXPECT_TRUE(p.localBuild.downloadComplete);
             EXPECT_TRUE(p.localBuild.patchApplicationComplete);
             EXPECT_TRUE(p.localBuild.stageComplete);
         }},
        {"paths are normalised", R"({"data_dir":"Data\\Sub\\","base_update_files_dir":"Updates/"})", nullptr,
         [](Product& p) {
             // Backslashes turn into forward slashes and the last separator is removed.
             EXPECT_EQ(p.dataDir, "Data/Sub");
             // The separate flag records that the directory was given; the key is absent from the
             // stored form of a fresh record.
             EXPECT_TRUE(p.baseUpdateFilesDirSet);
             EXPECT_NE(StoredText(p).find(R"("base_update_files_dir":"Updates")"), std::string::npos);
         }},
        {"digests: valid either case, others refused",
         R"({"torrent_hash":"00112233445566778899aabbccddeeff","mfil_hash":"0011","game_data_hash":"zz112233445566778899AABBCCDDEEFF"})",
         nullptr,
         [](Product& p) {
             // A digest must be 32 hexadecimal digits. "0011" is too short and the third value
             // starts with "zz", so both fields keep their zeros and are not partly filled.
             EXPECT_EQ(Agent::DigestText(p.config.torrentMd5), "00112233445566778899AABBCCDDEEFF");
             EXPECT_TRUE(Agent::IsZeroDigest(p.config.mfilMd5));
             EXPECT_TRUE(Agent::IsZeroDigest(p.config.gameDataMd5));
         }},
        {"redirects and patch references",
         R"({"catalog_redirect_list":{"Data/A.TSR":"/abs/a.tsr"},"rebase_info":{"uri":"r1","patch_size":12.7}})",
         nullptr,
         [](Product& p) {
             EXPECT_EQ(p.catalogRedirectList.size(), 1u);
             // The size 12.7 is cut to 12. A rebase is due because the reference names "r1" while
             // the local baseline is still empty.
             EXPECT_EQ(p.rebaseInfo.patchSize, 12u);
             EXPECT_TRUE(p.NeedsRebase());
         }},
        {"form sets folder and locales",
         R"({"form":{"s":{"game_dir":"/g/x/","language":{"language":["koKR"],"selected_asset_locale":"enUS"}}}})",
         nullptr,
         [](Product& p) {
             // The form nests its values one level down, under "s". The folder loses its trailing
             // slash, and the first listed language becomes the selected locale. The asset locale
             // given beside the list wins over the list's first entry.
             EXPECT_EQ(p.installDir, "/g/x");
             EXPECT_EQ(p.selectedLocale, "koKR");
             EXPECT_EQ(p.selectedAssetLocale, "enUS");
         }},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped<Product> product(new Product("u", false));
        if (c.before)
            product->ApplySettings(Parse(c.before), true);
        // This is a second call on the same product, so keys that it does not name keep the values
        // from the first.
        product->ApplySettings(Parse(c.settings), true);
        c.check(*product);
    }
}

TEST(ProductRecord, NonStringListElementStopsWithBadCast)
{
    Scoped<Product> product(new Product("u", false));
    // The number inside the string list raises the exception partway through. What was read before
    // it stays applied and what comes after is not read, so a caller that catches it holds a
    // partly updated product.
    EXPECT_THROW(product->ApplySettings(Parse(R"({"product":"a","display_locales":["x",3],"ptr":true})"), true),
                 json::Exception);
    EXPECT_EQ(product->product, "a");
    EXPECT_FALSE(product->ptr);
}

TEST(ProductRecord, StateKeysNeedState)
{
    Scoped<Product> product(new Product("u", false));
    // With the state flag off, the install folder and playable are passed over without an error,
    // while configuration such as the product code is still taken.
    product->ApplySettings(Parse(R"({"install_dir":"/x","playable":true,"product":"p"})"), false);
    EXPECT_EQ(product->installDir, "");
    EXPECT_FALSE(product->playable);
    EXPECT_EQ(product->product, "p");
}

TEST(ProductRecord, RequestBodyCannotNameProgramsOrActions)
{
    Scoped<Product> product(new Product("u", false));
    // The same launch and uninstall keys are accepted here, so it is the source given below that
    // makes the difference and not the keys alone.
    product->ApplySettings(Parse(R"({"binary_launch_path":"Game.app","uninstall_path":"U.app"})"), false);
    const char* body = R"({"binary_launch_path":"/bin/sh","binary_launch_path64":"x","uninstall_path":"/bin/rm",)"
                       R"("shortcut_target_path":"s","on_update_events":[{"type":"delete_files","paths":["a"]}],)"
                       R"("product":"changed"})";
    // From a request body the keys that name programs, the shortcut target and the update events
    // are ignored. Fields that had a value keep it, empty ones stay empty, and an ordinary key
    // such as product is applied in the same call.
    product->RefreshFromConfig(Parse(body), Agent::SettingsSource::RequestBody);
    EXPECT_EQ(product->binaryLaunchPath, "Game.app");
    EXPECT_EQ(product->binaryLaunchPath64, "");
    EXPECT_EQ(product->uninstallPath, "U.app");
    EXPECT_EQ(product->shortcutTargetPath, "");
    EXPECT_TRUE(product->onUpdateEvents.empty());
    EXPECT_EQ(product->product, "changed");
}

TEST(ProductRecord, LoadRecordOfStoredTextWritesItAgain)
{
    Scoped<Product> product(new Product("u", false));
    // The name in config_url carries the MD5 of the config_xml text, so the two agree with each
    // other. The remaining keys cover lists, a fraction, a number beyond 32 bits and nested
    // free-form data.
    product->ApplySettings(
        Parse(R"({"product":"tnh","install_dir":"/games/T","installed_locales":["enUS","deDE"],)"
              R"("display_locales":["enUS"],"launch_arguments":["-x"],"expansion_level":2,"ptr":true,)"
              R"("current_version":15005,"playable":true,"update_progress":0.5,"last_played":123456789012,)"
              R"("config_url":"http://h/tnh-9E107D9D372BB6826BD81D3542A419D6.xml","config_xml":"The quick brown fox jumps over the lazy dog","torrent_hash":"00112233445566778899AABBCCDDEEFF","baseline":"b1",)"
              R"("base_update_files_dir":"Updates","opaque_product_specific":{"k":[1,"v"]},"use_sparse":2})"),
        true);
    const std::string first = StoredText(*product);
    Scoped<Product> restored(new Product("u", false));
    restored->LoadRecord(Parse(first));
    // The reloaded product is compared with the first stored text and not with the settings above,
    // since writing adds defaults and derived values. A field that is written but not read back,
    // or read differently, shows up as a difference.
    EXPECT_EQ(StoredText(*restored), first);
}

TEST(ProductRecord, GameDataConfigApplies)
{
    Scoped<Product> product(new Product("u", false));
    // The game data is JSON packed into a string. Applying the settings puts that string into
    // config.gameData, and its content takes effect through the ApplyGameData call.
    product->ApplySettings(Parse(R"({"game_data":"{\"config\":{\"supports_multibox\":true,\"playable\":true}}"})"), true);
    product->ApplyGameData(product->config.gameData);
    EXPECT_TRUE(product->supportsMultibox);
    EXPECT_FALSE(product->playable); // the blob carries configuration only
    // Text that does not parse raises no exception and leaves the values from the earlier blob in
    // place.
    product->ApplyGameData("not json");
    EXPECT_TRUE(product->supportsMultibox);
}

TEST(ProductRecord, ClientViewOrderAndOperations)
{
    // Created as installing, so the operations array has something to show.
    Scoped<Product> product(new Product("u1", true));
    json::Object client;
    product->WriteClientJson(client);
    std::vector<std::string> names;
    for (const auto& member : client)
        names.push_back(member.name);
    const std::vector<std::string> expected{
        "uid_override", "install_dir", "expansion_level", "current_version", "local_version",
        "opaque_product_specific", "supports_multibox", "trevane", "use_sparse", "operations", "playable",
        "ever_playable", "last_played", "update_progress", "needs_rebase", "product", "update_method", "patch_url",
        "patch_url_beta", "config_url", "mfil_hash", "torrent_hash", "alternate", "supports_offline",
        "patch_application_complete", "download_complete", "background_download_available",
        "background_download_complete", "perform_ogg_to_wav", "baseline"};
    // The order is compared along with the names, so a client field that is added, removed or
    // moved must be changed in the expected list as well.
    EXPECT_EQ(names, expected);
    // No install folder is set, and the local version is then reported as this marker text and not
    // as an empty string.
    EXPECT_EQ(client["local_version"].AsString().Value(), "<invalid>");
    // The product holds kinds 0 and 1, and the first listed element is already the install because
    // 0 is left out of the view.
    EXPECT_EQ(Text(client["operations"].AsArray()[0].AsObject()), R"({"install":"/install/u1"})");
}

TEST(ProductRecord, SessionStatusWithoutSession)
{
    Scoped<Product> product(new Product("u", false));
    product->SetInstallDir("/games/X");
    product->binaryLaunchPath = "Game.app";
    json::Object status;
    // A value is placed here beforehand to show that the writer replaces it. Without a session 3
    // the pid becomes -1, so an old number cannot pass for a running process.
    status["pid"] = json::Number(5);
    product->WriteSessionStatusJson(3, status);
    // The launch path is given even without a session, joined from the install folder and the
    // launch name.
    EXPECT_EQ(Text(status), R"({"pid":-1,"launch_path":"/games/X/Game.app"})");
}

} // namespace
