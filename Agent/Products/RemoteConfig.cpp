/*
 * Turns a version service URL and a product code into one JSON configuration. DownloadRemoteConfig
 * queries an InstructionsVersioner for the blob URLs, DownloadBlob fetches both texts, and each
 * parsed blob passes through SelectConfigSections before MergeJsonObjects joins the two results.
 * Failures travel as int32_t codes, and the first one ends the run. The request is shared by both
 * selections and can be changed by them, because section names are appended to it.
 */
#include "Agent/Products/RemoteConfig.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/FetchHelpers.h"
#include "System/Strings.h"

#include <algorithm>
#include <cctype>

namespace Agent {

namespace {

std::string Lowered(std::string text)
{
    for (char& c : text)
        c = Vantrell::String::ToLowerASCII(c);
    return text;
}

std::vector<std::string> LoweredAll(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names)
        out.push_back(Lowered(name));
    return out;
}

// The first run of 32 hexadecimal digits in the URL.
bool FindMd5(const std::string& url, uint8_t md5[16])
{
    size_t run = 0;
    for (size_t i = 0; i < url.size(); ++i) {
        // Any other character resets the count, so shorter runs earlier in the URL are passed
        // over. With digits at positions 10 to 41 the count reaches 32 at i = 41 and start is 10;
        // a longer run yields its first 32 digits.
        run = std::isxdigit(static_cast<unsigned char>(url[i])) ? run + 1 : 0;
        if (run == 32) {
            const size_t start = i + 1 - 32;
            for (size_t b = 0; b < 16; ++b)
                md5[b] = static_cast<uint8_t>(Vantrell::String::HexValue(url[start + 2 * b]) * 16 +
                                              Vantrell::String::HexValue(url[start + 2 * b + 1]));
            return true;
        }
    }
    return false;
}

int32_t FetchBlob(const std::string& url, const std::string& alternatives, std::string& text)
{
    uint8_t md5[16];
    // md5 is filled only when FindMd5 succeeds, so this test must stay ahead of the fetch that
    // uses it.
    if (url.empty() || !FindMd5(url, md5))
        return 2214;
    text.clear();
    return SyncToString(text, md5, url.c_str(), alternatives.c_str(), nullptr) ? 0 : 2211;
}

bool ParseObject(const std::string& text, json::Object& object)
{
    try {
        json::Reader::Read(object, text);
        return true;
    } catch (const json::Exception&) {
        return false;
    }
}

} // namespace

RemoteConfigRequest::RemoteConfigRequest(const std::vector<std::string>& names) : sectionNames(LoweredAll(names)) {}

RemoteConfigRequest::RemoteConfigRequest(std::string url, std::string code, const std::vector<std::string>& names)
    : patchUrl(std::move(url)), productCode(std::move(code)), sectionNames(LoweredAll(names))
{
}

void MergeJsonObjects(json::Object& out, const json::Object& a, const json::Object& b)
{
    // Work starts from a copy of b and out is assigned last, so out may be the same object as a or
    // b.
    json::Object merged(b);
    for (const json::Object::Member& member : a) {
        json::UnknownElement& target = merged[member.name];
        if (member.element.IsObject()) {
            // A value of another kind in b gives way to an empty object, so a's nested members are
            // taken over whole.
            if (!target.IsObject())
                target = json::Object();
            json::Object nested;
            // The arguments are swapped here. With a = {"x":1,"o":{"k":1}} and b =
            // {"x":2,"o":{"k":2}} the result has x = 1 but o.k = 2.
            MergeJsonObjects(nested, target.AsObject(), member.element.AsObject());
            target = std::move(nested);
        } else if (member.element.IsArray()) {
            if (target.IsArray()) {
                // At this level b's elements come first and a's follow, duplicates included; one
                // level down the swap reverses that order.
                for (const json::UnknownElement& element : member.element.AsArray())
                    target.AsArray().Insert(element);
            } else {
                target = member.element;
            }
        } else {
            target = member.element;
        }
    }
    out = std::move(merged);
}

