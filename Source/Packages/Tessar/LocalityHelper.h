#pragma once
// Logical locality of archive files: whether the bytes that reading a range of a file needs
// are on disk (its stored bytes, the chunk digests behind them and, for a transformed file,
// its sector table), how many of them are, and having them fetched through the streaming
// queue. A helper walks one logical range: a file built from a patch chain, the whole file, a
// range beyond the end, a range whose sectors cannot be mapped yet (the table is missing), or
// a mapped range; each kind of helper acts on those cases in its own way.
#include "Packages/Streaming/Queue.h"
#include "Packages/Tessar/Locality.h"
#include "Packages/Tessar/SFile.h"
#include "System/File.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class HSFile;

namespace Vantrell::Tessar {

// What the helpers know of their file. Positions are in the archive's disk file.
struct LocalityFileRecord {
    int64_t position = 0;     // of the stored data
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;    // the logical size
    uint32_t flags = 0;
    uint32_t chunkSize = 0;   // the archive's chunk size S (0: no chunk digests)
    bool chain = false;       // the content is built from a patch chain

    bool Transformed() const { return (flags & 0xFF00u) != 0; }
};

// Gathers the fetches of one make-local call. Each fetch reports through a part of its own, so
// the outer completion learns success only when every part succeeded (requests that shared one
// completion would each overwrite its flag). The creator holds the first reference.
class FetchGroup : public Vantrell::Streaming::CompletionCallback {
public:
    // Takes a reference on the outer completion (may be null).
    explicit FetchGroup(Vantrell::Streaming::CompletionCallback* outer);
    // A completion for one fetch; it holds a reference to the group until it fires.
    Vantrell::Streaming::CompletionCallback* NewPart();
    // Tells the outer completion (success when no part failed) and deletes the group.
    void OnComplete() override;

    std::atomic<bool> failed{false};

protected:
    ~FetchGroup() override = default;
    Vantrell::Streaming::CompletionCallback* outer_;
};

// The completion of a patch-chain fetch: every piece's fetch is one part.
class DeltaCompletionCallback : public FetchGroup {
public:
    using FetchGroup::FetchGroup;
};

class LocalityHelper {
public:
    class Source {
    public:
        virtual ~Source() = default;
        // Logical range in, range of the stored data (from the data's start) out.
        virtual bool MapRange(int64_t* offset, int64_t* length) = 0;
        virtual const char* GetName() = 0;
        virtual uint64_t GetArchiveHandle() = 0;
        virtual const LocalityFileRecord& GetFile() = 0;
        virtual const ArchiveFileLocation& GetFileEntry() = 0;
        // The disk file that holds the archive (null when there is none).
        virtual Vantrell::File::Handle* GetContainerHandle() = 0;
        // A plain file's own handle (null for archive members).
        virtual Vantrell::File::Handle* GetFileHandle() = 0;
        // False when the file could not be found or opened.
        virtual bool IsValid() = 0;
        // Gets what a later MapRange needs (an open file), so that the follow-up of a fetch,
        // which runs on the queue's thread, takes no archive lock.
        virtual bool PrepareMapping() { return true; }
    };
    class HSFileSource;
    class PathSource;

    // Over a file found by name (options may be null).
    LocalityHelper(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset, int64_t length);
    // Over an open file.
    LocalityHelper(HSFile* file, int64_t offset, int64_t length);
    virtual ~LocalityHelper();
    LocalityHelper(const LocalityHelper&) = delete;
    LocalityHelper& operator=(const LocalityHelper&) = delete;

    virtual bool HandleSpecialFile() = 0;
    virtual bool HandleWholeFile() = 0;
    virtual bool HandleBeyondEnd() = 0;
    virtual bool HandleUnmappedRange() { return false; }
    virtual bool HandleRange() = 0;
    // The walk: a chain file, the whole file, a range beyond the end, an untransformed range
    // (cut at the end), or a transformed range mapped to its sectors (unmapped when that fails).
    virtual bool Run();

    // The mapping option of an open file's source (1 at creation): map only over a sector table
    // that is present.
    void SetMappingOption(uint32_t option);

protected:
    // Takes over another helper's source and range.
    LocalityHelper(std::unique_ptr<Source> source, int64_t offset, int64_t length);

    std::unique_ptr<Source> source_;
    LocalityFileRecord file_;
    int64_t offset_;
    int64_t length_;
};

class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    bool HandleSpecialFile() override;
    bool HandleWholeFile() override;
    bool HandleBeyondEnd() override { return true; }
    bool HandleRange() override;
};

