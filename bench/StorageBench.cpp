// Partial-file write throughput: 1 GiB written through PartialFile::WriteBlocks (with the
// shared bitfield factory installed, as in the agent) in 16 KiB blocks and again in 1 MiB runs,
// against pwrite of the same blocks into a preallocated plain file in the same folder.
// Each timed phase starts after sync(), so that neither side pays for the other's writeback.
// Runs interleaved rounds and prints the median throughput of each and their ratio (goal:
// at least 0.9).
//
//   StorageBench [folder] [rounds] [MiB]     (defaults /tmp, 6, 1024)
#include "BenchSupport.h"
#include "Packages/Storage/Bitfield.h"
#include "Packages/Storage/PartialFile.h"
#include "System/File.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Vantrell;
using Bench::Clock;
using Bench::Median;
using Bench::Seconds;

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "StorageBench: %s failed (file error %d)\n", what, File::GetLastError());
    std::exit(1);
}

double WritePartial(const std::string& path, int64_t size, uint32_t request, const std::vector<uint8_t>& data)
{
    ::unlink(path.c_str());
    std::unique_ptr<Storage::PartialFile> file(Storage::PartialFile::Open(File::GetStack(), path.c_str(), size, 1, nullptr));
    if (!file)
        Fail("PartialFile::Open");
    ::sync();
    const Clock::time_point start = Clock::now();
    for (int64_t offset = 0; offset < size; offset += request)
        if (!file->WriteBlocks(data.data(), offset, request))
            Fail("WriteBlocks");
    // The bitfield's own flush (every 28 s while writing, and at close) syncs the data first;
    // it is left out here as the peer syncs nothing.
    const double seconds = Seconds(start);
    file.reset();
    ::unlink(path.c_str());
    return double(size) / seconds;
}

double WritePlain(const std::string& path, int64_t size, uint32_t request, const std::vector<uint8_t>& data)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::posix_fallocate(fd, 0, size) != 0)
        Fail("plain preallocation");
    ::sync();
    const Clock::time_point start = Clock::now();
    for (int64_t offset = 0; offset < size; offset += request)
        if (::pwrite(fd, data.data(), request, offset) != ssize_t(request))
            Fail("pwrite");
    const double seconds = Seconds(start);
    ::close(fd);
    ::unlink(path.c_str());
    return double(size) / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
    const int64_t size = (argc > 3 ? std::atoll(argv[3]) : 1024) << 20;
    Storage::InstallSharedFactory();
    const std::string partial = folder + "/storagebench_" + std::to_string(::getpid()) + ".partial";
    const std::string plain = folder + "/storagebench_" + std::to_string(::getpid()) + ".plain";
    std::vector<uint8_t> data(1u << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31);

    for (uint32_t request : {Storage::kBlockSize, 1u << 20}) {
        std::vector<double> ours, peer;
        // The order alternates: whichever runs second meets the page cache the first one filled.
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                ours.push_back(WritePartial(partial, size, request, data));
                peer.push_back(WritePlain(plain, size, request, data));
            } else {
                peer.push_back(WritePlain(plain, size, request, data));
                ours.push_back(WritePartial(partial, size, request, data));
            }
        }
        const double a = Median(ours), b = Median(peer);
        std::printf("%7u-byte requests: WriteBlocks %.0f MiB/s, pwrite %.0f MiB/s, ratio %.3f\n", request,
                    a / 1048576, b / 1048576, a / b);
    }
    Storage::RemoveSharedFactory();
    return 0;
}
