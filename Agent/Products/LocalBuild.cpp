// The build on disk: read from the version record of the product's bundle (or of its newest
// numbered copy) and cached in the local build info.
#include "Agent/Products/AppBundle.h"
#include "Agent/Products/Product.h"
#include "Packages/Version/BundleVersion.h"

namespace Agent {

const Version::ProgramVersion& Product::GetLocalBuildInfo(bool force, int32_t searchMode)
{
    // The cached version serves only while it is valid, so after a failed first read every call
    // tries the disk again.
    if (!force && localBuild.version.IsValid())
        return localBuild.version;
    std::string path = localBuild.binaryVersionFullPath;
    // Mode 0 reads the recorded path as it stands, mode 1 searches with the finder's value 0, and
    // other modes go to the finder unchanged. When nothing is found, the recorded path is still
    // tried.
    if (searchMode != 0) {
        AppBundle finder(searchMode == 1 ? 0 : searchMode);
        finder.Find(path.c_str());
        if (finder.Found())
            path = finder.GetPath();
    }
    // Reading into a local keeps the last good version when the bundle is missing or unreadable,
    // so even a forced call can return an older value.
    Version::ProgramVersion version;
    if (!path.empty() && Version::ReadBundleVersion(path.c_str(), &version))
        localBuild.version = version;
    return localBuild.version;
}

namespace {
int32_t SearchModeOf(const Product& product)
{
    if (!product.IsClientUpdate())
        return 0;
    return product.optInFeedback ? -1 : 1;
}
} // namespace

int32_t Product::GetLocalBuild(bool fromRecordOnly)
{
    if (!fromRecordOnly) {
        const Version::ProgramVersion& version = GetLocalBuildInfo(true, SearchModeOf(*this));
        // For 1.2.3.4567 the build is 4567, the fourth part.
        if (version.IsValid())
            return version.parts[3];
    }
    return GetUniversalPatchId();
}

std::string Product::GetLocalBuildText(bool force)
{
    const Version::ProgramVersion& version = GetLocalBuildInfo(force, SearchModeOf(*this));
    return version.IsValid() ? version.JoinParts() : std::string("<invalid>");
}

bool Product::IsMigrationNeeded()
{
    const int32_t local = GetLocalBuild(false);
    if (local >= migrationRequiredBuild)
        return false;
    // Equality with the patch id is taken to mean that no version could be read, since
    // GetLocalBuild falls back to that id.
    if (local == GetUniversalPatchId())
        return false;
    return !HasAgentDb();
}

bool Product::IsLocalBuildCurrent() { return GetLocalBuild(false) >= currentVersion; }

} // namespace Agent
