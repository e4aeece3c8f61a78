// Applying patches: differences from the installed bsdiff in the three difference types,
// through ApplyFromMemory and PatchLevel, compared with bspatch; COPY, CPOG, the legacy form,
// and the checks around the source and the result.
#include "Packages/Util/Patch/Patch.h"
#include "Packages/Util/Patch/PatchInternal.h"
#include "PatchTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace Vantrell::Patch;
using namespace PatchTest;

namespace {

// The diff starts out empty and is filled during setup; one that is still empty afterwards means
// that bsdiff failed, which the first test asserts on.
struct Pair {
    const char* name;
    Bytes oldData;
    Bytes newData;
    Bytes diff;
};

// File pairs with their differences, made once for the whole program.
class PatchApply : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        // The fixed seed makes the data the same in each run. A braced list is evaluated left to
        // right, so an extra draw changes the random files made after it.
        std::mt19937 rng(23);
        const Bytes big = RandomBytes(rng, size_t(1) << 20);
        // Text-like bytes, so that bsdiff finds long matches with small changes in them.
        Bytes text(300000);
        // The literal has 18 characters, so the modulo stays clear of its terminating zero. The
        // factor 7 visits all 18 before repeating: 0 gives 'a', 1 gives 'h', 2 gives 'n'. Adding i
        // / 1000 shifts the pattern one place per 1000 bytes, so 1000 gives index 17, the newline,
        // instead of 16.
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = uint8_t("abcdefgh ijklmnop\n"[(i * 7 + i / 1000) % 18]);
        // Tests pick pairs by position: 0 is the 1 MiB pair, 1 the text pair, 4 the one with an
        // empty target. Add new pairs at the end, or those tests work on other data.
        pairs_ = new std::vector<Pair>{
            {"1 MiB with edits", big, Mutate(big, 1, 60), {}},
            {"text with edits", text, Mutate(text, 2, 200), {}},
            {"both empty", {}, {}, {}},
            {"from empty", {}, RandomBytes(rng, 5000), {}},
            {"to empty", RandomBytes(rng, 5000), {}, {}},
        };
        for (Pair& p : *pairs_) {
            // bsdiff cannot map empty files; their differences carry the new bytes whole.
            if (p.oldData.empty() || p.newData.empty()) {
                EXPECT_TRUE(BuildLiteralDifference(p.newData.data(), p.newData.size(), &p.diff));
            } else {
                p.diff = Bsdiff(*dir_, p.oldData, p.newData, "pair");
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete pairs_;
        delete dir_;
    }

    // Wraps the pair's difference in a container with the given transform tag. It reports a failed
    // build with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a
    // value.
    static Bytes Image(uint32_t transform, const Pair& p)
    {
        Bytes image;
        EXPECT_TRUE(BuildPatchImage(transform, p.oldData.data(), p.oldData.size(), p.newData.data(),
                                    p.newData.size(), p.diff.data(), p.diff.size(), &image));
        return image;
    }

    static TempDir* dir_;
    static std::vector<Pair>* pairs_;
};

TempDir* PatchApply::dir_ = nullptr;
std::vector<Pair>* PatchApply::pairs_ = nullptr;

struct HookCall {
    const void* patch;
    uint32_t patchSize;
    void* a;
    uint32_t b;
    const void* c;
    uint32_t d;
    int calls;
} hookCall;

// Has the parameters of ApplyFromMemory, notes them all but context and then forwards the call, so
// PatchLevel still gets a real result to hand on.
bool RecordingHook(const void* patch, uint32_t patchSize, void* a, uint32_t b, const void* c, uint32_t d,
                   uintptr_t context)
{
    // The braced values are evaluated before the assignment, so the old count is read in time and
    // goes up by one.
    hookCall = {patch, patchSize, a, b, c, d, hookCall.calls + 1};
    return ApplyFromMemory(patch, patchSize, a, b, c, d, context);
}

TEST_F(PatchApply, DifferencesFromBsdiffGiveTheNewFile)
{
    for (const Pair& p : *pairs_) {
        SCOPED_TRACE(p.name);
        ASSERT_FALSE(p.diff.empty()) << "bsdiff failed";
        // bspatch is left out when the old file is empty, that is for "both empty" and "from
        // empty"; "to empty" still goes through it, with a literal difference.
        if (!p.oldData.empty()) {
            bool bspatchOk = false;
            EXPECT_EQ(Bspatch(*dir_, p.oldData, p.diff, "ref", &bspatchOk), p.newData);
            EXPECT_TRUE(bspatchOk);
        }
        for (uint32_t transform : {kTransformBSD0, kTransformBSDP, kTransformCOUP}) {
            const Bytes image = Image(transform, p);
            // An output larger than the target must be accepted. For a 5000-byte target the buffer
            // has 5016 bytes and index 5015 must still hold 0x5A. The spare room also keeps
            // out.back() valid when the target is empty.
            Bytes out(p.newData.size() + 16, 0x5A);
            ASSERT_TRUE(ApplyFromMemory(image.data(), uint32_t(image.size()), out.data(), uint32_t(out.size()),
                                        p.oldData.data(), uint32_t(p.oldData.size()), 0));
            EXPECT_TRUE(std::equal(p.newData.begin(), p.newData.end(), out.begin()));
            EXPECT_EQ(out.back(), 0x5A) << "wrote past the target size";

            hookCall = {};
            ApplyHook = RecordingHook;
            Bytes level(p.newData.size());
            const bool applied = PatchLevel(image.data(), uint32_t(image.size()), p.oldData.data(),
                                            uint32_t(p.oldData.size()), level.data(), uint32_t(level.size()));
            // ApplyHook outlasts this loop, so the plain function goes in again before the checks;
            // that is why the result is held in a variable.
            ApplyHook = ApplyFromMemory;
            EXPECT_TRUE(applied);
            EXPECT_EQ(level, p.newData);
            EXPECT_EQ(hookCall.calls, 1);
            EXPECT_EQ(hookCall.patch, image.data());
            // PatchLevel takes the source before the output, the hook the output before the
            // source: a and b are the output, c and d the source. Equal pointers show that the
            // caller's own buffers are passed on.
            EXPECT_EQ(hookCall.a, level.data());
            EXPECT_EQ(hookCall.b, level.size());
            EXPECT_EQ(hookCall.c, p.oldData.data());
            EXPECT_EQ(hookCall.d, p.oldData.size());
        }
    }
}

// Both ways of decoding the blocks give the same bytes, and bspatch's, for every pair.
TEST_F(PatchApply, InlineAndThreadedDecodingAgree)
{
    for (const Pair& p : *pairs_) {
        SCOPED_TRACE(p.name);
        // ApplyBsdiff works on the bare difference, with no container and so no digest around it;
        // the comparison with newData is what catches a wrong byte.
        for (BsdiffDecode mode : {BsdiffDecode::Inline, BsdiffDecode::Threaded}) {
            Bytes out(p.newData.size());
            std::string error;
            EXPECT_TRUE(ApplyBsdiff(p.diff.data(), p.diff.size(), p.oldData.data(), p.oldData.size(), out.data(),
                                    out.size(), nullptr, &error, mode))
                << error;
            EXPECT_EQ(out, p.newData);
        }
    }
}

// The literal difference is plain BSDIFF40: bspatch reads it too, over any old file.
TEST_F(PatchApply, LiteralDifferenceAppliesLikeAnyOther)
{
    std::mt19937 rng(3);
    const Bytes old = RandomBytes(rng, 100), target = RandomBytes(rng, 5000);
    Bytes diff;
    ASSERT_TRUE(BuildLiteralDifference(target.data(), target.size(), &diff));
    bool ok = false;
    EXPECT_EQ(Bspatch(*dir_, old, diff, "literal", &ok), target);
    EXPECT_TRUE(ok);
    Bytes out(target.size());
    std::string error;
    EXPECT_TRUE(ApplyBsdiff(diff.data(), diff.size(), old.data(), old.size(), out.data(), out.size(), nullptr, &error))
        << error;
    EXPECT_EQ(out, target);
}

// VerifyTarget is handed the old file here, the one the patch is to be applied to, so "expected"
// in its message is the digest of the source.
TEST_F(PatchApply, VerifyTargetNamesBothDigests)
{
    const Pair& p = (*pairs_)[0];
    const Bytes image = Image(kTransformBSD0, p);
    std::unique_ptr<Patch> patch(OpenPatchFile(image.data(), uint32_t(image.size())));
    ASSERT_NE(patch, nullptr);
    std::string error;
    EXPECT_TRUE(patch->VerifyTarget(p.oldData.data(), uint32_t(p.oldData.size()), &error));
    const Bytes wrong = Bytes(p.oldData.size(), 0);
    EXPECT_FALSE(patch->VerifyTarget(wrong.data(), uint32_t(wrong.size()), &error));
    uint8_t expected[16], actual[16];
    Vantrell::Hash::MD5(expected, p.oldData.data(), p.oldData.size());
    Vantrell::Hash::MD5(actual, wrong.data(), wrong.size());
    EXPECT_EQ(error, "(MD5 mismatch: expected 0x" + HexDigits(expected, 16) + ", actual 0x" + HexDigits(actual, 16) +
                         ".)");
    // Two digests of 16 bytes at two hex digits per byte add 64 characters to the fixed text. This
    // checks the length without relying on HexDigits.
    EXPECT_EQ(error.size(), std::strlen("(MD5 mismatch: expected 0x, actual 0x.)") + 64);
}

TEST_F(PatchApply, ApplyRefusesWrongSourcesAndShortOutputs)
{
    const Pair& p = (*pairs_)[1];
    const Bytes image = Image(kTransformBSD0, p);
    std::unique_ptr<Patch> patch(OpenPatchFile(image.data(), uint32_t(image.size())));
    ASSERT_NE(patch, nullptr);
    Bytes out(p.newData.size());
    EXPECT_FALSE(patch->Apply(p.oldData.data(), uint32_t(p.oldData.size() - 1), out.data(), uint32_t(out.size())));
    EXPECT_FALSE(patch->Apply(p.oldData.data(), uint32_t(p.oldData.size()), out.data(), uint32_t(out.size() - 1)));
    // A source of the right size but other bytes yields other bytes, which the target digest
    // catches.
    Bytes other = p.oldData;
    // Flips the lowest bit at 0, 997, 1994 and so on, 301 bytes out of 300000. The length stays
    // the same, so the size check passes.
    for (size_t i = 0; i < other.size(); i += 997)
        other[i] ^= 1;
    EXPECT_FALSE(patch->Apply(other.data(), uint32_t(other.size()), out.data(), uint32_t(out.size())));
    EXPECT_NE(patch->LastError().find("MD5"), std::string::npos) << patch->LastError();
    // The same object applies correctly after three failures, and success clears the error text
    // that the last of them left.
    EXPECT_TRUE(patch->Apply(p.oldData.data(), uint32_t(p.oldData.size()), out.data(), uint32_t(out.size())));
    EXPECT_TRUE(patch->LastError().empty());
}

// Whatever byte of the difference is flipped, the patch is refused on opening (its head) or
// Apply fails (bzip2's checks, the control checks or the digest).
TEST_F(PatchApply, AFlippedPayloadByteFails)
{
    const Pair& p = (*pairs_)[1];
    const Bytes image = Image(kTransformBSDP, p);
    // Counting back from the end works as long as the payload is the last thing in the image.
    const size_t payloadStart = image.size() - p.diff.size();
    std::mt19937 rng(7);
    Bytes out(p.newData.size());
    for (int i = 0; i < 24; ++i) {
        Bytes damaged = image;
        const size_t at = payloadStart + rng() % p.diff.size();
        // The mask lies between 1 and 255 and is never 0, so the XOR really changes the byte in
        // each round.
        damaged[at] ^= uint8_t(1 + rng() % 255);
        // The trace gives the offset within the difference: below 32 it is the BSDIFF40 head, 8
        // bytes of magic and three 8-byte lengths, and beyond that a compressed block.
        SCOPED_TRACE(at - payloadStart);
        std::unique_ptr<Patch> patch(OpenPatchFile(damaged.data(), uint32_t(damaged.size())));
        if (patch) {
            EXPECT_FALSE(
                patch->Apply(p.oldData.data(), uint32_t(p.oldData.size()), out.data(), uint32_t(out.size())));
        }
    }
}

// The payload has 12 bytes and the target 8. The output has room for all 12, so a copy that ran on
// to the payload's end would leave "more" in the last four bytes, which must stay zero. COPY needs
// no source, hence null and 0.
TEST_F(PatchApply, CopyWritesExactlyTheTargetSize)
{
    const Bytes target = {'n', 'e', 'w', ' ', 'f', 'i', 'l', 'e'};
    Bytes payload = target;
    payload.insert(payload.end(), {'m', 'o', 'r', 'e'});
    Bytes image;
    ASSERT_TRUE(BuildPatchImage(kTransformCOPY, nullptr, 0, target.data(), target.size(), payload.data(),
                                payload.size(), &image));
    Bytes out(target.size() + 4, 0);
    ASSERT_TRUE(ApplyFromMemory(image.data(), uint32_t(image.size()), out.data(), uint32_t(out.size()), nullptr, 0, 0));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(target.size())), target);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0));

    // A payload shorter than the target is refused when the image is opened, before any
    // output is sized from it; the bytes still look like a patch, so they are not a plain file.
    const Bytes shortPayload(target.begin(), target.begin() + 5);
    ASSERT_TRUE(BuildPatchImage(kTransformCOPY, nullptr, 0, target.data(), target.size(), shortPayload.data(),
                                shortPayload.size(), &image));
    EXPECT_EQ(OpenPatchFile(image.data(), uint32_t(image.size())), nullptr);
    EXPECT_TRUE(LooksLikePatch(image.data(), uint32_t(image.size())));
    EXPECT_FALSE(LooksLikePatch(target.data(), uint32_t(target.size())));
}

