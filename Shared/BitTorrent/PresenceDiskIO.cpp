/*
 * Tracks which blocks of a torrent's files are present and wraps libtorrent's POSIX disk back-end
 * in one that consults those records. A TorrentPresence is looked up by info hash once, when its
 * storage is created, and later jobs find it by storage index. Reads pass straight through, v1
 * piece hashes run on a small thread pool, and writes are done here only when some file keeps a
 * trailer. Jobs done here post their handlers to the io_context. Jobs that end or move a storage
 * wait for the pending hashes first, so remove, stop, move and abort depend on that count being
 * right.
 */
#include "Shared/BitTorrent/PresenceDiskIO.h"

#include "System/File.h"
#include "System/Hash.h"

#include <libtorrent/io_context.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace Shared::BitTorrent {

// Both records_ and paths_ are indexed by the torrent's file index, pad files included, so paths
// must follow that same numbering.
TorrentPresence::TorrentPresence(std::shared_ptr<const lt::torrent_info> info, std::vector<std::string> paths, PresenceStore& store)
    : info_(std::move(info)), paths_(std::move(paths))
{
    // Read through info_, since the info parameter has already been moved from.
    const lt::file_storage& files = info_->files();
    records_.resize(static_cast<size_t>(files.num_files()));
    for (const lt::file_index_t index : files.file_range()) {
        if (files.pad_file_at(index))
            continue;
        // The slot stays null when the store cannot open the file. IsPiecePresent then reports the
        // file's pieces as missing, while marking and flushing pass over it.
        auto& record = records_[static_cast<size_t>(static_cast<int>(index))];
        record = store.Open(paths_[static_cast<size_t>(static_cast<int>(index))], static_cast<uint64_t>(files.file_size(index)));
        anyTrailer_ = anyTrailer_ || (record && record->KeepsTrailer());
    }
}

// An index out of range or a file without a record gives false, so callers need not check either
// first.
bool TorrentPresence::KeepsTrailer(int file) const
{
    const PiecePresence* record = file >= 0 && static_cast<size_t>(file) < records_.size() ? records_[static_cast<size_t>(file)].get() : nullptr;
    return record && record->KeepsTrailer();
}

// map_block cuts the piece into one slice per file it touches. With 32768-byte pieces, a
// 40000-byte file and padding up to the next piece, piece 1 is 7232 bytes at offset 32768 plus
// 25536 pad bytes; the padding is skipped and only block 2 of the file is asked for.
bool TorrentPresence::IsPiecePresent(int piece) const
{
    const lt::file_storage& files = info_->files();
    for (const lt::file_slice& slice : files.map_block(lt::piece_index_t(piece), 0, files.piece_size(lt::piece_index_t(piece)))) {
        if (files.pad_file_at(slice.file_index))
            continue;
        const PiecePresence* record = records_[static_cast<size_t>(static_cast<int>(slice.file_index))].get();
        if (!record || !record->IsRangePresent(static_cast<uint64_t>(slice.offset), static_cast<uint64_t>(slice.size)))
            return false;
    }
    return true;
}

// Changes bits only and never looks at the data, so the caller must already know whether the piece
// passed. The change reaches the disk with a later Flush or when the record closes.
void TorrentPresence::MarkPiece(int piece, bool present)
{
    const lt::file_storage& files = info_->files();
    for (const lt::file_slice& slice : files.map_block(lt::piece_index_t(piece), 0, files.piece_size(lt::piece_index_t(piece)))) {
        if (files.pad_file_at(slice.file_index))
            continue;
        PiecePresence* record = records_[static_cast<size_t>(static_cast<int>(slice.file_index))].get();
        if (!record)
            continue;
        if (present)
            record->MarkRangePresent(static_cast<uint64_t>(slice.offset), static_cast<uint64_t>(slice.size));
        else
            record->MarkRangeMissing(static_cast<uint64_t>(slice.offset), static_cast<uint64_t>(slice.size));
    }
}

