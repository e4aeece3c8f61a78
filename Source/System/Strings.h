#pragma once
// The core library's text layer: bounded copies, comparisons, searches, formatting, path
// text, UTF-8/UTF-16 conversion, wildcard matching, FNV text hashes and RefString.
//
// Rules shared by every function here:
// - A buffer size counts the terminator. A function that writes into a sized buffer writes
//   at most size - 1 characters and always terminates; a null destination or a size of 0
//   (below 1 for signed sizes) writes nothing.
// - Null source texts count as empty.
// - A character limit n counts bytes from the start of the text; a scan stops at the
//   terminator or after n bytes. Pass kNoLimit for no limit.
// - '/' and '\\' are both path separators.
// - Case-insensitive operations fold the ASCII letters only; bytes 128-255 never change.
// - Nothing here allocates except Duplicate, JoinPathString, RefString from a C string and
//   WideText for texts over 300 units.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Lets the compiler check the format and arguments of printf-style functions (-Wformat).
#define VANTRELL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace Vantrell::String {

inline constexpr int kNoLimit = 0x7FFFFFFF;

constexpr char ToUpperASCII(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// ---- Bounded copy and append ----

// Copies at most size - 1 bytes and terminates; returns the bytes copied. A null source
// writes the empty string.
size_t Copy(char* destination, const char* source, size_t size);
// Appends behind the text already in the buffer; returns the new length. When the first
// size bytes hold no terminator nothing is written and size is returned.
size_t Append(char* destination, const char* source, size_t size);
size_t Length(const char* text);
// A copy from Vantrell::Memory (free with Vantrell::Memory::Free); null for null.
char* Duplicate(const char* text);

// Note the order (source, destination, size). Bounded copies that turn every '\\' into '/'
// (Forward) or every '/' into '\\' (Backward). Return the destination.
char* CopyPathForward(const char* source, char* destination, int size);
char* CopyPathForward2(const char* source, char* destination, int size);
char* CopyPathBackward(const char* source, char* destination, int size);
// Bounded copy in which every separator becomes the first separator of the copied text.
// Source and destination may be the same buffer. Returns the destination, or null for a
// null destination or a size below 1.
char* NormalizeSeparators(const char* source, char* destination, int size);
// Removes one trailing separator.
void StripTrailingSeparator(char* text);

// ---- Comparison ----
// The Equal family is false when either text is null; the Compare family orders null
// before any text and treats two identical pointers (two nulls too) as equal.

bool Equal(const char* a, const char* b);
bool EqualI(const char* a, const char* b);
bool EqualN(const char* a, const char* b, size_t n);
bool EqualNI(const char* a, const char* b, size_t n);
int Compare(const char* a, const char* b);
int CompareI(const char* a, const char* b);
int CompareNI(const char* a, const char* b, size_t n);

void MakeUpper(char* text);
void MakeLower(char* text);

// ---- Character and separator searches ----
// A null text, or a zero character to look for, gives null.

const char* FindChar(const char* text, char c, int n = kNoLimit);
const char* FindCharN(const char* text, char c, int n);
const char* FindLastChar(const char* text, char c, int n = kNoLimit);
const char* FindLastCharN(const char* text, char c, int n);
// First byte that occurs in the set; null also for a null or empty set or n below 1.
const char* FindAnyChar(const char* text, const char* set, int n = kNoLimit);
const char* FindSeparator(const char* text, int n = kNoLimit);
const char* FindLastSeparator(const char* text, int n = kNoLimit);
const char* FindLastSeparator2(const char* text, int n = kNoLimit);
// The text after the last separator (the whole text when there is none); "" for null.
const char* FindFileNameConst(const char* path);
// The text after the last '.' of the file name, or the terminator when the name has no
// dot; "" for null.
const char* FindExtensionConst(const char* path);
// The last '.' of the file name, or the terminator when there is none; "" for null.
const char* FindExtensionDot2(const char* path);

inline const char* FindFileName(const char* path) { return FindFileNameConst(path); }
inline const char* FindExtension(const char* path) { return FindExtensionConst(path); }
inline const char* FindExtensionDot(const char* path) { return FindExtensionDot2(path); }

// ---- Substring searches ----
// Null when either text is null. An occurrence counts only when it lies wholly within the
// first n bytes. An empty needle is found at the start (Find) or at the end of the
// searched range (FindLast).

const char* Find(const char* text, const char* needle, int n = kNoLimit);
const char* FindN(const char* text, const char* needle, int n);
const char* FindNoCase(const char* text, const char* needle, int n = kNoLimit);
const char* FindLast(const char* text, const char* needle, int n = kNoLimit);
const char* FindLastNoCase(const char* text, const char* needle, int n = kNoLimit);

// Overloads that keep a writable text writable, as strchr does in C++. The empty text
// returned for a null path is constant and must not be written.
inline char* FindChar(char* text, char c, int n = kNoLimit) { return const_cast<char*>(FindChar(static_cast<const char*>(text), c, n)); }
inline char* FindCharN(char* text, char c, int n) { return const_cast<char*>(FindCharN(static_cast<const char*>(text), c, n)); }
inline char* FindLastChar(char* text, char c, int n = kNoLimit) { return const_cast<char*>(FindLastChar(static_cast<const char*>(text), c, n)); }
inline char* FindLastCharN(char* text, char c, int n) { return const_cast<char*>(FindLastCharN(static_cast<const char*>(text), c, n)); }
inline char* FindAnyChar(char* text, const char* set, int n = kNoLimit) { return const_cast<char*>(FindAnyChar(static_cast<const char*>(text), set, n)); }
inline char* FindSeparator(char* text, int n = kNoLimit) { return const_cast<char*>(FindSeparator(static_cast<const char*>(text), n)); }
inline char* FindLastSeparator(char* text, int n = kNoLimit) { return const_cast<char*>(FindLastSeparator(static_cast<const char*>(text), n)); }
inline char* FindLastSeparator2(char* text, int n = kNoLimit) { return const_cast<char*>(FindLastSeparator2(static_cast<const char*>(text), n)); }
inline char* FindFileName(char* path) { return const_cast<char*>(FindFileNameConst(path)); }
inline char* FindExtension(char* path) { return const_cast<char*>(FindExtensionConst(path)); }
inline char* FindExtensionDot(char* path) { return const_cast<char*>(FindExtensionDot2(path)); }
inline char* Find(char* text, const char* needle, int n = kNoLimit) { return const_cast<char*>(Find(static_cast<const char*>(text), needle, n)); }
inline char* FindN(char* text, const char* needle, int n) { return const_cast<char*>(FindN(static_cast<const char*>(text), needle, n)); }
inline char* FindNoCase(char* text, const char* needle, int n = kNoLimit) { return const_cast<char*>(FindNoCase(static_cast<const char*>(text), needle, n)); }
inline char* FindLast(char* text, const char* needle, int n = kNoLimit) { return const_cast<char*>(FindLast(static_cast<const char*>(text), needle, n)); }
inline char* FindLastNoCase(char* text, const char* needle, int n = kNoLimit) { return const_cast<char*>(FindLastNoCase(static_cast<const char*>(text), needle, n)); }

// ---- Replacement ----

// Copies the source into the destination (bounded by size) with every case-sensitive
// occurrence of find replaced; text already replaced is never searched again. Returns the
// destination when find occurred, else the source (the destination then holds the bounded
// copy). A null source or destination writes nothing and returns the source. An empty or
// null find counts as "no occurrence".
const char* Replace(const char* source, char* destination, size_t size, const char* find,
                    const char* replacement);

// ---- Formatting ----
// Always terminated and cut at size - 1; the result is the length the whole output would
// have had. "%I64" in a format is taken as "%ll", but code of this library writes "%ll" so
// that the compiler can check its formats.

int VFormat(char* buffer, size_t size, const char* format, va_list args) VANTRELL_PRINTF(3, 0);
int Format(char* buffer, size_t size, const char* format, ...) VANTRELL_PRINTF(3, 4);
// Into a buffer of 1088 and of 64 bytes.
int FormatLarge(char* buffer, const char* format, ...) VANTRELL_PRINTF(2, 3);
int FormatSmall(char* buffer, const char* format, ...) VANTRELL_PRINTF(2, 3);
// vsnprintf unchanged: no "%I64" rewrite.
int PrintN(char* buffer, size_t size, const char* format, ...) VANTRELL_PRINTF(3, 4);

// ---- Paths ----

// Base, one separator, then the relative part without its leading separators, bounded by
// size; every separator of the result becomes the first separator of the result.
void JoinPath(char* destination, size_t size, const char* base, const char* relative);
// JoinPath into a 1025-byte buffer, assigned to result.
void JoinPathString(std::string& result, const char* base, const char* relative);
// The directory part keeps its trailing separator; either buffer may be null.
void SplitPath(const char* path, char* directory, int directorySize, char* name, size_t nameSize);
// The part before the last '/' ("/" for a top-level name, "" when there is no '/').
std::string ParentFolder(const std::string& path);
// The part after the last '/' (all of it when there is no '/').
std::string LastComponent(const std::string& path);

// Whole-text match ignoring case: '?' any one character, '*' any run, '\\' makes the next
// pattern character literal (a '\\' at the end of the pattern is itself literal).
bool MatchWildcard(const char* text, const char* pattern);

// ---- UTF-8 and UTF-16 ----

// Counts the whole UTF-8 characters before the terminator or the byte limit; false at the
// first malformed sequence (count = characters before it).
bool CountUTF8(const char* text, size_t byteLimit, size_t* count);

// Result codes of the converters: 0 the terminator was converted; -1 the source count ran
// out (normal for counted text without terminator); UTF16ToUTF8: 1-4 the bytes of the
// sequence that did not fit; UTF8ToUTF16: 1 the destination is full, -len a sequence of
// len bytes runs past the end of the source. A negative source count means "up to the
// terminator". Either out pointer may be null.
int UTF16ToUTF8(char* destination, size_t destinationSize, const char16_t* source,
                ptrdiff_t sourceCount, size_t* bytesWritten, size_t* unitsRead);
int UTF8ToUTF16(char16_t* destination, size_t destinationUnits, const char* source,
                ptrdiff_t sourceLength, size_t* unitsWritten, size_t* bytesRead);

// A C text converted to UTF-16 on construction; up to 300 units inline.
class WideText {
public:
    explicit WideText(const char* text);
    ~WideText();
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;

    const char16_t* Units() const { return units_; }
    size_t Capacity() const { return capacity_; }

private:
    static constexpr size_t kInlineUnits = 300;
    size_t capacity_;
    char16_t* units_;
    char16_t inline_[kInlineUnits];
};

// ---- Hex digits ----

constexpr char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 15]; }
constexpr int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// ---- FNV-1a hashes of text (null = empty) ----

