/*
 * Checks how a priority file's text becomes the order in which pieces are fetched. The text is
 * parsed into entries, the entries and a torrent's shape give each piece a section and a presence
 * bit, and thresholds group the sections into stages that decide each piece's priority. Most tests
 * share one small sample text and one hand-made torrent of five pieces, so the expected numbers
 * can be worked out by hand.
 */
#include "Agent/Core/Scoped.h"
#include "Agent/Download/PriorityFile.h"
#include "Shared/BitTorrent/TorrentTypes.h"
#include "Shared/DownloadSupport/TagRule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace Agent;
using Shared::BitTorrent::FileInfo;

namespace {

// Works out the inclusive piece range from the byte range. With pieces of 16, offset 40 and size 4
// give 40 / 16 = 2 and 43 / 16 = 2. An empty file gets a last piece one below its first, so that a
// loop over its pieces does nothing.
FileInfo File(const std::string& path, uint64_t offset, uint64_t size, int64_t pieceSize)
{
    FileInfo file;
    file.path = path;
    file.offset = offset;
    file.size = size;
    file.firstPiece = static_cast<int32_t>(offset / pieceSize);
    file.lastPiece = size == 0 ? file.firstPiece - 1 : static_cast<int32_t>((offset + size - 1) / pieceSize);
    return file;
}

// Pieces of 16 bytes: x fills 0-2, y ends in piece 2, a pad file (not listed) fills the rest
// of piece 2, z covers 3 and part of 4.
struct Shape {
    std::vector<FileInfo> files{File("/dl/a/x", 0, 40, 16), File("/dl/a/y", 40, 4, 16), File("/dl/a/z", 48, 20, 16)};
    TorrentShape shape;
    Shape()
    {
        shape.folder = "/dl/";
        // Points at this object's own member, so a copied Shape would still refer to the files of
        // the original.
        shape.files = &files;
        shape.pieceSize = 16;
        // The last file ends at byte 68, so piece 4 holds just 4 bytes.
        shape.pieceCount = 5;
    }
};

// Mixes a comment with a Windows line end, a blank line, an empty tag between two commas and a
// path the torrent does not have. The highest section is 2, which gives three sections.
const char* kFile = "# sections of the sample\r\n"
                    "0\ta/y\n"
                    "\n"
                    "2\ta/z\thd,,voice\n"
                    "1\tno/such/file\n";

std::vector<int32_t> Pieces(const Scoped<PriorityInfo>& info)
{
    return info->pieces;
}

} // namespace

TEST(PriorityFile, ParsesEntriesTagsAndComments)
{
    std::vector<PriorityEntry> entries;
    std::string message;
    ASSERT_EQ(ParsePriorityFile(kFile, &entries, &message), 0) << message;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "a/y");
    EXPECT_EQ(entries[0].section, 0);
    EXPECT_TRUE(entries[0].tags.empty());
    EXPECT_EQ(entries[1].section, 2);
    EXPECT_EQ(entries[1].tags, (std::vector<std::string>{"hd", "voice"}));
    // Parsing does not compare paths with a torrent, so an entry for an unknown file is kept.
    EXPECT_EQ(entries[2].path, "no/such/file");
}

TEST(PriorityFile, RefusesMalformedAndOversizedFiles)
{
    // The case with a zero byte gives its length, 6, because a plain literal would end at that
    // byte and lose the rest.
    const struct {
        std::string text;
        int32_t code;
    } cases[] = {
        {"0 a/x\n", PriorityCode::kMalformed},            // no tab
        {"x\ta/x\n", PriorityCode::kMalformed},           // section not a number
        {"-1\ta/x\n", PriorityCode::kMalformed},
        {"0\t\n", PriorityCode::kMalformed},              // empty path
        {"0\ta\tb\tc\n", PriorityCode::kMalformed},       // too many fields
        {std::string("0\ta\0b\n", 6), PriorityCode::kMalformed},
        {"256\ta/x\n", PriorityCode::kTooLarge},          // section over the cap
        {"99999999999\ta/x\n", PriorityCode::kMalformed}, // no overflow
        {std::string(kPriorityFileMaxBytes + 1, '#'), PriorityCode::kTooLarge},
    };
    for (const auto& c : cases) {
        // Starts with one entry in the list, so the check for an empty one shows that a refused
        // text also clears what the caller passed in.
        std::vector<PriorityEntry> entries{PriorityEntry{}};
        std::string message;
        EXPECT_EQ(ParsePriorityFile(c.text, &entries, &message), c.code) << c.text.substr(0, 20);
        EXPECT_TRUE(entries.empty() || c.code == 0);
        EXPECT_FALSE(message.empty());
    }
    std::string many;
    // The loop runs one past the limit on purpose. The entries are valid in themselves, so their
    // number is what gets the text refused.
    for (size_t i = 0; i <= kPriorityFileMaxEntries; ++i)
        many += "1\tf\n";
    std::vector<PriorityEntry> entries;
    EXPECT_EQ(ParsePriorityFile(many, &entries, nullptr), PriorityCode::kTooLarge);
}

TEST(PriorityFile, ReadsFromDiskAndReportsUnreadable)
{
    // The process id keeps test processes running at the same time from sharing the file.
    const std::string path = (std::filesystem::temp_directory_path() / ("prio-" + std::to_string(getpid()))).string();
    {
        // The temporary stream is destroyed at the end of the statement, which writes the text out
        // and closes the file before it is read.
        std::ofstream(path) << kFile;
    }
    std::vector<PriorityEntry> entries;
    EXPECT_EQ(ReadPriorityFile(path, &entries, nullptr), 0);
    EXPECT_EQ(entries.size(), 3u);
    std::remove(path.c_str());
    std::string message;
    // entries still holds the three from the first read, so finding it empty afterwards proves
    // that a failed read clears it.
    EXPECT_EQ(ReadPriorityFile(path, &entries, &message), PriorityCode::kUnreadable);
    EXPECT_TRUE(entries.empty());
}

