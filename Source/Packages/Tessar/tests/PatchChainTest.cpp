// Patch entries and patch chains over layers made by tsrtool: a base archive and two patch
// archives at rising priorities, patched reads through every kind of open, broken chains, and
// the "CPOG" transform against the archive's own Ogg to WAV conversion.
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"
#include "Packages/Util/Patch/Patch.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Seeded bytes with the kinds of change a difference has to follow: a run rewritten, bytes
// inserted, a stretch cut and one moved.
Bytes Edited(Bytes data, uint32_t seed)
{
    // Unsigned arithmetic wraps by definition, so a seed gives the same edits on every platform.
    // The comma expression first advances x and then returns it without its low 8 bits, which
    // repeat quickly in a generator of this kind.
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    for (size_t i = 0; i < 200; ++i)
        data[next() % data.size()] ^= uint8_t(1 + next() % 255);
    const Bytes insert = Text(3000, seed + 7);
    data.insert(data.begin() + std::ptrdiff_t(next() % data.size()), insert.begin(), insert.end());
    // Leaving out the last 5000 positions keeps the 4000 bytes of the cut inside the data. The
    // input must therefore be longer than 5000 bytes, or the unsigned subtraction wraps or the
    // modulo divides by zero.
    const size_t cut = next() % (data.size() - 5000);
    data.erase(data.begin() + std::ptrdiff_t(cut), data.begin() + std::ptrdiff_t(cut + 4000));
    // The start lies in the first half, so the 6000 bytes fit as long as at least 12000 remain.
    const size_t from = next() % (data.size() / 2);
    Bytes moved(data.begin() + std::ptrdiff_t(from), data.begin() + std::ptrdiff_t(from + 6000));
    data.erase(data.begin() + std::ptrdiff_t(from), data.begin() + std::ptrdiff_t(from + 6000));
    // The moved run goes in 100 bytes before the end, so the last bytes of the file still match
    // between the two versions.
    data.insert(data.end() - 100, moved.begin(), moved.end());
    return data;
}

class TessarPatchChain : public ArchiveTest {
protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        old_ = Text(400000, 1);
        // Every 97th byte is replaced by a value computed from its position, which breaks up the
        // text. At i = 97 it is 3007 >> 3 = 375, stored as 119.
        for (size_t i = 0; i < old_.size(); i += 97)
            old_[i] = uint8_t(i * 31 >> 3);
        mid_ = Edited(old_, 2);
        // The edits are cumulative: new_ comes from mid_, not from old_. The second level
        // therefore fits only on the result of the first, which the broken chains below depend on.
        new_ = Edited(mid_, 3);
        WriteBytes(dir_ / "old", old_);
        WriteBytes(dir_ / "mid", mid_);
        WriteBytes(dir_ / "new", new_);
        std::filesystem::create_directories(dir_ / "base");
        std::filesystem::create_directories(dir_ / "empty");
        WriteBytes(dir_ / "base/f.bin", old_);
        Tool({"create", dir_ / "base.tsr", dir_ / "base"});
        Tool({"patch", dir_ / "old", dir_ / "mid", dir_ / "level1"});
        // The type is named here, while the level above takes the tool's default.
        Tool({"patch", "-t", "BSDP", dir_ / "mid", dir_ / "new", dir_ / "level2"});
        // The first patch layer is format 3, so its image is read through chunk digests.
        Tool({"create", "-v", "3", dir_ / "p1.tsr", dir_ / "empty"});
        Tool({"create", dir_ / "p2.tsr", dir_ / "empty"});
        // The archives start without files, and this step enters the image under the name f.bin,
        // the same name as in the base. The text after -d is what SFileGetPatchMetadata returns
        // later.
        Tool({"patch", "-a", dir_ / "p1.tsr", "-d", "set-one", "f.bin", dir_ / "level1"});
        Tool({"patch", "-a", dir_ / "p2.tsr", "-d", "set-two", "f.bin", dir_ / "level2"});
    }
    void TearDown() override
    {
        // Archives still open are closed before the base class tears down. A test that closes them
        // itself has to clear open_, or they would be closed twice.
        for (uint64_t handle : open_)
            SFileCloseArchive(handle);
        ArchiveTest::TearDown();
    }
    std::string Tool(std::vector<std::string> args, int expected = 0)
    {
        // With the program put in front, args[1] is the subcommand, which the failure message
        // names.
        args.insert(args.begin(), VANTRELL_TSRTOOL);
        const ProgramRun run = RunProgram(args, dir_.Path());
        // The function returns a string, so it can't use ASSERT_EQ, which needs a void function.
        // The test goes on after a failure here.
        EXPECT_EQ(run.status, expected) << args[1] << ": " << run.err;
        return run.err;
    }
    uint64_t Open(const std::string& name, int32_t priority)
    {
        uint64_t handle = 0;
        EXPECT_TRUE(SFileOpenArchive((dir_ / name).c_str(), priority, 0, &handle)) << SFileGetLastError();
        open_.push_back(handle);
        return handle;
    }
    Bytes old_, mid_, new_;
    std::vector<uint64_t> open_;
};