// A difference whose new size is not the image's target size is refused on opening, in both
// forms: the target size is what callers allocate.
TEST_F(PatchApply, DifferenceSizesMustAgreeWithTheImage)
{
    const Pair& p = (*pairs_)[1];
    Bytes image;
    Bytes longer = p.newData;
    longer.push_back(0);
    ASSERT_TRUE(BuildPatchImage(kTransformCOUP, p.oldData.data(), p.oldData.size(), longer.data(), longer.size(),
                                p.diff.data(), p.diff.size(), &image));
    EXPECT_EQ(OpenPatchFile(image.data(), uint32_t(image.size())), nullptr);
    ASSERT_TRUE(BuildLegacyPatchImage(p.oldData.data(), p.oldData.size(), 100u << 20, p.diff.data(), p.diff.size(),
                                      &image));
    EXPECT_EQ(OpenPatchFile(image.data(), uint32_t(image.size())), nullptr);
    // These 64 bytes lack the BSDIFF40 magic, so the image is refused on opening even though its
    // target size is 0 and nothing would be written.
    const Bytes notBsdiff(64, 'x');
    ASSERT_TRUE(BuildPatchImage(kTransformBSD0, nullptr, 0, nullptr, 0, notBsdiff.data(), notBsdiff.size(), &image));
    EXPECT_EQ(OpenPatchFile(image.data(), uint32_t(image.size())), nullptr);
}

