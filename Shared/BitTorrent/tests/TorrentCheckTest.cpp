/*
 * Builds torrents by hand and runs them through the check that guards a download folder, then
 * exercises the per-block presence records that tell which parts of a file are on disk. Refused
 * torrents go both to CheckTorrent and to a layer that is never started, and the two must give the
 * same code. The presence tests mark ranges, flush, and open the same path again to see what was
 * kept, once with the record beside the data file and once with it inside the file's own trailer.
 * Each test works in its own temporary folder, so no state passes between them.
 */
#include "Shared/BitTorrent/PiecePresence.h"
#include "Shared/BitTorrent/TorrentCheck.h"
#include "Shared/BitTorrent/TorrentLayer.h"
#include "Shared/BitTorrent/TorrentTypes.h"
#include "TorrentTestSupport.h"

#include "Packages/Storage/PartialFile.h"
#include "System/File.h"

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace Shared::BitTorrent;
using namespace TorrentTest;

namespace {

// One entry of the torrent's file list. The path is kept as separate components, so a test can put
// a separator, a NUL or nothing at all inside one. An empty attr leaves the key out; "p" marks a
// pad file and "l" a symbolic link.
struct RawFile {
    std::vector<std::string> path;
    int64_t length;
    std::string attr;
};

// A v1 torrent written by hand, so that names the engine would clean up reach the check.
std::vector<char> RawTorrent(const std::string& name, const std::vector<RawFile>& files, int64_t pieceLength = 16384,
                             const std::function<void(lt::entry&)>& edit = {})
{
    // The dictionary is filled key by key instead of by the library's torrent builder, so the
    // strings reach the encoder exactly as given.
    lt::entry torrent;
    lt::entry& info = torrent["info"];
    info["name"] = name;
    info["piece length"] = pieceLength;
    int64_t total = 0;
    lt::entry::list_type list;
    for (const RawFile& file : files) {
        lt::entry item;
        lt::entry::list_type path;
        for (const std::string& component : file.path)
            path.emplace_back(component);
        item["path"] = path;
        item["length"] = file.length;
        if (!file.attr.empty())
            item["attr"] = file.attr;
        list.push_back(item);
        total += file.length;
    }
    info["files"] = list;
    // Rounds up, so a partly filled last piece gets its hash too: 20000 bytes at 16384 per piece
    // give 36383 / 16384 = 2 pieces. The test on pieceLength keeps a zero from dividing.
    const int64_t pieces = pieceLength > 0 ? (total + pieceLength - 1) / pieceLength : 1;
    // Each v1 piece hash is 20 bytes, so two pieces need 40. The filler matches no real data; only
    // the length of the string has to be right. At least one hash is written even when the files
    // add up to zero bytes.
    info["pieces"] = std::string(static_cast<size_t>(std::max<int64_t>(pieces, 1) * 20), 'x');
    // Runs last, on the complete dictionary, so a case can erase or overwrite what was built
    // above, such as dropping "info" altogether.
    if (edit)
        edit(torrent);
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), torrent);
    return out;
}

