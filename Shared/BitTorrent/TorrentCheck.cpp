/*
 * Decides whether a torrent is acceptable and works out where its files lie beneath a folder.
 * CheckTorrentFile reads a bounded number of bytes and hands them to CheckTorrent, which first
 * checks the names in the raw bencoded data and then lets libtorrent parse the same bytes. The two
 * file lists are matched by index, and each path is resolved against what is on disk. The first
 * check that fails returns its code; the result is filled only when all have passed, with renames
 * just for paths that differ from the engine's own.
 */
#include "Shared/BitTorrent/TorrentCheck.h"

#include "Shared/BitTorrent/TorrentTypes.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/file_storage.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lt = libtorrent;

namespace Shared::BitTorrent {
namespace {

// Only the exact names "." and ".." are refused, so "a..b" passes. The backslash is refused too,
// although POSIX allows it in a name.
bool ComponentOk(lt::string_view component)
{
    if (component.empty() || component == "." || component == "..")
        return false;
    for (char c : component)
        if (c == '\0' || c == '/' || c == '\\')
            return false;
    return true;
}

// The attribute is a string of one-letter flags, so the letter may stand anywhere in it. A missing
// attribute counts as no flags.
bool HasAttr(const lt::bdecode_node& file, char flag)
{
    const lt::bdecode_node attr = file.dict_find_string("attr");
    return attr && attr.string_value().find(flag) != lt::string_view::npos;
}

// Checks a "path" list; fills the joined path. 0 or a code.
int32_t CheckPathList(const lt::bdecode_node& list, std::string* joined, std::string* message)
{
    // An absent list arrives here as a node of no type and is refused just like an empty one.
    if (list.type() != lt::bdecode_node::list_t || list.list_size() == 0) {
        *message = "file without a path";
        return Code::kTorrentBadPath;
    }
    for (int i = 0; i < list.list_size(); ++i) {
        const lt::bdecode_node element = list.list_at(i);
        if (element.type() != lt::bdecode_node::string_t || !ComponentOk(element.string_value())) {
            *message = "bad path component";
            return Code::kTorrentBadPath;
        }
        // The separator goes only between components, so "data" and "a.bin" give "data/a.bin".
        // This relies on joined being empty at the start.
        if (!joined->empty())
            *joined += '/';
        *joined += std::string(element.string_value());
    }
    return 0;
}

// The v2 file tree of a hybrid torrent names its files again: the same rules hold there.
int32_t CheckFileTree(const lt::bdecode_node& tree, int depth, std::string* message)
{
    // Bounds the recursion: the root comes in at depth 0 and each folder level adds one.
    if (tree.type() != lt::bdecode_node::dict_t || depth > kMaxTorrentDepth)
        return Code::kTorrentMalformed;
    for (int i = 0; i < tree.dict_size(); ++i) {
        const auto [key, value] = tree.dict_at(i);
        if (key.empty()) { // the leaf of a file
            if (value.type() == lt::bdecode_node::dict_t && HasAttr(value, 'l')) {
                *message = "symbolic link in the file tree";
                return Code::kTorrentSymlink;
            }
            continue;
        }
        if (!ComponentOk(key)) {
            *message = "bad path component in the file tree";
            return Code::kTorrentBadPath;
        }
        if (const int32_t code = CheckFileTree(value, depth + 1, message))
            return code;
    }
    return 0;
}

// Gives the key for finding duplicates and is not used as a path. The lambda takes unsigned char
// because std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The entry of folder whose name equals name ignoring ASCII case (the first in byte order).
bool FindEntryNoCase(const std::string& folder, const std::string& name, std::string* found)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool any = false;
    while (const dirent* entry = ::readdir(dir)) {
        // Keeping the smallest name makes the answer independent of the order readdir lists
        // entries in: with "Data" and "DATA" present, "data" gives "DATA".
        if (::strcasecmp(entry->d_name, name.c_str()) == 0 && (!any || std::strcmp(entry->d_name, found->c_str()) < 0)) {
            *found = entry->d_name;
            any = true;
        }
    }
    ::closedir(dir);
    return any;
}

// Resolves a relative path beneath folder as the POSIX file layer does: each component
// exactly, else ignoring case; a component that is missing ends the walk. Refuses a
// symbolic link (or anything but a folder on the way) below the folder.
int32_t ResolveBeneath(const std::string& folder, const std::string& relative, std::string* resolved, std::string* message)
{
    // Here current is the place reached on disk, while resolved collects the relative path in the
    // spelling found there. The folder itself is not examined, so it may be a symbolic link.
    std::string current = folder;
    resolved->clear();
    size_t start = 0;
    bool walking = true;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        std::string component = relative.substr(start, end - start);
        const bool last = end == relative.size();
        if (walking) {
            struct stat info {};
            std::string candidate = current + "/" + component;
            // Uses lstat so that a link is seen as itself and not as its target, which the link
            // check below depends on.
            if (::lstat(candidate.c_str(), &info) != 0) {
                std::string other;
                // The exact spelling wins, and the folder is searched only when that is missing.
                // If only "game" exists, "Game/new.bin" becomes "game/new.bin".
                if (errno == ENOENT && FindEntryNoCase(current, component, &other)) {
                    component = other;
                    candidate = current + "/" + component;
                    // Fills info for the entry found, which the checks below read; the entry may
                    // also have vanished since the folder was listed.
                    if (::lstat(candidate.c_str(), &info) != 0)
                        walking = false;
                } else {
                    // From here on the components are appended as given, since nothing beneath a
                    // missing folder can be looked up.
                    walking = false;
                }
            }
            if (walking) {
                if (S_ISLNK(info.st_mode)) {
                    *message = "path crosses a symbolic link: " + relative;
                    return Code::kTorrentPathEscapes;
                }
                if (!last && !S_ISDIR(info.st_mode)) {
                    *message = "path runs through a file: " + relative;
                    return Code::kTorrentPathEscapes;
                }
                // Reached only for something that exists; a last component that is missing is
                // fine, as the file is yet to be made.
                if (last && !S_ISREG(info.st_mode)) {
                    *message = "path names a folder or device: " + relative;
                    return Code::kTorrentPathEscapes;
                }
                current = candidate;
            }
        }
        if (!resolved->empty())
            *resolved += '/';
        *resolved += component;
        // After the last component this is one past the length, which ends the loop.
        start = end + 1;
    }
    return 0;
}

} // namespace