TEST_F(TessarPatchChain, ReadsGiveThePatchedContentOfEachLayer)
{
    // The highest priority is the newest level: a read of f.bin starts at p2, needs p1 below it
    // and ends at the base, so that new = level2(level1(old)).
    const uint64_t base = Open("base.tsr", 100), p1 = Open("p1.tsr", 200), p2 = Open("p2.tsr", 300);

    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFileAnyArchive("f.bin", &file)) << SFileGetLastError();
    // Size and MD5 are asked before the first read, and both must already describe the patched
    // result rather than the stored image.
    EXPECT_EQ(SFileGetFileSize64(file), int64_t(new_.size()));
    uint8_t md5[16];
    ASSERT_TRUE(SFileGetFileMD5(file, md5));
    EXPECT_EQ(Bytes(md5, md5 + 16), Md5(new_));
    Bytes read;
    ASSERT_TRUE(ReadAll(file, &read)) << SFileGetLastError();
    EXPECT_TRUE(read == new_);
    // Later reads come from the built result, at any position.
    Bytes piece(1000);
    uint32_t count = 0;
    ASSERT_TRUE(IOUnit::ReadAt(file, piece.data(), 123456, uint32_t(piece.size()), &count));
    EXPECT_EQ(count, piece.size());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), new_.begin() + 123456));
    SFileCloseFile(file);

    // Each handle resolves from its own layer downward; raw reads give the image.
    EXPECT_TRUE(ReadMember(0, "f.bin") == new_);
    EXPECT_TRUE(ReadMember(p2, "f.bin") == new_);
    EXPECT_TRUE(ReadMember(p1, "f.bin") == mid_);
    EXPECT_TRUE(ReadMember(base, "f.bin") == old_);
    // With 0x400 the chain isn't applied, and the bytes equal the image file that tsrtool entered
    // into that layer.
    EXPECT_TRUE(ReadMember(p2, "f.bin", 0x400) == FileBytes(dir_ / "level2"));
    EXPECT_TRUE(ReadMember(p1, "f.bin", 0x400) == FileBytes(dir_ / "level1"));
    // The same name gives no entry here for a patch layer, although it opens normally by
    // SFileOpenFile. Only the base, which holds the whole file, gives a nonzero result.
    EXPECT_EQ(SFileGetFileEntry(p2, "f.bin", 0, 0), 0u);
    EXPECT_NE(SFileGetFileEntry(base, "f.bin", 0, 0), 0u);

    // The entries per layer: the marker everywhere, the complete bit on the base only.
    const struct {
        uint64_t handle;
        bool patched;
        const char* metadata;
    } layers[] = {{base, false, nullptr}, {p1, true, "set-one"}, {p2, true, "set-two"}};
    for (const auto& layer : layers) {
        SCOPED_TRACE(layer.handle);
        HSFile* member = nullptr;
        ASSERT_TRUE(SFileOpenFile(layer.handle, "f.bin", 0, &member));
        // The info is a copy, so the checks can run after the member is closed.
        const SFileEntryInfo info = SFileGetFileEntryInfo(member);
        SFileCloseFile(member);
        EXPECT_EQ(info.marker, kExtendedFlagsMarker);
        EXPECT_EQ(info.patched, layer.patched);
        EXPECT_EQ((info.flags & kFileComplete) != 0, !layer.patched);
        EXPECT_EQ(info.complete, !layer.patched);
        std::string text;
        // For the base the call itself must return false, so an archive without metadata can be
        // told from one with a text.
        EXPECT_EQ(SFileGetPatchMetadata(layer.handle, &text), layer.metadata != nullptr);
        if (layer.metadata) {
            EXPECT_EQ(text, layer.metadata);
        }
    }

    // Written into a cache archive, the patched bytes get the MD5 the patch entry announces.
    const uint64_t cache = CreateArchive(dir_ / "cache.tsr");
    ASSERT_TRUE(AddFile(cache, "f.bin", new_, SFILE_FILE_COMPRESS));
    ASSERT_TRUE(SFileOpenFile(cache, "f.bin", 0, &file));
    uint8_t cached[16];
    ASSERT_TRUE(SFileGetFileMD5(file, cached));
    SFileCloseFile(file);
    EXPECT_EQ(Bytes(cached, cached + 16), Bytes(md5, md5 + 16));
    SFileCloseArchive(cache);
}

