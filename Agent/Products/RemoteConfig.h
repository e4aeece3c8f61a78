#pragma once
// A product's configuration blobs: the install blob and the game blob, JSON documents on the
// content servers whose names carry their MD5 digests. The version service says where they
// lie; the sections that apply (by name: "all", "media", "platform" and the caller's own)
// are picked and laid over each other into one effective configuration.
#include "Agent/Products/RemoteVersioner.h"
#include "Packages/Json/Json.h"

#include <string>
#include <vector>

namespace Agent {

struct RemoteConfigRequest {
    RemoteConfigRequest() = default;
    explicit RemoteConfigRequest(const std::vector<std::string>& names);
    RemoteConfigRequest(std::string patchUrl, std::string productCode, const std::vector<std::string>& names);

    std::string patchUrl;
    std::string productCode;
    std::vector<std::string> sectionNames; // lower case, in the given order
};

// 0, 2311 (bad request or a blob that is not a JSON object), 2211 (no blob list or a failed
// download) or 2214 (a blob URL without an MD5). out is changed only on 0.
int32_t DownloadRemoteConfig(RemoteConfigRequest& request, json::Object& out);
int32_t DownloadBlob(const RemoteConfigRequest& request, const InstructionsVersioner& versioner,
                     std::string& installText, std::string& gameText);
// The effective configuration of one blob.
void SelectConfigSections(json::Object& out, RemoteConfigRequest& request, const json::Object& blob);
// Lays the "config" of every selected section of the object (and of selected sections
// nested in it) over the result, in document order.
void MergeConfigSection(const RemoteConfigRequest& request, const json::Object& object, json::Object& result);
// out = a laid over b. Arrays are appended; inside nested objects the roles swap, so b's
// values win at the second level, a's again at the third.
void MergeJsonObjects(json::Object& out, const json::Object& a, const json::Object& b);

} // namespace Agent
