// Archive library against bsdtar's zip and plain files, on a test set of 2,000 files (256 MiB,
// half compressible text, half random bytes) built in a temporary folder:
//   - creating a zlib archive with the library versus a zip with bsdtar at the same level (6);
//   - extracting the whole archive with `tsrtool extract` (every file checked by its MD5, on
//     every core) versus `bsdtar -xf` of the zip, both into an empty folder;
//   - reading every file back through SFileOpenFile/SFileReadFile versus bsdtar -xOf of the zip
//     (a read of several whole sectors checks and decodes them on the library's helper threads
//     as well as the caller's, so the library's CPU time exceeds its wall time);
//   - reading a stored (uncompressed) archive versus an open/read/close loop over the same
//     files as plain files, both in this process;
//   - opening one named file of an archive of 100,000 entries (the archive already open).
// Each pair is measured in several runs (5 unless the second argument or TESSAR_BENCH_RUNS says
// otherwise), the two sides interleaved, the side that goes first alternating from run to run;
// each side's time in a run is its best of a few rounds. Each pair prints the minimum, median
// and maximum of the runs' wall-time ratios, and both sides' median wall and CPU time. The
// compared archives use 64 KiB logical sectors; the zlib archive is also made and read with the
// library's default of 16 KiB, for reference.
// How a file was written shapes its pages in the system cache (a file written whole in one call
// gets large pages, an archive written member by member at unaligned offsets small ones; a small
// file read back from disk gets small ones too), and that alone moves one side's stored reads by
// up to 2x. So that each pair compares reading and nothing of how its writer left the cache,
// every compared file (archives, zip, plain files) is synced, dropped from the cache and read
// back once, untimed, before the runs. The stored pair is also measured before that, with the
// pages as the writers left them, and printed for reference.
// Goals: extracting >= 1.5x bsdtar, reading >= 1.2x bsdtar, creating >= 1.0x, stored reads
// >= 1.0x plain files, opening < 5 us.
// bsdtar (package libarchive-tools) is installed with apt-get when it is missing. Programs are
// started with argument vectors, never through a shell. Usage: TessarBench [work folder [runs]]
// With TESSAR_BENCH_ONLY=reads only the two reading pairs run (for profiling the read path).
#include "BenchSupport.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vantrell::Bench::Clock;
using Vantrell::Bench::RunProgram;
using Vantrell::Bench::Seconds;

constexpr size_t kFiles = 2000;
constexpr uint64_t kTotal = uint64_t(256) << 20;
constexpr size_t kLookupEntries = 100000;
constexpr int kRounds = 3; // rounds of one side in one run: the best of them steadies short reads
constexpr int kLookupRounds = 7;
constexpr uint32_t kUnit = 65536; // logical sector size of the compared archives

// CPU seconds of this process, and of its waited-for children.
double OwnCpu()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double ChildrenCpu()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The best wall time of the rounds and the CPU time of that round.
struct Timing {
    double seconds = 1e30;
    double cpu = 0;
    void Take(double wall, double used)
    {
        if (wall < seconds) {
            seconds = wall;
            cpu = used;
        }
    }
};

bool HaveProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

bool EnsureBsdtar()
{
    if (HaveProgram("bsdtar"))
        return true;
    std::puts("bsdtar is missing: installing libarchive-tools with apt-get");
    setenv("DEBIAN_FRONTEND", "noninteractive", 1);
    RunProgram({"apt-get", "install", "-y", "-q", "libarchive-tools"}, false);
    return HaveProgram("bsdtar");
}

struct TestSet {
    std::string root;                // folder of the files
    std::vector<std::string> paths;  // relative, '/' separators
    std::vector<std::string> names;  // member names, '\\' separators
    uint64_t bytes = 0;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& data, size_t size)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(data.data(), 1, size, out) != size || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// 1,000 text files and 1,000 random ones in 20 folders, 128 MiB each half.
