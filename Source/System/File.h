#pragma once
// The program's file interface.
//
// Every file-system access goes through one process-wide chain of layers, the file stack.
// A caller fills a Request with an operation code and its arguments and hands it to the
// top of the chain; the request travels down to the first layer that has an entry for
// that code. The default chain is the POSIX layer over a null layer that refuses
// everything; other code pushes its own layers on top (the streaming layer serves files
// that are still being downloaded).
//
// The operations below build one request each, dispatch it from the top of the global
// chain (or of an explicit stack for the Stack* forms) and return a success flag. The
// reason of a failure is left in the calling thread's File error code; success does not
// clear it, so callers that test the code clear it first with SetLastErrorCode(0).
//
// Paths are 8-bit texts; '/' and '\\' are both separators.
#include "System/FileProgress.h"
#include "System/Lock.h"
#include "System/Time.h"

#include <atomic>
#include <cstdint>

namespace Vantrell::File {

// ---- File error codes (per thread)

inline constexpr int32_t kErrorNone = 0;
inline constexpr int32_t kErrorNotFound = 2;       // missing path, a directory opened as a file, copy source
inline constexpr int32_t kErrorLockFile = 3;       // a lock file could not be created
inline constexpr int32_t kErrorOpenFailed = 4;     // the system refused the open, or the lock is held elsewhere
inline constexpr int32_t kErrorNothingWritten = 6; // a write call wrote nothing
inline constexpr int32_t kErrorEndOfFile = 7;      // a read reached the end of the file
inline constexpr int32_t kErrorFailure = 8;        // missing argument, bad mode, path too long, and the like
inline constexpr int32_t kErrorNotSupported = 9;   // also: preallocation by writing failed or was canceled
inline constexpr int32_t kErrorOutsideCache = 10;  // a block-cache read outside the cached range
inline constexpr int32_t kErrorNoSpace = 11;       // no space left on the device
inline constexpr int32_t kErrorSystemBase = 100;   // 100 + errno of a failing read, write or directory call

// Kinds of error records, given by the reporter.
inline constexpr int32_t kKindFileLayer = 1;
inline constexpr int32_t kKindLockFile = 2;
inline constexpr int32_t kKindArchive = 4;

// ---- Operation codes: the code is also the byte position of the entry in a layer
// descriptor (entry number = code / 4).

inline constexpr uint32_t kOpQuery = 0;
inline constexpr uint32_t kOpSetWorkingDirectory = 4;
inline constexpr uint32_t kOpClose = 8;
inline constexpr uint32_t kOpUnsupported = 12;
inline constexpr uint32_t kOpGetWorkingDirectory = 16;
inline constexpr uint32_t kOpProcessDirectory = 20;
inline constexpr uint32_t kOpGetFileType = 24;
inline constexpr uint32_t kOpFlush = 28;
inline constexpr uint32_t kOpGetFileInfo = 32;
inline constexpr uint32_t kOpGetFreeSpace = 36;
inline constexpr uint32_t kOpGetFilePointer = 40;
inline constexpr uint32_t kOpGetRootLength = 44;
inline constexpr uint32_t kOpIsAbsolutePath = 48;
inline constexpr uint32_t kOpIsFileLocked = 52;
inline constexpr uint32_t kOpMakeAbsolutePath = 56;
inline constexpr uint32_t kOpCreateDirectory = 60;
inline constexpr uint32_t kOpMove = 64;
inline constexpr uint32_t kOpCopy = 68;
inline constexpr uint32_t kOpOpen = 72;
inline constexpr uint32_t kOpRead = 76;
inline constexpr uint32_t kOpReadAt = 80;
inline constexpr uint32_t kOpRemoveDirectory = 84;
inline constexpr uint32_t kOpSetCacheMode = 88;
inline constexpr uint32_t kOpSetEndOfFile = 92;
inline constexpr uint32_t kOpSetFileInfo = 96;
inline constexpr uint32_t kOpSetFilePointer = 100;
inline constexpr uint32_t kOpHandleFlag = 104;
inline constexpr uint32_t kOpHandleRange = 108;
inline constexpr uint32_t kOpDelete = 112;
inline constexpr uint32_t kOpWrite = 116;
inline constexpr uint32_t kOpWriteAt = 120;
inline constexpr uint32_t kOpShutdown = 124;
inline constexpr uint32_t kOpCount = 32;

// ---- Open modes (the request's mode of kOpOpen, kept in the handle)

inline constexpr uint32_t kModeRead = 0x0001;
inline constexpr uint32_t kModeWrite = 0x0002;
inline constexpr uint32_t kModeReadShared = 0x0004;    // read; never takes the exclusive lock
inline constexpr uint32_t kModeWriteRefresh = 0x0008;  // write; cached information re-read at every request
inline constexpr uint32_t kModeNoCache = 0x0040;       // keep the file's data out of the system cache
inline constexpr uint32_t kModeDeleteOnOpen = 0x0080;  // remove the path right after the open
inline constexpr uint32_t kModeTruncate = 0x0100;
inline constexpr uint32_t kModeSeekToEnd = 0x0200;
inline constexpr uint32_t kModeCreateTruncate = 0x0400;
inline constexpr uint32_t kModeExclusive = 0x0800;     // fail when the file exists
inline constexpr uint32_t kModeMustExist = 0x1000;     // without it the open creates the file
inline constexpr uint32_t kModePreallocateFast = 0x2000;
inline constexpr uint32_t kModePreallocateSlow = 0x4000;
inline constexpr uint32_t kModeSplitStorage = 0x8000;  // read by the streaming layer
// Takes an exclusive non-blocking lock with an open for writing (without
// kModeReadShared); set by CreateLockFile for its own open only.
inline constexpr uint32_t kModeLockOnOpen = 0x10000;
// The last path component must not be a symbolic link (the open fails on one).
inline constexpr uint32_t kModeNoFollow = 0x20000;

inline constexpr uint32_t kModeReadExisting = 0x1005;
inline constexpr uint32_t kModeCreateWrite = 0x0402;
inline constexpr uint32_t kModeCreateNew = 0x0C02;
inline constexpr uint32_t kModeCreateReadWrite = 0x0403;
inline constexpr uint32_t kModeTestWrite = 0x100A;

// File types and attribute bits of FileInfo.
inline constexpr uint32_t kTypeMissing = 0;
inline constexpr uint32_t kTypeFile = 1;
inline constexpr uint32_t kTypeDirectory = 2;
inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeFile = 0x20;
inline constexpr uint32_t kAttributeDirectory = 0x40;
// Set mask of kOpSetFileInfo.
inline constexpr uint32_t kSetAttributes = 4;
inline constexpr uint32_t kSetModificationTime = 16;
// Origins of kOpSetFilePointer and kOpSetEndOfFile.
inline constexpr uint32_t kFromStart = 0;
inline constexpr uint32_t kFromCurrent = 1;
inline constexpr uint32_t kFromEnd = 2;
// Cache mode bit of kOpSetCacheMode.
inline constexpr uint32_t kCacheModeNoCache = 0x40;

// ---- Records

struct FileInfo {
    const char* name = nullptr; // null when filled by path
    uint64_t size = 0;
    uint64_t secondSize = 0;    // equal to size on this platform
    uint32_t attributes = 0;
    Time::Timestamp creationTime = 0; // equal to the modification time on this platform
    Time::Timestamp modificationTime = 0;
    int64_t reserved = 0;
    uint32_t type = kTypeMissing;
    uint8_t flag = 0;           // the highest bit of the file's mode word
};

// A per-handle object attached by an upper layer. While `suppliesSizes` is non-zero the
// sizes in the handle are the storage's, and the POSIX layer leaves them alone.
struct HandleStorage {
    uint32_t suppliesSizes = 0;
    FileInfo info;
};

// One open file. Made by the POSIX layer's open (or by an upper layer with NewHandle) and
// freed by close; used by one thread at a time.
struct Handle {
    int descriptor;
    uint32_t mode;
    uint8_t infoValid;
    FileInfo info;          // info.name points at `name`
    HandleStorage* storage;
    const void* owner;      // tag of the upper layer that made the handle itself; null for the POSIX layer's
    char* name;             // the path as opened, stored right behind the record
};

// A zero-filled handle with room for the name behind it; free it with FreeHandle.
Handle* NewHandle(const char* name);
void FreeHandle(Handle* handle);

// One entry of a directory walk.
struct DirectoryEntry {
    const char* directory; // the directory path as the caller passed it
    const char* name;
    void* context;
    bool isDirectory;
};
// Returns false to stop the walk.
using DirectoryCallback = bool (*)(const DirectoryEntry& entry);

// The request record, built on the caller's stack. Only the fields an operation uses
// matter; layers read them and may replace them.
struct Request {
    explicit Request(uint32_t opCode) : op(opCode), info(&infoData) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    uint32_t op;
    const char* path = nullptr;
    const char* secondPath = nullptr;     // target of move and copy
    Handle* handle = nullptr;             // input of handle operations, output of open
    FileInfo* info;                       // the embedded record, or the handle's own
    FileInfo infoData;
    uint32_t setMask = 0;                 // kOpSetFileInfo
    uint32_t getMask = 0xFFFFFFFFu;       // kOpGetFileInfo
    uint32_t mode = 0;                    // open mode, cache mode, links-as-files flag
    void* buffer = nullptr;
    uint32_t length = 0;                  // asked for on input, done on output
    int64_t offset = 0;                   // position (-1 = current), size, or result
    int64_t secondValue = 0;
    uint32_t whence = kFromStart;
    char* outBuffer = nullptr;            // kOpGetWorkingDirectory, kOpMakeAbsolutePath
    uint32_t outSize = 0;
    bool createParents = false;
    bool resolveLinks = false;
    void* context = nullptr;
    DirectoryCallback callback = nullptr;
    ProgressParams* extra = nullptr;      // progress block of a preallocating open
    bool overwrite = false;
    bool clearMask = false;
    bool handleFlag = false;              // kOpHandleFlag
    uint8_t result = 0;                   // kOpQuery
    uint32_t extraWord = 0;               // passed through by ReadEx and WriteEx
};

// ---- Layers

struct LayerNode;
class LayerRef;

// An operation entry: runs the request at `current` (the node that holds the entry).
using LayerOp = bool (*)(const LayerRef& current, Request& request);

// A layer descriptor: one entry per operation code, null where the layer does not
// handle the operation. The descriptor's address identifies the kind of layer.
struct LayerOps {
    LayerOp ops[kOpCount];
};

// A counted reference to a layer node; a "stack" is such a reference to a top node.
class LayerRef {
public:
    LayerRef() = default;
    explicit LayerRef(LayerNode* node); // takes a reference
    LayerRef(const LayerRef& other) : LayerRef(other.node_) {}
    LayerRef(LayerRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    LayerRef& operator=(const LayerRef& other);
    LayerRef& operator=(LayerRef&& other) noexcept;
    ~LayerRef() { Release(); }

    // Drops the reference; the holder is empty afterwards.
    void Release();
    LayerNode* Get() const { return node_; }
    LayerNode* operator->() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const LayerRef& other) const { return node_ == other.node_; }

private:
    LayerNode* node_ = nullptr;
};

// One element of a chain; reference counted. Its entries are copied from the descriptor
// when the node is made, so one node's entries can change without touching others.
struct LayerNode {
    LayerRef next;
    LayerOp ops[kOpCount];
    const LayerOps* descriptor;
    std::atomic<int32_t> refCount;
};

// A node made from the descriptor with no next node and a count of 0; the caller takes
// the first reference.
LayerNode* NewLayer(const LayerOps* descriptor);
// Drops one reference; the last frees the node after dropping its next node.
void ReleaseLayer(LayerNode* node);
// Counted assignment: takes a reference on the new node, then drops the old one.
void AssignLayerRef(LayerRef& ref, LayerNode* node);

inline LayerRef::LayerRef(LayerNode* node) : node_(node)
{
    if (node_)
        node_->refCount.fetch_add(1, std::memory_order_relaxed);
}
inline void LayerRef::Release()
{
    LayerNode* node = node_;
    node_ = nullptr;
    if (node)
        ReleaseLayer(node);
}
inline LayerRef& LayerRef::operator=(const LayerRef& other)
{
    AssignLayerRef(*this, other.node_);
    return *this;
}
inline LayerRef& LayerRef::operator=(LayerRef&& other) noexcept
{
    if (this != &other) {
        Release();
        node_ = other.node_;
        other.node_ = nullptr;
    }
    return *this;
}

// The process-wide holder of the top node. Made on first use with one node from
// FileStack_Bootstrap (whose every entry builds the default chain), and given a new
// bootstrap node whenever it is found empty. Every access is locked, so pushes, pops and
// swaps may run beside requests and each other; nodes that an access drops are released
// after the lock is left.
class StackHolder {
public:
    StackHolder(const StackHolder&) = delete;
    StackHolder& operator=(const StackHolder&) = delete;

