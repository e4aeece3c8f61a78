// File stack overhead: a 256 MiB file written and read in 1 MiB requests through the file
// stack and with plain pwrite/pread, and a copy of it through the stack against `cp`.
// Runs interleaved rounds and prints the median and best times and their ratios.
//
//   FileBench [folder] [rounds]     (folder default /tmp, rounds default 7)
#include "BenchSupport.h"
#include "System/File.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Vantrell;

namespace {

// Must stay a multiple of kRequest, since the loops below transfer whole requests only: 256 MiB
// over 1 MiB makes 256 calls.
constexpr uint64_t kFileSize = 256ull << 20;
constexpr uint32_t kRequest = 1u << 20;

using Bench::Clock;
using Bench::Median;
using Bench::Seconds;

// The list must not be empty, because the result of min_element is dereferenced; main runs at
// least one round for that reason.
double Best(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

// Ends the whole run, since a time taken from a partly failed transfer would spoil the comparison.
// Being noreturn, it lets callers carry on after a check without an error path.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "FileBench: %s failed (file error %d)\n", what, File::GetLastError());
    std::exit(1);
}

// The time covers opening, truncating and closing as well as the 256 writes, each of the same 1
// MiB buffer. A short write counts as a failure, so a finished run has moved every byte.
double PlainWrite(const std::string& path, const std::vector<char>& data)
{
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("open");
    for (uint64_t offset = 0; offset < kFileSize; offset += kRequest)
        if (::pwrite(fd, data.data(), kRequest, static_cast<off_t>(offset)) != kRequest)
            Fail("pwrite");
    ::close(fd);
    return Seconds(start);
}

// Follows the same steps as PlainWrite, with open and close inside the timed part, so whatever the
// stack does in either is charged to it.
double StackWrite(const std::string& path, const std::vector<char>& data)
{
    const auto start = Clock::now();
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kModeCreateWrite, &handle))
        Fail("File::Open");
    for (uint64_t offset = 0; offset < kFileSize; offset += kRequest)
        if (!File::WriteExBuffer(handle, data.data(), static_cast<int64_t>(offset), kRequest))
            Fail("File::WriteExBuffer");
    File::Close(handle);
    return Seconds(start);
}

// Every request overwrites the same buffer, so memory use stays at 1 MiB and the contents are not
// compared.
double PlainRead(const std::string& path, std::vector<char>& buffer)
{
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("open");
    for (uint64_t offset = 0; offset < kFileSize; offset += kRequest)
        if (::pread(fd, buffer.data(), kRequest, static_cast<off_t>(offset)) != kRequest)
            Fail("pread");
    ::close(fd);
    return Seconds(start);
}

// The counterpart of PlainRead, with the same offsets and request size, so the two times differ
// only by the way the calls are made.
double StackRead(const std::string& path, std::vector<char>& buffer)
{
    const auto start = Clock::now();
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kModeReadExisting, &handle))
        Fail("File::Open");
    for (uint64_t offset = 0; offset < kFileSize; offset += kRequest)
        if (!File::ReadExactEx(handle, buffer.data(), static_cast<int64_t>(offset), kRequest))
            Fail("File::ReadExactEx");
    File::Close(handle);
    return Seconds(start);
}

// The old target is removed before the clock starts, so each copy creates a new file and the
// deletion is not timed.
double StackCopy(const std::string& source, const std::string& target)
{
    ::unlink(target.c_str());
    const auto start = Clock::now();
    if (!File::Copy(source.c_str(), target.c_str(), true))
        Fail("File::Copy");
    return Seconds(start);
}

// The time includes starting the cp process and waiting for it. Passing false for quiet leaves
// cp's own error messages visible.
double SystemCopy(const std::string& source, const std::string& target)
{
    ::unlink(target.c_str());
    const auto start = Clock::now();
    if (Bench::RunProgram({"cp", source, target}, false) != 0)
        Fail("cp");
    return Seconds(start);
}