TestSet BuildTestSet(const std::string& root)
{
    static const char* const words[] = {"archive", "sector",  "table", "stream",  "digest", "layer",
                                        "install", "patch",   "tome",  "version", "update", "block",
                                        "chunk",   "product", "file",  "folder",  "offset", "hash"};
    TestSet set;
    set.root = root;
    std::mt19937_64 random(12345);
    const uint64_t half = kTotal / 2, perHalf = kFiles / 2;
    std::vector<uint8_t> data;
    for (size_t i = 0; i < kFiles; ++i) {
        const bool text = i < perHalf;
        const size_t k = i % perHalf;
        // Sizes from 1/4 to 7/4 of the mean; the last file of each half takes the remainder.
        const uint64_t mean = half / perHalf;
        uint64_t size = mean / 4 + (uint64_t(k) * 7919 % perHalf) * (mean * 3 / 2) / perHalf;
        if (k == perHalf - 1) {
            uint64_t sum = 0;
            for (size_t j = 0; j + 1 < perHalf; ++j)
                sum += mean / 4 + (uint64_t(j) * 7919 % perHalf) * (mean * 3 / 2) / perHalf;
            size = half - sum;
        }
        data.resize(size);
        if (text) {
            size_t at = 0;
            while (at < size) {
                const uint64_t r = random();
                const char* word = words[r % 18];
                const size_t length = std::strlen(word);
                for (size_t c = 0; c < length && at < size; ++c)
                    data[at++] = uint8_t(word[c]);
                if (at < size)
                    data[at++] = (r >> 8) % 12 == 0 ? '\n' : ' ';
                if ((r >> 16) % 40 == 0)
                    for (int d = 0; d < 6 && at < size; ++d)
                        data[at++] = uint8_t('0' + (r >> (24 + d * 4)) % 10);
            }
        } else {
            for (size_t at = 0; at < size; at += 8) {
                const uint64_t r = random();
                std::memcpy(data.data() + at, &r, std::min<size_t>(8, size - at));
            }
        }
        const std::string folder = "d" + std::to_string(i % 20);
        const std::string name = std::string(text ? "text" : "random") + std::to_string(i) + (text ? ".txt" : ".bin");
        fs::create_directories(root + "/" + folder);
        WriteFile(root + "/" + folder + "/" + name, data, size);
        set.paths.push_back(folder + "/" + name);
        set.names.push_back(folder + "\\" + name);
        set.bytes += size;
    }
    return set;
}

uint64_t CreateArchive(const std::string& path, uint32_t limit, uint32_t unit = 16384)
{
    Vantrell::Util::CopyParams params;
    params.Init();
    params.io.blockSize = unit;
    params.io.value2 = limit;
    uint64_t archive = 0;
    if (!SFileCreateArchive(path.c_str(), &archive, params)) {
        std::fprintf(stderr, "cannot create %s (error %u)\n", path.c_str(), SFileGetLastError());
        std::exit(1);
    }
    return archive;
}

// Adds every file of the set, read from disk as bsdtar does.
void ArchiveSet(const TestSet& set, const std::string& path, bool compress, uint32_t unit)
{
    const uint64_t archive = CreateArchive(path, uint32_t(kFiles + 16), unit);
    std::vector<uint8_t> buffer(1 << 20);
    for (size_t i = 0; i < set.paths.size(); ++i) {
        const int in = open((set.root + "/" + set.paths[i]).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        fstat(in, &info);
        HSFile* file = nullptr;
        if (in < 0 || !SFileCreateFile(archive, set.names[i].c_str(), uint64_t(info.st_size),
                                       compress ? SFILE_FILE_COMPRESS : 0, &file)) {
            std::fprintf(stderr, "cannot add %s (error %u)\n", set.names[i].c_str(), SFileGetLastError());
            std::exit(1);
        }
        for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;)
            IOUnit::Write(file, buffer.data(), uint32_t(got));
        close(in);
        if (!SFileCloseFile(file)) {
            std::fprintf(stderr, "cannot finish %s (error %u)\n", set.names[i].c_str(), SFileGetLastError());
            std::exit(1);
        }
    }
    if (!SFileCloseArchive(archive)) {
        std::fprintf(stderr, "cannot close %s\n", path.c_str());
        std::exit(1);
    }
}