    LayerRef Get();
    void Set(LayerRef top);
    // Makes `top` the top only while the top is still `expected`.
    bool Replace(const LayerRef& expected, LayerRef top);
    // Exchanges the top with `stack`; an empty `stack` leaves a fresh bootstrap node.
    void Exchange(LayerRef& stack);
    void Push(const LayerOps* descriptor);
    bool PopIf(const LayerOps* descriptor);
    void Clear();

private:
    friend StackHolder* GetGlobalStackHolder();
    StackHolder();
    Lock::Mutex mutex_;
    LayerRef top_;
};
StackHolder* GetGlobalStackHolder();

// Runs the request down the chain from the stack's top node; false when no node handles it.
bool Dispatch(const LayerRef& stack, Request& request);
// For use inside a layer entry: continues the request below the current node.
bool ForwardRequest(const LayerRef& current, Request& request);
// A new counted reference to the global top.
LayerRef GetStack();
// A new default chain: the POSIX layer over the null layer.
LayerRef MakeDefaultChain();

void PushLayerOnto(LayerRef& stack, const LayerOps* descriptor);
void PushLayer(const LayerOps* descriptor);
// When the top node was made from the descriptor, the top becomes its next.
bool PopLayerIf(LayerRef& stack, const LayerOps* descriptor);
bool PopLayer(const LayerOps* descriptor);
// The first node made from the descriptor, or an empty reference.
LayerRef FindLayerIn(const LayerRef& stack, const LayerOps* descriptor);
LayerRef FindLayer(const LayerOps* descriptor);
// Fresh nodes from the same descriptors in the same order (entry changes are not cloned).
LayerRef CloneStack(const LayerRef& stack);
// When the top node has no entry for op, copy in that of the first lower node having one.
void ResolveSlot(const LayerRef& stack, uint32_t op);
void ResolveAllSlots(const LayerRef& stack);
// In every node, an entry equal to the old descriptor's entry for op becomes the new one's.
void ReplaceSlotInStack(const LayerRef& stack, const LayerOps* oldOps, const LayerOps* newOps, uint32_t op);
// All entries; nodes made from the old descriptor are then recorded as made from the new.
void ReplaceAllSlotsInStack(const LayerRef& stack, const LayerOps* oldOps, const LayerOps* newOps);
void ReplaceAllSlots(const LayerOps* oldOps, const LayerOps* newOps);
// Exchanges the caller's stack with the global one; an empty stack resets the global
// stack to a fresh bootstrap node, so the default chain is built again on the next request.
void SwapStack(LayerRef& stack);
// Clears the holder and releases the top.
void DropGlobalStack();

// ---- Per-thread error state

struct ErrorRecord {
    ErrorRecord* older;
    int32_t depth;     // 0 for the oldest; one more for each newer record
    char* fullText;    // "[%d] err=%d text=%s\n%s": depth, code, text, older full text
    char* text;
    int32_t code;
    int32_t kind;
};

int32_t GetLastError();
void SetLastErrorCode(int32_t code);
// The errno saved at the last failing system call.
int32_t GetSystemError();
void SetSystemError(int32_t error);
ErrorRecord* GetErrorRecord();
// Makes the record the thread's newest; the previous chain is freed unless it is the same.
void SetErrorRecord(ErrorRecord* record);
// Sets the code and, while reporting is on, records the error as the thread's newest.
// The newest record keeps its address, so a record pointer taken earlier sees the newest
// error; at most 16 records are kept. A null text counts as empty.
void ReportError(int32_t code, const char* text, int32_t kind);
// The process-wide switch of ReportError's records (on at start).
void SetErrorReporting(bool on);
bool GetErrorReporting();

// ---- Operations (global stack unless a stack is passed)

uint8_t Op0(const char* path);
bool SetWorkingDirectory(const char* path);
bool Close(Handle* handle);
bool GetWorkingDirectory(char* buffer, uint32_t size);
bool ProcessDirectory(const char* path, void* context, DirectoryCallback callback, bool linksAsFiles);
bool StackProcessDirectory(const LayerRef& stack, const char* path, void* context, DirectoryCallback callback,
                           bool linksAsFiles);
uint32_t GetFileType(const char* path);
uint32_t StackGetFileType(const LayerRef& stack, const char* path);
bool Flush(Handle* handle);
bool StackFlush(const LayerRef& stack, Handle* handle);
bool GetFileInfo(const char* path, FileInfo* info);
bool StackGetFileInfo(const LayerRef& stack, const char* path, FileInfo* info);
// Copies the open file's information into `info`; false (info unchanged) on failure.
bool GetFileInfoByHandle(Handle* handle, FileInfo* info);
// The handle's own information; a static empty record when the request fails.
const FileInfo* GetFileInfoPtr(Handle* handle);
// That of the handle's storage object when one is attached, else the handle's own.
const FileInfo* GetStoredFileInfoPtr(Handle* handle);
uint64_t GetFreeSpace(const char* path);
bool GetFilePointer(Handle* handle, int64_t* position);
uint32_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
bool IsFileLocked(const char* path);
bool MakeAbsolutePath(const char* path, char* buffer, uint32_t size, bool resolveLinks);
// clearMask asks for the folders' modes to be set regardless of the creation mask; the
// mask itself is never changed.
bool CreateDirectoryEx(const char* path, bool createParents, bool clearMask);
bool CreateDirectory(const char* path, bool createParents);
bool Move(const char* source, const char* target);
bool Copy(const char* source, const char* target, bool overwrite);
bool Open(const char* path, uint32_t mode, Handle** handle);
bool OpenEx(const char* path, uint32_t mode, ProgressParams* extra, Handle** handle);
bool StackOpen(const LayerRef& stack, const char* path, uint32_t mode, Handle** handle);
bool StackOpenEx(const LayerRef& stack, const char* path, uint32_t mode, ProgressParams* extra, Handle** handle);
// Length in: bytes asked for; out: bytes read (cleared before the request).
bool Read(Handle* handle, void* buffer, uint32_t* length);
bool ReadEx(Handle* handle, void* buffer, int64_t offset, uint32_t* length, uint32_t flags = 0);
// True only when the whole length was read.
bool ReadExact(Handle* handle, void* buffer, uint32_t length);
bool ReadExactEx(Handle* handle, void* buffer, int64_t offset, uint32_t length, uint32_t flags = 0);
bool RemoveDirectory(const char* path);
bool SetCacheMode(Handle* handle, uint32_t mode);
bool SetEndOfFile(Handle* handle, int64_t size, uint32_t whence = kFromStart);
// By path: the attribute bits (only kAttributeReadOnly has an effect).
bool SetFileInfo(const char* path, uint32_t attributes);
bool SetFileTime(Handle* handle, Time::Timestamp modificationTime);
bool SetFilePointer(Handle* handle, int64_t offset, uint32_t whence);
bool Op104(Handle* handle, bool flag);
bool Op108(Handle* handle, int64_t offset, int64_t length);
bool Delete(const char* path);
// Length in: bytes to write; out: bytes written. True only when all were written.
bool Write(Handle* handle, const void* buffer, uint32_t* length);
bool WriteEx(Handle* handle, const void* buffer, int64_t offset, uint32_t* length, uint32_t flags = 0);
bool StackWriteEx(const LayerRef& stack, Handle* handle, const void* buffer, int64_t offset, uint32_t* length,
                  uint32_t flags = 0);
bool WriteBuffer(Handle* handle, const void* buffer, uint32_t length);
bool WriteExBuffer(Handle* handle, const void* buffer, int64_t offset, uint32_t length, uint32_t flags = 0);
bool StackWriteExBuffer(const LayerRef& stack, Handle* handle, const void* buffer, int64_t offset, uint32_t length);
// Sends kOpShutdown down the global stack, then drops the stack.
bool Shutdown();

// ---- Convenience operations

bool IsFile(const char* path);
bool IsDirectory(const char* path);
// The same tests below the streaming layer: only what is on the local disk counts.
bool IsLocalFile(const char* path);
bool LocalExists(const char* path);
bool IsLocalDirectory(const char* path);

// An object that renders itself as text.
class TextSource {
public:
    virtual ~TextSource() = default;
    virtual void Render(char* buffer, uint32_t size) const = 0;
};
// Renders the object into 1024 bytes and writes the text without its terminator.
bool WriteString(Handle* handle, const TextSource& text);

// Sets the open file's modification time to now.
bool Touch(Handle* handle);
// Whether the file at `path` was last touched more than `limitSeconds` ago (a missing
// file counts as old); false at once while `handle` (the holder's own open handle) is set.
// Touch and IsOlderThan both read the wall clock.
bool IsOlderThan(Handle* handle, const char* path, uint32_t limitSeconds);

// Makes the folder that holds `path` (with missing parents) unless it is already there.
bool CreateParentDirectories(const char* path);
// Removes everything inside the directory; a failure clears the result but the walk goes
// on. clearReadOnly first makes each file writable.
bool DeleteDirectoryContents(const char* path, bool clearReadOnly);
bool DeleteDirectoryTree(const char* path, bool clearReadOnly);
// The walk callback of DeleteDirectoryContents; its context points at the result flag
// followed by the clear-read-only flag (a DeleteTreeContext).
struct DeleteTreeContext {
    bool result;
    bool clearReadOnly;
};
bool DeleteTreeCallback(const DirectoryEntry& entry);
// Walks the directory with a callback that collects the entries, then calls the caller's
// callback for each; the first false answer ends the operation with false.
bool GetDirectoryEntries(const LayerRef& stack, const char* path, void* context, DirectoryCallback callback,
                         bool linksAsFiles);
bool GetDirectoryEntries(const char* path, void* context, DirectoryCallback callback, bool linksAsFiles);
// True when the directory could be read and holds no entry besides "." and "..".
bool IsDirectoryEmpty(const char* path);
// By the handle's mode: kModePreallocateFast, and when that fails or is not asked,
// kModePreallocateSlow; false when neither bit is set.
bool Preallocate(Handle* handle, ProgressParams* params);
// The same choice by path: makes the parent folders, opens the file with the mode (without
// the preallocation bits), preallocates it to the block's target size and closes it.
bool OpenPreallocated(const char* path, uint32_t mode, ProgressParams* params);
// True when the name holds one of * / : > < | ? "; false for null.
bool HasInvalidNameChars(const char* name);

} // namespace Vantrell::File