class GetIsLogicalLocalAmountHelper : public LocalityHelper {
public:
    GetIsLogicalLocalAmountHelper(HSFile* file, int64_t offset, int64_t length, uint64_t* present, uint64_t* total);
    GetIsLogicalLocalAmountHelper(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                                  int64_t length, uint64_t* present, uint64_t* total);
    bool HandleSpecialFile() override;
    bool HandleWholeFile() override;
    bool HandleBeyondEnd() override { return true; }
    // The range cannot be mapped before its table is present: it counts, and none of it is there.
    bool HandleUnmappedRange() override;
    bool HandleRange() override;

private:
    void Add(Vantrell::File::Handle* container, int64_t start, int64_t length);
    uint64_t* present_;
    uint64_t* total_;
};

class MakeLogicalLocalHelper : public LocalityHelper {
public:
    MakeLogicalLocalHelper(HSFile* file, int64_t offset, int64_t length, bool wait,
                           Vantrell::Streaming::FetchResult* result, Vantrell::Streaming::CompletionCallback* completion,
                           int32_t priority);
    MakeLogicalLocalHelper(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                           int64_t length, bool wait, Vantrell::Streaming::FetchResult* result,
                           Vantrell::Streaming::CompletionCallback* completion, int32_t priority);

    bool Run() override;
    bool HandleSpecialFile() override;
    bool HandleWholeFile() override;
    bool HandleBeyondEnd() override;
    // Without the wait flag: fetches the sector table and its digests, and makes the range
    // local once they are there (MakeLogicalLocalCallback).
    bool HandleUnmappedRange() override;
    bool HandleRange() override;

    // Makes every piece of a patch-chain file present (stored bytes, digests and table in one
    // range each); with a completion, it fires once, after the last piece.
    static bool FetchRange(bool wait, const ArchiveFileLocation& entry, const char* name,
                           Vantrell::Streaming::FetchResult* result, Vantrell::Streaming::CompletionCallback* completion,
                           int32_t priority);

private:
    friend class MakeLogicalLocalCallback;
    // The follow-up copy: takes the source over from the helper.
    explicit MakeLogicalLocalHelper(MakeLogicalLocalHelper* from);
    // A fetch of the range, unless it is local already.
    bool Fetch(Vantrell::File::Handle* handle, int64_t offset, int64_t length);

    bool wait_;
    Vantrell::Streaming::FetchResult* result_;
    Vantrell::Streaming::CompletionCallback* completion_;
    int32_t priority_;
    FetchGroup* group_ = nullptr; // the parts of the current run
};

// The follow-up of an unmapped range: once the sector table's fetches have all succeeded, maps
// the range again with the helper's copy and makes it local; a failure anywhere is reported
// to the run's group.
class MakeLogicalLocalCallback : public FetchGroup {
public:
    MakeLogicalLocalCallback(Vantrell::Streaming::CompletionCallback* outer, std::unique_ptr<MakeLogicalLocalHelper> step);
    void OnComplete() override;

private:
    std::unique_ptr<MakeLogicalLocalHelper> step_;
};

} // namespace Vantrell::Tessar

// By name in an archive (0: every open archive). Offsets and lengths are logical (what reads
// of the file give).
bool SFileIsLogicalLocal(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                         int64_t length);
// Adds the present and the total bytes of the range to the two counters (not cleared first).
void SFileGetIsLogicalLocalAmount(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                                  int64_t length, uint64_t* present, uint64_t* total);
// Makes the range local: with `wait` the call returns once it is (result filled); else the
// completion (may be null) fires when the last fetch ends, its flag telling success.
bool SFileMakeLogicalLocal(uint64_t archive, const char* name, const SFileOpenOptions* options, int64_t offset,
                           int64_t length, bool wait, Vantrell::Streaming::FetchResult* result,
                           Vantrell::Streaming::CompletionCallback* completion, int32_t priority);

// The same over an open file. Without a file: true, counters untouched, false.
bool SFileIsLogicalLocalByHandle(HSFile* file, int64_t offset, int64_t length);
void SFileGetIsLogicalLocalAmountByHandle(HSFile* file, int64_t offset, int64_t length, uint64_t* present,
                                          uint64_t* total);
bool SFileMakeLogicalLocalByHandle(HSFile* file, int64_t offset, int64_t length, bool wait,
                                   Vantrell::Streaming::FetchResult* result,
                                   Vantrell::Streaming::CompletionCallback* completion, int32_t priority);
