#pragma once
// The entries of the POSIX layer (FileStack_Posix::Descriptor) and its helpers, shared by
// the layer's sources.
#include "System/File.h"

#include <cstddef>
#include <dirent.h>

namespace FileStack_Posix {

using Vantrell::File::LayerRef;
using Vantrell::File::Request;

// A path with every '\\' turned into '/'. Paths shorter than the buffer are kept inline;
// a longer one is copied to the heap when allowLong is set and refused otherwise, so that
// no operation acts on a path cut short.
class PosixPath {
public:
    static constexpr size_t kBufferSize = 1024;

    PosixPath(const char* path, bool allowLong);
    ~PosixPath();
    PosixPath(const PosixPath&) = delete;
    PosixPath& operator=(const PosixPath&) = delete;

    // False for a null path, a refused long path or a failed allocation.
    bool Valid() const { return text_ != nullptr; }
    // Valid, or File error 8 and false.
    bool Check();
    bool TooLong() const { return tooLong_; }
    const char* c_str() const { return text_; }

private:
    char inline_[kBufferSize];
    char* heap_ = nullptr;
    const char* text_ = nullptr;
    size_t length_ = 0;
    bool tooLong_ = false;
};

// Formats the text and reports it with the code as an error of the file layers.
void Report(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool Query(const LayerRef& current, Request& request);
bool SetWorkingDirectory(const LayerRef& current, Request& request);
bool Close(const LayerRef& current, Request& request);
bool Unsupported(const LayerRef& current, Request& request);
bool GetWorkingDirectory(const LayerRef& current, Request& request);
bool ProcessDirFast(const LayerRef& current, Request& request);
// The call that reads the next entry of a folder in ProcessDirFast (null: readdir), so that
// tests can stand in for file systems that report no entry types.
using DirectoryReader = struct dirent* (*)(DIR* dir);
void SetDirectoryReader(DirectoryReader reader);
bool GetFileType(const LayerRef& current, Request& request);
bool Flush(const LayerRef& current, Request& request);
bool GetFileInfo(const LayerRef& current, Request& request);
bool GetFreeSpace(const LayerRef& current, Request& request);
bool GetFilePointer(const LayerRef& current, Request& request);
bool GetRootLength(const LayerRef& current, Request& request);
bool IsAbsolutePath(const LayerRef& current, Request& request);
bool IsFileLocked(const LayerRef& current, Request& request);
bool MakeAbsolutePath(const LayerRef& current, Request& request);
bool CreateDirectory(const LayerRef& current, Request& request);
bool Move(const LayerRef& current, Request& request);
bool Copy(const LayerRef& current, Request& request);
bool Open(const LayerRef& current, Request& request);
bool Read(const LayerRef& current, Request& request);
bool ReadAt(const LayerRef& current, Request& request);
bool RemoveDirectory(const LayerRef& current, Request& request);
bool SetCacheMode(const LayerRef& current, Request& request);
bool SetEndOfFile(const LayerRef& current, Request& request);
bool SetFileInfo(const LayerRef& current, Request& request);
bool SetFilePointer(const LayerRef& current, Request& request);
bool Refuse(const LayerRef& current, Request& request);
bool Delete(const LayerRef& current, Request& request);
bool Write(const LayerRef& current, Request& request);
bool WriteAt(const LayerRef& current, Request& request);
bool Shutdown(const LayerRef& current, Request& request);

// Makes one folder (mode 0755; with exactMode set regardless of the creation mask); true
// when it exists as a folder afterwards.
bool MakeDirectory(const char* path, bool exactMode);

// Preallocation of an open file: through the system's space reservation (only when the
// process runs as root) or by writing zero blocks up to the block's target size.
bool PreallocateFast(Vantrell::File::Handle* handle, Vantrell::File::ProgressParams* params);
bool PreallocateSlow(Vantrell::File::Handle* handle, Vantrell::File::ProgressParams* params);

} // namespace FileStack_Posix