namespace Detail {
inline constexpr uint64_t kFnv64Basis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001B3ull;
inline constexpr uint32_t kFnv32Basis = 0x811C9DC5u;
inline constexpr uint32_t kFnv32Prime = 0x01000193u;

template <typename T>
constexpr T Fnv1a(const char* text, T hash, T prime, bool upper)
{
    if (text)
        for (; *text; ++text)
            hash = (hash ^ static_cast<unsigned char>(upper ? ToUpperASCII(*text) : *text)) * prime;
    return hash;
}
} // namespace Detail

// 64-bit FNV-1a over the upper-cased bytes: the hash of resource and event keys.
constexpr uint64_t HashI(const char* text)
{
    return Detail::Fnv1a<uint64_t>(text, Detail::kFnv64Basis, Detail::kFnv64Prime, true);
}

// Hash functor over C-string keys: 32-bit FNV-1a of the bytes as they are.
struct Fnv1aHash {
    size_t operator()(const char* key) const
    {
        return Detail::Fnv1a<uint32_t>(key, Detail::kFnv32Basis, Detail::kFnv32Prime, false);
    }
};

} // namespace Vantrell::String

// ---- Formatting into fixed buffers of 1024 bytes ----
int FormatToBuffer(char* buffer, const char* format, ...) VANTRELL_PRINTF(2, 3);

