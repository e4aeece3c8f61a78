// Ogg Vorbis to WAV through vorbisfile (ov_open_callbacks over a positional reader).
#include "Packages/Tessar/OggToWav.h"

#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/SFile.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Vantrell::Tessar {

namespace {

struct Reader {
    const OggSource* source;
    uint64_t position = 0;
    bool failed = false;
};

// Follows the fread contract: it returns whole items of `size` bytes, and 0 both at the end of the
// source and on failure. The position moves by the bytes the source really gave, so a short read
// simply continues from there on the next call.
size_t ReadCallback(void* destination, size_t size, size_t count, void* context)
{
    auto* reader = static_cast<Reader*>(context);
    if (size == 0 || reader->position >= reader->source->size)
        return 0;
    const size_t wanted = size * count;
    const int64_t got = reader->source->read(reader->position, destination, wanted);
    if (got < 0) {
        reader->failed = true;
        // vorbisfile takes a return of 0 as the end of the data unless errno is set, so errno is
        // what tells a failed read from a normal end.
        errno = EIO;
        return 0;
    }
    reader->position += uint64_t(got);
    return size_t(got) / size;
}

int SeekCallback(void* context, ogg_int64_t offset, int origin)
{
    auto* reader = static_cast<Reader*>(context);
    int64_t target = 0;
    switch (origin) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = int64_t(reader->position) + offset; break;
    case SEEK_END: target = int64_t(reader->source->size) + offset; break;
    default: return -1;
    }
    // A target equal to the size is accepted, because vorbisfile seeks to the end to learn the
    // length of the stream. A refused seek leaves the position where it was.
    if (target < 0 || uint64_t(target) > reader->source->size)
        return -1;
    reader->position = uint64_t(target);
    return 0;
}

// The source belongs to the caller and outlives the stream, so there is nothing to release when
// ov_clear calls this.
int CloseCallback(void*)
{
    return 0;
}

long TellCallback(void* context)
{
    return long(static_cast<Reader*>(context)->position);
}

// An open stream, cleared when it leaves scope.
class Stream {
public:
    explicit Stream(const OggSource& source) : reader_{&source}
    {
        const ov_callbacks callbacks = {ReadCallback, SeekCallback, CloseCallback, TellCallback};
        // An empty read function is tested first, since calling it would throw. With open_ left
        // false, Describe answers NotOgg and the destructor skips ov_clear, which is only for a
        // file that was opened.
        open_ = source.read && ov_open_callbacks(&reader_, &file_, nullptr, 0, callbacks) == 0;
    }
    ~Stream()
    {
        if (open_)
            ov_clear(&file_);
    }
    // vorbisfile holds the address of reader_ inside file_, so a copied object would go on reading
    // through the reader of the first one.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Checks every chained stream and gives the format and the PCM byte count.
    OggStatus Describe(int* channels, long* rate, uint64_t* pcmBytes)
    {
        if (!open_)
            return OggStatus::NotOgg;
        const long links = ov_streams(&file_);
        for (long i = 0; i < links; ++i) {
            const vorbis_info* info = ov_info(&file_, int(i));
            if (!info)
                return OggStatus::NotOgg;
            if (info->channels != 1 && info->channels != 2)
                return OggStatus::BadChannels;
            // The first link sets the format and each later one is compared with it, because the
            // WAV header has room for one channel count and one rate.
            if (i == 0) {
                *channels = info->channels;
                *rate = info->rate;
            } else if (info->channels != *channels || info->rate != *rate) {
                return OggStatus::StreamsDiffer;
            }
        }
        // With no links the loop above has not run and the format is still unset, so this must
        // come before *channels is used.
        if (links <= 0)
            return OggStatus::NotOgg;
        const ogg_int64_t samples = ov_pcm_total(&file_, -1);
        if (samples < 0)
            return OggStatus::NotOgg;
        *pcmBytes = uint64_t(samples) * uint64_t(*channels) * 2;
        // The RIFF size field holds pcm + 36 in 32 bits, so PCM may take at most 4294967259 bytes.
        // In stereo, 1073741814 samples give 4294967256 bytes and pass; one sample more gives
        // 4294967260 and is refused.
        if (*pcmBytes > 0xFFFFFFFFull - 36)
            return OggStatus::TooLarge;
        return OggStatus::Ok;
    }

