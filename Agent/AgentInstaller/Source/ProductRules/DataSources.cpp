/*
 * Looks up installer data files in one process-wide source, which is either an archive or a folder
 * on disk. A lookup first resolves that source: an archive is opened into the caller's holder,
 * while a directory leaves the holder untouched, and whether the holder is open then picks the
 * archive test or the disk test. The source must be set before a lookup, because an empty one
 * gives an error. It is shared without a lock.
 */
#include "ProductRules/DataSources.h"

#include "ScriptModel/InstallerText.h"
#include "ScriptModel/SymbolTable.h"
#include "System/File.h"

namespace {

std::string& Source()
{
    static std::string source;
    return source;
}

bool ArchiveHasMember(uint64_t archive, const std::string& name)
{
    return SFileGetFileEntry(archive, name.c_str(), 0, 0) != 0;
}

bool ArchiveHasFolder(uint64_t archive, const std::string& folder)
{
    Vantrell::Tessar::Enumerator* enumerator = nullptr;
    // The trailing backslash ends the prefix at a folder boundary: "Data" becomes "Data\", which
    // "Database\x" does not start with.
    const std::string prefix = EnsureTrailingChar(ToWindowsPath(folder), '\\');
    if (!SFileOpenArchiveEnumerator(archive, prefix.c_str(), 1u | 2u, &enumerator) || !enumerator)
        return false;
    char name[1024];
    bool found = false;
    // Zero ends the walk and only result 2 counts as a hit; other results are passed over.
    for (int result; (result = enumerator->Next(name, sizeof name)) != 0;)
        if (result == 2) {
            found = true;
            break;
        }
    // Both ways out of the loop come through here, so the enumerator is released whether or not a
    // match was found.
    Vantrell::Tessar::Enumerator::Release(enumerator);
    return found;
}

} // namespace

void SetInstallerDataSource(const std::string& path)
{
    Source() = path;
}

const std::string& GetInstallerDataSource()
{
    return Source();
}

InstallerStatus ResolveDataSourcePath(TSRArchive& holder, int, uint32_t flags)
{
    const std::string& source = Source();
    if (source.empty())
        return MakeInstallerError(FormatInstallerMessage("{File%sNotFound} {ContactTechSupport} (ResolveDataSourcePath)",
                                                         "<data source>"));
    if (Vantrell::File::IsDirectory(source.c_str()))
        return InstallerStatus();
    return holder.Open(source, 2000, flags);
}

InstallerStatus FindDataFile(const std::string& path, int folder, int kind, uint32_t flags)
{
    TSRArchive archive;
    InstallerStatus status = ResolveDataSourcePath(archive, kind, flags);
    // A status below ERROR does not stop the lookup; it is carried on and returned with the
    // outcome.
    if (status.code >= ERROR)
        return status;
    bool found;
    if (archive.IsOpen()) {
        found = folder ? ArchiveHasFolder(archive.Handle(), path) : ArchiveHasMember(archive.Handle(), path);
    } else {
        const std::string full = EnsureTrailingChar(Source(), '/') + ToPosixPath(path);
        found = folder ? Vantrell::File::IsDirectory(full.c_str()) : Vantrell::File::IsFile(full.c_str());
    }
    if (!found)
        status.Keep(MakeInstallerError(
            FormatInstallerMessage("{File%sNotFound} {ContactTechSupport} (FindDataFile)", ToPosixPath(path))));
    return status;
}

// The shared "ALL" folder is tried first, so its copy hides a product's copy of the same name. For
// "a.dat" with product code "X", the order is "InstallCD\ALL\a.dat", then "InstallCD\X\a.dat".
std::string GetProductDataFolder(uint64_t archive, const std::string& name)
{
    std::string member = "InstallCD\\ALL\\" + name;
    if (ArchiveHasMember(archive, member))
        return member;
    const std::string base = MainSymbols().HasSymbol("ProductCode") ? MainSymbols().Substitute("InstallCD\\{ProductCode}")
                                                                   : std::string("InstallCD");
    member = base + "\\" + name;
    if (ArchiveHasMember(archive, member))
        return member;
    return {};
}