// ---- Hashes and predicates of hash containers keyed by C strings ----

constexpr uint64_t HashStringNoCaseFNV64(const char* text) { return Vantrell::String::HashI(text); }
constexpr uint32_t HashStringNoCaseFNV32(const char* text)
{
    using namespace Vantrell::String::Detail;
    return Fnv1a<uint32_t>(text, kFnv32Basis, kFnv32Prime, true);
}
// 32-bit FNV-1a of the bytes as they are, from the caller's seed.
constexpr uint32_t HashStringFNV1a(const char* text, uint32_t seed)
{
    return Vantrell::String::Detail::Fnv1a<uint32_t>(text, seed, Vantrell::String::Detail::kFnv32Prime, false);
}

struct HashCStringNoCase {
    size_t operator()(const char* key) const { return HashStringNoCaseFNV32(key); }
};
struct CStringEqualNoCase {
    bool operator()(const char* a, const char* b) const { return Vantrell::String::EqualI(a, b); }
};
struct CStringEqual {
    bool operator()(const char* a, const char* b) const { return Vantrell::String::Equal(a, b); }
};

// Makes a path text in a buffer of the given size end with one separator. A zero
// separator means the first separator of the text, or '/' when it has none. A trailing
// separator of the other kind is replaced; in a full buffer the separator takes the place
// of the last character. Nothing happens for a null text or a size below 2.
void AddTrailingSeparator(char* text, int size, char separator);

// ---- RefString ----

// Shared immutable text. A RefString made from a C string owns a heap block holding an
// atomic reference count followed by the characters; copies share the block, so copies
// may live on different threads. A RefString made by Wrap only points at text it does
// not own.
class RefString {
public:
    RefString(const char* text = nullptr);
    RefString(const RefString& other);
    RefString(RefString&& other) noexcept;
    RefString& operator=(const RefString& other);
    RefString& operator=(RefString&& other) noexcept;
    ~RefString() { Release(); }

    // Points at text that the caller keeps alive for the life of this object and its copies.
    static RefString Wrap(const char* text);

    const char* Text() const { return text_; }
    // Drops this object's share of the block; the object is then the empty text.
    void Release();

private:
    struct Block {
        std::atomic<uint32_t> count;
        char* Chars() { return reinterpret_cast<char*>(this) + sizeof(std::atomic<uint32_t>); }
    };
    static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

    struct WrapTag {};
    RefString(WrapTag, const char* text) : text_(text), block_(nullptr) {}

    const char* text_;
    Block* block_;
};