    OggVorbis_File* File() { return &file_; }

private:
    Reader reader_;
    OggVorbis_File file_{};
    bool open_ = false;
};

void Put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace

OggStatus OggWavSize(const OggSource& source, uint64_t* imageSize)
{
    Stream stream(source);
    int channels = 0;
    long rate = 0;
    uint64_t pcm = 0;
    const OggStatus status = stream.Describe(&channels, &rate, &pcm);
    // The size is set only on success and the pointer may be null. One second of 44100 Hz stereo
    // gives 44 + 176400 = 176444.
    if (status == OggStatus::Ok && imageSize)
        *imageSize = 44 + pcm;
    return status;
}

OggStatus OggToWav(const OggSource& source, const WavSink& sink, uint32_t chunkSize)
{
    Stream stream(source);
    int channels = 0;
    long rate = 0;
    uint64_t pcm = 0;
    // The header goes out before any sample is decoded, so its sizes rest on the announced total;
    // the check after the loop holds the decoder to that promise.
    if (const OggStatus status = stream.Describe(&channels, &rate, &pcm); status != OggStatus::Ok)
        return status;
    uint8_t header[44];
    std::memcpy(header, "RIFF", 4);
    PutLE32(header + 4, uint32_t(pcm + 36));
    std::memcpy(header + 8, "WAVEfmt ", 8);
    PutLE32(header + 16, 16);
    Put16(header + 20, 1);
    Put16(header + 22, uint32_t(channels));
    PutLE32(header + 24, uint32_t(rate));
    // Bytes per second, then bytes per sample frame: 44100 Hz stereo gives 176400 and 4.
    PutLE32(header + 28, uint32_t(rate) * uint32_t(channels) * 2);
    Put16(header + 32, uint32_t(channels) * 2);
    Put16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    PutLE32(header + 40, uint32_t(pcm));
    if (!sink.write || !sink.write(header, sizeof header))
        return OggStatus::WriteFailed;

    // The default is a multiple of both frame sizes, 2 bytes for mono and 4 for stereo, so a full
    // buffer ends on a frame boundary.
    const size_t chunk = chunkSize ? chunkSize : 16384;
    std::vector<uint8_t> buffer(chunk);
    uint64_t done = 0;
    size_t filled = 0;
    for (;;) {
        int link = 0;
        // Room is limited by the buffer and by the announced total, so the image never outgrows
        // its header. When either the total is reached or ov_read returns 0, got is 0 and the loop
        // ends.
        const uint64_t room = std::min<uint64_t>(chunk - filled, pcm - done);
        long got = 0;
        if (room > 0) {
            // One call may give far less than asked, so the loop gathers several results per
            // write. The 1 MiB cap keeps the length within an int even for a huge chunk size.
            got = ov_read(stream.File(), reinterpret_cast<char*>(buffer.data() + filled), int(std::min<uint64_t>(room, 1 << 20)),
                          0 /* little-endian */, 2, 1 /* signed */, &link);
            // OV_HOLE is negative too, so it has to be tested before the general error case.
            if (got == OV_HOLE)
                return OggStatus::Hole;
            if (got < 0)
                return OggStatus::DecodeError;
        }
        filled += size_t(got);
        done += uint64_t(got);
        const bool end = got == 0;
        // Full chunks go out at once and the remainder at the end: 40000 PCM bytes with the
        // default chunk are written as 16384, 16384 and 7232.
        if (filled == chunk || (end && filled > 0)) {
            if (!sink.write(buffer.data(), filled))
                return OggStatus::WriteFailed;
            filled = 0;
            // The question comes after the last chunk as well, so a cancel at that point still
            // discards a completely written image.
            if (sink.cancelled && sink.cancelled())
                return OggStatus::Cancelled;
        }
        if (end)
            break;
    }
    return done == pcm ? OggStatus::Ok : OggStatus::TooFewSamples;
}