TEST_F(TessarPatchChain, BrokenChainsOpenButEveryReadFailsWhole)
{
    // A layer whose f.bin is another file: the first level's source digest refuses it.
    std::filesystem::create_directories(dir_ / "other");
    WriteBytes(dir_ / "other/f.bin", Text(1000, 9));
    Tool({"create", dir_ / "other.tsr", dir_ / "other"});
    {
        const uint64_t marker = CreateArchive(dir_ / "marker.tsr");
        // The archive holds no content for f.bin, only the marker that the name is deleted at this
        // layer.
        ASSERT_TRUE(SFileCreateFileReplace(marker, "f.bin"));
        ASSERT_TRUE(SFileCloseArchive(marker));
    }
    // The two codes separate two kinds of break. PATCH_BASE means that the search down the layers
    // finds no whole file to start from; PATCH_FAILED means that a base was found but a level
    // doesn't fit on it. In the last case level2 expects mid_ and gets old_.
    const struct {
        const char* name;
        // The priority decides the order of the layers, not the position in the list. In the first
        // case the marker at 250 lies between p2 at 300 and p1 at 200, so the way down from p2
        // ends there before it reaches p1 or the base.
        std::vector<std::pair<const char*, int32_t>> layers;
        uint32_t code;
    } cases[] = {
        {"a delete marker between the levels", {{"base.tsr", 100}, {"marker.tsr", 250}, {"p1.tsr", 200}, {"p2.tsr", 300}},
         SFILE_ERROR_PATCH_BASE},
        {"no base", {{"p1.tsr", 200}, {"p2.tsr", 300}}, SFILE_ERROR_PATCH_BASE},
        {"the wrong base", {{"other.tsr", 100}, {"p1.tsr", 200}, {"p2.tsr", 300}}, SFILE_ERROR_PATCH_FAILED},
        {"a level missing", {{"base.tsr", 100}, {"p2.tsr", 300}}, SFILE_ERROR_PATCH_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, priority] : c.layers)
            Open(name, priority);
        HSFile* file = nullptr;
        // Opening succeeds even for a broken chain; the break shows only when content is read.
        ASSERT_TRUE(SFileOpenFileAnyArchive("f.bin", &file)) << SFileGetLastError();
        Bytes buffer(new_.size(), 0xAA);
        // The second attempt on the same handle must fail like the first, so a failed build can't
        // leave something behind that a later read takes for a result. Setting the last error to 0
        // makes sure the code comes from this very read.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SFileSetLastError(0);
            EXPECT_FALSE(SFileReadFile(file, buffer.data(), uint32_t(buffer.size()), nullptr, 0));
            EXPECT_EQ(SFileGetLastError(), c.code);
        }
        // Every byte still has its fill value, so the failed reads put nothing into the caller's
        // buffer, not even a part of the content.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAA), std::ptrdiff_t(buffer.size()));
        SFileCloseFile(file);
        for (uint64_t handle : open_)
            SFileCloseArchive(handle);
        // Without this, TearDown would close the handles again. Closing the layers also keeps them
        // out of the next case, because the open by name searches every open archive.
        open_.clear();
    }
}