void MergeConfigSection(const RemoteConfigRequest& request, const json::Object& object, json::Object& result)
{
    for (const json::Object::Member& member : object) {
        if (!member.element.IsObject())
            continue;
        // The comparison is exact, while the caller's names were lowered on construction, so such
        // a name matches only a section spelled in lower case.
        if (std::find(request.sectionNames.begin(), request.sectionNames.end(), member.name) ==
            request.sectionNames.end())
            continue;
        const json::Object& section = member.element.AsObject();
        const auto config = section.Find("config");
        if (config != section.End() && config->element.IsObject()) {
            json::Object merged;
            // The section's config takes the role of a, so a later section replaces plain
            // top-level values of an earlier one, while inside nested objects the values already
            // in the result win.
            MergeJsonObjects(merged, config->element.AsObject(), result);
            result = std::move(merged);
        }
        // Recursion follows the section's own config, so nested sections are laid over their
        // parent. Sections inside an unselected one are not reached.
        MergeConfigSection(request, section, result);
    }
}

void SelectConfigSections(json::Object& out, RemoteConfigRequest& request, const json::Object& blob)
{
    out.Clear();
    const auto all = blob.Find("all");
    if (all != blob.End() && all->element.IsObject()) {
        // The names stay in the request, so a second blob with an "all" section appends them
        // again; duplicates do not change the lookup.
        for (const char* name : {"all", "media", "platform"})
            request.sectionNames.emplace_back(name);
        MergeConfigSection(request, blob, out);
        return;
    }
    // A blob without an "all" object is taken as flat: its top-level "config" is used alone, and
    // without one the result stays empty.
    const auto config = blob.Find("config");
    if (config != blob.End() && config->element.IsObject())
        out = config->element.AsObject();
}

int32_t DownloadBlob(const RemoteConfigRequest&, const InstructionsVersioner& versioner, std::string& installText,
                     std::string& gameText)
{
    if (versioner.installBlobUrl.empty())
        return 2211;
    if (const int32_t code = FetchBlob(versioner.installBlobUrl, versioner.cdnAnswer, installText); code != 0)
        return code;
    // An empty game URL is not tested beforehand, so it ends as 2214 from FetchBlob, whereas an
    // empty install URL gives 2211.
    return FetchBlob(versioner.gameBlobUrl, versioner.cdnAnswer, gameText);
}

int32_t DownloadRemoteConfig(RemoteConfigRequest& request, json::Object& out)
{
    if (request.patchUrl.empty() || request.productCode.empty()) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Invalid parameters passed to DownloadRemoteConfig: '%s' '%s'",
                    request.patchUrl.c_str(), request.productCode.c_str());
        return 2311;
    }
    Vantrell::Jobs::RefPtr<InstructionsVersioner> versioner(
        new InstructionsVersioner(request.patchUrl, request.productCode));
    // The outcome is not tested here: after a failed query the new versioner has no install blob
    // URL, and DownloadBlob reports that as 2211.
    versioner->Query();
    std::string installText;
    std::string gameText;
    if (const int32_t code = DownloadBlob(request, *versioner, installText, gameText); code != 0)
        return code;
    json::Object installBlob;
    json::Object gameBlob;
    if (!ParseObject(installText, installBlob) || !ParseObject(gameText, gameBlob)) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Invalid json found\n\tInstallBlob:\n%s\n\t%sGameBlob:\n%s\n",
                    installText.c_str(), "", gameText.c_str());
        return 2311;
    }
    json::Object installConfig;
    json::Object gameConfig;
    SelectConfigSections(installConfig, request, installBlob);
    SelectConfigSections(gameConfig, request, gameBlob);
    json::Object merged;
    // Install values win over game values at the top level, and game values win inside nested
    // objects.
    MergeJsonObjects(merged, installConfig, gameConfig);
    // The request's URL is only a default; a "patch_url" from either blob is kept.
    if (merged.Find("patch_url") == merged.End())
        merged["patch_url"] = json::String(request.patchUrl);
    out = std::move(merged);
    return 0;
}

} // namespace Agent
