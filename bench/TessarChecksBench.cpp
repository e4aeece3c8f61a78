// Archive checks, signatures, conversions and in-place changes against the programs that do the
// same, side by side, on sets built in a temporary folder:
//   - SFileAuthenticateArchiveEx on a signed 256 MiB archive versus openssl dgst -sha256 -verify
//     of the same signed bytes (goal >= 0.9x);
//   - 200 Ogg Vorbis files of 10 s each to WAV entries versus oggdec on the same files, one
//     thread each (goal >= 1.0x);
//   - adding one 64 KiB file in place to a 10,000-entry archive, syncs included, versus zip -u
//     into a zip of the same files (goal >= 1.0x);
//   - reading a stored archive of 256 MiB with every byte checked versus cat (goal >= 0.8x), and a
//     format-3 archive versus md5sum of the same bytes (goal >= 0.9x).
// Ratios are speeds: the reference's time over ours (higher is better). Each pair runs a few
// rounds, alternating, and the median ratio is shown. Usage: TessarChecksBench [work folder]
#include "BenchSupport.h"
#include "Packages/Tessar/ArchiveSignature.h"
#include "Packages/Tessar/SFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vantrell::Bench::Clock;
using Vantrell::Bench::Median;
using Vantrell::Bench::RunProgram;
using Vantrell::Bench::Seconds;

// An odd count, so one middle round decides each median that Compare prints.
constexpr int kRounds = 5;

// Ends the process with status 1, so callers need no path for carrying on after a failure. The
// cleanup in main is not reached, so the work folder stays on disk. The number is the archive
// layer's last error and does not describe a failure of openssl, sox or zip.
void Die(const char* what)
{
    std::fprintf(stderr, "%s (error %u)\n", what, SFileGetLastError());
    std::exit(1);
}

// The same seed gives the same bytes on every run. Only whole 8-byte words are filled: with a size
// of 20, bytes 16 to 19 would stay zero, so callers pass multiples of 8.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937_64 random(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

void WriteFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out)
        Die(("cannot write " + path).c_str());
}

// Gives an empty vector, not an error, when the file cannot be opened.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// BenchReads passes a chunkSize of 16384 for its format-3 set; the other archives use 0. Each
// caller sets a limit above the number of members it adds, such as 256 for 200 files. The caller
// owns the returned handle and must close it.
uint64_t NewArchive(const std::string& path, uint32_t chunkSize, uint32_t limit)
{
    Vantrell::Util::CopyParams params;
    params.Init();
    params.io.blockSize = 65536;
    params.io.value1 = chunkSize;
    params.io.value2 = limit;
    uint64_t archive = 0;
    if (!SFileCreateArchive(path.c_str(), &archive, params))
        Die("cannot create an archive");
    return archive;
}

// The size is declared at creation and the data follows in one write, which is skipped for empty
// data. The length is cast to 32 bits, so data must stay below 4 GiB.
void AddMember(uint64_t archive, const std::string& name, const std::vector<uint8_t>& data)
{
    HSFile* file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), data.size(), 0, &file) ||
        (!data.empty() && !IOUnit::Write(file, data.data(), uint32_t(data.size()))) || !SFileCloseFile(file))
        Die("cannot add a member");
}

// Runs both sides kRounds times, alternating, and prints the median ratio (theirs / ours).
template <typename Ours, typename Theirs>
void Compare(const char* label, double goal, Ours ours, Theirs theirs)
{
    std::vector<double> ourTimes, theirTimes, ratios;
    for (int round = 0; round < kRounds; ++round) {
        const auto a = Clock::now();
        ours();
        ourTimes.push_back(Seconds(a));
        const auto b = Clock::now();
        theirs();
        theirTimes.push_back(Seconds(b));
        // Each ratio pairs two neighbouring runs, so a slow spell of the machine tends to hit
        // both. With ours at 2.0 s and theirs at 1.8 s the ratio is 0.90. The printed figure is
        // the median of these ratios, not the ratio of the two median times.
        ratios.push_back(theirTimes.back() / ourTimes.back());
    }
    const double ratio = Median(ratios);
    std::printf("%-44s ours %8.3f s  ref %8.3f s  ratio %5.2fx (min %.2f, max %.2f; goal >= %.1fx: %s)\n", label,
                Median(ourTimes), Median(theirTimes), ratio, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), goal, ratio >= goal ? "met" : "MISSED");
    std::fflush(stdout);
}

