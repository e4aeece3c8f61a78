/*
 * Keeps one bit per block of a file to record which parts are present, and carries that record
 * across restarts in a sidecar file. Open builds the object, whose constructor loads an earlier
 * record if its size matches. Marks then change the bits in memory under one mutex and reach the
 * disk only when Flush is called. Marking is cautious in both directions: a block becomes present
 * when wholly covered and missing when touched at all.
 */
#include "Shared/BitTorrent/PiecePresence.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Shared::BitTorrent {
namespace {

constexpr char kMagic[4] = {'V', 'P', 'R', 'S'};
// Four magic bytes plus the 64-bit file size, lowest byte first; the bitmap follows.
constexpr size_t kHeaderSize = 12;

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    // write may take less than asked, so the rest is sent again from where it stopped.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

class InterimPresence : public PiecePresence {
public:
    InterimPresence(std::string path, uint64_t size)
        : path_(std::move(path)), size_(size), blocks_((size + kPresenceBlockSize - 1) / kPresenceBlockSize), bits_((blocks_ + 7) / 8)
    {
        Load();
    }

    uint64_t FileSize() const override { return size_; }

    bool IsBlockPresent(uint64_t block) const override
    {
        std::lock_guard lock(mutex_);
        return block < blocks_ && Bit(block);
    }

    bool IsRangePresent(uint64_t offset, uint64_t size) const override
    {
        if (size == 0)
            return true;
        // Testing offset first keeps size_ - offset from wrapping, and comparing with that
        // remainder avoids an overflow in offset + size.
        if (offset >= size_ || size > size_ - offset)
            return false;
        std::lock_guard lock(mutex_);
        for (uint64_t block = offset / kPresenceBlockSize; block <= (offset + size - 1) / kPresenceBlockSize; ++block)
            if (!Bit(block))
                return false;
        return true;
    }

    void MarkRangePresent(uint64_t offset, uint64_t size) override
    {
        if (offset >= size_ || size == 0)
            return;
        const uint64_t end = size > size_ - offset ? size_ : offset + size;
        // Rounds inward: well inside a file with block size B, offset 1 and size 2B give first 1
        // and last 2, so block 1 alone is set. A short final block never reaches a block boundary,
        // hence the end-of-file case.
        uint64_t first = (offset + kPresenceBlockSize - 1) / kPresenceBlockSize;
        uint64_t last = end == size_ ? blocks_ : end / kPresenceBlockSize; // exclusive
        std::lock_guard lock(mutex_);
        for (uint64_t block = first; block < last; ++block)
            SetBit(block, true);
    }

    void MarkRangeMissing(uint64_t offset, uint64_t size) override
    {
        if (offset >= size_ || size == 0)
            return;
        const uint64_t end = size > size_ - offset ? size_ : offset + size;
        std::lock_guard lock(mutex_);
        for (uint64_t block = offset / kPresenceBlockSize; block <= (end - 1) / kPresenceBlockSize; ++block)
            SetBit(block, false);
    }

    uint64_t PresentBlocks() const override
    {
        std::lock_guard lock(mutex_);
        uint64_t count = 0;
        // Whole bytes can be counted because Load clears the bits past the last block and the
        // marks never reach them.
        for (uint8_t byte : bits_)
            count += static_cast<uint64_t>(__builtin_popcount(byte));
        return count;
    }

    bool Flush() override
    {
        std::vector<uint8_t> image(kHeaderSize);
        {
            std::lock_guard lock(mutex_);
            if (!dirty_)
                return true;
            image.insert(image.end(), bits_.begin(), bits_.end());
            // Cleared while the lock is held and before writing, so a mark that changes a bit
            // during the write sets it again for the next Flush. A failure below sets it back.
            dirty_ = false;
        }
        std::memcpy(image.data(), kMagic, 4);
        for (int i = 0; i < 8; ++i)
            image[4 + i] = static_cast<uint8_t>(size_ >> (8 * i));
        const std::string target = InterimPresenceStore::SidecarPath(path_);
        std::string temporary = target + ".XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        // mkstemp creates the file for its owner alone, hence fchmod. The fsync before the rename
        // keeps the target name from pointing at data that is not yet on disk.
        bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && WriteAll(fd, image.data(), image.size()) && ::fsync(fd) == 0;
        if (fd >= 0)
            ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
        if (!ok) {
            if (fd >= 0)
                ::unlink(temporary.c_str());
            std::lock_guard lock(mutex_);
            dirty_ = true;
        }
        return ok;
    }

private:
    bool Bit(uint64_t block) const { return (bits_[block / 8] >> (block % 8)) & 1; }
    void SetBit(uint64_t block, bool on)
    {
        const uint8_t mask = static_cast<uint8_t>(1u << (block % 8));
        const uint8_t old = bits_[block / 8];
        bits_[block / 8] = on ? (old | mask) : (old & ~mask);
        dirty_ = dirty_ || bits_[block / 8] != old;
    }

    // Called from the constructor, before another thread can know the object, so it takes no lock.
    // If the sidecar cannot be opened, the bits stay zero.
    void Load()
    {
        const int fd = ::open(InterimPresenceStore::SidecarPath(path_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        uint8_t header[kHeaderSize];
        uint64_t stored = 0;
        if (::pread(fd, header, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize) && std::memcmp(header, kMagic, 4) == 0) {
            for (int i = 0; i < 8; ++i)
                stored |= static_cast<uint64_t>(header[4 + i]) << (8 * i);
            // A record of another size describes another file: start empty.
            if (stored == size_ && ::pread(fd, bits_.data(), bits_.size(), kHeaderSize) != static_cast<ssize_t>(bits_.size()))
                std::fill(bits_.begin(), bits_.end(), 0);
            else if (stored != size_)
                dirty_ = true;
        }
        ::close(fd);
        // Bits past the last block are not trusted.
        if (blocks_ % 8 && !bits_.empty())
            bits_.back() &= static_cast<uint8_t>((1u << (blocks_ % 8)) - 1);
    }

    const std::string path_;
    const uint64_t size_;
    // Declared before bits_, whose length is computed from it: 10 blocks need 2 bytes.
    const uint64_t blocks_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> bits_;
    bool dirty_ = false;
};

} // namespace

std::unique_ptr<PiecePresence> InterimPresenceStore::Open(const std::string& path, uint64_t size)
{
    return std::make_unique<InterimPresence>(path, size);
}

} // namespace Shared::BitTorrent
