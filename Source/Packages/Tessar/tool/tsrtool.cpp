// tsrtool: makes, lists, extracts and checks archives with the archive library.
//
//   tsrtool create [-m none|zlib|bzip2|lzma] [-v 2|3] [-u unit] ARCHIVE FOLDER
//   tsrtool list ARCHIVE
//   tsrtool extract ARCHIVE FOLDER
//   tsrtool verify ARCHIVE
//
// Member names use '\\' between folders. Extraction refuses the whole archive when any member
// name is empty, absolute, holds a "." or ".." component, an empty component or a control
// character, and writes only below the target folder: every folder is opened relative to its
// parent without following symbolic links, and files are created the same way.
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"
#include "System/Hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vantrell::Tessar::kMethodBzip2;
using Vantrell::Tessar::kMethodLzma;
using Vantrell::Tessar::kMethodNone;
using Vantrell::Tessar::kMethodZlib;

constexpr size_t kPiece = size_t(1) << 20;
constexpr size_t kNameBuffer = 4096;

int Usage()
{
    std::fputs("usage: tsrtool create [-m none|zlib|bzip2|lzma] [-v 2|3] [-u unit] ARCHIVE FOLDER\n"
               "       tsrtool list ARCHIVE\n"
               "       tsrtool extract ARCHIVE FOLDER\n"
               "       tsrtool verify ARCHIVE\n",
               stderr);
    return 2;
}

void Complain(const char* what, const std::string& name)
{
    std::fprintf(stderr, "tsrtool: %s: %s (error %u)\n", what, name.c_str(), SFileGetLastError());
}

// Closes an archive handle when it leaves scope.
struct ArchiveHandle {
    uint64_t value = 0;
    ~ArchiveHandle()
    {
        if (value)
            SFileCloseArchive(value);
    }
};

struct FileHandle {
    HSFile* value = nullptr;
    ~FileHandle() { SFileCloseFile(value); }
};

struct Fd {
    int value = -1;
    explicit Fd(int fd = -1) : value(fd) {}
    ~Fd()
    {
        if (value >= 0)
            close(value);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Every member name of the archive (files only), in name order.
bool MemberNames(uint64_t archive, uint32_t extraFlags, std::vector<std::pair<std::string, int>>* names)
{
    Vantrell::Tessar::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, "", Vantrell::Tessar::kEnumFiles | Vantrell::Tessar::kEnumRecurse |
                                                    extraFlags, &enumerator))
        return false;
    std::vector<char> buffer(kNameBuffer);
    bool ok = true;
    for (;;) {
        const int kind = enumerator->Next(buffer.data(), buffer.size());
        if (kind == Vantrell::Tessar::kEnumEnd)
            break;
        if (kind == Vantrell::Tessar::kEnumError) {
            ok = false; // a name longer than any the library writes
            continue;
        }
        if (kind == Vantrell::Tessar::kEnumFile || kind == Vantrell::Tessar::kEnumDeletedEntry)
            names->emplace_back(buffer.data(), kind);
    }
    Vantrell::Tessar::Enumerator::Release(enumerator);
    return ok;
}