// Sorted because directory iteration has no fixed order and two listings are compared as whole
// vectors. The iterator does not follow directory links by default, so a link counts as one entry
// and its target's content is not listed through it.
std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CheckTorrent, RefusesHostileTorrentsWithTheirCodeAndCreatesNothing)
{
    TempFolder root;
    const std::string folder = root.Path() + "/product";
    const std::string outside = root.Path() + "/outside";
    fs::create_directories(folder + "/game");
    fs::create_directories(outside);
    WriteFile(outside + "/sentinel", {'k', 'e', 'e', 'p'});
    // The torrents below are named "game", so their files resolve beneath this existing folder and
    // can run into the link and the plain file planted in it.
    fs::create_symlink(outside, folder + "/game/link"); // a planted outward link
    WriteFile(folder + "/game/plain", {'x'});

    // A harmless file for the cases whose fault lies elsewhere, so that its path cannot be what
    // causes the refusal.
    const RawFile ok{{"data.bin"}, 20000, ""};
    struct Case {
        const char* name;
        std::vector<char> torrent;
        int32_t code;
    };
    // One byte over the limit, the smallest size that must be refused.
    std::string huge(static_cast<size_t>(kMaxTorrentBytes) + 1, 'x');
    // Cases differ from an acceptable torrent in one respect where possible, so the code points at
    // the rule under test. For example 24576 lies within the allowed piece lengths but is 16384 +
    // 8192, no power of two, while 8192 and 32 MiB are powers of two outside the range. The
    // "path.utf-8" case keeps a good "path" beside the bad one, so both keys have to be looked at.
    const std::vector<Case> cases = {
        {"not bencoded", {'n', 'o', 'p', 'e'}, Code::kTorrentMalformed},
        {"over the size limit", std::vector<char>(huge.begin(), huge.end()), Code::kTorrentMalformed},
        {"too deep", std::vector<char>(200, 'l'), Code::kTorrentMalformed},
        {"no info", RawTorrent("game", {ok}, 16384, [](lt::entry& t) { t.dict().erase("info"); }), Code::kTorrentMalformed},
        {"v2 only", RawTorrent("game", {ok}, 16384, [](lt::entry& t) { t["info"].dict().erase("pieces"); t["info"]["meta version"] = 2; }),
         Code::kTorrentVersion},
        {"piece length not a power of two", RawTorrent("game", {ok}, 24576), Code::kTorrentPieceLength},
        {"piece length below 16 KiB", RawTorrent("game", {ok}, 8192), Code::kTorrentPieceLength},
        {"piece length above 16 MiB", RawTorrent("game", {ok}, 32 * 1024 * 1024), Code::kTorrentPieceLength},
        {"dot dot", RawTorrent("game", {{{"..", "x"}, 10, ""}}), Code::kTorrentBadPath},
        {"dot", RawTorrent("game", {{{".", "x"}, 10, ""}}), Code::kTorrentBadPath},
        {"empty component", RawTorrent("game", {{{"a", ""}, 10, ""}}), Code::kTorrentBadPath},
        {"separator inside", RawTorrent("game", {{{"a/../../x"}, 10, ""}}), Code::kTorrentBadPath},
        {"backslash inside", RawTorrent("game", {{{"a\\..\\x"}, 10, ""}}), Code::kTorrentBadPath},
        {"absolute", RawTorrent("game", {{{"/etc/passwd"}, 10, ""}}), Code::kTorrentBadPath},
        {"NUL", RawTorrent("game", {{{std::string("a\0b", 3)}, 10, ""}}), Code::kTorrentBadPath},
        {"bad name", RawTorrent("..", {ok}), Code::kTorrentBadPath},
        {"bad utf-8 path", RawTorrent("game", {ok}, 16384, [](lt::entry& t) { t["info"]["files"].list()[0]["path.utf-8"] = lt::entry::list_type{lt::entry("..")}; }),
         Code::kTorrentBadPath},
        {"symlink attribute", RawTorrent("game", {{{"l"}, 0, "l"}, ok}), Code::kTorrentSymlink},
        {"same path ignoring case", RawTorrent("game", {{{"Data.bin"}, 10, ""}, {{"data.BIN"}, 10, ""}}), Code::kTorrentDuplicatePath},
        {"through a planted link", RawTorrent("game", {{{"link", "sentinel"}, 4, ""}}), Code::kTorrentPathEscapes},
        {"through a planted link in other case", RawTorrent("game", {{{"LINK", "new"}, 4, ""}}), Code::kTorrentPathEscapes},
        {"through a file", RawTorrent("game", {{{"plain", "x"}, 4, ""}}), Code::kTorrentPathEscapes},
        {"onto a folder", RawTorrent("game", {{{"link"}, 4, ""}}), Code::kTorrentPathEscapes},
    };
    // Taken after all the planting, so any later difference comes from the checks or the layer.
    const std::vector<std::string> before = Listing(root.Path());
    EventLog events;
    TorrentLayer layer(LayerSettings{}, &events, std::make_shared<PartialFilePresenceStore>());
    for (const Case& c : cases) {
        CheckedTorrent checked;
        std::string message;
        EXPECT_EQ(CheckTorrent(c.torrent.data(), c.torrent.size(), folder, &checked, &message), c.code) << c.name << ": " << message;
        // A refusal must leave no torrent info behind that a caller could go on to use.
        EXPECT_FALSE(checked.info) << c.name;
        // The layer refuses before the engine exists or sees the torrent.
        AddRequest request;
        request.torrentData = c.torrent;
        request.folder = folder;
        int32_t code = 0;
        EXPECT_EQ(layer.Add(request, &code, &message), 0u) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
    EXPECT_EQ(Listing(root.Path()), before);
    // The listing compares names only; reading the sentinel shows that its content was not
    // overwritten through the link either.
    EXPECT_EQ(ReadFile(outside + "/sentinel"), "keep");

    int32_t code = 0;
    std::string message;
    AddRequest missing;
    missing.torrentPath = root.Path() + "/missing.torrent";
    missing.folder = folder;
    EXPECT_EQ(layer.Add(missing, &code, &message), 0u);
    EXPECT_EQ(code, Code::kTorrentUnreadable);
    AddRequest relative;
    relative.torrentData = RawTorrent("game", {ok});
    // An otherwise good torrent, so the refusal can only come from the folder not being absolute.
    relative.folder = "relative/folder";
    EXPECT_EQ(layer.Add(relative, &code, &message), 0u);
    EXPECT_EQ(code, Code::kTorrentPathEscapes);
}

// Both pad files carry the same path, yet the torrent passes, so pad files are exempt from the
// duplicate rule. Each one fills a piece: 10 + 16374 = 16384, which puts the next real file on a
// piece boundary.
TEST(CheckTorrent, AcceptsPadFilesAndFindsExistingPathsIgnoringCase)
{
    TempFolder root;
    fs::create_directories(root.Path() + "/Game/Sub");
    WriteFile(root.Path() + "/Game/Sub/Data.BIN", std::vector<char>(10, 'd'));
    const std::vector<char> torrent =
        RawTorrent("game", {{{"sub", "data.bin"}, 10, ""}, {{".pad", "16374"}, 16374, "p"}, {{"b"}, 10, ""}, {{".pad", "16374"}, 16374, "p"}, {{"c"}, 5, ""}});
    CheckedTorrent checked;
    std::string message;
    ASSERT_EQ(CheckTorrent(torrent.data(), torrent.size(), root.Path(), &checked, &message), 0) << message;
    ASSERT_TRUE(checked.info);
    // Keys are file indexes with pad files counted, hence 0, 2 and 4. The first file takes the
    // spelling found on disk at every level; "b" and "c" do not exist yet, so only their folder
    // does.
    EXPECT_EQ(checked.renamed, (std::map<int, std::string>{{0, "Game/Sub/Data.BIN"}, {2, "Game/b"}, {4, "Game/c"}}));
}

TEST(PartialFilePresence, BlocksRangesAndTheSplitRecordRoundTrip)
{
    TempFolder root;
    const std::string path = root.Path() + "/file.bin";
    const uint64_t size = 3 * kPresenceBlockSize + 100; // four blocks, the last one short
    PartialFilePresenceStore store;
    {
        auto record = store.Open(path, size);
        struct Step {
            const char* name;
            std::function<void(PiecePresence&)> change;
            std::vector<bool> blocks;
        };
        // Steps act on one record in turn, and each expectation includes what earlier steps left.
        // Marking rounds inward and clearing rounds outward, so a set block never stands for
        // missing bytes. The unaligned step starts one byte into block 1 and ends one byte into
        // block 3, so only block 2 is whole. The clearing step touches the last byte of block 0
        // and the first of block 1, and both go.
        const std::vector<Step> steps = {
            {"part of a block marks nothing", [](PiecePresence& p) { p.MarkRangePresent(10, 100); }, {false, false, false, false}},
            {"a whole block", [](PiecePresence& p) { p.MarkRangePresent(0, kPresenceBlockSize); }, {true, false, false, false}},
            {"unaligned covers only whole blocks", [](PiecePresence& p) { p.MarkRangePresent(kPresenceBlockSize + 1, 2 * kPresenceBlockSize); },
             {true, false, true, false}},
            {"the short last block by reaching the end", [](PiecePresence& p) { p.MarkRangePresent(3 * kPresenceBlockSize, 100); },
             {true, false, true, true}},
            {"past the end is cut", [](PiecePresence& p) { p.MarkRangePresent(kPresenceBlockSize, 10 * kPresenceBlockSize); }, {true, true, true, true}},
            {"missing clears every block touched", [](PiecePresence& p) { p.MarkRangeMissing(kPresenceBlockSize - 1, 2); }, {false, false, true, true}},
        };
        for (const Step& step : steps) {
            step.change(*record);
            for (size_t block = 0; block < step.blocks.size(); ++block)
                EXPECT_EQ(record->IsBlockPresent(block), step.blocks[block]) << step.name << " block " << block;
        }
        // Blocks 2 and 3 end exactly at the file's size. One byte more is answered with false,
        // whereas marking cuts such a range at the end.
        EXPECT_TRUE(record->IsRangePresent(2 * kPresenceBlockSize, kPresenceBlockSize + 100));
        EXPECT_FALSE(record->IsRangePresent(2 * kPresenceBlockSize, kPresenceBlockSize + 101)) << "past the end";
        EXPECT_FALSE(record->IsRangePresent(kPresenceBlockSize - 1, 2));
        // An empty range counts as present even here, inside block 0, which is missing.
        EXPECT_TRUE(record->IsRangePresent(5, 0));
        ASSERT_TRUE(record->Flush());
    }
    {
        auto again = store.Open(path, size);
        // The two blocks the last step left set; the ones it cleared must not come back.
        EXPECT_EQ(again->PresentBlocks(), 2u);
        EXPECT_TRUE(again->IsBlockPresent(2));
        EXPECT_TRUE(again->IsBlockPresent(3));
    }
    EXPECT_EQ(fs::file_size(path), size) << "the split layout keeps the data file plain";
    EXPECT_TRUE(fs::exists(path + ".meta"));
    // A record of another size describes another file.
    EXPECT_EQ(store.Open(path, size + 1)->PresentBlocks(), 0u);
    // A damaged record is not trusted.
    WriteFile(path + ".meta", {'J', 'U', 'N', 'K'});
    EXPECT_EQ(store.Open(path, size)->PresentBlocks(), 0u);
}

TEST(PartialFilePresence, AFileWithItsOwnTrailerKeepsPresenceThere)
{
    TempFolder root;
    const std::string path = root.Path() + "/archive.bin";
    const uint64_t size = 2 * kPresenceBlockSize + 7; // three blocks, one bitfield byte
    {
        // Creates the file with its own trailer and the id 77 before the store sees it. It is
        // deleted at the end of the scope, ahead of the store opening the same path.
        Vantrell::Storage::PartialFile* made = Vantrell::Storage::PartialFile::Open(::GetLocalFileStack(), path.c_str(), static_cast<int64_t>(size), 77, nullptr);
        ASSERT_NE(made, nullptr);
        made->MarkBlockPresent(0);
        delete made;
    }
    PartialFilePresenceStore store;
    {
        auto record = store.Open(path, size);
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->IsBlockPresent(0)) << "the trailer's bits are the record";
        // Seven bytes are enough to mark block 2, because they reach the end of the file.
        record->MarkRangePresent(2 * kPresenceBlockSize, 7);
        ASSERT_TRUE(record->Flush());
    }
    EXPECT_FALSE(fs::exists(path + ".meta"));
    // The layout is the data, one bitfield byte for three blocks, then the trailer.
    ASSERT_EQ(fs::file_size(path), size + 1 + Vantrell::Storage::kTrailerSize);
    const std::string bytes = ReadFile(path);
    // The lowest bit stands for block 0: bit 0 was set when the file was made, bit 2 through the
    // store, and block 1 stays clear.
    EXPECT_EQ(static_cast<uint8_t>(bytes[size]), 0b101);
    Vantrell::Storage::PartialTrailer trailer{};
    ASSERT_TRUE(Vantrell::Storage::DecodeTrailer(reinterpret_cast<const uint8_t*>(bytes.data()) + size + 1, &trailer));
    // The store was given only a path and a size, so the id can only have survived from the
    // trailer already in the file.
    EXPECT_EQ(trailer.id, 77u);
    EXPECT_EQ(trailer.size, static_cast<int64_t>(size));
}

} // namespace
