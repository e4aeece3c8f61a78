// The second process of the storage tests.
//
//   storagehelper attach <path> <bits> <bit>   share the bitfield of <path>, set <bit>, print
//                                              "joined=<0|1> bits=<set bits>", detach after a
//                                              line on standard input
//   storagehelper hold <path> <bits> <bit>     share, set <bit>, print "ready", sleep forever
//   storagehelper flip <path> <bits> <lane> <rounds>
//                                              four threads flip lanes lane..lane+3 (bit n
//                                              belongs to lane n % 8), leave them set
//   storagehelper write <path> <size> <seed>   write blocks of the pattern in random order,
//                                              flushing the bitfield after each, until killed
//   storagehelper half <path> <size>           write the first half of block 0 and exit
#include "Packages/Storage/Bitfield.h"
#include "Packages/Storage/PartialFile.h"
#include "System/File.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Vantrell;

namespace {

// The byte depends only on its offset and the seed. The first term repeats every 256 bytes, so the
// shifted term sets one 16384-byte stretch apart from the next: with seed 0, offset 0 gives 0 and
// offset 16384 gives 1.
uint8_t PatternByte(int64_t offset, uint32_t seed) { return uint8_t((offset * 131 + seed * 7 + (offset >> 14)) & 0xFF); }

// The shared factory goes in before GetBitfieldFactory is asked for one. The source bitfield
// serves only the CreateForFile call and is destroyed here even when that call gives null, so the
// caller owns just the result, must test it for null and hands it back to the factory's Destroy.
Storage::Bitfield* Share(const char* path, uint32_t bits)
{
    Storage::InstallSharedFactory();
    Storage::IBitfieldFactory* factory = Storage::GetBitfieldFactory();
    Storage::Bitfield* source = factory->Create(bits);
    Storage::Bitfield* shared = factory->CreateForFile(path, bits, source);
    factory->Destroy(source);
    return shared;
}

// Bits 0 and 3 give "0,3" and no set bit gives an empty string. The bits are tested one after
// another, so a change by another process during the loop may or may not show.
std::string SetBits(const Storage::Bitfield* field)
{
    std::string text;
    for (uint32_t n = 0; n < field->bits; ++n)
        if (Storage::TestBit(field, n))
            text += (text.empty() ? "" : ",") + std::to_string(n);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // Exit status 2 stands for bad usage, here and at the end, and 1 for an operation that failed.
    if (argc < 3)
        return 2;
    const std::string command = argv[1];
    const char* path = argv[2];
    if (command == "attach" && argc == 5) {
        Storage::Bitfield* field = Share(path, uint32_t(std::atoi(argv[3])));
        if (!field)
            return 1;
        Storage::SetBit(field, uint32_t(std::atoi(argv[4])));
        std::printf("joined=%d bits=%s\n", field->joined ? 1 : 0, SetBits(field).c_str());
        // Output to a pipe is buffered in full, so without the flush the parent would wait for a
        // line that never leaves this process.
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            line[0] = 0;
        // The bits are read a second time after the wait, so this line also shows what other
        // processes set in the meantime.
        std::printf("bits=%s\n", SetBits(field).c_str());
        std::fflush(stdout);
        Storage::GetBitfieldFactory()->Destroy(field);
        return 0;
    }
    if (command == "hold" && argc == 5) {
        Storage::Bitfield* field = Share(path, uint32_t(std::atoi(argv[3])));
        if (!field)
            return 1;
        Storage::SetBit(field, uint32_t(std::atoi(argv[4])));
        std::printf("ready\n");
        std::fflush(stdout);
        // pause returns after a handled signal, hence the loop. This branch never destroys the
        // bitfield, so the process ends while still attached.
        for (;;)
            ::pause();
    }
    if (command == "flip" && argc == 6) {
        Storage::Bitfield* field = Share(path, uint32_t(std::atoi(argv[3])));
        if (!field)
            return 1;
        const uint32_t lane = uint32_t(std::atoi(argv[4]));
        const int rounds = std::atoi(argv[5]);
        std::printf("ready\n");
        std::fflush(stdout);
        std::vector<std::thread> threads;
        // With lane 4 the threads take bits 4, 12, 20 and so on up to 7, 15, 23. A second process
        // on lane 0 then works on the other half of the same bytes, and no bit has two writers.
        for (uint32_t t = 0; t < 4; ++t)
            threads.emplace_back([field, lane, t, rounds] {
                for (int r = 0; r < rounds; ++r)
                    for (uint32_t n = lane + t; n < field->bits; n += 8) {
                        if (r % 2 == 0)
                            Storage::SetBit(field, n);
                        else
                            Storage::ClearBit(field, n);
                    }
                // An even number of rounds ends on a clearing round, so this last pass is what
                // leaves the lane set. A bit found clear afterwards is a lost update.
                for (uint32_t n = lane + t; n < field->bits; n += 8)
                    Storage::SetBit(field, n);
            });
        // The threads use the field, so it may be destroyed only after the last one has ended.
        for (std::thread& thread : threads)
            thread.join();
        Storage::GetBitfieldFactory()->Destroy(field);
        return 0;
    }
    if (command == "write" && argc == 5) {
        const int64_t size = std::atoll(argv[3]);
        const uint32_t seed = uint32_t(std::atoi(argv[4]));
        Storage::PartialFile* file = Storage::PartialFile::Open(File::GetStack(), path, size, 1, nullptr);
        if (!file)
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        const uint32_t blocks = file->BlockCount();
        // The seed fixes the order of blocks and drops, not the content: the pattern below is
        // written with seed 0, so a checker needs only the offset to know a byte.
        std::mt19937 random(seed);
        std::vector<uint8_t> block(Storage::kBlockSize);
        for (;;) {
            const uint32_t n = uint32_t(random() % blocks);
            const int64_t offset = int64_t(n) * Storage::kBlockSize;
            // The last block may be shorter than the others, and the minimum keeps the write
            // within the file size.
            const uint32_t length = uint32_t(std::min<int64_t>(Storage::kBlockSize, size - offset));
            for (uint32_t i = 0; i < length; ++i)
                block[i] = PatternByte(offset + i, 0);
            file->WriteBlocks(block.data(), offset, length);
            // About one round in three also drops a random block, which may be the one just
            // written, so the bitfield loses bits as well as gaining them.
            if (random() % 3 == 0)
                file->MarkRangeMissing(int64_t(random() % blocks) * Storage::kBlockSize, 1);
            file->FlushBitfield();
        }
    }
    if (command == "half" && argc == 4) {
        const int64_t size = std::atoll(argv[3]);
        Storage::PartialFile* file = Storage::PartialFile::Open(File::GetStack(), path, size, 1, nullptr);
        if (!file)
            return 1;
        std::vector<uint8_t> half(Storage::kBlockSize / 2, 0x5A);
        const bool ok = file->Write(half.data(), 0, uint32_t(half.size()));
        // The file is deleted before the process exits, so its destructor runs, and the exit
        // status still tells how the write went.
        delete file;
        return ok ? 0 : 1;
    }
    return 2;
}
