#include "Packages/Tessar/Locality.h"

#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrArchive.h"

namespace Vantrell::Tessar {

namespace {

// The disk file an archive's storage reads from (null for an archive in memory).
Vantrell::File::Handle* ContainerOf(const TsrArchive* archive)
{
    const TsrArchive* tables = archive->parent ? archive->parent : archive;
    if (!tables->storage || !tables->storage->file)
        return nullptr;
    return tables->storage->file->unit.file.handle;
}

} // namespace

bool LocateArchiveFile(uint64_t archive, const char* name, uint16_t locale, ArchiveFileLocation* location)
{
    if (!name || !location)
        return false;
    uint64_t layer = 0;
    uint32_t index = 0;
    if (!SFileGetFileEntryEx(archive, name, nullptr, locale, &layer, &index, UINT64_MAX))
        return false;
    TsrArchive* found = GetArchivePtr(layer, true);
    if (!found)
        return false;
    bool ok = false;
    if (found->folderRoot.empty()) {
        TsrArchive* tables = found->parent ? found->parent : found;
        SFileEntryInfo info;
        if (GetFileEntryInfo(&info, tables, index) && info.present) {
            *location = ArchiveFileLocation{};
            location->position = int64_t(info.position);
            location->storedSize = info.storedSize;
            location->digestBytes = info.extent - info.storedSize;
            location->fileSize = info.fileSize;
            location->flags = info.flags;
            location->archive = layer;
            location->container = ContainerOf(found);
            ok = true;
        }
    }
    ReleaseArchivePtr(found);
    return ok;
}

Vantrell::Streaming::StorageFileRef GetStorageFileRef(HSFile* file)
{
    if (!file || !file->object)
        return {};
    if (MemberFile* member = AsMember(file))
        return member->archive ? Vantrell::Streaming::StorageOfHandle(ContainerOf(member->archive))
                               : Vantrell::Streaming::StorageFileRef{};
    return Vantrell::Streaming::StorageOfHandle(file->object->unit.file.handle);
}

bool IsFileRangeLocal(Vantrell::File::Handle* handle, int64_t offset, int64_t length)
{
    if (!IsStreamingEnabled() || !handle || length == 0)
        return true;
    return Vantrell::Streaming::IsFileRangeLocal(handle, offset, length) == 1;
}

int GetFileLocalAmountInternal(uint64_t archive, const char* name)
{
    ArchiveFileLocation location;
    if (!LocateArchiveFile(archive, name, 0, &location))
        return -1;
    return IsFileRangeLocal(location.container, location.position,
                            int64_t(location.storedSize + location.digestBytes))
               ? 1
               : 0;
}

} // namespace Vantrell::Tessar