// The folder components of a member name, or false when it may not be written to disk.
bool SplitMemberName(std::string_view name, std::vector<std::string>* parts)
{
    parts->clear();
    if (name.empty())
        return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find_first_of("\\/", start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty first part is an absolute name; "." and ".." would leave the folder's shape.
        if (part.empty() || part == "." || part == "..")
            return false;
        parts->emplace_back(part);
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// Reads the whole member, handing each piece to `sink`, and checks the content against the
// entry's MD5 when it has one.
template <class Sink>
bool ReadMember(uint64_t archive, const std::string& name, Sink&& sink, uint64_t* size)
{
    FileHandle file;
    if (!SFileOpenFile(archive, name.c_str(), 0, &file.value)) {
        Complain("cannot open member", name);
        return false;
    }
    const int64_t total = SFileGetFileSize64(file.value);
    if (total < 0) {
        Complain("cannot size member", name);
        return false;
    }
    std::vector<uint8_t> buffer(std::min<uint64_t>(uint64_t(total), kPiece));
    Vantrell::Hash::MD5Context md5;
    Vantrell::Hash::MD5Init(&md5);
    for (uint64_t done = 0; done < uint64_t(total);) {
        const uint32_t count = uint32_t(std::min<uint64_t>(uint64_t(total) - done, buffer.size()));
        if (!SFileReadFile(file.value, buffer.data(), count, nullptr, 0)) {
            Complain("cannot read member", name);
            return false;
        }
        Vantrell::Hash::MD5Update(&md5, buffer.data(), count);
        if (!sink(buffer.data(), count))
            return false;
        done += count;
    }
    uint8_t actual[16];
    Vantrell::Hash::MD5Final(&md5, actual);
    uint8_t stored[16];
    if (SFileGetFileMD5(file.value, stored) && std::memcmp(stored, actual, sizeof actual) != 0) {
        std::fprintf(stderr, "tsrtool: MD5 mismatch: %s\n", name.c_str());
        return false;
    }
    if (size)
        *size = uint64_t(total);
    return true;
}

// The library takes relative archive paths below its base path; the tool's are relative to the
// working folder.
std::string Absolute(const char* path)
{
    std::error_code ignored;
    return fs::absolute(path, ignored).string();
}

bool OpenArchive(const char* path, bool writable, ArchiveHandle* archive)
{
    if (SFileOpenArchive(Absolute(path).c_str(), 0, writable ? SFILE_OPEN_WRITE : 0, &archive->value))
        return true;
    Complain("cannot open archive", path);
    return false;
}

// ---- create

bool AddFile(uint64_t archive, const fs::path& path, const std::string& name, bool compress)
{
    Fd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (in.value < 0 || fstat(in.value, &info) != 0) {
        std::fprintf(stderr, "tsrtool: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    HSFile* file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), uint64_t(info.st_size), compress ? SFILE_FILE_COMPRESS : 0, &file)) {
        Complain("cannot add", name);
        return false;
    }
    std::vector<uint8_t> buffer(kPiece);
    bool ok = true;
    uint64_t done = 0;
    while (ok) {
        const ssize_t got = read(in.value, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::fprintf(stderr, "tsrtool: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            ok = false;
        } else if (got == 0) {
            break;
        } else if (!IOUnit::Write(file, buffer.data(), uint32_t(got))) {
            Complain("cannot write", name);
            ok = false;
        }
        done += uint64_t(std::max<ssize_t>(got, 0));
    }
    if (ok && done != uint64_t(info.st_size)) {
        std::fprintf(stderr, "tsrtool: %s changed while it was read\n", path.c_str());
        ok = false;
    }
    if (!SFileCloseFile(file) && ok) {
        Complain("cannot finish", name);
        ok = false;
    }
    return ok;
}

int Create(int argc, char** argv)
{
    uint16_t method = kMethodZlib;
    uint32_t version = 2;
    uint32_t unit = 16384;
    int at = 0;
    for (; at + 1 < argc && argv[at][0] == '-'; at += 2) {
        const std::string option = argv[at];
        const std::string value = argv[at + 1];
        if (option == "-m") {
            if (value == "none")
                method = kMethodNone;
            else if (value == "zlib")
                method = kMethodZlib;
            else if (value == "bzip2")
                method = kMethodBzip2;
            else if (value == "lzma")
                method = kMethodLzma;
            else
                return Usage();
        } else if (option == "-v") {
            if (value != "2" && value != "3")
                return Usage();
            version = uint32_t(value[0] - '0');
        } else if (option == "-u") {
            char* end = nullptr;
            const unsigned long parsed = std::strtoul(value.c_str(), &end, 10);
            if (*end || parsed < 512 || parsed > (1u << 24))
                return Usage();
            unit = uint32_t(parsed);
        } else {
            return Usage();
        }
    }
    if (argc - at != 2)
        return Usage();
    const char* archivePath = argv[at];
    const fs::path folder = argv[at + 1];

    // Gather the files first, so that names the archive cannot hold stop the run before it writes.
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (error)
            break;
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status)) {
            std::fprintf(stderr, "tsrtool: skipping %s (not a regular file)\n", it->path().c_str());
            continue;
        }
        std::string name = it->path().lexically_relative(folder).generic_string();
        std::vector<std::string> parts;
        if (name.find('\\') != std::string::npos || !SplitMemberName(name, &parts)) {
            std::fprintf(stderr, "tsrtool: %s has a name the archive cannot hold\n", it->path().c_str());
            return 1;
        }
        std::replace(name.begin(), name.end(), '/', '\\');
        files.emplace_back(it->path(), std::move(name));
    }
    if (error) {
        std::fprintf(stderr, "tsrtool: cannot walk %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    Vantrell::Util::CopyParams params;
    params.Init();
    params.io.blockSize = unit;
    params.io.value1 = version == 3 ? 16384 : 0;
    params.io.value2 = uint32_t(std::min<size_t>(files.size() + 16, 1u << 24));
    ArchiveHandle archive;
    if (!SFileCreateArchive(Absolute(archivePath).c_str(), &archive.value, params)) {
        Complain("cannot create archive", archivePath);
        return 1;
    }
    const bool compress = method != kMethodNone;
    if (compress && !SFileSetCompressionMethods(archive.value, 1, &method)) {
        Complain("cannot set the method of", archivePath);
        return 1;
    }
    for (const auto& [path, name] : files)
        if (!AddFile(archive.value, path, name, compress))
            return 1;
    const uint64_t handle = archive.value;
    archive.value = 0;
    if (!SFileCloseArchive(handle)) {
        Complain("cannot write the tables of", archivePath);
        return 1;
    }
    return 0;
}

// ---- list and verify

int List(int argc, char** argv)
{
    if (argc != 1)
        return Usage();
    ArchiveHandle archive;
    if (!OpenArchive(argv[0], false, &archive))
        return 1;
    std::vector<std::pair<std::string, int>> names;
    const bool ok = MemberNames(archive.value, Vantrell::Tessar::kEnumDeleted, &names);
    for (const auto& [name, kind] : names) {
        if (kind == Vantrell::Tessar::kEnumDeletedEntry) {
            std::printf("%12s %12s %s\n", "deleted", "-", name.c_str());
            continue;
        }
        FileHandle file;
        if (!SFileOpenFile(archive.value, name.c_str(), 0, &file.value)) {
            Complain("cannot open member", name);
            return 1;
        }
        std::printf("%12lld %12lld %s\n", static_cast<long long>(SFileGetFileSize64(file.value)),
                    static_cast<long long>(SFileGetFileStoredSize64(file.value)), name.c_str());
    }
    if (!ok) {
        std::fputs("tsrtool: a member name was too long to list\n", stderr);
        return 1;
    }
    return 0;
}

int Verify(int argc, char** argv)
{
    if (argc != 1)
        return Usage();
    ArchiveHandle archive;
    if (!OpenArchive(argv[0], false, &archive))
        return 1;
    std::vector<std::pair<std::string, int>> names;
    bool ok = MemberNames(archive.value, 0, &names);
    uint64_t bytes = 0;
    for (const auto& entry : names) {
        uint64_t size = 0;
        if (ReadMember(archive.value, entry.first, [](const uint8_t*, uint32_t) { return true; }, &size))
            bytes += size;
        else
            ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "tsrtool: %s is damaged\n", argv[0]);
        return 1;
    }
    std::printf("%zu files, %llu bytes: ok\n", names.size(), static_cast<unsigned long long>(bytes));
    return 0;
}

// ---- extract

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= size_t(put);
    }
    return true;
}