// Reads every file of the set through the library; the best round.
Timing ReadSet(const TestSet& set, const std::string& path)
{
    uint64_t archive = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        std::fprintf(stderr, "cannot open %s (error %u)\n", path.c_str(), SFileGetLastError());
        std::exit(1);
    }
    std::vector<uint8_t> buffer;
    Timing best;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        const double cpu = OwnCpu();
        uint64_t bytes = 0;
        for (const std::string& name : set.names) {
            HSFile* file = nullptr;
            if (!SFileOpenFile(archive, name.c_str(), 0, &file)) {
                std::fprintf(stderr, "cannot open %s (error %u)\n", name.c_str(), SFileGetLastError());
                std::exit(1);
            }
            const uint64_t size = uint64_t(SFileGetFileSize64(file));
            if (buffer.size() < size)
                buffer.resize(size);
            if (!SFileReadFile(file, buffer.data(), uint32_t(size), nullptr, 0)) {
                std::fprintf(stderr, "cannot read %s (error %u)\n", name.c_str(), SFileGetLastError());
                std::exit(1);
            }
            SFileCloseFile(file);
            bytes += size;
        }
        best.Take(Seconds(start), OwnCpu() - cpu);
        if (bytes != set.bytes) {
            std::fprintf(stderr, "read %llu bytes of %llu\n", (unsigned long long)bytes, (unsigned long long)set.bytes);
            std::exit(1);
        }
    }
    SFileCloseArchive(archive);
    return best;
}