TEST_F(PatchApply, TargetSizeZeroGivesAnEmptyOutput)
{
    Bytes image;
    ASSERT_TRUE(BuildPatchImage(kTransformCOPY, nullptr, 0, nullptr, 0, nullptr, 0, &image));
    EXPECT_TRUE(ApplyFromMemory(image.data(), uint32_t(image.size()), nullptr, 0, nullptr, 0, 0));
    const Pair& toEmpty = (*pairs_)[4];
    image = Image(kTransformBSD0, toEmpty);
    EXPECT_TRUE(ApplyFromMemory(image.data(), uint32_t(image.size()), nullptr, 0, toEmpty.oldData.data(),
                                uint32_t(toEmpty.oldData.size()), 0));
}

TEST_F(PatchApply, UnknownTransformFails)
{
    Bytes image;
    // Apart from the tag this is built like the empty COPY image in the test above, which applies.
    // The tag is therefore what makes Apply fail, while opening accepts it and reports it
    // unchanged.
    ASSERT_TRUE(BuildPatchImage(MakeTag("ZZZZ"), nullptr, 0, nullptr, 0, nullptr, 0, &image));
    std::unique_ptr<Patch> patch(OpenPatchFile(image.data(), uint32_t(image.size())));
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->GetTransformType(), MakeTag("ZZZZ"));
    EXPECT_FALSE(patch->Apply(nullptr, 0, nullptr, 0));
}