// Opens (making it when missing) the folder below `parent` without following a symbolic link.
int OpenFolderBelow(int parent, const std::string& name)
{
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

bool ExtractMember(uint64_t archive, int root, const std::string& name, const std::vector<std::string>& parts)
{
    std::vector<std::unique_ptr<Fd>> folders;
    int parent = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        folders.push_back(std::make_unique<Fd>(OpenFolderBelow(parent, parts[i])));
        if (folders.back()->value < 0) {
            std::fprintf(stderr, "tsrtool: cannot make the folder of %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
        parent = folders.back()->value;
    }
    Fd out(openat(parent, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.value < 0) {
        std::fprintf(stderr, "tsrtool: cannot create %s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (fstat(out.value, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "tsrtool: %s is not a regular file\n", name.c_str());
        return false;
    }
    return ReadMember(
        archive, name,
        [&](const uint8_t* data, uint32_t count) {
            if (WriteAll(out.value, data, count))
                return true;
            std::fprintf(stderr, "tsrtool: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        },
        nullptr);
}

int Extract(int argc, char** argv)
{
    if (argc != 2)
        return Usage();
    ArchiveHandle archive;
    if (!OpenArchive(argv[0], false, &archive))
        return 1;
    std::vector<std::pair<std::string, int>> names;
    if (!MemberNames(archive.value, 0, &names)) {
        std::fputs("tsrtool: a member name is too long\n", stderr);
        return 1;
    }
    // Every name is checked before anything is written.
    std::vector<std::vector<std::string>> split(names.size());
    bool refused = false;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!SplitMemberName(names[i].first, &split[i])) {
            std::string shown;
            for (const char c : names[i].first) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
                shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? std::string(hex) : std::string(1, c);
            }
            std::fprintf(stderr, "tsrtool: refusing member name \"%s\"\n", shown.c_str());
            refused = true;
        }
    }
    if (refused)
        return 1;
    if (mkdir(argv[1], 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tsrtool: cannot make %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    Fd root(open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.value < 0) {
        std::fprintf(stderr, "tsrtool: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    for (size_t i = 0; i < names.size(); ++i)
        if (!ExtractMember(archive.value, root.value, names[i].first, split[i]))
            return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    if (command == "create")
        return Create(argc - 2, argv + 2);
    if (command == "list")
        return List(argc - 2, argv + 2);
    if (command == "extract")
        return Extract(argc - 2, argv + 2);
    if (command == "verify")
        return Verify(argc - 2, argv + 2);
    return Usage();
}
