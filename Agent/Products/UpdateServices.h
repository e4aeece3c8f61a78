#pragma once
// What the product record uses of the update tasks: the cache archive names, the set of a
// product's file containers, and the placeholder archive. The names are built here; the
// container set is made by a maker that the update tasks install (tests install fakes).
// Until one is installed no set can be opened, so the container check passes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Agent {

class Product;

// The cache archive names of a product's patch archives. The name of an archive is a
// prefix, its data set and its build joined by '-', then an extension
// ("tnh-enUS-15050.tsr"); its cache archive of a kind is <data folder>/Cache/<folder><kind>-
// <data set><build suffix>.tsr, where the folder is the data set + "/", or the base folder for
// the data set "base".
class CacheResolver {
public:
    // A null or empty base folder stands for "base/".
    CacheResolver(const std::string& dataFolder, const std::string& updateIdentifier, const std::string& locale,
                  const char* baseFolder);

    std::string cachePattern; // the data folder + "/Cache/%s%s-%s%s.tsr"
    std::string baseFolder;
    std::string dataRoot;
    std::string updateIdentifier;
    std::string locale;
};

// The cache archive path of the archive (a path or a file name) into `out`, at most size - 1
// characters; false when it does not fit or the name has no data set.
bool BuildCacheArchivePath(const CacheResolver& resolver, const std::string& archive, const char* kind, char* out,
                           size_t size);

// One archive or loose-file container of a product.
class FileContainer {
public:
    virtual ~FileContainer() = default;
    // The container's file name ("tnh-enUS-15050.tsr").
    virtual std::string GetFileName() const = 0;
    // The size of the named file entry; false when there is none.
    virtual bool GetEntrySize(const std::string& name, int64_t& size) const = 0;
    // Calls onFile for each file entry and onOther for each entry of the second kind, in list
    // order; stops at the first call that answers false.
    virtual void Enumerate(const std::function<bool(const std::string& name)>& onFile,
                           const std::function<bool(const std::string& name)>& onOther) const = 0;
};

using ContainerCallback = bool (*)(const FileContainer& container, const std::string& name, void* context);
// Walks the container's file list with the two callbacks and the context.
void EnumerateContainerFiles(const FileContainer& container, ContainerCallback onFile, ContainerCallback onOther,
                             void* context);
// Whether the name is the container's own digest list: it ends in "-md5.lst" and its stem
// followed by ".tsr" is the container's file name (ignoring case).
bool MatchesMd5List(const FileContainer& container, const std::string& name);

// The ordered archives and loose-file containers of a product.
class FileContainerSet {
public:
    virtual ~FileContainerSet() = default;
    // 0 when every container opened, 2421 without a product, 2111 when one failed.
    virtual int32_t Open(Product* product) = 0;
    virtual const std::vector<std::unique_ptr<FileContainer>>& Containers() const = 0;
};
inline constexpr int32_t kContainerSetOpenFailed = 2111;

using FileContainerSetMaker = std::function<std::unique_ptr<FileContainerSet>(bool useAlternate)>;
void SetFileContainerSetMaker(FileContainerSetMaker maker);
// The maker's set; without a maker a set that never opens (2111).
std::unique_ptr<FileContainerSet> MakeFileContainerSet(bool useAlternate);

// The path of "placeholderArchive.temp" in the product's data folder; empty when the product
// has no install folder.
std::string RegisterPlaceholderArchive(const Product& product);

} // namespace Agent