// Time per request of small cached reads: the stack's own cost per request shows as the
// difference, free of the noise of moving 256 MiB.
void RequestOverhead(const std::string& path)
{
    // The offsets wrap after 1024 requests, so all reads fall in the first 4 MiB of the file and
    // soon come from the page cache: i = 1025 reads at offset 4096.
    constexpr int kCount = 200000;
    constexpr uint32_t kSmall = 4096;
    char small[kSmall];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    File::Handle* handle = nullptr;
    if (fd < 0 || !File::Open(path.c_str(), File::kModeReadExisting, &handle))
        Fail("open");
    // Larger than any real time, so the first round always replaces them; after that the fastest
    // of the five rounds is kept, as the one least disturbed.
    double plainNs = 1e30, stackNs = 1e30;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kCount; ++i)
            if (::pread(fd, small, kSmall, static_cast<off_t>(i % 1024) * kSmall) != kSmall)
                Fail("pread");
        // Seconds for the whole loop become nanoseconds per request: 0.1 s for 200000 reads is 500
        // ns.
        plainNs = std::min(plainNs, Seconds(start) * 1e9 / kCount);
        start = Clock::now();
        for (int i = 0; i < kCount; ++i)
            if (!File::ReadExactEx(handle, small, static_cast<int64_t>(i % 1024) * kSmall, kSmall))
                Fail("File::ReadExactEx");
        stackNs = std::min(stackNs, Seconds(start) * 1e9 / kCount);
    }
    ::close(fd);
    File::Close(handle);
    std::printf("4 KiB cached reads: pread %.0f ns, file stack %.0f ns: %.0f ns per request through the stack\n",
                plainNs, stackNs, stackNs - plainNs);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string root = argc > 1 ? argv[1] : "/tmp";
    // A count of zero, a negative one or text that is no number becomes 1, which keeps the sample
    // lists from being empty.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::string folder = root + "/FileBench_XXXXXX";
    if (!::mkdtemp(folder.data()))
        Fail("mkdtemp");
    const std::string plainPath = folder + "/plain.bin";
    const std::string stackPath = folder + "/stack.bin";
    const std::string copyStack = folder + "/copy-stack.bin";
    const std::string copySystem = folder + "/copy-cp.bin";

    std::vector<char> data(kRequest);
    // The multiplication comes before the shift and wraps at 32 bits, so each byte is the top
    // eight bits of the product: i = 1 gives 0x9E. The data is thus varied, yet the same in every
    // run.
    for (uint32_t i = 0; i < kRequest; ++i)
        data[i] = static_cast<char>(i * 2654435761u >> 24);
    std::vector<char> buffer(kRequest);

    // One untimed pass of each, so that every round starts from the same cache state.
    PlainWrite(plainPath, data);
    StackWrite(stackPath, data);
    StackCopy(stackPath, copyStack);
    SystemCopy(stackPath, copySystem);
    ::sync();

    // Each measurement starts with no dirty pages waiting (an untimed sync), and the order
    // of the two sides alternates from round to round.
    auto settled = [](double seconds) {
        ::sync();
        // The argument is evaluated before this body runs, so the measured function has already
        // stopped its clock when the sync begins.
        return seconds;
    };
    std::vector<double> plainWrite, stackWrite, plainRead, stackRead, stackCopy, systemCopy;
    for (int round = 0; round < rounds; ++round) {
        // The two sides also trade files, so that neither keeps the better-placed one.
        const bool plainFirst = round % 2 == 0;
        // In round 0 each side uses the file named after it; in round 1 the plain calls work on
        // stack.bin and the stack on plain.bin.
        const std::string& plainFile = plainFirst ? plainPath : stackPath;
        const std::string& stackFile = plainFirst ? stackPath : plainPath;
        for (int side = 0; side < 2; ++side) {
            // True for the plain side's turn: in even rounds that is side 0, in odd rounds side 1.
            // Each side therefore runs exactly once per round.
            if ((side == 0) == plainFirst) {
                plainWrite.push_back(settled(PlainWrite(plainFile, data)));
                // Reads the file just written. The sync wrote its pages out but did not drop them,
                // so this mostly measures call and memory copy costs, not the disk.
                plainRead.push_back(PlainRead(plainFile, buffer));
                systemCopy.push_back(settled(SystemCopy(plainPath, copySystem)));
            } else {
                stackWrite.push_back(settled(StackWrite(stackFile, data)));
                stackRead.push_back(StackRead(stackFile, buffer));
                // Both copies take plain.bin as their source, whichever side wrote it last, and
                // differ only in the target.
                stackCopy.push_back(settled(StackCopy(plainPath, copyStack)));
            }
        }
    }

    const double mib = static_cast<double>(kFileSize) / (1 << 20);
    // Throughput comes from the time: 256 MiB in 0.128 s is 2000 MiB/s. The best figure is the
    // shortest time.
    auto line = [&](const char* name, const std::vector<double>& seconds) {
        std::printf("%-20s median %7.1f ms %6.0f MiB/s   best %7.1f ms %6.0f MiB/s\n", name, Median(seconds) * 1000,
                    mib / Median(seconds), Best(seconds) * 1000, mib / Best(seconds));
    };
    // These are ratios of times, stack over reference, so a value below 1 means the stack was
    // faster. The goal is only printed next to them, not checked.
    auto ratio = [&](const char* name, const std::vector<double>& a, const std::vector<double>& b, const char* goal) {
        std::printf("ratio %-18s median %.3f   best %.3f   (goal %s)\n", name, Median(a) / Median(b), Best(a) / Best(b),
                    goal);
    };
    std::printf("256 MiB in 1 MiB requests, %d rounds, folder %s\n", rounds, root.c_str());
    line("write: pwrite", plainWrite);
    line("write: file stack", stackWrite);
    line("read: pread", plainRead);
    line("read: file stack", stackRead);
    line("copy: cp", systemCopy);
    line("copy: file stack", stackCopy);
    ratio("write stack/plain", stackWrite, plainWrite, "<= 1.05");
    ratio("read stack/plain", stackRead, plainRead, "<= 1.05");
    ratio("copy stack/cp", stackCopy, systemCopy, "<= 1.00");

    // Needs plain.bin, so it comes before the clean-up.
    RequestOverhead(plainPath);

    // rmdir removes only an empty folder, so the files go first.
    for (const std::string& path : {plainPath, stackPath, copyStack, copySystem})
        ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return 0;
}