// The raw names are checked before the parser runs because libtorrent cleans up path names while
// parsing, and a bad component might no longer show afterwards.
int32_t CheckTorrent(const char* data, size_t size, const std::string& folder, CheckedTorrent* out, std::string* message)
{
    message->clear();
    if (size == 0 || size > static_cast<size_t>(kMaxTorrentBytes)) {
        *message = "torrent size out of bounds";
        return Code::kTorrentMalformed;
    }
    lt::error_code ec;
    // The nodes point into data instead of copying it, so the buffer must stay unchanged while
    // they are in use.
    const lt::bdecode_node root = lt::bdecode({data, static_cast<std::ptrdiff_t>(size)}, ec, nullptr, kMaxTorrentDepth, kMaxTorrentTokens);
    if (ec || root.type() != lt::bdecode_node::dict_t) {
        *message = "not a bencoded dictionary";
        return Code::kTorrentMalformed;
    }
    const lt::bdecode_node info = root.dict_find_dict("info");
    if (!info) {
        *message = "no info dictionary";
        return Code::kTorrentMalformed;
    }
    // Only v1 and hybrid torrents have this key; one that is purely v2 stops here.
    if (!info.dict_find_string("pieces")) {
        *message = "not a v1 or hybrid torrent";
        return Code::kTorrentVersion;
    }
    const lt::bdecode_node name = info.dict_find_string("name");
    if (!name || !ComponentOk(name.string_value())) {
        *message = "bad torrent name";
        return Code::kTorrentBadPath;
    }
    if (const lt::bdecode_node utf8 = info.dict_find("name.utf-8"); utf8 && (utf8.type() != lt::bdecode_node::string_t || !ComponentOk(utf8.string_value()))) {
        *message = "bad torrent name";
        return Code::kTorrentBadPath;
    }

    // Takes one entry per listed file, pad files included, so that positions equal the engine's
    // file indexes.
    std::vector<std::pair<std::string, bool>> rawPaths; // path beneath the folder, pad file
    const std::string top(name.string_value());
    if (const lt::bdecode_node files = info.dict_find_list("files")) {
        for (int i = 0; i < files.list_size(); ++i) {
            const lt::bdecode_node file = files.list_at(i);
            if (file.type() != lt::bdecode_node::dict_t) {
                *message = "file entry is not a dictionary";
                return Code::kTorrentMalformed;
            }
            if (HasAttr(file, 'l')) {
                *message = "symbolic link in the file list";
                return Code::kTorrentSymlink;
            }
            std::string joined;
            if (const int32_t code = CheckPathList(file.dict_find("path"), &joined, message))
                return code;
            if (const lt::bdecode_node utf8 = file.dict_find("path.utf-8")) {
                std::string other;
                if (const int32_t code = CheckPathList(utf8, &other, message))
                    return code;
                joined = other; // the engine prefers this spelling
            }
            // Multi-file torrents lie in a folder of the torrent's name: "Game" with "data/a.bin"
            // gives "Game/data/a.bin". In a single-file torrent the name itself is the path.
            rawPaths.emplace_back(top + "/" + joined, HasAttr(file, 'p'));
        }
    } else {
        if (HasAttr(info, 'l')) {
            *message = "symbolic link";
            return Code::kTorrentSymlink;
        }
        rawPaths.emplace_back(top, false);
    }
    if (const lt::bdecode_node tree = info.dict_find("file tree"))
        if (const int32_t code = CheckFileTree(tree, 0, message))
            return code;

    // Repeats the limits used for decoding above and adds one on the number of pieces.
    lt::load_torrent_limits limits;
    limits.max_buffer_size = kMaxTorrentBytes;
    limits.max_pieces = kMaxTorrentPieces;
    limits.max_decode_depth = kMaxTorrentDepth;
    limits.max_decode_tokens = kMaxTorrentTokens;
    std::shared_ptr<lt::torrent_info> parsed;
    // This constructor reports failure by throwing; it is turned into a code here so that callers
    // see only return values.
    try {
        parsed = std::make_shared<lt::torrent_info>(lt::span<char const>(data, static_cast<std::ptrdiff_t>(size)), limits, lt::from_span);
    } catch (const std::exception& error) {
        *message = error.what();
        return Code::kTorrentMalformed;
    }
    if (!parsed->is_valid() || !parsed->v1()) {
        *message = "not a v1 or hybrid torrent";
        return Code::kTorrentVersion;
    }
    const int pieceLength = parsed->piece_length();
    // A power of two shares no bit with the number below it: 32768 passes, while 24576 & 24575
    // leaves 16384 and is refused. Every accepted length is therefore a whole number of 16384-byte
    // presence blocks.
    if (pieceLength < 16384 || pieceLength > 16 * 1024 * 1024 || (pieceLength & (pieceLength - 1)) != 0) {
        *message = "piece length " + std::to_string(pieceLength);
        return Code::kTorrentPieceLength;
    }
    const lt::file_storage& storage = parsed->files();
    // The loop below indexes rawPaths with the engine's file indexes, so the counts must agree
    // first.
    if (storage.num_files() != static_cast<int>(rawPaths.size())) {
        *message = "file list does not match";
        return Code::kTorrentMalformed;
    }

    std::set<std::string> seen;
    CheckedTorrent checked;
    for (const lt::file_index_t index : storage.file_range()) {
        const int i = static_cast<int>(index);
        if (storage.pad_file_at(index))
            continue;
        if (storage.file_flags(index) & lt::file_storage::flag_symlink) {
            *message = "symbolic link";
            return Code::kTorrentSymlink;
        }
        const std::string& raw = rawPaths[static_cast<size_t>(i)].first;
        // Names are compared in lower case, as the lookup on disk ignores case: "Game/A.bin" and
        // "Game/a.bin" could end up as one file.
        if (!seen.insert(Lower(raw)).second) {
            *message = "two files named " + raw;
            return Code::kTorrentDuplicatePath;
        }
        std::string resolved;
        if (const int32_t code = ResolveBeneath(folder, raw, &resolved, message))
            return code;
        // Only differences are recorded, so a file without an entry keeps the engine's path.
        if (resolved != storage.file_path(index))
            checked.renamed[i] = resolved;
    }
    // Two spellings on disk that the case rule folds together were caught above; two files
    // found at one place on disk are caught here.
    std::set<std::string> places;
    // Needs a pass of its own over the final paths, and compares them exactly, without folding
    // case.
    for (const lt::file_index_t index : storage.file_range()) {
        if (storage.pad_file_at(index))
            continue;
        auto renamed = checked.renamed.find(static_cast<int>(index));
        const std::string place = renamed != checked.renamed.end() ? renamed->second : storage.file_path(index);
        if (!places.insert(place).second) {
            *message = "two files at " + place;
            return Code::kTorrentDuplicatePath;
        }
    }
    // Nothing is handed over before this point, so after a failure *out is as the caller left it.
    checked.info = std::move(parsed);
    *out = std::move(checked);
    return 0;
}

int32_t CheckTorrentFile(const std::string& path, const std::string& folder, CheckedTorrent* out, std::string* message)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *message = "cannot open " + path + ": " + std::strerror(errno);
        return Code::kTorrentUnreadable;
    }
    std::vector<char> data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and leaves the loop with what was read. An empty file is
        // then refused by CheckTorrent's size check.
        if (got <= 0) {
            ::close(fd);
            if (got < 0) {
                *message = "cannot read " + path;
                return Code::kTorrentUnreadable;
            }
            break;
        }
        // Tested before appending, so data never grows past the limit, whatever the file's length;
        // a file of exactly the limit passes.
        if (data.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxTorrentBytes)) {
            ::close(fd);
            *message = "torrent file too large";
            return Code::kTorrentMalformed;
        }
        data.insert(data.end(), buffer, buffer + got);
    }
    return CheckTorrent(data.data(), data.size(), folder, out, message);
}

} // namespace Shared::BitTorrent