// ---- Layer descriptors

namespace FileStack_Null {
extern const Vantrell::File::LayerOps Descriptor; // every entry fails, touching nothing
}
namespace FileStack_Bootstrap {
extern const Vantrell::File::LayerOps Descriptor; // every entry builds the default chain
}
namespace FileStack_Posix {
extern const Vantrell::File::LayerOps Descriptor;
}
namespace FileStack_Throttle {
// Forwards reads and writes and holds them to Vantrell::Util::BandwidthThrottle::Process().
extern const Vantrell::File::LayerOps Descriptor;
}
namespace FileStack_Streaming {
// Defined by the streaming code; GetLocalFileStack looks below it when it is linked in.
extern const Vantrell::File::LayerOps Descriptor;
}

// The global stack starting below the streaming layer when that layer is present (and has
// a layer below it), else the whole global stack: for operations that must see only the
// local disk.
Vantrell::File::LayerRef GetLocalFileStack();

// Opens the lock file at `path` on the local stack with mode 0x0403 and an exclusive
// non-blocking lock; null on failure (File error 3, a record of kind 2).
Vantrell::File::Handle* CreateLockFile(const char* path);

// With a preallocation bit in the mode, OpenPreallocated; else opens and closes the file
// at once and sets the block's status to 2 (success) or 1 (failure).
bool CreateArchiveDiskFile(const char* path, uint32_t mode, Vantrell::File::ProgressParams* params);

namespace Vantrell::System {
// Makes a new private folder "<prefix>_XXXXXX" (mkdtemp; prefix "Temp" when null or
// empty) inside the folder "Vantrell" of the system's clean-up-at-startup folder, and
// copies its path into the buffer. False when no folder could be made, the prefix holds a
// separator or the path does not fit.
bool CreateTempDirectory(const char* prefix, char* buffer, uint32_t size);
} // namespace Vantrell::System
