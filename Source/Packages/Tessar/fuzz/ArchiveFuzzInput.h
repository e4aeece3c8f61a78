#pragma once
// The body of the archive fuzz target, kept in a header so that the tests run the same code.
//
// The first input byte chooses the run: odd, the rest is opened as it is; even, the header and
// table MD5s of the rest are first made to fit its bytes (as a writer would have computed them),
// so that the mutated bytes reach the table parsers instead of stopping at a checksum. The rest
// is opened as an archive held in a memory file, every entry is listed (delete markers and
// folders too, in both orders) and every file is read, as content and as stored bytes. Damaged
// input must end in an error code, never a crash or an out-of-bounds access.
#include "Packages/Tessar/SFile.h"
#include "System/Buffers.h"
#include "System/Hash.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace TessarFuzz {

// Reads are capped so that a small input claiming a huge file stays quick.
inline constexpr uint64_t kReadCap = uint64_t(64) << 20;
inline constexpr uint32_t kPiece = 1 << 20;

inline void ReadFile(uint64_t archive, const std::string& name, uint32_t flags, std::vector<uint8_t>& buffer)
{
    HSFile* file = nullptr;
    if (!SFileOpenFile(archive, name.c_str(), flags, &file))
        return;
    uint8_t md5[16];
    SFileGetFileMD5(file, md5);
    SFileGetFileStoredSize64(file);
    SFileGetFilePosition(file);
    SFileGetFileEntryInfo(file);
    const int64_t size = IOUnit::GetSize(file);
    for (uint64_t done = 0; size > 0 && done < std::min<uint64_t>(uint64_t(size), kReadCap);) {
        const uint32_t count = uint32_t(std::min<uint64_t>(uint64_t(size) - done, kPiece));
        uint32_t got = 0;
        if (!SFileReadFile(file, buffer.data(), count, &got, 0))
            break;
        done += count;
    }
    SFileCloseFile(file);
}

inline void Enumerate(uint64_t archive, uint32_t flags, std::vector<std::string>* files)
{
    Vantrell::Tessar::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, "", flags, &enumerator))
        return;
    char name[2048];
    for (int kind; (kind = enumerator->Next(name, sizeof name)) != Vantrell::Tessar::kEnumEnd;)
        if (files && kind == Vantrell::Tessar::kEnumFile)
            files->emplace_back(name);
    Vantrell::Tessar::Enumerator::Release(enumerator);
}



inline uint64_t Get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Refits the MD5s of the tables a header copy names and then the header's own, for the copies
// at 0 and 512 (the table descriptors lie at 64 + 48 i: position, stored size, ..., MD5 at 32).
inline void FitChecksums(uint8_t* bytes, size_t size)
{
    for (size_t at = 0; at + 512 <= size && at <= 512; at += 512) {
        uint8_t* r = bytes + at;
        if (std::memcmp(r, "TSR\x1a", 4) != 0)
            continue;
        for (int i = 0; i < 8; ++i) {
            uint8_t* d = r + 64 + 48 * i;
            const uint64_t position = Get64(d), stored = Get64(d + 8);
            if (stored != 0 && position <= size && stored <= size - position)
                Vantrell::Hash::MD5(d + 32, bytes + position, size_t(stored));
        }
        const size_t length = std::min<size_t>(std::max<size_t>(size_t(r[6] | r[7] << 8), 512), size - at);
        std::memset(r + 496, 0, 16);
        uint8_t digest[16];
        Vantrell::Hash::MD5(digest, r, length);
        std::memcpy(r + 496, digest, 16);
    }
}

// One run; answers the open's result (0 when the archive opened, else its error code).
inline uint32_t RunInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return SFILE_ERROR_INVALID_PARAMETER;
    const bool refit = (data[0] & 1) == 0;
    ++data;
    --size;
    ByteBuffer bytes;
    if (!bytes.Resize(size))
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    if (size)
        std::memcpy(bytes.data, data, size);
    if (refit)
        FitChecksums(bytes.data, size);

    HSFile* file = nullptr;
    if (!SFileOpenMemoryFile(&file, &bytes))
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    uint64_t archive = 0;
    const bool opened = SFileOpenArchiveFromFile(file, "fuzz.tsr", 0, 0, &archive);
    const uint32_t code = opened ? 0 : SFileGetLastError();
    SFileCloseFile(file); // the archive keeps its own reference
    if (!opened)
        return code;

    using namespace Vantrell::Tessar;
    std::vector<std::string> files;
    Enumerate(archive, kEnumFiles | kEnumRecurse, &files);
    Enumerate(archive, kEnumFiles | kEnumRecurse | kEnumFolders | kEnumDeleted | kEnumBlockOrder, nullptr);
    Enumerate(archive, kEnumFolders, nullptr);

    SFileGetArchiveMD5ChunkSize(archive);
    std::string metadata;
    SFileGetPatchMetadata(archive, &metadata);

    std::vector<uint8_t> buffer(kPiece);
    for (const std::string& name : files) {
        ReadFile(archive, name, 0, buffer);
        ReadFile(archive, name, SFILE_OPEN_RAW, buffer);
    }
    SFileCloseArchive(archive);
    return 0;
}

} // namespace TessarFuzz
