#pragma once
// Sector codecs of the archive library.
//
// A transformed file's data is cut into sectors that are compressed one by one (docs/tsr-format.md,
// "Stored data"). A sector whose stored length equals its logical length holds its bytes as they
// are; otherwise a sector of a compressed file is one method byte followed by that method's
// payload, and a sector of an imploded file is PKWARE DCL data throughout. The same method codes
// name the methods of SFileSetCompressionMethods.
//
// Two levels:
// - payloads: one method's encoding of a buffer (usable for tables too), compressed into a
//   destination that is never overrun, decoded to exactly the expected size;
// - sectors: the raw rule and the method byte on top of the payloads.
//
// Every function is safe to call from several threads at once (each thread keeps its own zlib
// streams); no function writes outside the destination it is given.
#include "Packages/Tessar/TsrFormat.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace System_SComp {

// The method codes are the format's (Packages/Tessar/TsrFormat.h): kMethodNone (sectors stay
// raw), kMethodZlib (RFC 1950, the default), kMethodImplode (PKWARE DCL, decoded only),
// kMethodBzip2 (one bzip2 stream) and kMethodLzma (properties byte, dictionary size u32, raw
// LZMA1 ending with the end-of-payload marker).
using Vantrell::Tessar::kMethodBzip2;
using Vantrell::Tessar::kMethodDefault;
using Vantrell::Tessar::kMethodImplode;
using Vantrell::Tessar::kMethodLzma;
using Vantrell::Tessar::kMethodNone;
using Vantrell::Tessar::kMethodZlib;

// Bytes in front of the raw LZMA1 data of an LZMA payload.
inline constexpr size_t kLzmaPayloadHeader = 5;

enum class CodecStatus {
    Ok,
    NoGain,      // compressing: the result would not fit the destination (or not be shorter)
    Damaged,     // decoding: the data is damaged, ends early, has bytes left over, or decodes to another size
    Unsupported, // a method this library does not know, or cannot write (implode)
    NoMemory,
    BadArgument, // a null buffer with a non-zero length, a destination too small for a raw sector
};

// The archive library's error code for a failed codec call (SFileErrors.h); 0 for Ok and NoGain.
uint32_t SFileErrorOf(CodecStatus status);

// One of the five method codes.
bool IsKnownMethod(uint16_t method);
// A method new entries can be written with: none, zlib, bzip2, LZMA.
bool CanCompressWith(uint16_t method);
// True when every code of a method list can be written (an empty list means the default).
bool IsValidMethodList(std::span<const uint16_t> methods);

// Worst-case payload size for compressing `length` bytes with the method; 0 for implode and
// unknown codes. A destination of this size never gives NoGain.
size_t PayloadBound(uint16_t method, size_t length);

// Compresses `length` bytes into `destination` (capacity bytes); *written gets the payload size.
// `level` is the method's level (zlib 0-9, bzip2 1-9, LZMA preset 0-9), -1 for its default.
// NoGain when the payload does not fit: the destination then holds nothing of use.
CodecStatus CompressPayload(uint16_t method, const void* source, size_t length, void* destination, size_t capacity,
                            size_t* written, int level = -1);

// Decodes a payload of `length` bytes into exactly `expected` bytes at `destination`. A payload
// that is damaged, ends early, decodes to more or fewer bytes, or has bytes behind its end gives
// Damaged; the destination may then hold partial output but nothing past `expected` is touched.
CodecStatus DecompressPayload(uint16_t method, const void* source, size_t length, void* destination, size_t expected);

// Compresses one sector of a compressed file into `destination` (at least `length` bytes): the
// shortest of method byte + payload over the methods (an empty list: the default method), or the
// sector's bytes as they are when no method gives a shorter result. *written is below `length`
// for a compressed sector and equals it for a raw one. `length` must be at least 1.
CodecStatus CompressSector(std::span<const uint16_t> methods, const void* source, size_t length, void* destination,
                           size_t capacity, size_t* written, int level = -1);

// Decodes one stored sector of `stored` bytes into exactly `expected` bytes. Raw when the two
// lengths agree (source and destination may then be the same buffer); otherwise the sector is
// PKWARE DCL data for an imploded file, or method byte + payload for a compressed file. A
// stored length of 0 or above `expected` is damage. `verified` says the stored bytes have just
// passed their sector checksum: a zlib payload's own Adler-32 over the output is then not
// computed again (its header, its end and every length are still checked).
CodecStatus DecompressSector(bool imploded, const void* source, size_t stored, void* destination, size_t expected,
                             bool verified = false);

// Expands PKWARE DCL data with the `blast` decompressor. *destinationLength is the capacity on
// entry and the bytes written on success. Fails, leaving the length unchanged, when the data is
// damaged, ends before its end code, or would expand past the capacity. The second form gives
// the result of `blast` (0 on success).
bool Explode(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength);
int ExplodeResult(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength);

} // namespace System_SComp

// The PKWARE DCL decompressor. `in` is asked for input whenever more is needed: it points *buffer
// at the next bytes and returns their count, 0 when there is no more. Each piece of output goes
// to `out`, which returns 0 to accept it and anything else to stop the expansion.
// Returns 0 when the end code was reached, BLAST_OUTPUT_REFUSED when `out` refused a piece,
// BLAST_INPUT_ENDED when the input ran out before the end code, BLAST_DAMAGED for data that is
// no DCL stream, BLAST_UNSUPPORTED for a stream with coded literals (the expander reads only
// streams whose literals are plain bytes).
using BlastInput = unsigned (*)(void* how, const unsigned char** buffer);
using BlastOutput = int (*)(void* how, unsigned char* buffer, unsigned length);
inline constexpr int BLAST_OUTPUT_REFUSED = 1;
inline constexpr int BLAST_INPUT_ENDED = 2;
inline constexpr int BLAST_DAMAGED = 3;
inline constexpr int BLAST_UNSUPPORTED = 4;
int blast(BlastInput in, void* inHow, BlastOutput out, void* outHow);

// Sector expander of imploded files. When *destinationLength equals sourceLength the sector is
// stored unexpanded and is copied (unless both buffers are the same); otherwise it is expanded
// with `blast`, the whole source handed over once. On success *destinationLength is the count
// written; on failure it is unchanged. Nothing is written past the destination length.
bool ExpandImplodedSector(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength);
