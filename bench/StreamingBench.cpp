// Peers: for a cold read, one curl run that fetches the same 1 MiB ranges from nginx over one
// connection (the ranges separated by --next) and writes them into a file on the same disk, as
// the streamed read writes its partial file; for a warm read, a plain read of an ordinary file
// through the POSIX layer.
// Work: a 256 MiB file served by nginx on loopback, read through the streaming layer in 1 MiB
// File::ReadEx pieces into fresh partial files (cold, plain and chunk-digest layouts), and
// again with every block present (warm, the fastest of three reads on either side). 5 rounds
// (or the count given as the first argument), the two sides taking turns at going first; each
// round gives its ratios, printed as min / median / max: cold throughput ours / curl (goal at
// least 0.9), warm time ours / plain (goal at most 1.1).
#include "BenchSupport.h"

#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "System/File.h"
#include "System/Hash.h"
#include "System/Strings.h"
#include "TestSupport/TestServers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace Vantrell;
constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kPiece = 1u << 20;
constexpr int32_t kMd5 = 16384;

void WriteSource(const fs::path& plain, const fs::path& digests)
{
    std::string block(kPiece, '\0');
    uint32_t x = 1;
    for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    std::ofstream out(plain, std::ios::binary);
    std::ofstream stored(digests, std::ios::binary);
    for (uint64_t at = 0; at < kSize; at += kPiece) {
        block[0] = char(at >> 20); // no two pieces alike
        out.write(block.data(), kPiece);
        for (uint32_t chunk = 0; chunk < kPiece; chunk += kMd5) {
            uint8_t digest[16];
            Hash::MD5(digest, block.data() + chunk, kMd5);
            char hex[33];
            for (int i = 0; i < 16; ++i) {
                hex[2 * i] = String::HexDigit(digest[i] >> 4);
                hex[2 * i + 1] = String::HexDigit(digest[i]);
            }
            stored.write(block.data() + chunk, kMd5);
            stored.write(hex, 32);
        }
    }
}

// Reads the whole file in 1 MiB pieces; false on any short read.
bool ReadAll(const std::string& path, std::vector<char>& buffer)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kModeReadExisting, &handle))
        return false;
    bool ok = true;
    for (uint64_t at = 0; at < kSize && ok; at += kPiece) {
        uint32_t length = kPiece;
        ok = File::ReadEx(handle, buffer.data(), int64_t(at), &length) && length == kPiece;
    }
    File::Close(handle);
    return ok;
}

std::vector<std::string> CurlRanges(const std::string& url)
{
    std::vector<std::string> args{"curl"};
    for (uint64_t at = 0; at < kSize; at += kPiece) {
        if (at)
            args.push_back("--next");
        args.insert(args.end(), {"-s", "-r", std::to_string(at) + "-" + std::to_string(at + kPiece - 1), url});
    }
    return args;
}

// Every timed part starts with no dirty pages of an earlier part left to write back, so that
// neither side pays for the other's writes.
Bench::Clock::time_point Settled()
{
    ::sync();
    return Bench::Clock::now();
}

// A read from the page cache takes a few tens of milliseconds: the fastest of three runs.
template <class Read>
double Fastest(Read read, int& status)
{
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Settled();
        status |= read() ? 0 : 1;
        const double seconds = Bench::Seconds(start);
        best = run == 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

void PrintSpread(const char* what, std::vector<double> ratios, const char* goal)
{
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: %.3f / %.3f / %.3f (min / median / max over %zu rounds)%s\n", what, ratios.front(),
                Bench::Median(ratios), ratios.back(), ratios.size(), goal);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path root = fs::temp_directory_path() / ("streamingbench_" + std::to_string(getpid()));
    const fs::path served = root / "served";
    const fs::path data = root / "data";
    fs::create_directories(served);
    WriteSource(served / "plain.bin", served / "digest.bin");
    int status = 0;
    {
        TestSupport::NginxServer nginx(served.string());
        if (!nginx.Start()) {
            std::fprintf(stderr, "nginx did not start\n");
            fs::remove_all(root);
            return 1;
        }
        const std::string manifest = (root / "bench.mfil").string();
        std::ofstream(manifest) << "version=2\ntransport=chunks\n\tmd5size=16384\n\tsplitsize=0\n"
                                << "server=s\n\tlocation=" << nginx.Url("/") << "\n"
                                << "file=plain.bin\n\tname=plain.bin\n\tsize=" << kSize << "\n\tfileversion=1\n"
                                << "file=digest.bin\n\tname=digest.bin\n\tsize=" << kSize
                                << "\n\tfileversion=1\n\ttransportitem=chunks\n";
        std::vector<char> buffer(kPiece);
        std::vector<double> coldPlain, coldDigest, curl, warm, plainRead;
        const std::vector<std::string> curlArgs = CurlRanges(nginx.Url("/plain.bin"));
        // The peer's part: curl writing the ranges into a file, then the plain read.
        auto peer = [&] {
            auto start = Settled();
            status |= Bench::RunProgram(curlArgs, true, (root / "curl.bin").c_str()) == 0 ? 0 : 1;
            curl.push_back(Bench::Seconds(start));
            fs::remove(root / "curl.bin");
            plainRead.push_back(Fastest([&] { return ReadAll((served / "plain.bin").string(), buffer); }, status));
        };
        for (int round = 0; round < rounds; ++round) {
            // The two sides take turns at going first, so neither always meets a cold page cache.
            if (round % 2)
                peer();
            fs::remove_all(data);
            fs::create_directories(data);
            if (!InitializeStreaming(manifest.c_str(), data.c_str(), nullptr, nullptr)) {
                std::fprintf(stderr, "streaming did not start\n");
                status = 1;
                break;
            }
            auto start = Settled();
            status |= ReadAll((data / "plain.bin").string(), buffer) ? 0 : 1;
            coldPlain.push_back(Bench::Seconds(start));
            start = Settled();
            status |= ReadAll((data / "digest.bin").string(), buffer) ? 0 : 1;
            coldDigest.push_back(Bench::Seconds(start));
            warm.push_back(Fastest([&] { return ReadAll((data / "plain.bin").string(), buffer); }, status));
            Streaming::ShutdownStreaming();
            if (round % 2 == 0)
                peer();
            std::printf("round %d: cold %.3f s (digests %.3f s), curl %.3f s, warm %.3f s, plain %.3f s\n", round + 1,
                        coldPlain.back(), coldDigest.back(), curl.back(), warm.back(), plainRead.back());
        }
        if (!coldPlain.empty()) {
            std::vector<double> cold, digest, warmRatio;
            for (size_t i = 0; i < std::min(coldPlain.size(), curl.size()); ++i) {
                cold.push_back(curl[i] / coldPlain[i]);
                digest.push_back(curl[i] / coldDigest[i]);
                warmRatio.push_back(warm[i] / plainRead[i]);
            }
            PrintSpread("Cold 256 MiB in 1 MiB reads, throughput ours / curl", cold, " (goal at least 0.9)");
            PrintSpread("Cold, chunk-digest layout, throughput ours / curl", digest, "");
            PrintSpread("Warm 256 MiB in 1 MiB reads, time ours / plain file", warmRatio, " (goal at most 1.1)");
        }
    }
    fs::remove_all(root);
    return status;
}