// The fake decoder stands for the Ogg decoding core: it turns "OGG:" + bytes into "WAV:" +
// the same bytes.
bool FakeOggDecoder(const uint8_t* ogg, size_t size, std::vector<uint8_t>* wav, std::string* error)
{
    // The size is tested first, so memcmp does not read past a stream shorter than four bytes,
    // such as the single 'x' below.
    if (size < 4 || std::memcmp(ogg, "OGG:", 4) != 0) {
        *error = "not an Ogg stream";
        return false;
    }
    wav->assign({'W', 'A', 'V', ':'});
    wav->insert(wav->end(), ogg + 4, ogg + size);
    return true;
}

TEST_F(PatchApply, CpogDecodesThroughTheInstalledDecoder)
{
    const Bytes ogg = {'O', 'G', 'G', ':', 1, 2, 3};
    const Bytes wav = {'W', 'A', 'V', ':', 1, 2, 3};
    Bytes image;
    ASSERT_TRUE(BuildPatchImage(kTransformCPOG, nullptr, 0, wav.data(), wav.size(), ogg.data(), ogg.size(), &image));
    std::unique_ptr<Patch> patch(OpenPatchFile(image.data(), uint32_t(image.size())));
    ASSERT_NE(patch, nullptr);
    Bytes out(wav.size());

    ASSERT_EQ(GetOggDecoder(), nullptr);
    EXPECT_FALSE(patch->Apply(nullptr, 0, out.data(), uint32_t(out.size())));
    EXPECT_EQ(patch->LastError(), "(No Ogg decoder is installed.)");

    // The patch was opened before the decoder was installed and now applies, so the decoder is
    // looked up in Apply, not on opening.
    SetOggDecoder(FakeOggDecoder);
    EXPECT_TRUE(patch->Apply(nullptr, 0, out.data(), uint32_t(out.size()))) << patch->LastError();
    EXPECT_EQ(out, wav);

    // A WAV of another size than the target, and a stream the decoder refuses, fail.
    Bytes longer = wav;
    longer.push_back(4);
    ASSERT_TRUE(BuildPatchImage(kTransformCPOG, nullptr, 0, longer.data(), longer.size(), ogg.data(), ogg.size(),
                                &image));
    std::unique_ptr<Patch> sized(OpenPatchFile(image.data(), uint32_t(image.size())));
    // The output grows to 8 bytes along with the target, so the failure comes from the 7 decoded
    // bytes and not from a short buffer.
    out.resize(longer.size());
    EXPECT_FALSE(sized->Apply(nullptr, 0, out.data(), uint32_t(out.size())));
    const Bytes notOgg = {'x'};
    ASSERT_TRUE(BuildPatchImage(kTransformCPOG, nullptr, 0, wav.data(), wav.size(), notOgg.data(), notOgg.size(),
                                &image));
    std::unique_ptr<Patch> refused(OpenPatchFile(image.data(), uint32_t(image.size())));
    EXPECT_FALSE(refused->Apply(nullptr, 0, out.data(), uint32_t(out.size())));
    EXPECT_NE(refused->LastError().find("not an Ogg stream"), std::string::npos);
    // The decoder setting outlasts the test, and the check near the top expects none, also when
    // the tests are repeated in one process.
    SetOggDecoder(nullptr);
}

