#include "Shared/BitTorrent/PiecePresence.h"

#include "Packages/Storage/PartialFile.h"
#include "System/File.h"

#include <sys/stat.h>
#include <unistd.h>

namespace Shared::BitTorrent {
namespace {

namespace Storage = Vantrell::Storage;
namespace File = Vantrell::File;

static_assert(kPresenceBlockSize == Storage::kBlockSize, "presence blocks are the partial files' blocks");

// The record of one product file: the partial file's own bitfield, in whichever layout the
// file already has. Only bits change through it; data goes through the engine's back-end.
class PartialFilePresence : public PiecePresence {
public:
    PartialFilePresence(Storage::PartialFileBase* file, bool trailer) : file_(file), trailer_(trailer) {}
    ~PartialFilePresence() override { delete file_; } // closes, flushing what changed

    uint64_t FileSize() const override { return static_cast<uint64_t>(file_->Size()); }

    bool IsBlockPresent(uint64_t block) const override
    {
        return block < file_->BlockCount() && file_->IsBlockPresent(static_cast<uint32_t>(block));
    }

    bool IsRangePresent(uint64_t offset, uint64_t size) const override
    {
        if (size == 0)
            return true;
        const uint64_t total = FileSize();
        if (offset >= total || size > total - offset)
            return false;
        for (uint64_t block = offset / kPresenceBlockSize; block <= (offset + size - 1) / kPresenceBlockSize; ++block)
            if (!file_->IsBlockPresent(static_cast<uint32_t>(block)))
                return false;
        return true;
    }

    void MarkRangePresent(uint64_t offset, uint64_t size) override
    {
        const uint64_t total = FileSize();
        if (offset >= total || size == 0)
            return;
        const uint64_t end = size > total - offset ? total : offset + size;
        const uint64_t first = (offset + kPresenceBlockSize - 1) / kPresenceBlockSize;
        const uint64_t last = end == total ? file_->BlockCount() : end / kPresenceBlockSize; // exclusive
        for (uint64_t block = first; block < last; ++block)
            file_->MarkBlockPresent(static_cast<uint32_t>(block));
    }

    void MarkRangeMissing(uint64_t offset, uint64_t size) override
    {
        const uint64_t total = FileSize();
        if (offset >= total || size == 0)
            return;
        file_->MarkRangeMissing(static_cast<int64_t>(offset), static_cast<int64_t>(size > total - offset ? total - offset : size));
    }

    uint64_t PresentBlocks() const override
    {
        uint64_t count = 0;
        for (uint32_t block = 0; block < file_->BlockCount(); ++block)
            count += file_->IsBlockPresent(block) ? 1 : 0;
        return count;
    }

    bool Flush() override { return file_->FlushBitfield(); }
    bool KeepsTrailer() const override { return trailer_; }

private:
    Storage::PartialFileBase* file_;
    const bool trailer_;
};

// The single layout when the file already is a partial file of this size with its trailer
// (a streaming archive): the id is the trailer's.
bool SingleLayoutId(const std::string& path, uint64_t size, int32_t* id)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kModeReadExisting, &handle))
        return false;
    uint32_t blockSize = 0;
    int64_t recorded = -1;
    const bool found = Storage::ReadPartialTrailer(handle, nullptr, &blockSize, &recorded, id);
    File::Close(handle);
    return found && recorded == static_cast<int64_t>(size) && blockSize == Storage::kBlockSize;
}

} // namespace

namespace {

// Whether files can be made in the folder of path, or in its nearest folder that exists.
bool FolderWritable(const std::string& path)
{
    std::string folder = path;
    for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0; slash = folder.rfind('/')) {
        folder.resize(slash);
        if (::access(folder.c_str(), F_OK) == 0)
            return ::access(folder.c_str(), W_OK) == 0;
    }
    return true;
}

} // namespace

std::unique_ptr<PiecePresence> PartialFilePresenceStore::Open(const std::string& path, uint64_t size)
{
    if (size > static_cast<uint64_t>(INT64_MAX))
        return nullptr;
    int32_t id = 0;
    if (SingleLayoutId(path, size, &id)) {
        Storage::PartialFile* file = Storage::PartialFile::Open(::GetLocalFileStack(), path.c_str(), static_cast<int64_t>(size), id, nullptr);
        return file ? std::make_unique<PartialFilePresence>(file, true) : nullptr;
    }
    // The split layout shapes the data file to its size; what its record claims beyond the
    // data that was on disk before is not there.
    struct stat info {};
    const bool regular = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    const uint64_t onDisk = regular ? static_cast<uint64_t>(info.st_size) : 0;
    // A record would start over for a data file of another length: a file cut short keeps
    // its claim on the part that is left, by giving it its length back first.
    struct stat meta {};
    if (regular && onDisk < size && ::lstat((path + ".meta").c_str(), &meta) == 0 && S_ISREG(meta.st_mode))
        (void)::truncate(path.c_str(), static_cast<off_t>(size));
    // The record retries a busy file for about a minute, which would stall the torrent
    // worker; a folder that takes no files fails at once, and the download reports the error.
    if (!FolderWritable(path))
        return nullptr;
    Storage::SplitPartialFile* file = Storage::SplitPartialFile::Create(::GetLocalFileStack(), path.c_str(), static_cast<int64_t>(size), 0, nullptr);
    if (!file)
        return nullptr;
    auto record = std::make_unique<PartialFilePresence>(file, false);
    if (onDisk < size)
        record->MarkRangeMissing(onDisk, size - onDisk);
    return record;
}

} // namespace Shared::BitTorrent
