// Peer: one curl run that fetches from nginx the same byte ranges that our make-local asked of
// it (read back from nginx's access log), over one connection (the ranges separated by --next),
// to /dev/null; a second ratio against the same run writing each range to a file, since ours
// stores every byte in the partial file.
// Work: a streamed archive (format 3, streaming layout) holding one 256 MiB file, primed, then
// SFileMakeLogicalLocal of the whole file with the wait flag into a fresh partial file. Each
// round also checks that the primed archive opened with no request. 5 rounds, alternating
// with the peer; the medians give the throughput ratio ours / curl (goal at least 0.9).
#include "BenchSupport.h"

#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Tessar/ArchivePrimer.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/LocalityHelper.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrArchive.h"
#include "System/Buffers.h"
#include "TestSupport/TestServers.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace Vantrell;
// Must stay a multiple of kPiece: WriteArchive declares kSize bytes but writes whole pieces, 256
// of 1 MiB here, so any other size would make the last write run past the declared end.
constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kPiece = 1u << 20;

// The file is generated piece by piece, so a single 1 MiB buffer is enough. The generator starts
// from a fixed value, which gives the same contents on each run.
bool WriteArchive(const std::string& path)
{
    Util::CopyParams params;
    params.Init();
    params.value2 = 0x8;          // the streaming layout
    params.io.blockSize = 16384;
    params.io.value1 = 16384;     // chunk digests: format 3
    uint64_t archive = 0;
    if (!SFileCreateArchive(path.c_str(), &archive, params))
        return false;
    HSFile* file = nullptr;
    bool ok = SFileCreateFile(archive, "big", kSize, 0, &file);
    std::vector<uint8_t> block(kPiece);
    uint32_t x = 1;
    for (uint64_t at = 0; ok && at < kSize; at += kPiece) {
        // x carries over from piece to piece, so the pieces differ. The top byte is taken because
        // the low bits of such a generator repeat after short periods.
        for (uint8_t& c : block) {
            x = x * 1103515245u + 12345u;
            c = uint8_t(x >> 24);
        }
        ok = IOUnit::Write(file, block.data(), kPiece);
    }
    // The close stands left of && so that it runs even after a failed write, while ok still
    // carries the earlier failure into the result.
    ok = SFileCloseFile(file) && ok;
    return SFileCloseArchive(archive) && ok;
}