// Nothing is cached: each call maps every piece to its files again, so the cost grows with the
// torrent.
int TorrentPresence::PresentPieces() const
{
    int count = 0;
    for (int piece = 0; piece < info_->num_pieces(); ++piece)
        count += IsPiecePresent(piece) ? 1 : 0;
    return count;
}

void TorrentPresence::ClearBeyondDisk()
{
    for (size_t file = 0; file < records_.size(); ++file) {
        PiecePresence* record = records_[file].get();
        // A record that claims nothing has nothing to clear, which spares the stat call.
        if (!record || record->PresentBlocks() == 0)
            continue;
        struct stat info {};
        // A failed stat counts as length zero, so the whole claim goes. With 20000 bytes on disk
        // of a 40000-byte file, the cleared range starts at 20000 and takes block 1 with it,
        // although that block's first 3616 bytes exist.
        const uint64_t onDisk = ::stat(paths_[file].c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        if (onDisk < record->FileSize())
            record->MarkRangeMissing(onDisk, record->FileSize() - onDisk);
    }
}

// Goes on after a failure, so that an error on one file does not keep the others' bits from being
// written.
bool TorrentPresence::Flush()
{
    bool ok = true;
    for (auto& record : records_)
        if (record && !record->Flush())
            ok = false;
    return ok;
}

// Replaces an earlier entry for the same hash. A storage that already looked its presence up keeps
// the object it found.
void PresenceRegistry::Register(const lt::sha1_hash& infoHash, std::shared_ptr<TorrentPresence> presence)
{
    std::lock_guard lock(mutex_);
    torrents_[infoHash] = std::move(presence);
}

// Drops only the registry's reference; storages and running hashes hold their own.
void PresenceRegistry::Unregister(const lt::sha1_hash& infoHash)
{
    std::lock_guard lock(mutex_);
    torrents_.erase(infoHash);
}

std::shared_ptr<TorrentPresence> PresenceRegistry::Find(const lt::sha1_hash& infoHash) const
{
    std::lock_guard lock(mutex_);
    auto found = torrents_.find(infoHash);
    return found == torrents_.end() ? nullptr : found->second;
}

bool HashPiece(const TorrentPresence& presence, int piece, uint8_t digest[20])
{
    const lt::file_storage& files = presence.Info().files();
    Vantrell::Hash::SHA1Context context;
    Vantrell::Hash::SHA1Init(&context);
    std::vector<char> buffer;
    bool ok = true;
    for (const lt::file_slice& slice : files.map_block(lt::piece_index_t(piece), 0, files.piece_size(lt::piece_index_t(piece)))) {
        // Zeroing the whole slice first is what makes pad bytes, missing files and short files
        // hash as zeros: the reads below overwrite only what is there.
        buffer.assign(static_cast<size_t>(slice.size), 0);
        if (!files.pad_file_at(slice.file_index)) {
            const int fd = ::open(presence.PathOf(static_cast<int>(slice.file_index)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                // A missing file is no error, but any other open failure is, including the one
                // O_NOFOLLOW gives for a path that ends in a symbolic link.
                ok = ok && errno == ENOENT;
            } else {
                size_t done = 0;
                while (done < buffer.size()) {
                    const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, slice.offset + static_cast<off_t>(done));
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got < 0)
                        ok = false;
                    // Zero means end of file and leaves ok as it was. For a 16384-byte slice with
                    // 10000 bytes on disk, the second pread returns 0 and 6384 zeros are hashed.
                    if (got <= 0)
                        break;
                    done += static_cast<size_t>(got);
                }
                ::close(fd);
            }
        }
        Vantrell::Hash::SHA1Update(&context, buffer.data(), buffer.size());
    }
    // The digest is filled even after a read error, so it means something only when the return
    // value is true.
    Vantrell::Hash::SHA1Final(&context, digest);
    return ok;
}

