#pragma once
// The progress block of a preallocating open (Vantrell::File::OpenEx, OpenPreallocated,
// Preallocate): the size to reach, how the open went, and a callback told of the bytes
// done after every block written. The caller fills it; Init sets the defaults.
#include <cstdint>

namespace Vantrell::File {

struct ProgressParams {
    // Returns false to stop the operation.
    using Callback = bool (*)(uint64_t bytesDone, void* context);

    static constexpr uint32_t kStatusNotDone = 1;      // not done, or failed
    static constexpr uint32_t kStatusCreated = 2;      // created without preallocation
    static constexpr uint32_t kStatusZeroFilled = 3;   // preallocated by writing zeroes
    static constexpr uint32_t kStatusPreallocated = 4; // preallocated by the system call
    static constexpr uint32_t kStatusCanceled = 5;

    // The block size that preallocation by writing zeroes uses is clamped to this range.
    static constexpr uint32_t kMinBlockSize = 1000000;
    static constexpr uint32_t kMaxBlockSize = 100000000;

    uint64_t targetSize = 0;
    uint32_t status = kStatusNotDone;
    Callback callback = nullptr;
    void* context = nullptr;
    uint32_t blockSize = 1000000;
    uint8_t flag = 0;

    void Init() { *this = ProgressParams{}; }
};

} // namespace Vantrell::File
