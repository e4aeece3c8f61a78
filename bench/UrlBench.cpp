// Peer: the curl command-line program ("curl -s -o /dev/null"), on the same machine and URL.
// Work: one 256 MiB file from nginx on loopback (a sparse file, so the disk plays no part),
// fetched by Vantrell::URL::Download asynchronously (bytes counted and dropped on the URL
// thread) and by curl, alternating, 5 rounds; the medians give the throughput ratio
// (ours / curl, higher is better, goal at least 0.95).
#include "BenchSupport.h"

#include "Packages/URL/URL.h"
#include "System/Lock.h"
#include "TestSupport/TestServers.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kSize = 256ull << 20;

class CountingCallback : public Vantrell::URL::DownloadCallback {
public:
    CountingCallback() { Vantrell::Lock::EventCreate(&done_); }
    ~CountingCallback() override { Vantrell::Lock::EventDestroy(&done_); }
    bool OnData(const uint8_t*, int32_t length) override
    {
        received += static_cast<uint64_t>(length);
        return true;
    }
    void OnComplete(int32_t code) override
    {
        result = code;
        Vantrell::Lock::EventSignal(&done_);
    }
    void Wait() { Vantrell::Lock::EventWait(&done_); }

    uint64_t received = 0;
    int32_t result = -1;

private:
    Vantrell::Lock::Event done_;
};

} // namespace

int main()
{
    const fs::path root = fs::temp_directory_path() / ("urlbench_" + std::to_string(getpid()));
    fs::create_directories(root);
    std::ofstream(root / "big.bin").close();
    fs::resize_file(root / "big.bin", kSize);
    int status = 0;
    {
        TestSupport::NginxServer nginx(root.string());
        if (!nginx.Start()) {
            std::fprintf(stderr, "nginx did not start\n");
            fs::remove_all(root);
            return 1;
        }
        const std::string url = nginx.Url("/big.bin");
        std::vector<double> ours, theirs;
        for (int round = 0; round < 5; ++round) {
            CountingCallback callback;
            auto start = Vantrell::Bench::Clock::now();
            Vantrell::URL::Download(url.c_str(), &callback);
            callback.Wait();
            ours.push_back(Vantrell::Bench::Seconds(start));
            if (callback.result != 0 || callback.received != kSize) {
                std::fprintf(stderr, "download failed: result %d, %llu bytes\n", callback.result,
                             static_cast<unsigned long long>(callback.received));
                status = 1;
            }
            start = Vantrell::Bench::Clock::now();
            if (Vantrell::Bench::RunProgram({"curl", "-s", "-o", "/dev/null", url}) != 0)
                status = 1;
            theirs.push_back(Vantrell::Bench::Seconds(start));
            std::printf("round %d: ours %.3f s, curl %.3f s\n", round + 1, ours.back(), theirs.back());
        }
        const double mib = static_cast<double>(kSize) / (1 << 20);
        const double oursRate = mib / Vantrell::Bench::Median(ours);
        const double theirRate = mib / Vantrell::Bench::Median(theirs);
        const double ratio = oursRate / theirRate;
        std::printf("Download 256 MiB: ours %.0f MiB/s, curl %.0f MiB/s, ratio %.3f (goal 0.95 %s)\n", oursRate,
                    theirRate, ratio, ratio >= 0.95 ? "met" : "MISSED");
    }
    fs::remove_all(root);
    return status;
}