namespace {

// Holds one inner storage and one presence per storage index. Two separate locks are used: mutex_
// for the two maps, hashMutex_ for the count of pending hashes.
class PresenceDiskIO final : public lt::disk_interface {
public:
    PresenceDiskIO(lt::io_context& ios, const lt::settings_interface& settings, lt::counters& counters, std::shared_ptr<PresenceRegistry> registry)
        : ios_(ios), inner_(lt::posix_disk_io_constructor(ios, settings, counters)), registry_(std::move(registry))
    {
    }

    // Lets queued hashes finish while the members they use still exist. The pool's own destructor
    // would stop it first and could drop queued jobs, whose handlers would then not run.
    ~PresenceDiskIO() override { hashers_.join(); }

    // The inner holder is kept here and the engine gets one bound to this object under the same
    // index, so that releasing it calls remove_torrent below rather than the inner back-end.
    lt::storage_holder new_torrent(const lt::storage_params& params, const std::shared_ptr<void>& torrent) override
    {
        lt::storage_holder inner = inner_->new_torrent(params, torrent);
        const lt::storage_index_t index = inner;
        std::lock_guard lock(mutex_);
        holders_[index] = std::move(inner);
        // Looked up this once. If nothing is registered yet, the entry is null and this storage's
        // jobs go to the inner back-end for good.
        presence_[index] = registry_->Find(params.info_hash);
        return lt::storage_holder(index, *this);
    }

    void remove_torrent(lt::storage_index_t index) override
    {
        WaitForHashes();
        lt::storage_holder inner;
        {
            std::lock_guard lock(mutex_);
            auto found = holders_.find(index);
            if (found == holders_.end())
                return;
            inner = std::move(found->second);
            holders_.erase(found);
            presence_.erase(index);
        }
        // Released after the lock is dropped, because this calls into the inner back-end to remove
        // its storage.
        inner.reset();
    }

    void async_read(lt::storage_index_t s, const lt::peer_request& r, std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                    lt::disk_job_flags_t flags) override
    {
        inner_->async_read(s, r, std::move(handler), flags);
    }

    // With a trailer in the torrent, the data is written before this returns, so buf need not
    // outlive the call. The handler is posted instead of called, so it does not run inside the
    // engine's own call. Returning false says that no write queue is full, so the observer is not
    // needed.
    bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf, std::shared_ptr<lt::disk_observer> o,
                     std::function<void(const lt::storage_error&)> handler, lt::disk_job_flags_t flags) override
    {
        std::shared_ptr<TorrentPresence> presence = Presence(s);
        if (!presence || !presence->AnyTrailer())
            return inner_->async_write(s, r, buf, std::move(o), std::move(handler), flags);
        lt::storage_error error = WriteAroundTrailers(*presence, r, buf);
        boost::asio::post(ios_, [handler = std::move(handler), error] { handler(error); });
        return false;
    }

    void async_hash(lt::storage_index_t s, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
                    std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> handler) override
    {
        std::shared_ptr<TorrentPresence> presence = Presence(s);
        // Block hashes of hybrid torrents come from the engine's own code.
        if (!presence || !v2.empty() || !(flags & lt::disk_interface::v1_hash)) {
            inner_->async_hash(s, piece, v2, flags, std::move(handler));
            return;
        }
        // Read back and hashed beside the engine's network thread, which the other jobs of
        // this back-end run on, so that receiving and writing go on meanwhile.
        {
            std::lock_guard lock(hashMutex_);
            // Counted before posting, so a stop or move that comes right after already sees this
            // hash.
            ++pendingHashes_;
        }
        // The task holds its own reference to the presence, which therefore outlives an Unregister
        // in the meantime.
        boost::asio::post(hashers_, [this, presence = std::move(presence), piece, handler = std::move(handler)]() mutable {
            lt::sha1_hash digest;
            lt::storage_error error;
            if (!HashPiece(*presence, static_cast<int>(piece), reinterpret_cast<uint8_t*>(digest.data()))) {
                error.ec = lt::error_code(EIO, lt::generic_category());
                error.operation = lt::operation_t::file_read;
            }
            // Posted before the count drops. The other way round, a waiting stop job could wake
            // and queue its handler ahead of this one.
            boost::asio::post(ios_, [handler = std::move(handler), piece, digest, error] { handler(piece, digest, error); });
            std::lock_guard lock(hashMutex_);
            if (--pendingHashes_ == 0)
                hashIdle_.notify_all();
        });
    }

