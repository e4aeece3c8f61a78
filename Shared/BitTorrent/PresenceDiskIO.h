#pragma once
// OVERVIEW
// The torrent engine's piece storage. Data reads and writes go to the engine's POSIX disk
// back-end unchanged; this layer adds what the system needs around them:
// - the normal start trusts the presence records: the pieces they show present are handed
//   to the engine as present and nothing is hashed;
// - a forced check hashes every piece with the core library's SHA-1, and the torrent layer
//   then sets the bits of the pieces that passed and clears the rest;
// - writes into a file that keeps its presence record after its data go through the file
//   stack, bounded to the data, so the engine never overwrites, moves or cuts that record;
// - the presence of each file is kept in a `PiecePresence` record shared with the
//   streaming layer and the installer (Shared/BitTorrent/PiecePresence.h).
// A torrent's presence is registered (by info hash) before it is added to the engine.
#include "Shared/BitTorrent/PiecePresence.h"

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Shared::BitTorrent {

// The presence of one torrent's files, pad files excluded.
class TorrentPresence {
public:
    // Opens a record for every file that is not a pad file; paths are absolute.
    TorrentPresence(std::shared_ptr<const libtorrent::torrent_info> info, std::vector<std::string> paths, PresenceStore& store);

    const libtorrent::torrent_info& Info() const { return *info_; }
    const std::string& PathOf(int file) const { return paths_[static_cast<size_t>(file)]; }
    bool IsPiecePresent(int piece) const;
    void MarkPiece(int piece, bool present);
    int PresentPieces() const;
    // Whether the file keeps its presence record after its data (see PiecePresence).
    bool KeepsTrailer(int file) const;
    bool AnyTrailer() const { return anyTrailer_; }
    // Clears what a record claims beyond the file on disk: everything for a missing file,
    // the part past its end for a shorter one.
    void ClearBeyondDisk();
    bool Flush();

    bool forceCheck = false; // hash every piece when the engine checks the files

private:
    std::shared_ptr<const libtorrent::torrent_info> info_;
    std::vector<std::string> paths_;
    std::vector<std::unique_ptr<PiecePresence>> records_; // null for pad files
    bool anyTrailer_ = false;
};

class PresenceRegistry {
public:
    void Register(const libtorrent::sha1_hash& infoHash, std::shared_ptr<TorrentPresence> presence);
    void Unregister(const libtorrent::sha1_hash& infoHash);
    std::shared_ptr<TorrentPresence> Find(const libtorrent::sha1_hash& infoHash) const;

private:
    mutable std::mutex mutex_;
    std::map<libtorrent::sha1_hash, std::shared_ptr<TorrentPresence>> torrents_;
};

// Hashes one piece as the engine does for v1 (pad bytes are zeros, missing data reads as
// zeros), with the core library's SHA-1. False only when a file could not be read for a
// reason other than being missing or short.
bool HashPiece(const TorrentPresence& presence, int piece, uint8_t digest[20]);

// The constructor the session is made with.
libtorrent::disk_io_constructor_type PresenceDiskIOConstructor(std::shared_ptr<PresenceRegistry> registry);

} // namespace Shared::BitTorrent