TEST(PriorityFile, TagRule)
{
    using Shared::DownloadSupport::TagsChosen;
    // Each tag of the first list has to be in the second: a file without tags passes, and one with
    // both "hd" and "voice" fails when only "hd" is chosen. Upper and lower case differ.
    EXPECT_TRUE(TagsChosen({}, {}));
    EXPECT_TRUE(TagsChosen({"hd"}, {"voice", "hd"}));
    EXPECT_FALSE(TagsChosen({"hd", "voice"}, {"hd"}));
    EXPECT_FALSE(TagsChosen({"HD"}, {"hd"}));
}

TEST(PriorityFile, LayoutOfPiecesBySectionsTagsAndPresence)
{
    Shape s;
    std::vector<PriorityEntry> entries;
    ASSERT_EQ(ParsePriorityFile(kFile, &entries, nullptr), 0);

    // Untagged x has no entry: the last section (2). Piece 2 takes y's section 0. z's tag is
    // not chosen: its pieces carry the count (3) and are not wanted.
    Scoped<PriorityInfo> info = BuildPriorityInfo(s.shape, entries, {});
    EXPECT_EQ(info->sectionCount, 3);
    // Each value is the section times two, plus one for a present piece. x and y share piece 2,
    // and the lower section wins: 0 from y and not 2 from x.
    EXPECT_EQ(Pieces(info), (std::vector<int32_t>{2 << 1, 2 << 1, 0, 3 << 1, 3 << 1}));
    EXPECT_FALSE(info->IsWanted(3));

    // Four flags for five pieces: a piece beyond the end of the list counts as missing, so piece 4
    // gets no presence bit.
    s.shape.present = {true, false, false, true};
    info = BuildPriorityInfo(s.shape, entries, {"voice", "hd"});
    EXPECT_EQ(Pieces(info), (std::vector<int32_t>{(2 << 1) | 1, 2 << 1, 0, (2 << 1) | 1, 2 << 1}));

    // No priority file: everything in section 0.
    info = BuildPriorityInfo(s.shape, {}, {});
    EXPECT_EQ(info->sectionCount, 1);
    // With section 0 throughout, the presence bit is all that is left.
    EXPECT_EQ(Pieces(info), (std::vector<int32_t>{1, 0, 0, 1, 0}));
}

TEST(PriorityFile, StagesBytesAndGating)
{
    // The stage is the number of thresholds below the section, at most 2. Section 3 with 2 and 5
    // has one below it, so stage 1; section 4 with 1, 2, 3 and 7 has three and is held at 2. A
    // section equal to a threshold stays in the lower stage.
    const struct {
        int32_t section;
        std::vector<int32_t> thresholds;
        int stage;
    } stages[] = {
        {0, {}, 0}, {5, {}, 0}, {0, {0, 1}, 0}, {1, {0, 1}, 1}, {2, {0, 1}, 2}, {9, {0, 1}, 2},
        {3, {2, 5}, 1}, {6, {2, 5}, 2}, {4, {1, 2, 3, 7}, 2}, // fourth threshold caps at stage 2
    };
    for (const auto& c : stages)
        EXPECT_EQ(StageOfSection(c.section, c.thresholds), c.stage) << c.section;

    Shape s;
    std::vector<PriorityEntry> entries;
    ASSERT_EQ(ParsePriorityFile(kFile, &entries, nullptr), 0);
    const std::vector<bool> wanted = WantedFiles(s.shape, entries, {});
    EXPECT_EQ(wanted, (std::vector<bool>{true, true, false}));
    const std::vector<int64_t> bytes = WantedBytesPerPiece(s.shape, wanted);
    // Piece 2 holds the last 8 bytes of x and the 4 of y, which makes 12. z is not wanted, so
    // pieces 3 and 4 count nothing.
    EXPECT_EQ(bytes, (std::vector<int64_t>{16, 16, 12, 0, 0})); // pad bytes of piece 2 not counted

    const std::vector<int32_t> thresholds{0, 1};
    Scoped<PriorityInfo> info = BuildPriorityInfo(s.shape, entries, {});
    int64_t missing[kStageCount];
    // The flag picks which pieces are added up: false gives the missing bytes of each stage, true
    // the bytes already present.
    StageBytes(*info.get(), bytes, thresholds, false, missing);
    EXPECT_EQ(missing[0], 12);
    EXPECT_EQ(missing[1], 0);
    // Pieces 0 and 1 of x are section 2, above both thresholds, so their 16 + 16 bytes are in
    // stage 2.
    EXPECT_EQ(missing[2], 32);
    // The first stage with something missing gets 7, and the stage right after it would get 4.
    // That is stage 1, which is empty here, so the stage 2 pieces wait at 0, the same value as the
    // unwanted ones.
    EXPECT_EQ(GatePriorities(*info.get(), thresholds), (std::vector<uint8_t>{0, 0, 7, 0, 0}));

    EXPECT_EQ(GatePriorities(*info.get(), {0, 2}), (std::vector<uint8_t>{4, 4, 7, 0, 0})) << "stage 1 right after stage 0";
    info->SetPresent(2); // stage 0 done, stage 1 empty: stage 2 is next
    EXPECT_EQ(GatePriorities(*info.get(), thresholds), (std::vector<uint8_t>{7, 7, 0, 0, 0}));
    int64_t done[kStageCount];
    StageBytes(*info.get(), bytes, thresholds, true, done);
    EXPECT_EQ(done[0], 12);
}
