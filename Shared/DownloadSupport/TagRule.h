#pragma once
// The one rule that decides whether a tagged item is chosen by a product's tags: the
// downloader's priority-file entries and the streaming manifest's files both use it.
#include <algorithm>
#include <string>
#include <vector>

namespace Shared::DownloadSupport {

// True when every tag of the item is among the chosen tags; an item without tags is always
// chosen. Tags compare exactly.
inline bool TagsChosen(const std::vector<std::string>& itemTags, const std::vector<std::string>& chosen)
{
    return std::all_of(itemTags.begin(), itemTags.end(), [&](const std::string& tag) {
        return std::find(chosen.begin(), chosen.end(), tag) != chosen.end();
    });
}

} // namespace Shared::DownloadSupport