// The same reads of the plain files: open, read whole into the same kind of buffer, close.
Timing ReadPlainSet(const TestSet& set)
{
    std::vector<uint8_t> buffer;
    Timing best;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        const double cpu = OwnCpu();
        uint64_t bytes = 0;
        for (const std::string& path : set.paths) {
            const int in = open((set.root + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            if (in < 0 || fstat(in, &info) != 0) {
                std::fprintf(stderr, "cannot open %s\n", path.c_str());
                std::exit(1);
            }
            const size_t size = size_t(info.st_size);
            if (buffer.size() < size)
                buffer.resize(size);
            size_t done = 0;
            for (ssize_t got; done < size && (got = read(in, buffer.data() + done, size - done)) > 0;)
                done += size_t(got);
            close(in);
            bytes += done;
        }
        best.Take(Seconds(start), OwnCpu() - cpu);
        if (bytes != set.bytes) {
            std::fprintf(stderr, "read %llu plain bytes of %llu\n", (unsigned long long)bytes,
                         (unsigned long long)set.bytes);
            std::exit(1);
        }
    }
    return best;
}

// The best round of the program, with its CPU time; `before` runs ahead of each round, untimed.
Timing TimeProgram(const std::vector<std::string>& args, const std::function<void()>& before = {})
{
    Timing best;
    for (int round = 0; round < kRounds; ++round) {
        if (before)
            before();
        const auto start = Clock::now();
        const double cpu = ChildrenCpu();
        if (RunProgram(args) != 0) {
            std::fprintf(stderr, "%s failed\n", args[0].c_str());
            return Timing{-1, 0};
        }
        best.Take(Seconds(start), ChildrenCpu() - cpu);
    }
    return best;
}

// Syncs the file, drops its pages from the system cache and reads it back once, so that its
// pages are the ones a sequential read brings in, whoever wrote it.
void Recache(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    static std::vector<uint8_t> scratch(1 << 20);
    while (read(fd, scratch.data(), scratch.size()) > 0) {
    }
    close(fd);
}

double MiBps(uint64_t bytes, double seconds)
{
    return double(bytes) / double(1 << 20) / seconds;
}

void Figure(const char* what, double ratio, double goal)
{
    std::printf("%-34s %6.2fx   (goal >= %.1fx: %s)\n", what, ratio, goal, ratio >= goal ? "met" : "NOT met");
}

// One pair's runs: both sides' timings, the ratio of each run (reference / ours).
struct PairRuns {
    std::vector<Timing> ours, reference;
    std::vector<double> ratios;
    void Add(const Timing& mine, const Timing& theirs)
    {
        ours.push_back(mine);
        reference.push_back(theirs);
        ratios.push_back(theirs.seconds / mine.seconds);
    }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianOf(const std::vector<Timing>& timings, double Timing::*field)
{
    std::vector<double> values;
    for (const Timing& timing : timings)
        values.push_back(timing.*field);
    return Median(values);
}

// Runs both sides once each, the first side alternating with the run number.
void MeasurePair(PairRuns* runs, int run, const std::function<Timing()>& ours, const std::function<Timing()>& reference)
{
    Timing mine, theirs;
    if (run % 2 == 0) {
        mine = ours();
        theirs = reference();
    } else {
        theirs = reference();
        mine = ours();
    }
    if (mine.seconds > 0 && theirs.seconds > 0)
        runs->Add(mine, theirs);
}

// The ratios of a pair's runs (min / median / max; the goal, if any, is judged by the median) and both
// sides' median wall and CPU times.
void Pair(const char* what, const PairRuns& runs, double goal)
{
    if (runs.ratios.empty())
        return;
    const double median = Median(runs.ratios);
    char verdict[64] = "for reference";
    if (goal > 0)
        std::snprintf(verdict, sizeof verdict, "goal >= %.1fx: %s", goal, median >= goal ? "met" : "NOT met");
    std::printf("%-36s min %.2fx  median %.2fx  max %.2fx  (%zu runs; %s)\n", what,
                *std::min_element(runs.ratios.begin(), runs.ratios.end()), median,
                *std::max_element(runs.ratios.begin(), runs.ratios.end()), runs.ratios.size(), verdict);
    std::printf("%-36s median wall %.3f / %.3f s, cpu %.3f / %.3f s (library / peer)\n", "",
                MedianOf(runs.ours, &Timing::seconds), MedianOf(runs.reference, &Timing::seconds),
                MedianOf(runs.ours, &Timing::cpu), MedianOf(runs.reference, &Timing::cpu));
}

// Opening (and closing) one named file of an archive of 100,000 entries.
void LookupBench(const std::string& work)
{
    const std::string path = work + "/lookup.tsr";
    std::vector<std::string> names;
    names.reserve(kLookupEntries);
    const auto building = Clock::now();
    {
        const uint64_t archive = CreateArchive(path, uint32_t(kLookupEntries + 16));
        for (size_t i = 0; i < kLookupEntries; ++i) {
            names.push_back("data\\group" + std::to_string(i % 97) + "\\entry" + std::to_string(i) + ".dat");
            HSFile* file = nullptr;
            const uint64_t value = i;
            if (!SFileCreateFile(archive, names.back().c_str(), sizeof value, 0, &file) ||
                !IOUnit::Write(file, &value, sizeof value) || !SFileCloseFile(file)) {
                std::fprintf(stderr, "cannot add %s (error %u)\n", names.back().c_str(), SFileGetLastError());
                std::exit(1);
            }
        }
        SFileCloseArchive(archive);
    }
    std::printf("built an archive of %zu entries in %.2f s\n", kLookupEntries, Seconds(building));

    uint64_t archive = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<size_t> order(400000);
    std::mt19937_64 random(7);
    for (size_t& index : order)
        index = random() % kLookupEntries;
    double best = 1e30;
    for (int round = 0; round < kLookupRounds; ++round) {
        const auto start = Clock::now();
        for (const size_t index : order) {
            HSFile* file = nullptr;
            if (!SFileOpenFile(archive, names[index].c_str(), 0, &file)) {
                std::fprintf(stderr, "cannot open %s\n", names[index].c_str());
                std::exit(1);
            }
            SFileCloseFile(file);
        }
        best = std::min(best, Seconds(start));
    }
    // The same names through archive 0 (every open archive), as most callers ask.
    const auto anyStart = Clock::now();
    for (const size_t index : order) {
        HSFile* file = nullptr;
        if (SFileOpenFile(0, names[index].c_str(), 0, &file))
            SFileCloseFile(file);
    }
    const double any = Seconds(anyStart);
    SFileCloseArchive(archive);
    const double micros = best / double(order.size()) * 1e6;
    std::printf("%-34s %6.2f us (goal < 5 us: %s)\n", "open one of 100,000 (+close)", micros,
                micros < 5 ? "met" : "NOT met");
    std::printf("%-34s %6.2f us\n", "  the same through archive 0", any / double(order.size()) * 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    std::string base = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const char* runsText = argc > 2 ? argv[2] : std::getenv("TESSAR_BENCH_RUNS");
    const int runs = std::clamp(runsText ? std::atoi(runsText) : 5, 1, 100);
    const char* only = std::getenv("TESSAR_BENCH_ONLY");
    const bool readsOnly = only && std::strcmp(only, "reads") == 0;
    std::string pattern = base + "/tessar-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    const bool bsdtar = EnsureBsdtar();
    if (!bsdtar)
        std::puts("bsdtar is not available: its figures are left out");

    auto started = Clock::now();
    const TestSet set = BuildTestSet(work + "/set");
    sync(); // so that writing the set back does not slow down the first measurement
    std::printf("test set: %zu files, %.1f MiB in %s (%.1f s)\n", set.paths.size(), double(set.bytes) / (1 << 20),
                set.root.c_str(), Seconds(started));

    // Creating.
    const std::string tsr = work + "/set-zlib.tsr", zip = work + "/set.zip", stored = work + "/set-stored.tsr";
    started = Clock::now();
    ArchiveSet(set, tsr, true, kUnit);
    const double createTsr = Seconds(started);
    double createZip = -1;
    sync();
    if (bsdtar) {
        started = Clock::now();
        const int status = RunProgram({"bsdtar", "--format", "zip", "--options", "zip:compression=deflate,zip:compression-level=6",
                                  "-cf", zip, "-C", set.root, "."});
        createZip = status == 0 ? Seconds(started) : -1;
        if (status != 0)
            std::puts("bsdtar could not create the zip");
    }
    std::printf("create zlib archive (library, %u KiB sectors)\n", kUnit >> 10);
    std::printf("create zlib archive (library)      %6.2f s  %7.1f MiB/s  %.1f MiB\n", createTsr,
                MiBps(set.bytes, createTsr), double(fs::file_size(tsr)) / (1 << 20));
    if (createZip > 0)
        std::printf("create zip (bsdtar, level 6)       %6.2f s  %7.1f MiB/s  %.1f MiB\n", createZip,
                    MiBps(set.bytes, createZip), double(fs::file_size(zip)) / (1 << 20));

    // The stored archive, for the stored reads.
    ArchiveSet(set, stored, false, kUnit);

    // The stored pair with the pages as the writers left them, for reference; then every
    // compared file's pages are brought in alike.
    PairRuns storedAsWritten;
    for (int run = 0; run < runs; ++run)
        MeasurePair(&storedAsWritten, run, [&] { return ReadSet(set, stored); }, [&] { return ReadPlainSet(set); });
    for (const std::string& path : set.paths)
        Recache(set.root + "/" + path);
    for (const std::string& path : {tsr, stored})
        Recache(path);
    if (createZip > 0)
        Recache(zip);

    // The pairs, run after run, the sides interleaved.
    const std::string out = work + "/out";
    const auto emptyOut = [&] {
        std::error_code ignored;
        fs::remove_all(out, ignored);
        fs::create_directories(out);
    };
    PairRuns extracting, reading, storedReads;
    for (int run = 0; run < runs; ++run) {
#ifdef VANTRELL_TSRTOOL
        // Extracting into an empty folder, each side a program of its own.
        if (createZip > 0 && !readsOnly)
            MeasurePair(&extracting, run, [&] { return TimeProgram({VANTRELL_TSRTOOL, "extract", tsr, out}, emptyOut); },
                        [&] { return TimeProgram({"bsdtar", "-xf", zip, "-C", out}, emptyOut); });
        emptyOut();
#endif
        if (createZip > 0)
            MeasurePair(&reading, run, [&] { return ReadSet(set, tsr); },
                        [&] { return TimeProgram({"bsdtar", "-xOf", zip}); });
        MeasurePair(&storedReads, run, [&] { return ReadSet(set, stored); }, [&] { return ReadPlainSet(set); });
        std::printf("run %d of %d done\n", run + 1, runs);
        std::fflush(stdout);
    }

    // The same reads with the library's default logical sector size, once, for reference.
    Timing readSmall;
    if (!readsOnly) {
        const std::string small = work + "/set-zlib-16k.tsr";
        started = Clock::now();
        ArchiveSet(set, small, true, 16384);
        const double createSmall = Seconds(started);
        Recache(small);
        readSmall = ReadSet(set, small);
        std::printf("zlib archive with 16 KiB sectors   create %.2f s (%.1f MiB), read %.3f s (%.1f MiB/s)\n",
                    createSmall, double(fs::file_size(small)) / (1 << 20), readSmall.seconds,
                    MiBps(set.bytes, readSmall.seconds));
        fs::remove(small);
    }

    std::puts("");
    std::puts("ratios: the peer's wall time / the library's");
    if (createZip > 0)
        Figure("creating: bsdtar time / library", createZip / createTsr, 1.0);
    Pair("extracting: bsdtar -xf / tsrtool", extracting, 1.5);
    Pair("reading: bsdtar -xOf / library", reading, 1.2);
    if (!reading.ratios.empty() && !readsOnly)
        Figure("  the same, 16 KiB sectors (once)", MedianOf(reading.reference, &Timing::seconds) / readSmall.seconds,
               1.2);
    Pair("stored reads: plain files / library", storedReads, 1.0);
    Pair("  the same, pages as written", storedAsWritten, 0);
    if (!readsOnly)
        LookupBench(work);

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
