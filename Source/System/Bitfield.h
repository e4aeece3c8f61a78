#pragma once
// Flag bits in byte arrays and bit-granular reading and writing of packed tables.
//
// Bit n of an array lives in byte n / 8 at bit position n % 8, lowest bit first: bit 0 is
// the value 1 of byte 0. A run of bits is copied to or from bytes whose bit 0 is the run's
// first bit.
#include <cstddef>
#include <cstdint>

// A packed bit table: the bytes and the table's size in bits, with the byte count, a
// cursor for the table's user and the function that frees the bytes. A table made by Init
// owns its bytes and frees them when it is destroyed or initialised again; a table made
// from a caller's bytes frees nothing.
struct BitArray {
    using FreeFunction = void (*)(void*);

    uint8_t* data = nullptr;
    uint32_t bitCount = 0;
    uint32_t byteCount = 0;
    uint8_t* cursor = nullptr;
    FreeFunction freeData = nullptr;

    BitArray() = default;
    // Borrows the caller's bytes, which must hold (bits + 7) / 8 bytes.
    BitArray(uint8_t* bytes, uint32_t bits);
    ~BitArray() { Release(); }
    BitArray(BitArray&& other) noexcept;
    BitArray& operator=(BitArray&& other) noexcept;
    BitArray(const BitArray&) = delete;
    BitArray& operator=(const BitArray&) = delete;

    // Room for bits flags, zero-filled, from the core allocator. False when the memory
    // cannot be had (the table is then empty).
    bool Init(uint32_t bits);
    // Room for bits flags holding a copy of the source's (bits + 7) / 8 bytes.
    bool Init(const void* source, uint32_t bits);
    // Frees the bytes (when owned) and leaves an empty table.
    void Release();
};

namespace Vantrell::Util {

// A view of a byte array as flag bits. The array's length is the owner's business: no
// operation checks it.
class Bitfield {
public:
    explicit Bitfield(uint8_t* bits = nullptr) : bits_(bits) {}

    uint8_t* Data() const { return bits_; }

    void Set(uint32_t n) const { bits_[n >> 3] |= uint8_t(1u << (n & 7)); }
    void Clear(uint32_t n) const { bits_[n >> 3] &= uint8_t(~(1u << (n & 7))); }
    // 1 when bit n is set, else 0.
    int Test(uint32_t n) const { return (bits_[n >> 3] >> (n & 7)) & 1; }
    // True when every bit from 0 to last (inclusive) is set.
    bool AllSet(uint32_t last) const;

private:
    uint8_t* bits_;
};

namespace BitReader {
// Copies count bits from first on into destination, which must hold (count + 7) / 8
// bytes; the unused high bits of the last destination byte become 0. False, with nothing
// copied, when the run reaches beyond the table's size in bits.
bool Read(const BitArray& array, uint32_t first, uint32_t count, void* destination);
} // namespace BitReader

namespace BitWriter {
// Writes count bits of source over the table's bits from first on, keeping every other bit
// of the table. False, with nothing written, when the run reaches beyond the table's size
// in bits.
bool Write(BitArray& array, uint32_t first, uint32_t count, const void* source);
} // namespace BitWriter

// Appends bytes behind the current length of a caller's buffer.
struct ByteWriter {
    uint8_t* data = nullptr;
    size_t length = 0;

    // Copies count bytes behind the current length and adds count to it; the caller
    // guarantees the room. Returns 0.
    int Append(const void* source, size_t count);
};

} // namespace Vantrell::Util