    void async_hash2(lt::storage_index_t s, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                     std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> handler) override
    {
        inner_->async_hash2(s, piece, offset, flags, std::move(handler));
    }

    void async_move_storage(lt::storage_index_t s, std::string p, lt::move_flags_t flags,
                            std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler) override
    {
        // HashPiece opens files by path, so a move under a queued hash would make them read as
        // missing, and so as zeros.
        WaitForHashes();
        inner_->async_move_storage(s, std::move(p), flags, std::move(handler));
    }

    void async_release_files(lt::storage_index_t s, std::function<void()> handler) override
    {
        WaitForHashes();
        inner_->async_release_files(s, std::move(handler));
    }

    void async_check_files(lt::storage_index_t s, const lt::add_torrent_params* resume, lt::aux::vector<std::string, lt::file_index_t> links,
                           std::function<void(lt::status_t, const lt::storage_error&)> handler) override
    {
        std::shared_ptr<TorrentPresence> presence = Presence(s);
        if (!presence) {
            inner_->async_check_files(s, resume, std::move(links), std::move(handler));
            return;
        }
        // The engine's own check (file sizes against resume data) is not used: the presence
        // records are the truth, or a forced check hashes everything.
        const bool force = presence->forceCheck;
        // The force flag was copied beforehand, so changing forceCheck later does not affect a
        // check under way. The inner check still runs, because its fatal disk errors are passed
        // on.
        inner_->async_check_files(s, resume, std::move(links), [handler = std::move(handler), force](lt::status_t status, const lt::storage_error& error) {
            // The status can carry flag bits beside its base value; without the mask, a fatal
            // error with a flag set would not compare equal.
            const lt::status_t base = static_cast<lt::status_t>(static_cast<uint8_t>(status) & static_cast<uint8_t>(lt::status_t::mask));
            if (base == lt::status_t::fatal_disk_error)
                handler(status, error);
            else
                handler(force ? lt::status_t::need_full_check : lt::status_t::no_error, lt::storage_error());
        });
    }

    void async_stop_torrent(lt::storage_index_t s, std::function<void()> handler) override
    {
        WaitForHashes();
        inner_->async_stop_torrent(s, std::move(handler));
    }

    void async_rename_file(lt::storage_index_t s, lt::file_index_t index, std::string name,
                           std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler) override
    {
        inner_->async_rename_file(s, index, std::move(name), std::move(handler));
    }

    void async_delete_files(lt::storage_index_t s, lt::remove_flags_t options, std::function<void(const lt::storage_error&)> handler) override
    {
        WaitForHashes();
        inner_->async_delete_files(s, options, std::move(handler));
    }

    void async_set_file_priority(lt::storage_index_t s, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
                                 std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler) override
    {
        inner_->async_set_file_priority(s, std::move(prio), std::move(handler));
    }

    void async_clear_piece(lt::storage_index_t s, lt::piece_index_t index, std::function<void(lt::piece_index_t)> handler) override
    {
        inner_->async_clear_piece(s, index, std::move(handler));
    }

    void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }
    std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override { return inner_->get_status(s); }
    void abort(bool wait) override
    {
        // Pending hashes are waited for even when wait is false, since their tasks use this
        // object.
        WaitForHashes();
        inner_->abort(wait);
    }
    void submit_jobs() override { inner_->submit_jobs(); }
    void settings_updated() override { inner_->settings_updated(); }