TEST_F(TessarPatchChain, OnlyImagesThatParseBecomePatchEntries)
{
    const uint64_t archive = CreateArchive(dir_ / "made.tsr");
    const Bytes image = FileBytes(dir_ / "level1");
    Bytes damaged = image;
    damaged[2] ^= 0xFF; // the container's tag
    EXPECT_FALSE(AddFile(archive, "bad.bin", damaged, kFilePatch));
    EXPECT_FALSE(AddFile(archive, "text.bin", Text(3000, 4), kFilePatch));
    // Compression is not taken: the image is stored as it is.
    ASSERT_TRUE(AddFile(archive, "good.bin", image, kFilePatch | SFILE_FILE_COMPRESS));
    ASSERT_TRUE(SFileCloseArchive(archive));

    const uint64_t reopened = Open("made.tsr", 0);
    // The archive was closed and opened again, so this checks what was really written: the refused
    // images left no entry, not even for a raw open.
    for (const char* name : {"bad.bin", "text.bin"}) {
        HSFile* file = nullptr;
        EXPECT_FALSE(SFileOpenFile(reopened, name, 0x400, &file)) << name;
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    }
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(reopened, "good.bin", 0x400, &file));
    const SFileEntryInfo info = SFileGetFileEntryInfo(file);
    EXPECT_TRUE(info.patched);
    // The entry describes two things at once: fileSize and md5 belong to the patched result,
    // storedSize to the image in the archive.
    EXPECT_EQ(info.fileSize, mid_.size());
    EXPECT_EQ(info.storedSize, image.size());
    EXPECT_EQ(Bytes(info.md5, info.md5 + 16), Md5(mid_));
    EXPECT_EQ(info.flags & (kFileCompressed | kFileComplete), 0u);
    SFileCloseFile(file);
    // tsrtool checks a lone patch entry by its image.
    Tool({"verify", dir_ / "made.tsr"});
}

TEST_F(TessarPatchChain, ToolPatchesApplyInEveryForm)
{
    // The legacy form and a copy, through tsrtool apply.
    Tool({"patch", "--legacy", dir_ / "old", dir_ / "mid", dir_ / "legacy"});
    Tool({"apply", dir_ / "old", dir_ / "legacy", dir_ / "out-legacy"});
    EXPECT_TRUE(FileBytes(dir_ / "out-legacy") == mid_);
    Tool({"patch", "-t", "COPY", dir_ / "old", dir_ / "new", dir_ / "copy"});
    Tool({"apply", dir_ / "old", dir_ / "copy", dir_ / "out-copy"});
    EXPECT_TRUE(FileBytes(dir_ / "out-copy") == new_);
    // A difference refuses the wrong source with the digests in its text.
    const std::string err = Tool({"apply", dir_ / "mid", dir_ / "level1", dir_ / "out-wrong"}, 1);
    EXPECT_NE(err.find("(MD5 mismatch: expected 0x"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out-wrong"));
    // Status 2 instead of 1: the tool refuses the combination of COPY and the legacy form itself,
    // rather than failing on the data.
    Tool({"patch", "-t", "COPY", "--legacy", dir_ / "old", dir_ / "new", dir_ / "no"}, 2);
}

TEST_F(TessarPatchChain, OggPayloadsGiveTheArchiveConversionsBytes)
{
    const std::string wav = dir_ / "tone.wav", ogg = dir_ / "tone.ogg";
    ASSERT_EQ(RunProgram({"sox", "-n", "-r", "22050", "-c", "2", "-b", "16", "-e", "signed-integer", wav, "synth",
                          "0.7", "sine", "440"},
                         dir_.Path())
                  .status,
              0);
    ASSERT_EQ(RunProgram({"oggenc", "-Q", "-o", ogg, wav}, dir_.Path()).status, 0);
    Tool({"patch", "-t", "CPOG", dir_ / "old", ogg, dir_ / "sound"});

    const Bytes image = FileBytes(dir_ / "sound");
    std::unique_ptr<Vantrell::Patch::Patch> patch(Vantrell::Patch::OpenPatchFile(image.data(), uint32_t(image.size())));
    ASSERT_TRUE(patch);
    // The patch announces its result size before it is applied, and the buffer is allocated from
    // that.
    Bytes applied(patch->GetTargetSize());
    // No source is passed: the image made from the Ogg file is enough to produce the WAV, although
    // the patch command was given the old file as well.
    ASSERT_TRUE(patch->Apply(nullptr, 0, applied.data(), uint32_t(applied.size()))) << patch->LastError();

    const uint64_t archive = CreateArchive(dir_ / "sound.tsr");
    ASSERT_TRUE(AddFile(archive, "tone.ogg", FileBytes(ogg), 0));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "tone.ogg", 0, &file));
    // Source and target are the same archive here: the member is read from it while the new entry
    // is written into it.
    ASSERT_TRUE(SFileConvertOggToWav(file, archive, "tone.wav", {}, 4096)) << SFileGetLastError();
    SFileCloseFile(file);
    const Bytes converted = ReadMember(archive, "tone.wav");
    SFileCloseArchive(archive);
    // More than a bare 44-byte header is required, so the comparison below can't pass on two
    // results without samples.
    ASSERT_GT(converted.size(), 44u);
    EXPECT_TRUE(applied == converted);
}

} // namespace
