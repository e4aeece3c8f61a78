#pragma once
// Helpers of the patch tests: a temporary folder, file pairs made from a seed, differences
// from the installed bsdiff, hand-made BSDIFF40 bytes, and running bspatch.
#include "System/Platform/Spawn.h"
#include "TestSupport/TempFolder.h"

#include <bzlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace PatchTest {

using Bytes = std::vector<uint8_t>;

using TempDir = TestSupport::TempFolder;

inline bool WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program (found on PATH) with an argument vector, never a shell; its exit code, or
// -1 when it could not be started or did not end within a minute.
inline int Run(const std::vector<std::string>& args)
{
    Vantrell::Platform::SpawnOptions options;
    options.searchPath = true;
    int32_t pid = -1;
    if (Vantrell::Platform::SpawnProcess(args[0].c_str(), args, options, &pid) != 0)
        return -1;
    Vantrell::Platform::ChildHandle child;
    if (!Vantrell::Platform::OpenChild(pid, &child))
        return -1;
    int status = 0;
    const auto outcome = Vantrell::Platform::WaitChild(&child, 60000, &status);
    Vantrell::Platform::CloseChild(&child);
    if (outcome != Vantrell::Platform::WaitOutcome::Ended)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Bytes RandomBytes(std::mt19937& rng, size_t size)
{
    Bytes data(size);
    for (auto& b : data)
        b = uint8_t(rng());
    return data;
}

// The new version of old: some runs changed in place, some inserted, some deleted and some
// moved elsewhere, all chosen from the seed.
inline Bytes Mutate(const Bytes& old, uint32_t seed, int edits)
{
    std::mt19937 rng(seed);
    Bytes data = old;
    for (int i = 0; i < edits && !data.empty(); ++i) {
        const size_t at = rng() % data.size();
        const size_t len = std::min<size_t>(1 + rng() % 512, data.size() - at);
        switch (rng() % 4) {
        case 0: // change
            for (size_t k = 0; k < len; ++k)
                data[at + k] = uint8_t(rng());
            break;
        case 1: { // insert
            const Bytes extra = RandomBytes(rng, len);
            data.insert(data.begin() + long(at), extra.begin(), extra.end());
            break;
        }
        case 2: // delete
            data.erase(data.begin() + long(at), data.begin() + long(at + len));
            break;
        default: { // move
            const Bytes run(data.begin() + long(at), data.begin() + long(at + len));
            data.erase(data.begin() + long(at), data.begin() + long(at + len));
            const size_t to = data.empty() ? 0 : rng() % data.size();
            data.insert(data.begin() + long(to), run.begin(), run.end());
            break;
        }
        }
    }
    return data;
}

// The BSDIFF40 difference from old to new made by the installed bsdiff; empty on failure.
inline Bytes Bsdiff(const TempDir& dir, const Bytes& oldData, const Bytes& newData, const std::string& tag)
{
    const std::string o = dir.File(tag + ".old"), n = dir.File(tag + ".new"), p = dir.File(tag + ".diff");
    if (!WriteFile(o, oldData) || !WriteFile(n, newData) || Run({"bsdiff", o, n, p}) != 0)
        return {};
    return ReadFile(p);
}

// What the installed bspatch makes of old and the difference; ok false when it fails.
inline Bytes Bspatch(const TempDir& dir, const Bytes& oldData, const Bytes& diff, const std::string& tag, bool* ok)
{
    const std::string o = dir.File(tag + ".bsold"), n = dir.File(tag + ".bsnew"), p = dir.File(tag + ".bsdiff");
    *ok = WriteFile(o, oldData) && WriteFile(p, diff) && Run({"bspatch", o, n, p}) == 0;
    return *ok ? ReadFile(n) : Bytes{};
}

inline void PutOfft(Bytes& out, int64_t value)
{
    uint64_t magnitude = value < 0 ? uint64_t(-(value + 1)) + 1 : uint64_t(value);
    for (int i = 0; i < 8; ++i) {
        uint8_t b = uint8_t(magnitude >> (8 * i));
        if (i == 7 && value < 0)
            b |= 0x80;
        out.push_back(b);
    }
}

inline Bytes Bzip2(const Bytes& data, int level = 9)
{
    unsigned size = unsigned(data.size() + data.size() / 100 + 600);
    Bytes out(size);
    char none = 0; // libbz2 wants a source pointer even for no bytes
    char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source, unsigned(data.size()), level,
                                 0, 0) != BZ_OK)
        return {};
    out.resize(size);
    return out;
}

struct Tuple {
    int64_t add, copy, seek;
};

// A BSDIFF40 difference from its parts; the blocks are given already compressed.
inline Bytes AssembleBsdiff(const Bytes& ctrl, const Bytes& diff, const Bytes& extra, int64_t newSize,
                            int64_t ctrlLength = INT64_MIN, int64_t diffLength = INT64_MIN)
{
    Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutOfft(out, ctrlLength != INT64_MIN ? ctrlLength : int64_t(ctrl.size()));
    PutOfft(out, diffLength != INT64_MIN ? diffLength : int64_t(diff.size()));
    PutOfft(out, newSize);
    out.insert(out.end(), ctrl.begin(), ctrl.end());
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

inline Bytes ControlBlock(const std::vector<Tuple>& tuples)
{
    Bytes raw;
    for (const Tuple& t : tuples) {
        PutOfft(raw, t.add);
        PutOfft(raw, t.copy);
        PutOfft(raw, t.seek);
    }
    return raw;
}

inline Bytes MakeBsdiff(const std::vector<Tuple>& tuples, const Bytes& diff, const Bytes& extra, int64_t newSize)
{
    return AssembleBsdiff(Bzip2(ControlBlock(tuples)), Bzip2(diff), Bzip2(extra), newSize);
}

} // namespace PatchTest