private:
    // Jobs that end a storage's use (stop, release, move, delete) wait for its hashes first,
    // so that their handlers follow the hashes' handlers, as they would on one thread.
    void WaitForHashes()
    {
        // One count covers the hashes of all torrents, so ending one storage also waits for the
        // others' and blocks the calling thread. Called from a hash task it would never return, as
        // that task is still counted.
        std::unique_lock lock(hashMutex_);
        hashIdle_.wait(lock, [this] { return pendingHashes_ == 0; });
    }

    // A torrent with a file that keeps its record after its data is written here, through the
    // file stack, each slice bounded to its file's data, instead of by the POSIX back-end.
    static lt::storage_error WriteAroundTrailers(const TorrentPresence& presence, const lt::peer_request& r, const char* buf)
    {
        const lt::file_storage& files = presence.Info().files();
        lt::storage_error error;
        const char* at = buf;
        for (const lt::file_slice& slice : files.map_block(r.piece, r.start, r.length)) {
            const int file = static_cast<int>(slice.file_index);
            const char* data = at;
            // The buffer holds the pad bytes too, so the position moves on before a pad slice is
            // skipped.
            at += slice.size;
            if (files.pad_file_at(slice.file_index))
                continue;
            // The bound is the file's data length, which keeps a write from reaching the trailer
            // behind it. The size must also fit the 32-bit length given to the write below.
            if (slice.offset < 0 || slice.size < 0 || slice.offset + slice.size > files.file_size(slice.file_index) || slice.size > INT32_MAX) {
                error.ec = lt::error_code(EINVAL, lt::generic_category());
            } else {
                Vantrell::File::Handle* handle = nullptr;
                // Cleared so that an old value is not reported as the cause; if a failing call
                // sets none, EIO is used.
                errno = 0;
                // A file with a trailer must already exist, because creating it anew would leave
                // it without its record. Other files may be created here.
                const uint32_t mode = (presence.KeepsTrailer(file) ? Vantrell::File::kModeMustExist : 0) | Vantrell::File::kModeRead |
                                      Vantrell::File::kModeWrite | Vantrell::File::kModeNoFollow;
                bool ok = Vantrell::File::CreateParentDirectories(presence.PathOf(file).c_str()) &&
                          Vantrell::File::StackOpen(::GetLocalFileStack(), presence.PathOf(file).c_str(), mode, &handle);
                ok = ok && Vantrell::File::WriteExBuffer(handle, data, slice.offset, static_cast<uint32_t>(slice.size));
                // Saved before Close, which may change errno.
                const int cause = errno;
                if (handle)
                    Vantrell::File::Close(handle);
                if (!ok)
                    error.ec = lt::error_code(cause ? cause : EIO, lt::generic_category());
            }
            // The first failure ends the request; slices written before it stay on disk.
            if (error.ec) {
                error.file(slice.file_index);
                error.operation = lt::operation_t::file_write;
                break;
            }
        }
        return error;
    }

    // Returns a counted reference, so the caller can use the presence after the lock is released.
    std::shared_ptr<TorrentPresence> Presence(lt::storage_index_t s)
    {
        std::lock_guard lock(mutex_);
        auto found = presence_.find(s);
        return found == presence_.end() ? nullptr : found->second;
    }

    lt::io_context& ios_;
    std::unique_ptr<lt::disk_interface> inner_;
    std::shared_ptr<PresenceRegistry> registry_;
    std::mutex hashMutex_;
    std::condition_variable hashIdle_;
    int pendingHashes_ = 0;
    boost::asio::thread_pool hashers_{2};
    std::mutex mutex_;
    // Declared after inner_ and so destroyed before it, which matters because releasing a holder
    // calls into the inner back-end.
    std::map<lt::storage_index_t, lt::storage_holder> holders_;
    std::map<lt::storage_index_t, std::shared_ptr<TorrentPresence>> presence_;
};

} // namespace

// Each call of the returned function makes a separate back-end, and all of them share this
// registry.
lt::disk_io_constructor_type PresenceDiskIOConstructor(std::shared_ptr<PresenceRegistry> registry)
{
    return [registry](lt::io_context& ios, const lt::settings_interface& settings, lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
        return std::make_unique<PresenceDiskIO>(ios, settings, counters, registry);
    };
}

} // namespace Shared::BitTorrent
