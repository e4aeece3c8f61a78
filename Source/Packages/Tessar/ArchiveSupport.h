#pragma once
// Small helpers of the archive library.
#include <cstdint>
#include <string>
#include <vector>

// The archive file name followed by ".writeCacheBackup": where a writer may keep the tables it
// is about to overwrite; the installer removes that file when it rolls back. Returns result.
std::string& GetWriteCacheBackupPath(std::string& result, const char* archiveName);

// Appends the value unless the vector already holds it.
void AppendUnique(std::vector<uint32_t>& values, uint32_t value);

struct ChunkBuffer;
// Frees a chain of data chunks (the archive's in-memory file data and text lists): each node's
// data array, then the node.
void ReleaseChunkList(ChunkBuffer* first);