// Signs an archive with a freshly made key, then rebuilds the signed message from the raw file, so
// that openssl can verify the same signature without knowing the format. The offsets below follow
// the layout on disk and must change with it.
void BenchSignature(const std::string& work)
{
    const std::string path = work + "/signed.tsr", pem = work + "/key.pem", pub = work + "/public.pem";
    // A 2048-bit RSA key has a 256-byte modulus and gives 256-byte signatures; the lengths used
    // further down depend on this.
    if (RunProgram({"openssl", "genrsa", "-out", pem, "2048"}) != 0 ||
        RunProgram({"openssl", "rsa", "-in", pem, "-pubout", "-out", pub}) != 0)
        Die("openssl cannot make a key");
    uint64_t archive = NewArchive(path, 0, 16);
    AddMember(archive, "big.bin", RandomBytes(size_t(256) << 20, 1));
    if (!SFileCloseArchive(archive) || !SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_WRITE, &archive))
        Die("cannot reopen");
    std::ifstream in(pem);
    std::stringstream text;
    text << in.rdbuf();
    // The close comes before the file is read back below, which needs the signature on disk.
    if (!SFileSignArchive(archive, text.str(), "ARCHIVE") || !SFileCloseArchive(archive))
        Die("cannot sign");
    Vantrell::Tessar::ArchivePublicKey key;
    Vantrell::Tessar::PublicKeyFromPem(text.str(), "ARCHIVE", &key);

    // The signed bytes, as the format gives them, for openssl.
    std::vector<uint8_t> bytes = ReadFile(path);
    uint64_t header = 0, position = 0;
    std::memcpy(&header, bytes.data() + 16, 8);
    // Records of 48 bytes start at byte 64, so record 5, counted from 0, starts at 64 + 240 = 304.
    // Its first 8 bytes give the offset of the block that holds 52 signed bytes and then the
    // signature.
    std::memcpy(&position, bytes.data() + 64 + 5 * 48, 8);
    std::vector<uint8_t> signedBytes(bytes.begin(), bytes.begin() + long(position));
    // Bytes 336 to 351 and 496 to 511 are signed as zeros. The second pass clears the same ranges
    // 512 bytes further on, but only if the value at offset 16 is at least 1024. openssl hashes
    // the exact bytes, so a nonzero byte left in these ranges would make its check fail.
    for (size_t copy : {size_t(0), size_t(512)}) {
        if (copy && header < 1024)
            break;
        std::memset(signedBytes.data() + copy + 64 + 5 * 48 + 32, 0, 16);
        std::memset(signedBytes.data() + copy + 496, 0, 16);
    }
    // These 52 bytes are signed after everything before them. The signature that follows goes to
    // its own file, because openssl dgst takes it separately.
    signedBytes.insert(signedBytes.end(), bytes.begin() + long(position), bytes.begin() + long(position) + 52);
    WriteFile(work + "/signed.bin", signedBytes.data(), signedBytes.size());
    WriteFile(work + "/signature.bin", bytes.data() + position + 52, 256);
    bytes.clear();
    signedBytes.clear();

    Compare(
        "authenticate 256 MiB vs openssl dgst -verify", 0.9,
        [&] {
            // Opening is inside the timed part, as openssl also has to open its input in each
            // round.
            uint64_t handle = 0;
            int32_t level = 0;
            if (!SFileOpenArchive(path.c_str(), 0, 0, &handle) ||
                !SFileAuthenticateArchiveEx(handle, &level, key.modulus, 256, key.exponent, 4, "ARCHIVE"))
                Die("the signature does not verify");
            SFileCloseArchive(handle);
        },
        [&] {
            if (RunProgram({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", work + "/signature.bin",
                            work + "/signed.bin"}) != 0)
                Die("openssl does not verify");
        });
}

