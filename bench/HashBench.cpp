// Throughput of the core library's MD5 and SHA-1 against OpenSSL's EVP digests on 16 KiB and
// 1 MiB buffers. After the usual table it prints, for each digest and size, the ratio of our
// throughput to OpenSSL's (median over the repetitions; 5 unless --benchmark_repetitions says).
//
//   build/bench/HashBench [--benchmark_repetitions=N] [--benchmark_enable_random_interleaving=true]
#include "System/Hash.h"
#include "System/HashDetail.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace Vantrell;

namespace {

// Built on the first call and then shared, so setting it up costs the timed loops nothing. The
// fixed seed gives every run the same bytes. It holds 1 MiB, the largest size registered below; a
// larger one would read past its end.
const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(1 << 20);
        std::mt19937 generator(42);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(generator());
        return bytes;
    }();
    return data;
}

void OursMD5(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* data = Data().data();
    uint8_t digest[16];
    for (auto _ : state) {
        Hash::MD5(digest, data, size);
        // Makes the digest count as used, so the compiler cannot drop the work being timed.
        benchmark::DoNotOptimize(digest);
    }
    // The library turns this total into the bytes_per_second counter, which is what the reporter
    // collects; without it the benchmark would have no sample and no row in the ratio table.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OursSHA1(benchmark::State& state, Hash::Detail::SHA1Implementation which)
{
    // The choice stays in force outside this function, so it is made before the timed loop, and
    // the returned value tells which implementation is really in use.
    const auto used = Hash::Detail::SelectSHA1Implementation(which);
    // Skipping prevents one implementation's speed from being listed under another's name. The
    // reporter ignores runs with an error, so the row is then left out.
    if (which != Hash::Detail::SHA1Implementation::Automatic && used != which) {
        state.SkipWithError("implementation not available");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* data = Data().data();
    uint8_t digest[20];
    for (auto _ : state) {
        Hash::SHA1(digest, data, size);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // Puts the automatic choice back, so that later users of SHA-1 do not inherit this one.
    Hash::Detail::SelectSHA1Implementation(Hash::Detail::SHA1Implementation::Automatic);
}

// Init, update and final on a reused context with a digest fetched once, so that OpenSSL pays
// no per-call algorithm lookup.
void OpenSSLDigest(benchmark::State& state, const char* name)
{
    // The digest and the context are made once, outside the timed loop, and are freed by this
    // function after it.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* data = Data().data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    for (auto _ : state) {
        // Needed in every iteration, because a finalised context must be initialised again before
        // it takes more data.
        EVP_DigestInit_ex(context, md, nullptr);
        EVP_DigestUpdate(context, data, size);
        EVP_DigestFinal_ex(context, digest, &digestSize);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
}

void Lookup3(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* data = Data().data();
    for (auto _ : state) {
        // Both values start from zero each time, so every iteration does the same work.
        uint32_t c = 0, b = 0;
        Lookup3Hash(data, size, &c, &b);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void FileChecksum(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* data = Data().data();
    for (auto _ : state) {
        // A fresh record per iteration, with its MD5 state initialised before the update; that
        // small set-up is part of the measured time. No final step follows, so none is included.
        Hash::FileChecksum record{};
        Hash::MD5Init(&record.md5);
        Hash::FileChecksum::Update(&record, data, size);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// PrintRatios looks these sizes up by their text, "16384" and "1048576", so a change here has to
// be made there as well.
#define SIZES Arg(16 << 10)->Arg(1 << 20)
BENCHMARK(OursMD5)->SIZES;
// The second macro argument becomes part of the name, here "OpenSSLDigest/MD5", and the size
// follows it. The names in PrintRatios must match exactly.
BENCHMARK_CAPTURE(OpenSSLDigest, MD5, "MD5")->SIZES;
BENCHMARK_CAPTURE(OursSHA1, Automatic, Hash::Detail::SHA1Implementation::Automatic)->SIZES;
BENCHMARK_CAPTURE(OursSHA1, Portable, Hash::Detail::SHA1Implementation::Portable)->SIZES;
BENCHMARK_CAPTURE(OpenSSLDigest, SHA1, "SHA1")->SIZES;
BENCHMARK(Lookup3)->SIZES;
BENCHMARK(FileChecksum)->SIZES;

// For each digest and size, the ratio of our median throughput to OpenSSL's (a higher ratio
// is better).
void PrintRatios(const Bench::SampleReporter& reporter)
{
    const struct {
        const char* label;
        const char* ours;
        const char* theirs;
        // The lowest acceptable ratio, where 0 means no goal.
        double goal;
    } pairs[] = {
        {"MD5", "OursMD5", "OpenSSLDigest/MD5", 0.95},
        {"SHA-1", "OursSHA1/Automatic", "OpenSSLDigest/SHA1", 0.90},
        {"SHA-1 portable", "OursSHA1/Portable", "OpenSSLDigest/SHA1", 0.0},
    };
    std::printf("\nThroughput ours / OpenSSL (median of repetitions)\n");
    std::printf("%-16s %8s %10s %10s %7s %s\n", "digest", "size", "ours MB/s", "ossl MB/s", "ratio", "goal");
    for (const auto& pair : pairs) {
        for (const char* size : {"16384", "1048576"}) {
            // The full key is, for example, "OursMD5/16384". A benchmark that was filtered out or
            // skipped gives 0, and the check below then drops the row and avoids dividing by zero.
            const double ours = reporter.Median(std::string(pair.ours) + "/" + size);
            const double theirs = reporter.Median(std::string(pair.theirs) + "/" + size);
            if (ours <= 0 || theirs <= 0)
                continue;
            // With 460 MB/s against 500 MB/s the ratio is 0.92, which meets the SHA-1 goal of 0.90
            // but misses the MD5 goal of 0.95.
            const double ratio = ours / theirs;
            std::printf("%-16s %8s %10.1f %10.1f %7.3f %s\n", pair.label, size, ours / 1e6, theirs / 1e6, ratio,
                        pair.goal == 0 ? "-" : (ratio >= pair.goal ? "met" : "MISSED"));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!Bench::Initialize(argc, argv))
        return 1;
    Bench::SampleReporter reporter(Bench::SampleReporter::Measure::BytesPerSecond);
    // The reporter must be the one passed here, as PrintRatios reads the samples it gathers during
    // the run.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
