// Ogg Vorbis members converted into WAV entries, against oggdec over fixtures made at test time
// with sox and oggenc.
#include "Packages/Tessar/OggToWav.h"
#include "Packages/Tessar/SFile.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Fixture that makes its own input: Tone has sox synthesize a WAV and oggenc encode it, and both
// files stay in the test's directory so that oggdec can decode the same Ogg later.
class TessarOgg : public ArchiveTest {
protected:
    // ASSERT_EQ needs a void function and returns only from this one. A failing tool marks the
    // test as failed, but Tone still goes on and hands back the path of a file that may not exist.
    void Run(std::vector<std::string> args)
    {
        const ProgramRun run = RunProgram(args, dir_.Path());
        ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
    }
    // A sine tone of the rate, channels and seconds, encoded by oggenc.
    std::string Tone(const std::string& name, int rate, int channels, const char* seconds)
    {
        const std::string wav = dir_ / (name + ".wav"), ogg = dir_ / (name + ".ogg");
        Run({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", "-e",
             "signed-integer", wav, "synth", seconds, "sine", "440"});
        Run({"oggenc", "-Q", "-o", ogg, wav});
        return ogg;
    }
};

TEST_F(TessarOgg, MembersBecomeWavEntriesOrNothing)
{
    const std::string mono = Tone("mono", 22050, 1, "1.5"), stereo = Tone("stereo", 44100, 2, "1");
    const std::string three = Tone("three", 22050, 3, "0.3");
    const std::string empty = dir_ / "empty.ogg";
    // Raw input has no header, so rate, channels and sample width are given as options. With
    // /dev/null as the samples, the result is an Ogg stream with headers and no audio.
    Run({"oggenc", "-Q", "-r", "-R", "22050", "-C", "1", "-B", "16", "-o", empty, "/dev/null"});
    Bytes chained = FileBytes(mono);
    const Bytes second = FileBytes(stereo);
    // Two complete streams end to end, 22050 Hz mono and then 44100 Hz stereo. One WAV header has
    // room for only one rate and channel count.
    chained.insert(chained.end(), second.begin(), second.end());
    WriteBytes(dir_ / "chained.ogg", chained);

    const std::string sourcePath = dir_ / "sounds.tsr", targetPath = dir_ / "wav.tsr";
    uint64_t source = CreateArchive(sourcePath);
    for (const char* name : {"mono", "stereo", "three", "empty", "chained"})
        ASSERT_TRUE(AddFile(source, std::string(name) + ".ogg", FileBytes(dir_ / (std::string(name) + ".ogg")),
                            SFILE_FILE_COMPRESS));
    ASSERT_TRUE(AddFile(source, "text.ogg", Text(5000, 1), 0));
    uint64_t target = CreateArchive(targetPath);

    // The refused inputs differ in kind: two streams in one member, three channels, and bytes that
    // are no Ogg stream at all.
    const struct {
        const char* name;
        bool converts;
    } cases[] = {{"mono", true},     {"stereo", true},    {"empty", true},
                 {"chained", false}, {"three", false},    {"text", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HSFile* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(source, (std::string(c.name) + ".ogg").c_str(), 0, &file));
        const std::string wavName = std::string(c.name) + ".wav";
        EXPECT_EQ(SFileConvertOggToWav(file, target, wavName.c_str(), {}, 4096), c.converts) << SFileGetLastError();
        SFileCloseFile(file);
        // A refused conversion must also leave no entry behind in the target, not just return
        // false.
        EXPECT_EQ(SFileHasFile(target, wavName.c_str(), 0), c.converts);
        if (!c.converts)
            continue;
        const Bytes wav = ReadMember(target, wavName);
        // Both size checks have to stop the test, because begin() + 44 on a shorter buffer would
        // be undefined behavior.
        ASSERT_GE(wav.size(), 44u);
        // From byte 44 on, the samples equal oggdec's.
        const std::string reference = dir_ / (std::string(c.name) + "-oggdec.wav");
        Run({"oggdec", "-Q", "-o", reference, dir_ / (std::string(c.name) + ".ogg")});
        const Bytes expected = FileBytes(reference);
        ASSERT_GE(expected.size(), 44u);
        EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), Bytes(expected.begin() + 44, expected.end()));
        // python3's wave module reads the header.
        const std::string written = dir_ / wavName;
        WriteBytes(written, wav);
        const ProgramRun info = RunProgram({"python3", "-c",
                                            "import wave, sys\n"
                                            "w = wave.open(sys.argv[1])\n"
                                            "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())\n",
                                            written},
                                           dir_.Path());
        ASSERT_EQ(info.status, 0) << info.err;
        const int channels = std::string(c.name) == "stereo" ? 2 : 1;
        const int rate = std::string(c.name) == "stereo" ? 44100 : 22050;
        // The frame count comes from the data size: each frame takes two bytes per channel. For
        // the empty member that is (44 - 44) / 2 = 0, so the expected line is "1 22050 2 0".
        EXPECT_EQ(info.out, std::to_string(channels) + " " + std::to_string(rate) + " 2 " +
                                std::to_string((wav.size() - 44) / size_t(channels * 2)) + "\n");
    }
    EXPECT_EQ(ReadMember(target, "empty.wav").size(), 44u);

    // A cancel after the first chunk enters nothing.
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(source, "mono.ogg", 0, &file));
    int asked = 0;
    // The callback returns true on its first call, which asks for the cancel. The count of 1
    // afterwards shows that the conversion stopped there without asking again.
    EXPECT_FALSE(SFileConvertOggToWav(file, target, "cancelled.wav", [&] { return ++asked == 1; }, 4096));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(SFileHasFile(target, "cancelled.wav", 0));
    SFileCloseFile(file);

    // The core alone over a damaged stream: the status says why.
    Bytes damaged = FileBytes(stereo);
    damaged[damaged.size() / 2] ^= 0x5A; // a page in the middle whose checksum fails: a hole
    OggSource input;
    input.size = damaged.size();
    input.read = [&](uint64_t position, void* buffer, size_t length) -> int64_t {
        // The length is cut to what remains, so a read at the very end returns 0 bytes instead of
        // an error.
        const size_t count = std::min<size_t>(length, damaged.size() - size_t(position));
        std::memcpy(buffer, damaged.data() + position, count);
        return int64_t(count);
    };
    WavSink sink;
    // This sink accepts and drops all data, so a status other than Ok can't come from a failed
    // write.
    sink.write = [](const void*, size_t) { return true; };
    const OggStatus status = OggToWav(input, sink, 4096);
    EXPECT_NE(status, OggStatus::Ok) << OggStatusText(status);
    EXPECT_TRUE(SFileCloseArchive(target));
    EXPECT_TRUE(SFileCloseArchive(source));
}

} // namespace
