#pragma once
// The progress block of a preallocating open: the size to reach, how the open went, and a
// callback told of the bytes done at every block-size interval.
#include <cstdint>

namespace Vantrell::File {

struct ProgressParams {
    // Returns false to stop the operation.
    using Callback = bool (*)(uint64_t bytesDone, void* context);

    enum : uint32_t {
        kStatusNotDone = 1, // not done, or failed
        kStatusCreated = 2, // created without preallocation
        kStatusZeroFilled = 3, // preallocated by writing zeroes
        kStatusPreallocated = 4, // preallocated by the system call
        kStatusCanceled = 5,
    };

    uint64_t targetSize = 0;
    uint32_t status = kStatusNotDone;
    Callback callback = nullptr;
    void* context = nullptr;
    uint32_t blockSize = 1000000;
    uint8_t flag = 0;

    void Init() { *this = ProgressParams{}; }
};

} // namespace Vantrell::File
