#pragma once
// Ogg Vorbis to WAV: the decoding core, shared by the archive library's SFileConvertOggToWav and
// by every other caller that turns an Ogg Vorbis stream into a canonical 44-byte-header RIFF/WAVE
// image of 16-bit signed little-endian samples (the patch library's "CPOG" transform, the
// installer's sound conversion).
//
// The input is read at positions through a callback (it may be a buffer, a file or an archive
// member); the WAV image goes to a sink in order: first the 44-byte header, then one write per
// chunk of PCM bytes. Every chained stream must have the same channel count (1 or 2) and sample
// rate. The image is exactly 44 + samples x channels x 2 bytes; a hole or decode error, a
// stream that gives fewer samples than it announces, a cancel or a failed write ends the
// decoding with its status (the sink has then received a partial image, which the caller drops).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Vantrell::Tessar {

enum class OggStatus : uint8_t {
    Ok,
    NotOgg,          // not an Ogg Vorbis stream (or it could not be read)
    BadChannels,     // a stream of other than 1 or 2 channels
    StreamsDiffer,   // chained streams with different channel counts or sample rates
    Hole,            // the stream has a hole (lost or damaged pages)
    DecodeError,
    TooFewSamples,   // it ended before the samples it announced
    TooLarge,        // the WAV image would pass 4 GiB
    Cancelled,
    WriteFailed,
};

struct OggSource {
    // Reads up to `length` bytes at `position`; the count read (0 at the end), or -1 on failure.
    std::function<int64_t(uint64_t position, void* buffer, size_t length)> read;
    uint64_t size = 0;
};

struct WavSink {
    // Takes the next bytes of the image; false stops the decoding (WriteFailed).
    std::function<bool(const void* data, size_t length)> write;
    // Optional: asked after each chunk; true stops the decoding (Cancelled).
    std::function<bool()> cancelled;
};

// The size of the WAV image the stream gives (44 + PCM bytes) without decoding it, or the
// reason it cannot be converted.
OggStatus OggWavSize(const OggSource& source, uint64_t* imageSize);
// Decodes the stream into the sink, `chunkSize` PCM bytes per write (0: 16384).
OggStatus OggToWav(const OggSource& source, const WavSink& sink, uint32_t chunkSize);
// The status in words.
const char* OggStatusText(OggStatus status);

// The whole WAV image of a stream in memory, in the form of the patch library's Ogg decoder
// (installed with Vantrell::Patch::SetOggDecoder when the archive library's module is declared).
bool DecodeOggToWav(const uint8_t* ogg, size_t size, std::vector<uint8_t>* wav, std::string* error);

} // namespace Vantrell::Tessar
