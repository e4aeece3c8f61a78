#pragma once
// Vectors that own or count their elements, list helpers, the reordering of block cache
// entries, a mutex-guarded list of named records, and small records built from words.
#include "System/Lock.h"
#include "System/Strings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A vector of pointers to polymorphic objects that it owns, with two counters of its
// owner that are cleared together with it.
template <class T>
class OwnedPtrVector {
    static_assert(std::has_virtual_destructor_v<T>, "elements are destroyed through their base");

public:
    OwnedPtrVector() { Clear(); }
    ~OwnedPtrVector() { Clear(); }
    OwnedPtrVector(const OwnedPtrVector&) = delete;
    OwnedPtrVector& operator=(const OwnedPtrVector&) = delete;

    // Destroys every non-null element, empties the vector and sets both counters to 0.
    void Clear()
    {
        std::vector<T*> doomed;
        doomed.swap(items_);
        for (T* element : doomed)
            delete element;
        counters[0] = 0;
        counters[1] = 0;
    }

    // Takes ownership of the element (which may be null).
    void Add(T* element) { items_.push_back(element); }

    size_t Size() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    T* operator[](size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    uint32_t counters[2];

private:
    std::vector<T*> items_;
};

// A vector of reference-counted objects, each element holding one reference.
template <class T = Vantrell::Lock::RefCounted>
class RefPtrVector {
    static_assert(std::is_base_of_v<Vantrell::Lock::RefCounted, T>);

public:
    RefPtrVector() = default;
    ~RefPtrVector() { Destroy(); }
    RefPtrVector(const RefPtrVector&) = delete;
    RefPtrVector& operator=(const RefPtrVector&) = delete;

    // Releases one reference of every non-null element, in order, then frees the storage.
    void Destroy()
    {
        std::vector<T*> doomed;
        doomed.swap(items_);
        for (T* element : doomed)
            if (element)
                element->Release();
    }

    // Appends the element with a reference of its own.
    void Add(T* element)
    {
        if (element)
            element->AddRef();
        items_.push_back(element);
    }
    // Appends the element, taking over a reference that the caller holds.
    void Adopt(T* element) { items_.push_back(element); }

    size_t Size() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    T* operator[](size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<T*> items_;
};

namespace Vantrell::Util {

// Appends a pointer to a vector of pointers; returns true.
template <class T>
bool PushPointer(std::vector<T*>& vector, T* pointer)
{
    vector.push_back(pointer);
    return true;
}

// True when some node of the singly linked list has the identifier; the caller names the
// node's link and identifier members, e.g.
//   ListContains(File::GetErrorRecord(), &File::ErrorRecord::older, &File::ErrorRecord::code, 2100)
template <class Node, class Id>
bool ListContains(const Node* list, Node* Node::*next, Id Node::*identifier,
                  std::type_identity_t<Id> value)
{
    for (const Node* node = list; node; node = node->*next)
        if (node->*identifier == value)
            return true;
    return false;
}

// The same, when the node's second member also has the given value.
template <class Node, class Id, class Value>
bool ListContains(const Node* list, Node* Node::*next, Id Node::*identifier,
                  std::type_identity_t<Id> id, Value Node::*member, std::type_identity_t<Value> value)
{
    for (const Node* node = list; node; node = node->*next)
        if (node->*identifier == id && node->*member == value)
            return true;
    return false;
}

// One entry of the archive block cache: the block's start (-1 for an empty entry), whether
// it holds changes not yet written back, and the block's data.
struct BlockCacheEntry {
    int64_t blockStart = -1;
    uint8_t dirty = 0;
    uint8_t* data = nullptr;
};

// Moves the entry at index to the last place, shifting the entries behind it forward by
// one. Nothing when index is the last place (or beyond it).
void MoveToBack(BlockCacheEntry* entries, size_t count, size_t index);

// A list of records whose member `name` is a standard string, guarded by a recursive mutex
// that the list's owner also holds while it changes the records.
template <class Record>
class NamedList {
public:
    NamedList() { Vantrell::Lock::MutexInit(&mutex_); }
    ~NamedList() { Vantrell::Lock::MutexDestroy(&mutex_); }
    NamedList(const NamedList&) = delete;
    NamedList& operator=(const NamedList&) = delete;

    void Lock() const { Vantrell::Lock::MutexLock(&mutex_); }
    void Unlock() const { Vantrell::Lock::MutexUnlock(&mutex_); }

    // Change only while holding the lock.
    std::vector<Record> records;

    // Takes the records in order and returns the address just behind the first
    // occurrence in text of the first record's name that occurs in it (case-sensitive);
    // the text itself when no name occurs or the text is null.
    const char* Find(const char* text) const
    {
        if (!text)
            return text;
        Lock();
        const char* result = text;
        for (const Record& record : records) {
            if (const char* at = String::Find(text, record.name.c_str())) {
                result = at + record.name.size();
                break;
            }
        }
        Unlock();
        return result;
    }

private:
    mutable Vantrell::Lock::Mutex mutex_;
};

// A function and the context it is called with.
struct Callback {
    using Function = int (*)(void* context);

    void* context = nullptr;
    Function function = nullptr;

    int Invoke() const { return function(context); }
};

// Two 32-bit words: a value and a zero second word.
struct WordPair {
    uint32_t first = 0;
    uint32_t second = 0;
};

inline void MakePair(WordPair& pair, uint32_t value) { pair = WordPair{value, 0}; }
inline void MakePair2(WordPair& pair, uint32_t value) { MakePair(pair, value); }

// The first 32-bit word of a record.
uint32_t GetFirstWord(const void* record);

// Three work areas of 4, 256 and 256 bytes inside the record itself, each described by a
// {capacity, storage} pair, and an empty text. The pairs point into the record, so it is
// neither copied nor moved.
struct SmallVector {
    struct Area {
        uint32_t capacity;
        uint8_t* storage;
    };

    Area areas[3];
    uint8_t small[4];
    uint8_t large1[256];
    uint8_t large2[256];
    std::string text;

    SmallVector() { Init(); }
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;

    void Init();
};

} // namespace Vantrell::Util
