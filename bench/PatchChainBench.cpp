// Patch-applied read through two levels against two bspatch runs. A 32 MiB random file gets two
// rounds of changes (1 % of its bytes each, spread out); bsdiff makes both differences once
// (kept in the work folder, so a second run with the same folder skips that). The layers are a
// base archive holding the old file and two patch archives at rising priorities holding the
// differences as "BSD0" patch entries. Each round times, side by side:
//   - ours: open the three archives, SFileOpenFileAnyArchive, read the whole patched file (the
//     base read and checked, both levels checked and applied, the result's MD5 checked) and
//     write it to a file;
//   - bspatch old mid diff1, then bspatch mid new diff2.
// Goal: speed ratio (bspatch time / ours) >= 1.0. bsdiff and bspatch (package bsdiff) are
// started with argument vectors, never through a shell.
// Usage: PatchChainBench [work folder] [rounds, default 5]
#include "BenchSupport.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"
#include "Packages/Util/Patch/Patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Vantrell::Bench::Clock;
using Vantrell::Bench::Exists;
using Vantrell::Bench::Median;
using Vantrell::Bench::ReadAll;
using Vantrell::Bench::RunProgram;
using Vantrell::Bench::Seconds;
using Vantrell::Bench::WriteAll;
using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = size_t(32) << 20;
constexpr int kRuns = 5000;

Bytes Changed(const Bytes& from, std::mt19937_64& rng)
{
    Bytes to = from;
    const size_t run = kSize / 100 / kRuns;
    for (int r = 0; r < kRuns; ++r) {
        const size_t at = size_t(r) * (kSize / kRuns) + rng() % (kSize / kRuns - run);
        for (size_t k = 0; k < run; ++k)
            to[at + k] = uint8_t(rng());
    }
    return to;
}

bool MakeArchive(const std::string& path, const Bytes& data, uint32_t flags)
{
    Vantrell::Util::CopyParams params;
    params.Init();
    params.io.blockSize = 16384;
    uint64_t archive = 0;
    if (!SFileCreateArchive(path.c_str(), &archive, params))
        return false;
    HSFile* file = nullptr;
    bool ok = SFileCreateFile(archive, "data.bin", data.size(), flags, &file) &&
              IOUnit::Write(file, data.data(), uint32_t(data.size()));
    ok = SFileCloseFile(file) && ok;
    return SFileCloseArchive(archive) && ok;
}

bool ReadOurs(const std::string& work, const std::string& outPath)
{
    uint64_t handles[3] = {};
    const char* names[] = {"/base.tsr", "/level1.tsr", "/level2.tsr"};
    bool ok = true;
    for (int i = 0; ok && i < 3; ++i)
        ok = SFileOpenArchive((work + names[i]).c_str(), 100 * (i + 1), 0, &handles[i]);
    HSFile* file = nullptr;
    Bytes out;
    if (ok && SFileOpenFileAnyArchive("data.bin", &file)) {
        out.resize(size_t(SFileGetFileSize64(file)));
        ok = SFileReadFile(file, out.data(), uint32_t(out.size()), nullptr, 0);
        SFileCloseFile(file);
    } else {
        ok = false;
    }
    for (uint64_t handle : handles)
        if (handle)
            SFileCloseArchive(handle);
    if (!ok)
        std::fprintf(stderr, "patched read failed: error %u\n", SFileGetLastError());
    return ok && WriteAll(outPath, out.data(), out.size());
}

void Summary(const char* label, const std::vector<double>& times)
{
    double lo = times[0], hi = times[0];
    for (double t : times) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    std::printf("%-26s min %.3f s  median %.3f s  max %.3f s\n", label, lo, Median(times), hi);
}

} // namespace

int main(int argc, char** argv)
{
    std::string work;
    if (argc > 1) {
        work = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/patch-chain-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        work = pattern;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string oldPath = work + "/old.bin", midPath = work + "/mid.bin", newPath = work + "/new.bin",
                      diff1 = work + "/mid.bsdiff", diff2 = work + "/new.bsdiff", oursOut = work + "/ours.out",
                      midOut = work + "/bspatch-mid.out", theirsOut = work + "/bspatch.out";
    Bytes old, mid, target;
    if (!Exists(diff2)) {
        std::mt19937_64 rng(32);
        old.resize(kSize);
        for (size_t i = 0; i < kSize; i += 8) {
            const uint64_t v = rng();
            std::memcpy(old.data() + i, &v, 8);
        }
        mid = Changed(old, rng);
        target = Changed(mid, rng);
        if (!WriteAll(oldPath, old.data(), old.size()) || !WriteAll(midPath, mid.data(), mid.size()) ||
            !WriteAll(newPath, target.data(), target.size()))
            return 1;
        std::printf("bsdiff of two 32 MiB pairs in %s ...\n", work.c_str());
        std::fflush(stdout);
        if (RunProgram({"bsdiff", oldPath, midPath, diff1}) != 0 || RunProgram({"bsdiff", midPath, newPath, diff2}) != 0) {
            std::puts("bsdiff failed (is the package bsdiff installed?)");
            return 1;
        }
    } else if (!ReadAll(oldPath, &old) || !ReadAll(midPath, &mid) || !ReadAll(newPath, &target)) {
        return 1;
    }
    Bytes d1, d2, image1, image2;
    using Vantrell::Patch::BuildPatchImage;
    using Vantrell::Patch::kTransformBSD0;
    if (!ReadAll(diff1, &d1) || !ReadAll(diff2, &d2) ||
        !BuildPatchImage(kTransformBSD0, old.data(), old.size(), mid.data(), mid.size(), d1.data(), d1.size(), &image1) ||
        !BuildPatchImage(kTransformBSD0, mid.data(), mid.size(), target.data(), target.size(), d2.data(), d2.size(),
                         &image2) ||
        !MakeArchive(work + "/base.tsr", old, 0) ||
        !MakeArchive(work + "/level1.tsr", image1, Vantrell::Tessar::kFilePatch) ||
        !MakeArchive(work + "/level2.tsr", image2, Vantrell::Tessar::kFilePatch)) {
        std::puts("making the layers failed");
        return 1;
    }

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        auto started = Clock::now();
        if (!ReadOurs(work, oursOut))
            return 1;
        ours.push_back(Seconds(started));
        started = Clock::now();
        if (RunProgram({"bspatch", oldPath, midOut, diff1}) != 0 || RunProgram({"bspatch", midOut, theirsOut, diff2}) != 0) {
            std::puts("bspatch failed");
            return 1;
        }
        theirs.push_back(Seconds(started));
    }
    Bytes a, b;
    if (!ReadAll(oursOut, &a) || !ReadAll(theirsOut, &b) || a != target || b != target) {
        std::puts("the outputs differ from the new file");
        return 1;
    }
    Summary("ours (two patch levels)", ours);
    Summary("bspatch twice", theirs);
    const double ratio = Median(theirs) / Median(ours);
    std::printf("speed ratio (bspatch time / ours): %.2fx  goal >= 1.00x %s\n", ratio, ratio >= 1.0 ? "met" : "MISSED");
    return 0;
}