// One tone is encoded once and used 200 times, so both sides decode identical input. The source
// archive stays open through all rounds, which keeps its opening out of our time.
void BenchOgg(const std::string& work)
{
    const std::string folder = work + "/ogg";
    fs::create_directories(folder);
    // Two channels of 16 bits at 44,100 Hz for 10 s make 1,764,000 bytes of samples per file.
    if (RunProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", folder + "/tone.wav",
                    "synth", "10", "sine", "300", "sine", "500"}) != 0 ||
        RunProgram({"oggenc", "-Q", "-o", folder + "/tone.ogg", folder + "/tone.wav"}) != 0)
        Die("sox or oggenc failed");
    const std::vector<uint8_t> ogg = ReadFile(folder + "/tone.ogg");
    const std::string sourcePath = work + "/ogg.tsr";
    uint64_t source = NewArchive(sourcePath, 0, 256);
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "s" + std::to_string(i) + ".ogg";
        WriteFile(folder + "/" + name, ogg.data(), ogg.size());
        AddMember(source, name, ogg);
        files.push_back(folder + "/" + name);
    }
    int round = 0;
    Compare(
        "200 Ogg files of 10 s to WAV vs oggdec", 1.0,
        [&] {
            const std::string targetPath = work + "/wav" + std::to_string(round++) + ".tsr";
            const uint64_t target = NewArchive(targetPath, 0, 256);
            for (int i = 0; i < 200; ++i) {
                HSFile* file = nullptr;
                const std::string name = "s" + std::to_string(i);
                if (!SFileOpenFile(source, (name + ".ogg").c_str(), 0, &file) ||
                    !SFileConvertOggToWav(file, target, (name + ".wav").c_str(), {}, 16384))
                    Die("conversion failed");
                SFileCloseFile(file);
            }
            SFileCloseArchive(target);
            // Keeps about 353 MB of WAV entries per round from piling up in the work folder. The
            // removal counts in our time.
            fs::remove(targetPath);
        },
        [&] {
            std::vector<std::string> args = {"oggdec", "-Q"};
            args.insert(args.end(), files.begin(), files.end());
            if (RunProgram(args) != 0)
                Die("oggdec failed");
        });
    SFileCloseArchive(source);
}

// Both containers grow by one entry a round and are not reset, so they end with 10,005 entries
// after five rounds. The limit of 10,100 leaves room for that.
void BenchAdd(const std::string& work)
{
    const std::string folder = work + "/many", path = work + "/many.tsr", zip = work + "/many.zip";
    fs::create_directories(folder + "/d");
    uint64_t archive = NewArchive(path, 0, 10100);
    const std::vector<uint8_t> small = RandomBytes(1024, 2);
    for (int i = 0; i < 10000; ++i) {
        const std::string name = "d/f" + std::to_string(i);
        WriteFile(folder + "/" + name, small.data(), small.size());
        AddMember(archive, "d\\f" + std::to_string(i), small);
    }
    SFileCloseArchive(archive);
    // Changing to the folder first makes zip store relative names such as d/f0.
    if (RunProgram({"sh", "-c", "cd '" + folder + "' && zip -q -r '" + zip + "' d"}) != 0)
        Die("zip failed");
    const std::vector<uint8_t> added = RandomBytes(65536, 3);
    int round = 0;
    Compare(
        "add 64 KiB in place to 10,000 vs zip -u", 1.0,
        [&] {
            uint64_t handle = 0;
            if (!SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_WRITE, &handle))
                Die("cannot open for writing");
            // The counter is read here and raised only in the reference's part, so both sides add
            // the same name in a round. This relies on Compare calling ours first.
            AddMember(handle, "added" + std::to_string(round), added);
            if (!SFileCloseArchive(handle))
                Die("cannot close");
        },
        [&] {
            // The name must be new in each round, because zip -u leaves an entry alone when the
            // file on disk is not newer. zip also needs that file on disk, so writing it falls in
            // the timed part.
            const std::string name = "added" + std::to_string(round++);
            WriteFile(folder + "/" + name, added.data(), added.size());
            if (RunProgram({"sh", "-c", "cd '" + folder + "' && zip -q -u '" + zip + "' '" + name + "'"}) != 0)
                Die("zip -u failed");
        });
}