// Opens the finished archive just long enough to learn where its header ends and its data stops,
// then builds the primer from the raw file: the header, and the tail from the end of the data to
// the end of the file.
bool WritePrimer(const std::string& archivePath, const std::string& primerPath)
{
    uint64_t archive = 0;
    if (!SFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return false;
    Tessar::TsrArchive* opened = GetArchivePtr(archive, false);
    // Both values are copied out before the archive is closed. A null pointer leaves header at 0,
    // which the check before Build turns into a failure.
    const uint64_t header = opened ? opened->header.headerSize : 0;
    // Rounded down to a 16384-byte boundary, the block size set in WriteArchive: a dataEnd of
    // 40000 gives 32768, so the primer covers the whole block in which the data ends.
    const uint64_t tables = opened ? opened->header.dataEnd / 16384 * 16384 : 0;
    SFileCloseArchive(archive);
    std::ifstream in(archivePath, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> primer;
    if (!header || !Tessar::ArchivePrimer::Build(bytes, {{0, header}, {tables, bytes.size()}}, 1, &primer))
        return false;
    // The temporary stream closes at the end of this statement, so the primer is flushed before
    // main extracts it.
    std::ofstream(primerPath, std::ios::binary).write(reinterpret_cast<const char*>(primer.data()),
                                                      std::streamsize(primer.size()));
    return true;
}

// The "bytes=a-b" ranges of the archive's requests from the given log line on.
std::vector<std::string> ServedRanges(const std::vector<std::string>& log, size_t from)
{
    std::vector<std::string> ranges;
    for (size_t i = from; i < log.size(); ++i) {
        const size_t at = log[i].find("bytes=");
        // The space after the name keeps out longer names. The text after "bytes=" up to the next
        // quote is kept, so bytes=0-16383" yields 0-16383, the form that curl's -r takes.
        if (log[i].rfind("GET /a.tsr ", 0) == 0 && at != std::string::npos)
            ranges.push_back(log[i].substr(at + 6, log[i].find('"', at) - at - 6));
    }
    return ranges;
}

} // namespace

int main()
{
    const fs::path root = fs::temp_directory_path() / ("localitybench_" + std::to_string(getpid()));
    const fs::path served = root / "served";
    const fs::path data = root / "data";
    fs::create_directories(served);
    int status = 0;
    if (!WriteArchive((served / "a.tsr").string()) ||
        !WritePrimer((served / "a.tsr").string(), (root / "a.tsr.primer").string())) {
        std::fprintf(stderr, "the archive or its primer could not be written\n");
        fs::remove_all(root);
        return 1;
    }
    {
        // The enclosing block ends this object's life before the folder it serves is removed.
        TestSupport::NginxServer nginx(served.string());
        if (!nginx.Start()) {
            std::fprintf(stderr, "nginx did not start\n");
            fs::remove_all(root);
            return 1;
        }
        const std::string manifest = (root / "bench.mfil").string();
        // The size is read from the archive itself, since it exceeds kSize by the header and
        // tables.
        std::ofstream(manifest) << "version=2\nserver=s\n\tlocation=" << nginx.Url("/") << "\n"
                                << "file=a.tsr\n\tname=a.tsr\n\tsize=" << fs::file_size(served / "a.tsr")
                                << "\n\tfileversion=1\n";
        std::vector<double> ours, curl, curlFiles;
        for (int round = 0; round < 5 && status == 0; ++round) {
            // Without a fresh folder the partial file of the previous round would already hold the
            // data and nothing would be fetched. This also drops the files curl wrote.
            fs::remove_all(data);
            fs::create_directories(data);
            if (!InitializeStreaming(manifest.c_str(), data.c_str(), nullptr, nullptr)) {
                std::fprintf(stderr, "streaming did not start\n");
                status = 1;
                break;
            }
            System_Tessar::SetProcessSwitch(false);
            const std::string path = (data / "a.tsr").string();
            Tessar::ArchivePrimer primer;
            // The primer goes to the very path opened next, so it has to be extracted first. A
            // failure here or below sets status, which lets this round finish but prevents
            // another.
            status |= primer.Extract((root / "a.tsr.primer").c_str(), path.c_str()) ? 0 : 1;
            // Counted after streaming has started, so that requests made during startup are not
            // blamed on the open.
            const size_t before = nginx.AccessLog().size();
            uint64_t archive = 0;
            status |= SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive) ? 0 : 1;
            const size_t opened = nginx.AccessLog().size();
            if (opened != before) {
                std::fprintf(stderr, "the primed open made %zu requests\n", opened - before);
                status = 1;
            }
            Streaming::FetchResult result;
            auto start = Bench::Clock::now();
            // && binds tighter than ?:, so a false return and a nonzero result code both count as
            // failure.
            status |= SFileMakeLogicalLocal(archive, "big", nullptr, 0, int64_t(kSize), true, &result, nullptr, 0) &&
                              result.code == 0
                          ? 0
                          : 1;
            ours.push_back(Bench::Seconds(start));
            // Checked after the time is taken, so the check does not add to our figure.
            status |= SFileIsLogicalLocal(archive, "big", nullptr, 0, int64_t(kSize)) ? 0 : 1;
            SFileCloseArchive(archive);
            System_Tessar::SetProcessSwitch(true);
            Streaming::ShutdownStreaming();
            const std::vector<std::string> log = nginx.AccessLog();
            // Starting at opened leaves out whatever the log held before the make-local.
            const std::vector<std::string> ranges = ServedRanges(log, opened);

            std::vector<std::string> args{"curl"};
            for (const std::string& range : ranges) {
                // False for the first range, so --next stands between groups. It resets options
                // such as -o and -r, hence their repetition for each range.
                if (args.size() > 1)
                    args.push_back("--next");
                args.insert(args.end(), {"-s", "-o", "/dev/null", "-r", range, nginx.Url("/a.tsr")});
            }
            start = Bench::Clock::now();
            // No ranges means there is nothing to compare: the round fails without starting curl.
            status |= ranges.empty() || Bench::RunProgram(args) != 0 ? 1 : 0;
            curl.push_back(Bench::Seconds(start));
            // Reuses the same command with each /dev/null replaced by range0, range1 and so on; k
            // advances on a match, i on each argument.
            for (size_t i = 0, k = 0; i < args.size(); ++i)
                if (args[i] == "/dev/null")
                    args[i] = (data / ("range" + std::to_string(k++))).string();
            start = Bench::Clock::now();
            status |= Bench::RunProgram(args) != 0 ? 1 : 0;
            curlFiles.push_back(Bench::Seconds(start));
            std::printf("round %d: ours %.3f s, curl %.3f s, curl to files %.3f s (%zu ranges, primed open: %zu "
                        "requests)\n",
                        round + 1, ours.back(), curl.back(), curlFiles.back(), ranges.size(), opened - before);
        }
        if (!ours.empty() && !curl.empty()) {
            std::vector<double> ratios;
            // Both sides move the same ranges, so throughput ours / curl is the inverse ratio of
            // times: curl 0.9 s against ours 1.0 s gives 0.9.
            for (size_t i = 0; i < std::min(ours.size(), curl.size()); ++i)
                ratios.push_back(curl[i] / ours[i]);
            // The headline figure divides the two medians, while min and max come from the rounds'
            // own ratios. Missing the goal is printed but leaves the exit status alone.
            const double ratio = Bench::Median(curl) / Bench::Median(ours);
            std::printf("Make local 256 MiB: throughput ours / curl %.3f (min %.3f, max %.3f; goal 0.9 %s)\n", ratio,
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()), ratio >= 0.9 ? "met" : "MISSED");
            std::printf("Make local 256 MiB: throughput ours / curl writing files %.3f\n",
                        Bench::Median(curlFiles) / Bench::Median(ours));
        }
    }
    fs::remove_all(root);
    return status;
}
