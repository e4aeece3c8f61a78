// Hand-made BSDIFF40 differences whose control data or blocks are hostile. Each must fail
// cleanly in both decoding modes (the sanitizer build checks that nothing outside the buffers
// is touched); old positions outside the source must add nothing, as bspatch does.
#include "Packages/Util/Patch/PatchInternal.h"
#include "PatchTestUtil.h"

#include <gtest/gtest.h>

using namespace Vantrell::Patch;
using namespace PatchTest;

namespace {

constexpr BsdiffDecode kModes[] = {BsdiffDecode::Inline, BsdiffDecode::Threaded};

bool Apply(const Bytes& diff, const Bytes& old, Bytes* out, BsdiffDecode mode, std::string* error)
{
    return ApplyBsdiff(diff.data(), diff.size(), old.data(), old.size(), out->data(), out->size(), nullptr, error,
                       mode);
}

TEST(BsdiffControl, HostileDifferencesFail)
{
    const Bytes old(64, 0x10);
    const Bytes zeros8(8, 0), zeros16(16, 0);
    const Bytes good = MakeBsdiff({{8, 8, 0}}, zeros8, zeros8, 16);
    Bytes stray = good;
    stray.push_back(0); // a byte after the extra block's stream
    const Bytes ctrlRaw = ControlBlock({{8, 8, 0}});
    Bytes truncatedCtrl = Bzip2(ctrlRaw);
    truncatedCtrl.resize(truncatedCtrl.size() - 6);
    Bytes headerCut(good.begin(), good.begin() + 20);
    std::vector<Tuple> idle(2000, Tuple{0, 0, 1});
    idle.push_back({16, 0, 0});

    struct Case {
        const char* name;
        Bytes diff;
        size_t newSize;
    } cases[] = {
        {"negative add length", MakeBsdiff({{-1, 17, 0}}, {}, Bytes(17, 0), 16), 16},
        {"negative copy length", MakeBsdiff({{8, -8, 0}}, zeros8, {}, 16), 16},
        {"add past the target", MakeBsdiff({{17, 0, 0}}, Bytes(17, 0), {}, 16), 16},
        {"copy past the target", MakeBsdiff({{8, 9, 0}}, zeros8, Bytes(9, 0), 16), 16},
        {"old position overflows on seek", MakeBsdiff({{4, 0, INT64_MAX}, {4, 8, INT64_MAX}}, zeros8, zeros8, 16), 16},
        {"new size is not the target size", good, 15},
        {"negative new size", MakeBsdiff({}, {}, {}, -1), 0},
        {"negative block length", AssembleBsdiff(Bzip2(ctrlRaw), Bzip2(zeros8), Bzip2(zeros8), 16, -5), 16},
        {"blocks past the end", AssembleBsdiff(Bzip2(ctrlRaw), Bzip2(zeros8), Bzip2(zeros8), 16, 5000), 16},
        {"header cut short", headerCut, 16},
        {"wrong magic", Bytes(good.size(), 'B'), 16},
        {"control block truncated", AssembleBsdiff(truncatedCtrl, Bzip2(zeros8), Bzip2(zeros8), 16), 16},
        {"control block too short", MakeBsdiff({{8, 0, 0}}, zeros8, {}, 16), 16},
        {"difference block too short", MakeBsdiff({{8, 8, 0}}, Bytes(4, 0), zeros8, 16), 16},
        {"difference block too long", MakeBsdiff({{8, 8, 0}}, zeros16, zeros8, 16), 16},
        {"extra block too long", MakeBsdiff({{8, 8, 0}}, zeros8, zeros16, 16), 16},
        {"control block too long", MakeBsdiff({{8, 8, 0}, {0, 0, 0}}, zeros8, zeros8, 16), 16},
        {"stray bytes after a block", stray, 16},
        {"a block that is not bzip2", AssembleBsdiff(Bzip2(ctrlRaw), Bytes(30, 'x'), Bzip2(zeros8), 16), 16},
        {"endless empty tuples", MakeBsdiff(idle, zeros16, {}, 16), 16},
    };
    for (const Case& c : cases) {
        for (BsdiffDecode mode : kModes) {
            SCOPED_TRACE(std::string(c.name) + (mode == BsdiffDecode::Inline ? " inline" : " threaded"));
            Bytes out(c.newSize + 8, 0xCC);
            out.resize(c.newSize);
            std::string error;
            EXPECT_FALSE(Apply(c.diff, old, &out, mode, &error));
            EXPECT_FALSE(error.empty());
        }
    }
    // The well-formed one passes, so the cases above fail for their own reason.
    for (BsdiffDecode mode : kModes) {
        Bytes out(16);
        std::string error;
        EXPECT_TRUE(Apply(good, old, &out, mode, &error)) << error;
        EXPECT_EQ(out, Bytes({0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

// Old positions before the start and past the end of the source add nothing; the bytes match
// what bspatch makes of the same difference.
TEST(BsdiffControl, OldPositionsOutsideTheSourceAddNothing)
{
    TempDir dir;
    ASSERT_TRUE(dir.Valid());
    Bytes old(32);
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = uint8_t(i + 1);
    const Bytes diff = MakeBsdiff({{8, 0, -12}, {8, 2, 40}, {8, 0, 0}}, Bytes(24, 0x40), Bytes(2, 0x77), 26);
    bool ok = false;
    const Bytes expected = Bspatch(dir, old, diff, "outside", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(expected.size(), 26u);
    for (BsdiffDecode mode : kModes) {
        Bytes out(26);
        std::string error;
        ASSERT_TRUE(Apply(diff, old, &out, mode, &error)) << error;
        EXPECT_EQ(out, expected);
    }
    // Spot checks: the second tuple starts at old position -4, so its first four bytes add
    // nothing; the third starts at 46, past the source, and adds nothing at all.
    EXPECT_EQ(expected[8], 0x40);
    EXPECT_EQ(expected[12], uint8_t(0x40 + 1));
    EXPECT_EQ(expected[18], 0x40);
}

// Streams of many bzip2 blocks (level 1: 100 kB blocks) are decoded block by block on threads;
// the bytes must equal the inline decoding, and damage in a later block must still fail.
TEST(BsdiffControl, MultiBlockStreamsDecodeAlike)
{
    std::mt19937 rng(11);
    const Bytes old = RandomBytes(rng, 700000);
    const Bytes diffBytes = RandomBytes(rng, 600000);
    const Bytes extraBytes = RandomBytes(rng, 300000);
    const Bytes diff = AssembleBsdiff(Bzip2(ControlBlock({{600000, 300000, 0}})), Bzip2(diffBytes, 1),
                                      Bzip2(extraBytes, 1), 900000);
    Bytes expected(900000);
    for (size_t i = 0; i < 600000; ++i)
        expected[i] = uint8_t(diffBytes[i] + old[i]);
    std::copy(extraBytes.begin(), extraBytes.end(), expected.begin() + 600000);
    for (BsdiffDecode mode : kModes) {
        Bytes out(expected.size());
        std::string error;
        ASSERT_TRUE(Apply(diff, old, &out, mode, &error)) << error;
        EXPECT_EQ(out, expected);
    }
    Bytes damaged = diff;
    damaged[diff.size() / 2] ^= 0x10; // inside a middle block of the difference stream
    for (BsdiffDecode mode : kModes) {
        Bytes out(expected.size());
        std::string error;
        EXPECT_FALSE(Apply(damaged, old, &out, mode, &error));
    }
}

} // namespace