const char* OggStatusText(OggStatus status)
{
    switch (status) {
    case OggStatus::Ok: return "converted";
    case OggStatus::NotOgg: return "not an Ogg Vorbis stream";
    case OggStatus::BadChannels: return "only 1 or 2 channels are converted";
    case OggStatus::StreamsDiffer: return "chained streams differ in channels or sample rate";
    case OggStatus::Hole: return "the stream has a hole";
    case OggStatus::DecodeError: return "the stream cannot be decoded";
    case OggStatus::TooFewSamples: return "the stream ends before its announced samples";
    case OggStatus::TooLarge: return "the WAV image would pass 4 GiB";
    case OggStatus::Cancelled: return "cancelled";
    case OggStatus::WriteFailed: return "the WAV image could not be written";
    }
    return "unknown";
}

// `wav` must not be null, while `error` may be. The vector is emptied at the start and again on
// failure, so the caller never sees a partial image.
bool DecodeOggToWav(const uint8_t* ogg, size_t size, std::vector<uint8_t>* wav, std::string* error)
{
    wav->clear();
    OggSource source;
    source.size = size;
    source.read = [ogg, size](uint64_t position, void* buffer, size_t length) -> int64_t {
        if (position >= size)
            return 0;
        const size_t n = std::min<size_t>(length, size - size_t(position));
        std::memcpy(buffer, ogg + position, n);
        return int64_t(n);
    };
    WavSink sink;
    sink.write = [wav](const void* data, size_t length) {
        // Running out of memory becomes a failed write here, so it comes back as a status instead
        // of an exception passing through the decoder.
        try {
            const auto* bytes = static_cast<const uint8_t*>(data);
            wav->insert(wav->end(), bytes, bytes + length);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    };
    const OggStatus status = OggToWav(source, sink, 0);
    if (status == OggStatus::Ok)
        return true;
    wav->clear();
    if (error)
        *error = OggStatusText(status);
    return false;
}

} // namespace Vantrell::Tessar

using namespace Vantrell::Tessar;

bool SFileConvertOggToWav(HSFile* source, uint64_t target, const char* name, const std::function<bool()>& cancel,
                          uint32_t chunkSize)
{
    if (!source || !source->object || !source->object->unit.IsOpen()) {
        SFileSetLastError(SFILE_ERROR_INVALID_HANDLE);
        return false;
    }
    const int64_t size = IOUnit::GetSize(source);
    if (size < 0) {
        SFileSetLastError(SFILE_ERROR_SOURCE_READ);
        return false;
    }
    OggSource input;
    input.size = uint64_t(size);
    input.read = [source](uint64_t position, void* buffer, size_t length) -> int64_t {
        const auto count = uint32_t(std::min<size_t>(length, 1u << 30));
        uint32_t got = 0;
        // Bytes that arrived before a failure are still handed on; only a failure without any
        // bytes is reported as -1.
        if (!IOUnit::ReadAt(source, buffer, int64_t(position), count, &got))
            return got ? int64_t(got) : -1;
        return int64_t(got);
    };
    uint64_t image = 0;
    // This first pass gives the size that SFileCreateFile needs, and turns away an unsuitable
    // stream before anything is created in the target. OggToWav then opens the input afresh, which
    // works because reads carry their own position.
    if (OggWavSize(input, &image) != OggStatus::Ok) {
        SFileSetLastError(SFILE_ERROR_FILE_CORRUPT);
        return false;
    }
    HSFile* out = nullptr;
    if (!SFileCreateFile(target, name, image, 0, &out))
        return false;
    WavSink sink;
    sink.write = [out](const void* data, size_t length) { return IOUnit::Write(out, data, uint32_t(length)); };
    if (cancel)
        sink.cancelled = cancel;
    const OggStatus status = OggToWav(input, sink, chunkSize);
    // Nothing is entered unless the whole image was written.
    MemberFile* member = AsMember(out);
    // This has to come before the close, since closing the last handle is what enters the entry
    // into the archive.
    if (status != OggStatus::Ok && member && member->kind == MemberFile::Kind::Writer)
        static_cast<SectorReadWriteHandler*>(member->handler)->Abandon(status == OggStatus::WriteFailed ? SFILE_ERROR_WRITE
                                                                                                 : SFILE_ERROR_FILE_CORRUPT);
    const bool closed = SFileCloseFile(out);
    if (status != OggStatus::Ok) {
        // Set after the close, so that the conversion's own reason is the one the caller finds.
        SFileSetLastError(status == OggStatus::WriteFailed ? SFILE_ERROR_WRITE : SFILE_ERROR_FILE_CORRUPT);
        return false;
    }
    return closed;
}
