// The chunk finder and readers of the patch container.
#include "Packages/Util/Patch/PatchInternal.h"

#include <cstring>

using Vantrell::Patch::kTagMD5;
using Vantrell::Patch::kTagPTCH;
using Vantrell::Patch::ReadLE32;

// Walks the chunks of an in-memory image and copies out the fixed parts. Both readers start
// FindPatchChunk at offset 0 and then check that the rest of their chunk is present, because a
// successful search proves only that the 8 header bytes are there. No state is kept between calls.
bool FindPatchChunk(const PatchImage* image, uint32_t tag, uint32_t* offset, PatchChunkHeader* header)
{
    // 64-bit arithmetic, so that a chunk size near 4 GiB cannot wrap the offset around.
    uint64_t at = *offset;
    for (;;) {
        if (at + Vantrell::Patch::kChunkHeaderSize > image->size)
            return false;
        header->tag = ReadLE32(image->data + at);
        header->size = ReadLE32(image->data + at + 4);
        if (header->tag == tag) {
            *offset = uint32_t(at);
            return true;
        }
        // The tag test above must come first, or a search for "PTCH" would step into the container
        // it wants. Searching for "MD5_" moves from 0 to 16, the first chunk inside.
        if (header->tag == kTagPTCH) {
            at += Vantrell::Patch::kPatchHeaderSize; // descend into the container
            continue;
        }
        // A zero size would leave the position unchanged and loop forever; any other size moves it
        // forward.
        if (header->size == 0)
            return false;
        at += header->size;
    }
}

bool ReadPatchHeader(const PatchImage* image, PatchHeader* header)
{
    uint32_t offset = 0;
    PatchChunkHeader chunk;
    if (!FindPatchChunk(image, kTagPTCH, &offset, &chunk))
        return false;
    header->tag = chunk.tag;
    header->size = chunk.size;
    if (uint64_t(offset) + Vantrell::Patch::kPatchHeaderSize > image->size)
        return false;
    header->sourceSize = ReadLE32(image->data + offset + 8);
    header->targetSize = ReadLE32(image->data + offset + 12);
    return true;
}

bool ReadPatchMD5Chunk(const PatchImage* image, PatchMD5Chunk* chunk)
{
    uint32_t offset = 0;
    PatchChunkHeader found;
    if (!FindPatchChunk(image, kTagMD5, &offset, &found))
        return false;
    chunk->tag = found.tag;
    chunk->size = found.size;
    if (uint64_t(offset) + Vantrell::Patch::kMD5ChunkSize > image->size)
        return false;
    std::memcpy(chunk->sourceMD5, image->data + offset + 8, 16);
    std::memcpy(chunk->targetMD5, image->data + offset + 24, 16);
    return true;
}
