// Enumerators over archive entries (name order and block-table order), with folder entries
// derived from the names.
#include "Packages/Tessar/Enumerator.h"

#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/ScopedLock.h"
#include "System/Strings.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Vantrell::Tessar {

namespace {

// Only maps bytes one for one, so lengths and separator offsets found in the normalised text also
// hold for the original spelling.
std::string Normal(const std::string& name)
{
    std::string out(name);
    for (char& c : out)
        c = c == '/' ? '\\' : String::ToLowerASCII(c);
    return out;
}

// '*' any run (separators included), '?' any one byte; both texts normalised.
bool Match(const char* text, const char* pattern)
{
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        // The test for '*' keeps a literal '*' in the text from using up the wildcard as an
        // ordinary byte.
        if (*pattern == '?' || (*pattern && *pattern != '*' && *pattern == *text)) {
            ++text;
            ++pattern;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

// Gives the order of the normalised names without building two strings for each comparison. Bytes
// are compared unsigned, so those from 0x80 up sort behind ASCII, and a name that is a prefix of
// another comes first.
bool LessName(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(String::ToLowerASCII(a[i] == '/' ? '\\' : a[i]));
        const auto y = static_cast<unsigned char>(String::ToLowerASCII(b[i] == '/' ? '\\' : b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

} // namespace

// The pointer taken here is given back by the destructor. It can be null, in which case Start()
// fails; an empty pattern_ means no filtering.
Enumerator::Enumerator(TsrArchive* archive, uint32_t flags, const char* pattern)
    : archive_(archive ? GetArchivePtr(archive->handle, true) : nullptr), flags_(flags),
      pattern_(pattern ? Normal(pattern) : std::string())
{
}

Enumerator::~Enumerator()
{
    if (archive_)
        ReleaseArchivePtr(archive_);
}

bool Enumerator::Release(Enumerator* enumerator)
{
    if (!enumerator)
        return false;
    delete enumerator;
    return true;
}

TSREnumerator::TSREnumerator(TsrArchive* archive, uint32_t flags, const char* pattern)
    : Enumerator(archive, flags, pattern)
{
}

TSREnumerator::~TSREnumerator() = default;

// Expects an empty string or a folder with one separator behind it, since the last character is
// dropped unchecked: "units\" is kept as "units". This call also builds the list, so it has to
// come before the first Next().
void TSREnumerator::SetPrefix(const char* prefix)
{
    prefix_ = prefix ? prefix : "";
    if (!prefix_.empty())
        prefix_.pop_back();
    for (char& c : prefix_)
        if (c == '/')
            c = '\\';
    Start();
}

// Copies the matching names under the archive's mutex, so Next() can walk items_ without locking
// and does not see entries added later.
bool TSREnumerator::Start()
{
    items_.clear();
    cursor_ = 0;
    known_.clear();
    reported_.clear();
    if (!prefix_.empty())
        known_.insert(Normal(prefix_));
    if (!archive_)
        return false;
    // The separator at the end keeps "units2\a.txt" out of a listing of "units", and the size test
    // below drops a name that is nothing but the folder.
    const std::string under = prefix_.empty() ? std::string() : Normal(prefix_) + '\\';
    Lock::MutexLock(&archive_->mutex);
    try {
        for (uint32_t i = 0; i < archive_->entries.size(); ++i) {
            const BlockEntry& e = archive_->entries[i];
            if (!e.InUse())
                continue;
            const bool deleted = (e.flags & kFileDeleteMarker) != 0;
            if (deleted && !(flags_ & kEnumDeleted))
                continue;
            std::string name = EntryName(archive_, e);
            if (name.empty())
                continue;
            const std::string normal = Normal(name);
            if (normal.size() <= under.size() || normal.compare(0, under.size(), under) != 0)
                continue;
            // The pattern has to fit the whole name, not just the part behind the prefix.
            if (!pattern_.empty() && !Match(normal.c_str(), pattern_.c_str()))
                continue;
            items_.push_back({std::move(name), i, deleted});
        }
    } catch (const std::bad_alloc&) {
        items_.clear();
        Lock::MutexUnlock(&archive_->mutex);
        return false;
    }
    Lock::MutexUnlock(&archive_->mutex);
    Order(items_);
    return true;
}

// Entries were gathered by rising index and the sort is stable, so names that differ only in case
// or separator style stay in block-table order.
void TSREnumerator::Order(std::vector<Item>& items)
{
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return LessName(a.name, b.name); });
}

// Walks up from the deepest folder of the path to the nearest known one, then returns and records
// the folder one level below it. With "units" known, "units\a\b\x.txt" gives "units\a", then
// "units\a\b", then an empty string. The result is also empty when no folder above the path is
// known.
std::string TSREnumerator::MakeEntryName(const std::string& path)
{
    const size_t last = path.rfind('\\');
    if (path.empty() || last == std::string::npos)
        return std::string();
    for (size_t cut = last;;) {
        if (known_.count(Normal(path.substr(0, cut)))) {
            if (cut == last)
                return std::string();
            std::string folder = path.substr(0, path.find('\\', cut + 1));
            known_.insert(Normal(folder));
            return folder;
        }
        if (cut == 0)
            break;
        cut = path.rfind('\\', cut - 1);
        if (cut == std::string::npos)
            break;
    }
    return std::string();
}

// Writes the name relative to the prefix: with prefix_ "units", skip is 6 and "units\a\x.txt"
// becomes "a\x.txt". The buffer needs room for the terminating zero as well.
int TSREnumerator::Report(const std::string& full, int kind, char* buffer, size_t size)
{
    const size_t skip = prefix_.empty() ? 0 : prefix_.size() + 1;
    const size_t length = full.size() - std::min(skip, full.size());
    if (!buffer || length + 1 > size) {
        SFileSetLastError(SFILE_ERROR_INVALID_PARAMETER);
        return kEnumError;
    }
    std::memcpy(buffer, full.data() + full.size() - length, length);
    buffer[length] = 0;
    return kind;
}

int TSREnumerator::Next(char* buffer, size_t size)
{
    const size_t skip = prefix_.empty() ? 0 : prefix_.size() + 1;
    while (cursor_ < items_.size()) {
        const Item& item = items_[cursor_];
        // No separator behind the prefix means the entry lies directly in the listed folder.
        const size_t separator = item.name.find('\\', skip);
        if (flags_ & kEnumFolders) {
            if (flags_ & kEnumRecurse) {
                // The cursor stays on this item, so each further call reports the next folder
                // level down, and the entry itself follows once its folders are known.
                const std::string folder = MakeEntryName(item.name);
                if (!folder.empty())
                    return Report(folder, kEnumFolder, buffer, size);
            } else if (separator != std::string::npos) {
                // One folder: the entry lies in a subfolder, which is reported once.
                ++cursor_;
                const std::string folder = item.name.substr(0, separator);
                // A set is needed because in block order the entries of one subfolder need not be
                // neighbours. The first spelling met is the one reported.
                if (reported_.insert(Normal(folder)).second)
                    return Report(folder, kEnumFolder, buffer, size);
                continue;
            }
        }
        ++cursor_;
        if (!(flags_ & kEnumRecurse) && separator != std::string::npos)
            continue;
        // Deleted entries are in the list only when kEnumDeleted was given, so they are reported
        // without asking for kEnumFiles.
        if (item.deleted)
            return Report(item.name, kEnumDeletedEntry, buffer, size);
        if (flags_ & kEnumFiles)
            return Report(item.name, kEnumFile, buffer, size);
    }
    return kEnumEnd;
}

TSREnumeratorBlockOrder::TSREnumeratorBlockOrder(TsrArchive* archive, uint32_t flags, const char* pattern)
    : TSREnumerator(archive, flags, pattern)
{
    blockOrder_.clear();
}

TSREnumeratorBlockOrder::~TSREnumeratorBlockOrder()
{
    blockOrder_.clear();
}

// Indices are unique, so this is plain block-table order; blockOrder_ is refilled to run parallel
// to the items.
void TSREnumeratorBlockOrder::Order(std::vector<Item>& items)
{
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
    blockOrder_.clear();
    for (const Item& item : items)
        blockOrder_.push_back(item.index);
}

} // namespace Vantrell::Tessar

using namespace Vantrell::Tessar;

namespace {

bool OpenEnumerator(uint64_t archive, const char* subPath, uint32_t flags, const char* pattern, Enumerator** out)
{
    if (!out) {
        SFileSetLastError(SFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = nullptr;
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    // A view lists its parent's entries below its folder; a pattern is matched against whole
    // names, so it gets the folder in front too.
    TsrArchive* layer = lock.Get();
    TsrArchive* tables = TablesOf(layer);
    std::string viewPattern;
    if (pattern && layer != tables) {
        // No separator is put between the two, so viewFolder has to bring its own.
        viewPattern = layer->viewFolder + pattern;
        pattern = viewPattern.c_str();
    }
    Enumerator* enumerator = nullptr;
    // Tested first, so an archive with a folderRoot gets the on-disk enumerator even when
    // kEnumBlockOrder is set.
    if (!tables->folderRoot.empty())
        enumerator = new (std::nothrow) OnDiskEnumerator(tables, flags, pattern);
    else if (flags & kEnumBlockOrder)
        enumerator = new (std::nothrow) TSREnumeratorBlockOrder(tables, flags, pattern);
    else
        enumerator = new (std::nothrow) TSREnumerator(tables, flags, pattern);
    if (!enumerator) {
        SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // The sub-path as a folder: '\\' separators, none in front, one behind.
    std::string prefix = subPath ? subPath : "";
    if (layer != tables)
        prefix = layer->viewFolder + prefix;
    for (char& c : prefix)
        if (c == '/')
            c = '\\';
    // A path of separators alone becomes empty and lists from the root; "/units//" ends up as
    // "units\", the form SetPrefix() relies on.
    prefix.erase(0, prefix.find_first_not_of('\\') == std::string::npos ? prefix.size() : prefix.find_first_not_of('\\'));
    while (!prefix.empty() && prefix.back() == '\\')
        prefix.pop_back();
    if (!prefix.empty())
        prefix += '\\';
    enumerator->SetPrefix(prefix.c_str());
    *out = enumerator;
    return true;
}

} // namespace

bool SFileOpenArchiveEnumerator(uint64_t archive, const char* subPath, uint32_t flags, Enumerator** enumerator)
{
    return OpenEnumerator(archive, subPath, flags, nullptr, enumerator);
}

// Text with '*' or '?' filters names across the whole archive; without them it is taken as a
// folder, so "units" lists what lies below "units\".
bool SFileOpenArchiveEnumerator(uint64_t archive, uint32_t flags, const char* pattern, Enumerator** enumerator)
{
    const bool wildcard = pattern && std::strpbrk(pattern, "*?");
    return OpenEnumerator(archive, wildcard ? nullptr : pattern, flags, wildcard ? pattern : nullptr, enumerator);
}