// The same 64 members of 4 MiB go into two archives and a plain folder, so archive and reference
// read equal bytes in the same order.
void BenchReads(const std::string& work)
{
    const std::string folder = work + "/reads";
    fs::create_directories(folder);
    const std::string stored = work + "/stored.tsr", chunked = work + "/chunked.tsr";
    uint64_t a = NewArchive(stored, 0, 128), b = NewArchive(chunked, 16384, 128);
    std::vector<std::string> names, paths;
    for (int i = 0; i < 64; ++i) {
        const std::vector<uint8_t> data = RandomBytes(size_t(4) << 20, 10 + i);
        const std::string name = "f" + std::to_string(i);
        WriteFile(folder + "/" + name, data.data(), data.size());
        AddMember(a, name, data);
        AddMember(b, name, data);
        names.push_back(name);
        paths.push_back(folder + "/" + name);
    }
    SFileCloseArchive(a);
    SFileCloseArchive(b);
    // Shared by all reads, so that allocating it is not timed.
    std::vector<uint8_t> buffer(size_t(1) << 20);
    const auto readAll = [&](const std::string& path) {
        uint64_t handle = 0;
        if (!SFileOpenArchive(path.c_str(), 0, 0, &handle))
            Die("cannot open");
        for (const std::string& name : names) {
            HSFile* file = nullptr;
            if (!SFileOpenFile(handle, name.c_str(), 0, &file))
                Die("cannot open a member");
            // A 4 MiB member takes four full reads. A size of 2.5 MiB would take reads of 1, 1 and
            // 0.5 MiB, after which left is negative and the loop ends. An empty member is not read
            // at all.
            for (int64_t left = IOUnit::GetSize(file); left > 0; left -= int64_t(buffer.size()))
                if (!SFileReadFile(file, buffer.data(), uint32_t(std::min<int64_t>(left, int64_t(buffer.size()))),
                                   nullptr, 0))
                    Die("read failed");
            SFileCloseFile(file);
        }
        SFileCloseArchive(handle);
    };
    std::vector<std::string> cat = {"cat"}, md5 = {"md5sum"};
    cat.insert(cat.end(), paths.begin(), paths.end());
    md5.insert(md5.end(), paths.begin(), paths.end());
    Compare("stored reads (unit checks) vs cat", 0.8, [&] { readAll(stored); }, [&] { RunProgram(cat); });
    Compare("format-3 reads (chunk MD5s) vs md5sum", 0.9, [&] { readAll(chunked); }, [&] { RunProgram(md5); });
}

} // namespace

int main(int argc, char** argv)
{
    std::string base = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string pattern = base + "/tessar-checks-XXXXXX";
    // mkdtemp replaces the six X characters in the string itself, so the real folder name is known
    // only after this call.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    // An optional second argument picks benchmarks by substring: sign,add runs two of them, while
    // an empty or absent one runs all four.
    const char* only = argc > 2 ? argv[2] : "";
    if (!*only || std::strstr(only, "sign"))
        BenchSignature(work);
    if (!*only || std::strstr(only, "ogg"))
        BenchOgg(work);
    if (!*only || std::strstr(only, "add"))
        BenchAdd(work);
    if (!*only || std::strstr(only, "read"))
        BenchReads(work);
    // Taking an error code keeps a failed cleanup from throwing. Neither that nor a missed goal
    // changes the exit status.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
