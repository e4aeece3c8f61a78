#pragma once
// What the streaming tests share: a temporary folder holding a source file, its stored forms
// (chunk digests, split parts) and the python3 file server over them, and the manifest text
// that names the server and the files.
#include "System/File.h"
#include "System/Hash.h"
#include "System/Log.h"
#include "System/Strings.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace StreamingTest {

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteWhole(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string Pattern(size_t size, uint32_t seed = 12345)
{
    std::string data(size, '\0');
    uint32_t x = seed;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return data;
}

// Every chunk followed by its MD5 in hexadecimal.
inline std::string Stored(const std::string& data, size_t md5Size)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += md5Size) {
        const size_t n = std::min(md5Size, data.size() - at);
        uint8_t digest[16];
        Vantrell::Hash::MD5(digest, data.data() + at, n);
        out.append(data, at, n);
        for (uint8_t b : digest) {
            out += Vantrell::String::HexDigit(b >> 4);
            out += char(std::tolower(Vantrell::String::HexDigit(b)));
        }
    }
    return out;
}

inline std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    std::string hex;
    for (uint8_t byte : digest) {
        hex += Vantrell::String::HexDigit(byte >> 4);
        hex += Vantrell::String::HexDigit(byte);
    }
    return hex;
}

using TempFolder = TestSupport::TempFolder;

// The served folder: "plain.bin", "digest.bin" (stored form) and "split.bin.<n>" parts of
// one source; the server script over it.
struct ServedFiles {
    static constexpr int32_t kMd5 = 16384;
    static constexpr int32_t kSplit = 4 * 16384;

    explicit ServedFiles(size_t size) : data(Pattern(size))
    {
        WriteWhole(root / "plain.bin", data);
        const std::string stored = Stored(data, kMd5);
        WriteWhole(root / "digest.bin", stored);
        const size_t part = kSplit + (kSplit / kMd5) * 32;
        for (size_t at = 0, k = 0; at < stored.size(); at += part, ++k)
            WriteWhole(root / ("split.bin." + std::to_string(k)), stored.substr(at, part));
        server = new TestSupport::ScriptServer(std::string(VANTRELL_STREAMING_TESTS) + "/streaming_server.py",
                                               {TestSupport::ScriptFolder(), root.Path()});
    }
    ~ServedFiles() { delete server; }

    // A manifest with the server under `kind` and the three files, named in `prefix`.
    std::string Manifest(const std::string& kind = "files", const std::string& prefix = "") const
    {
        const std::string size = std::to_string(data.size());
        return "version=2\n"
               "transport=chunks\n\tmd5size=" + std::to_string(kMd5) + "\n\tsplitsize=0\n"
               "transport=parts\n\tmd5size=" + std::to_string(kMd5) + "\n\tsplitsize=" + std::to_string(kSplit) + "\n"
               "server=s1\n\tlocation=" + server->Url("/" + kind + "/") + "\n\tmaxretry=2\n"
               "file=" + prefix + "plain.bin\n\tname=plain.bin\n\tsize=" + size + "\n\tfileversion=1\n"
               "file=" + prefix + "digest.bin\n\tname=digest.bin\n\tsize=" + size + "\n\tfileversion=1\n\ttransportitem=chunks\n"
               "file=" + prefix + "split.bin\n\tname=split.bin\n\tsize=" + size + "\n\tfileversion=1\n\ttransportitem=parts\n";
    }
    std::string Ranges() const { return TestSupport::LoopbackGet(server->Port(), "/__ranges"); }
    std::string Hits(const std::string& path) const
    {
        return TestSupport::LoopbackGet(server->Port(), "/__hits?path=" + path);
    }

    TempFolder root;
    std::string data;
    TestSupport::ScriptServer* server;
};

// The full text of the thread's error record ("" without one).
inline std::string ErrorText()
{
    const Vantrell::File::ErrorRecord* record = Vantrell::File::GetErrorRecord();
    return record && record->fullText ? record->fullText : "";
}

// Every log of the test program goes below one temporary folder, set before the first write.
inline const std::string& LogFolder()
{
    static TempFolder folder;
    return folder.Path();
}
inline const bool kLogFolderSet = [] {
    // The option is a prefix of relative names: it needs its separator to name the folder.
    const std::string directory = LogFolder() + "/";
    Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDirectory, intptr_t(directory.c_str()));
    return true;
}();

} // namespace StreamingTest
