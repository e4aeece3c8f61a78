#pragma once
// OVERVIEW: numbered copies of an application bundle kept side by side. Beside Game.app a
// folder Game.<n>, Game.beta.<n> or Game.ptr.<n> holding its own Game.app is a release, beta
// or test copy numbered n; the highest number among the accepted kinds is the copy that
// counts. Old copies can be removed: only folders that the self-updater marked as its copies
// (a file ".agent-copy" inside), never through a symbolic link.
#include <cstdint>
#include <map>
#include <string>

namespace Agent {

// Name of the marker file the self-updater writes into every copy folder it makes.
inline constexpr const char* kCopyMarkerName = ".agent-copy";

using SearchFlags = int32_t;
enum : SearchFlags { kCopyRelease = 1, kCopyBeta = 2, kCopyTest = 4, kCopyAll = -1 };

struct AppBundleResult {
    struct Copy {
        std::string path;
        int32_t kind = 0;
    };
    int32_t bestNumber = -1;
    int32_t bestKind = 0;
    std::string bestPath;
    std::map<int32_t, Copy> copies;
};

class AppBundle {
public:
    // Mode 0: release copies, and every kind when there is none.
    explicit AppBundle(SearchFlags mode) : mode_(mode) {}

    void Find(const char* bundlePath);
    bool Found() const { return result_.bestNumber >= 0; }
    const std::string& GetPath() const { return result_.bestPath; }
    const AppBundleResult& Result() const { return result_; }
    const std::string& Name() const { return name_; }
    // Keeps the newest two copies of the best kind and deletes older marked ones (14 days);
    // false when a deletion failed.
    bool RemoveOldCopies();

    // The kind (1, 2 or 4) of a folder name beside the bundle, 0 for none.
    static int32_t ClassifyCopy(const std::string& name, const std::string& entry);
    // The copy number of the folder name: "<name>.[<word>.]<digits>" (name matched ignoring
    // case, an empty number is 0); -1 when the name does not fit.
    static int32_t ParseCopyNumber(const std::string& name, const std::string& entry);
    static bool IsCopyOld(const std::string& path);

private:
    void Walk(const std::string& folder);

    std::string name_;
    SearchFlags mode_;
    AppBundleResult result_;
};

} // namespace Agent