TEST_F(PatchApply, LegacyPatchAppliesAndChecksTheSourceCRC)
{
    const Pair& p = (*pairs_)[1];
    Bytes image;
    // The legacy builder is given the size of the new file but not its bytes. Once opened, the
    // patch reports kTransformBSD0 like a container with that tag.
    ASSERT_TRUE(BuildLegacyPatchImage(p.oldData.data(), p.oldData.size(), p.newData.size(), p.diff.data(),
                                      p.diff.size(), &image));
    std::unique_ptr<Patch> patch(OpenPatchFile(image.data(), uint32_t(image.size())));
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->GetTransformType(), kTransformBSD0);
    EXPECT_EQ(patch->GetTargetSize(), p.newData.size());
    Bytes out(p.newData.size());
    ASSERT_TRUE(patch->Apply(p.oldData.data(), uint32_t(p.oldData.size()), out.data(), uint32_t(out.size())));
    EXPECT_EQ(out, p.newData);

    Bytes other = p.oldData;
    other[0] ^= 0xFF;
    std::string error;
    EXPECT_FALSE(patch->VerifyTarget(other.data(), uint32_t(other.size()), &error));
    // rfind at position 0 can match only at the start, so this tests a prefix. The 16 below is two
    // CRCs of 8 hex digits.
    EXPECT_EQ(error.rfind("(CRC mismatch: expected 0x", 0), 0u) << error;
    EXPECT_EQ(error.size(), std::strlen("(CRC mismatch: expected 0x, actual 0x.)") + 16);
    EXPECT_FALSE(patch->Apply(other.data(), uint32_t(other.size()), out.data(), uint32_t(out.size())));
    EXPECT_EQ(patch->LastError(), error);
}

// A read delivers nothing and leaves the destination alone, so byte keeps its 7; a write reports
// the full count as taken.
TEST(PatchNullStreams, HoldNothingAndTakeEverything)
{
    uint8_t byte = 7;
    EXPECT_EQ(NullStream.GetSize(), 0u);
    EXPECT_EQ(NullStream.Read(0, &byte, 1), 0u);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(NullOutputStream.Write(&byte, 1), 1u);
}

} // namespace
