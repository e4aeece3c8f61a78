/*
 * Turns patch archive names into cache archive paths, walks the entries of file containers and
 * hands out container sets. A resolver holds a path pattern made from the data folder, and the
 * path builder fills it with parts cut from an archive name. Sets come from one process-wide maker
 * kept behind a mutex; when there is no maker, or it yields null, the caller gets a set that
 * refuses to open.
 */
#include "Agent/Products/UpdateServices.h"

#include "Agent/Products/Product.h"
#include "System/Strings.h"

#include <mutex>

namespace Agent {

namespace {

std::mutex gSetMakerMutex;
FileContainerSetMaker gSetMaker;

// A set that cannot be opened: what the product sees until the update tasks make sets.
class UnavailableContainerSet : public FileContainerSet {
public:
    int32_t Open(Product*) override { return kContainerSetOpenFailed; }
    const std::vector<std::unique_ptr<FileContainer>>& Containers() const override { return none_; }

private:
    std::vector<std::unique_ptr<FileContainer>> none_;
};

std::string FileNamePart(const std::string& path)
{
    // Both separators count, so the result is the same for either path style; a path that ends in
    // one gives an empty name.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

CacheResolver::CacheResolver(const std::string& dataFolder, const std::string& identifier, const std::string& localeText,
                             const char* base)
    : baseFolder(base && *base ? base : "base/"), dataRoot(dataFolder), updateIdentifier(identifier), locale(localeText)
{
    // Backslashes go first, so the check for a closing '/' below covers them too: "D:\Data\"
    // becomes "D:/Data/Cache/...". An empty folder gets no slash, which keeps the pattern
    // relative.
    for (char& c : dataRoot)
        if (c == '\\')
            c = '/';
    cachePattern = dataRoot;
    if (!cachePattern.empty() && cachePattern.back() != '/')
        cachePattern += '/';
    cachePattern += "Cache/%s%s-%s%s.tsr";
}

bool BuildCacheArchivePath(const CacheResolver& resolver, const std::string& archive, const char* kind, char* out,
                           size_t size)
{
    if (out == nullptr || size == 0)
        return false;
    // From here on every refusal leaves an empty string in the buffer.
    out[0] = '\0';
    const std::string name = FileNamePart(archive);
    // The build suffix: from the last '-' (included), at most 9 characters, cut at the '.'.
    const size_t dash = name.rfind('-');
    if (dash == std::string::npos || dash == 0)
        return false;
    // "tnh-enUS-15050.tsr" gives "-15050.ts" here and "-15050" after the cut; the head is then
    // "tnh-enUS" and the data set "enUS". With the kind "patch" the path ends in
    // "Cache/enUS/patch-enUS-15050.tsr".
    std::string suffix = name.substr(dash, 9);
    if (const size_t dot = suffix.find('.'); dot != std::string::npos)
        suffix.erase(dot);
    const std::string head = name.substr(0, dash);
    const size_t previous = head.rfind('-');
    // A second '-' with text after it is required, so "tnh-enUS.tsr" and "tnh--15050.tsr" are both
    // refused.
    if (previous == std::string::npos || previous + 1 == head.size())
        return false;
    const std::string dataSet = head.substr(previous + 1);
    const std::string folder = Vantrell::String::EqualI(dataSet.c_str(), "base") ? resolver.baseFolder : dataSet + "/";
    // The pattern's only conversions are its four "%s".
    std::string path;
    const std::string* parts[] = {&folder, nullptr, &dataSet, &suffix};
    const std::string kindText = kind ? kind : "";
    parts[1] = &kindText;
    size_t next = 0;
    for (size_t i = 0; i < resolver.cachePattern.size(); ++i) {
        if (resolver.cachePattern.compare(i, 2, "%s") == 0 && next < 4) {
            path += *parts[next++];
            ++i;
        } else {
            path += resolver.cachePattern[i];
        }
    }
    // Equality fails as well, because the terminator needs one more character than the path.
    if (path.size() >= size)
        return false;
    path.copy(out, path.size());
    out[path.size()] = '\0';
    return true;
}

void EnumerateContainerFiles(const FileContainer& container, ContainerCallback onFile, ContainerCallback onOther,
                             void* context)
{
    // A missing callback answers true for its kind of entry, so the walk goes on to the entries of
    // the other kind.
    container.Enumerate([&](const std::string& name) { return onFile == nullptr || onFile(container, name, context); },
                        [&](const std::string& name) { return onOther == nullptr || onOther(container, name, context); });
}

bool MatchesMd5List(const FileContainer& container, const std::string& name)
{
    static const std::string kEnding = "-md5.lst";
    if (name.size() <= kEnding.size() ||
        !Vantrell::String::EqualI(name.c_str() + name.size() - kEnding.size(), kEnding.c_str()))
        return false;
    // A folder before the stem is dropped: "enUS\tnh-enUS-15050-md5.lst" is compared as
    // "tnh-enUS-15050.tsr".
    const std::string archive = FileNamePart(name.substr(0, name.size() - kEnding.size())) + ".tsr";
    return Vantrell::String::EqualI(archive.c_str(), container.GetFileName().c_str());
}

void SetFileContainerSetMaker(FileContainerSetMaker maker)
{
    std::lock_guard<std::mutex> lock(gSetMakerMutex);
    gSetMaker = std::move(maker);
}

std::unique_ptr<FileContainerSet> MakeFileContainerSet(bool useAlternate)
{
    FileContainerSetMaker maker;
    {
        std::lock_guard<std::mutex> lock(gSetMakerMutex);
        // The maker is copied under the lock and called after it is released, so a maker may take
        // long or install another one without blocking on this mutex.
        maker = gSetMaker;
    }
    std::unique_ptr<FileContainerSet> set = maker ? maker(useAlternate) : nullptr;
    if (!set)
        set = std::make_unique<UnavailableContainerSet>();
    return set;
}

std::string RegisterPlaceholderArchive(const Product& product)
{
    // Without a data folder the bare name is used, which avoids a leading '/'.
    const char* const name = "placeholderArchive.temp";
    return product.MakeInstallPath(product.dataDir.empty() ? std::string(name) : product.dataDir + "/" + name);
}

} // namespace Agent
