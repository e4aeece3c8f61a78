// Patch library against Debian's bspatch: applying one BSDIFF40 difference ("BSD0") of a
// 64 MiB file pair from files to a file. The old file is random bytes; the new one has 1 % of
// its bytes changed, in 10,000 runs spread over the file. bsdiff makes the difference once
// (it is kept in the work folder, so a second run with the same folder skips that); the
// library reads it wrapped in a PTCH image, so its time includes checking the result's MD5.
// Each round times, side by side:
//   - ours: read the old file and the image, OpenPatchFile, Apply, write the new file;
//   - bspatch old new difference.
// Goal: speed ratio (bspatch time / ours) >= 1.0. bsdiff and bspatch (package bsdiff) are
// started with argument vectors, never through a shell.
// Usage: PatchBench [work folder] [rounds, default 5]
#include "BenchSupport.h"
#include "Packages/Util/Patch/Patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

constexpr size_t kSize = size_t(64) << 20;
constexpr int kRuns = 10000;

// Ours: files in, file out, through the library's in-memory patch object.
bool ApplyOurs(const std::string& oldPath, const std::string& imagePath, const std::string& newPath)
{
    Bytes old, image;
    if (!ReadAll(oldPath, &old) || !ReadAll(imagePath, &image))
        return false;
    std::unique_ptr<Vantrell::Patch::Patch> patch(Vantrell::Patch::OpenPatchFile(image.data(), uint32_t(image.size())));
    if (!patch)
        return false;
    // Not zero-filled: Apply writes every byte of the target.
    std::unique_ptr<uint8_t[]> out(new uint8_t[patch->GetTargetSize()]);
    if (!patch->Apply(old.data(), uint32_t(old.size()), out.get(), patch->GetTargetSize())) {
        std::fprintf(stderr, "apply: %s\n", patch->LastError().c_str());
        return false;
    }
    return WriteAll(newPath, out.get(), patch->GetTargetSize());
}

void Summary(const char* label, const std::vector<double>& times)
{
    double lo = times[0], hi = times[0];
    for (double t : times) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    std::printf("%-22s min %.3f s  median %.3f s  max %.3f s  (%.0f MiB/s at the median)\n", label, lo, Median(times),
                hi, double(kSize) / (1 << 20) / Median(times));
}

} // namespace

int main(int argc, char** argv)
{
    std::string work;
    if (argc > 1) {
        work = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/patch-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        work = pattern;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string oldPath = work + "/old.bin", newPath = work + "/new.bin", diffPath = work + "/new.bsdiff",
                      imagePath = work + "/new.ptch", oursOut = work + "/ours.out", theirsOut = work + "/bspatch.out";

    Bytes old, target;
    if (!Exists(diffPath)) {
        std::mt19937_64 rng(64);
        old.resize(kSize);
        for (size_t i = 0; i < kSize; i += 8) {
            const uint64_t v = rng();
            std::memcpy(old.data() + i, &v, 8);
        }
        target = old;
        const size_t run = kSize / 100 / kRuns;
        for (int r = 0; r < kRuns; ++r) {
            const size_t at = size_t(r) * (kSize / kRuns) + rng() % (kSize / kRuns - run);
            for (size_t k = 0; k < run; ++k)
                target[at + k] = uint8_t(rng());
        }
        if (!WriteAll(oldPath, old.data(), old.size()) || !WriteAll(newPath, target.data(), target.size()))
            return 1;
        std::printf("bsdiff of the 64 MiB pair in %s ...\n", work.c_str());
        std::fflush(stdout);
        const auto started = Clock::now();
        if (RunProgram({"bsdiff", oldPath, newPath, diffPath}) != 0) {
            std::puts("bsdiff failed (is the package bsdiff installed?)");
            return 1;
        }
        std::printf("bsdiff took %.1f s\n", Seconds(started));
    } else if (!ReadAll(oldPath, &old) || !ReadAll(newPath, &target)) {
        return 1;
    }
    Bytes diff, image;
    if (!ReadAll(diffPath, &diff) ||
        !Vantrell::Patch::BuildPatchImage(Vantrell::Patch::kTransformBSD0, old.data(), old.size(), target.data(),
                                          target.size(), diff.data(), diff.size(), &image) ||
        !WriteAll(imagePath, image.data(), image.size()))
        return 1;
    std::printf("difference: %.1f KiB\n", double(diff.size()) / 1024);

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        auto started = Clock::now();
        if (!ApplyOurs(oldPath, imagePath, oursOut)) {
            std::puts("our apply failed");
            return 1;
        }
        ours.push_back(Seconds(started));
        started = Clock::now();
        if (RunProgram({"bspatch", oldPath, theirsOut, diffPath}) != 0) {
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
    Summary("ours (PTCH BSD0)", ours);
    Summary("bspatch", theirs);
    const double ratio = Median(theirs) / Median(ours);
    std::printf("speed ratio (bspatch time / ours): %.2fx  goal >= 1.00x %s\n", ratio, ratio >= 1.0 ? "met" : "MISSED");
    return 0;
}
