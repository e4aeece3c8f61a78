// Opens arbitrary bytes as an archive held in a memory file, lists every entry (delete
// markers and folders too, in both orders) and reads every file, as content and as stored
// bytes. Damaged input must end in an error code, never a crash or an out-of-bounds access.
#include "Packages/Tessar/SFile.h"
#include "System/Buffers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads are capped so that a small input claiming a huge file stays quick.
constexpr uint64_t kReadCap = uint64_t(64) << 20;
constexpr uint32_t kPiece = 1 << 20;

void ReadFile(uint64_t archive, const std::string& name, uint32_t flags, std::vector<uint8_t>& buffer)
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

void Enumerate(uint64_t archive, uint32_t flags, std::vector<std::string>* files)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteBuffer bytes;
    if (!bytes.Resize(size))
        return 0;
    if (size)
        std::memcpy(bytes.data, data, size);

    HSFile* file = nullptr;
    if (!SFileOpenMemoryFile(&file, &bytes))
        return 0;
    uint64_t archive = 0;
    const bool opened = SFileOpenArchiveFromFile(file, "fuzz.tsr", 0, 0, &archive);
    SFileCloseFile(file); // the archive keeps its own reference
    if (!opened)
        return 0;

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
