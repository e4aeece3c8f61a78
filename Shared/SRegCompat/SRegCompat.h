#pragma once
// The preference store: registry-style named values kept in plain-text preference files.
//
// A value is addressed by a root (chosen by the caller's flags), a key and a value name,
// and has one of three types: integer, string or binary data. Its identity is the value
// path "<root>\<key>\<name>", compared without regard to ASCII letter case. Every key that
// starts with the same first component (the key up to its first backslash) shares one
// file, "com.vantrell.<component>.prefs", in the root's folder:
//
//   flags & 2   "Corvane"        <shared folder>/Corvane
//   flags & 4   "Local Machine"  <shared folder>/Vantrell
//   otherwise   "Current User"   the user's preferences folder
//
// Values are read from their file on first use, changed only in a process-wide cache, and
// written back by Flush, which replaces each changed file atomically. Nothing is written at
// process exit.
//
// The store has no lock: it must be used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace SRegCompat {

// Root flags of the calls below (callers pass kFlagCurrentUser for the user's values).
enum : uint32_t {
    kFlagCurrentUser = 1,
    kFlagCorvane = 2,
    kFlagLocalMachine = 4,
};

// Longest value path and preference-file path, without the terminator.
inline constexpr size_t kMaxPathLength = 1023;

// ---- Values
//
// Every call takes the key, the value name and the root flags first. An empty or null key
// or name, a key whose first component holds '/', ".." or a control character, a key or
// name holding a line feed, and paths longer than kMaxPathLength make the call return
// false without effect. The flag byte of the Save calls has no effect.

// True and the value when it exists with type integer.
bool LoadInteger(const char* key, const char* name, uint32_t flags, int32_t* value);
// True and a bounded, terminated copy into the buffer when the value exists with type string.
bool LoadString(const char* key, const char* name, uint32_t flags, char* buffer, size_t size);
// False unless the value exists with type data. With a buffer and a non-zero size, copies
// min(length, size) bytes and sets *copied to that count; without either, *copied receives
// the full length. Either pointer may be null.
bool LoadData(const char* key, const char* name, uint32_t flags, void* buffer, size_t size, size_t* copied);
// Reads a path saved by SaveAlias into the buffer (bounded, terminated); false when the
// value is missing or empty, or the path no longer exists.
bool LoadAlias(const char* key, const char* name, uint32_t flags, char* buffer, size_t size);

bool SaveInteger(const char* key, const char* name, uint32_t flags, int32_t value, uint8_t flag);
// Stores a copy of the text (null counts as empty).
bool SaveString(const char* key, const char* name, uint32_t flags, const char* text, uint8_t flag);
// Stores a copy of the bytes; false for more than 4 GiB or null bytes with a length.
bool SaveData(const char* key, const char* name, uint32_t flags, const void* data, size_t length, uint8_t flag);
// Stores the path's bytes as a data value; false for a null or empty path.
bool SaveAlias(const char* key, const char* name, uint32_t flags, const char* path, uint8_t flag);

// Marks the value deleted (its file is read first when it has not been); true when the
// paths could be built.
bool DeleteValue(const char* key, const char* name, uint32_t flags);

// Writes every preference file with changed values and empties the cache. A file left with
// no values is deleted. True when every changed file was written (or deleted); the values
// of a file that could not be written stay cached, and that file is not read again, so the
// next Flush tries again with them.
bool Flush();

// ---- Building blocks

enum ValueType : uint32_t { kTypeNone = 0, kTypeInteger = 1, kTypeString = 2, kTypeData = 3 };

// One cached value. Strings and data live in a block from Vantrell::Memory. length: the
// data's byte count; a string read from a file: its byte count with the terminator; a
// string saved by a caller: 0.
struct Value {
    uint32_t type = kTypeNone;
    int32_t integer = 0;
    void* block = nullptr;
    uint32_t length = 0;
    bool changed = false; // saved or deleted since its file was read
};

// The user's preferences folder and the machine-wide shared folder ("<users folder>/Shared"),
// looked up (and created when missing) once per process; "" when the lookup failed.
const char* GetUserPrefsFolder();
const char* GetSharedFolder();

// Fills the value path and the preference-file path (buffers of kMaxPathLength + 1 bytes
// or more); false for the refused arguments listed above or an unknown folder.
bool BuildPaths(const char* key, const char* name, uint32_t flags, char* valuePath, size_t valuePathSize,
                char* filePath, size_t filePathSize);

// The cached value (its file read first, once per Flush); null when absent.
Value* FindValue(const char* valuePath, const char* filePath);
// FindValue, with an existing value's payload freed and its record cleared, or a new
// cleared record; never null.
Value* FindOrCreateValue(const char* valuePath, const char* filePath);

// Appends the escaped form of the bytes (one line, without the line feed).
void WriteHex(std::string& out, const void* data, size_t length);
// Decodes an escaped line (without its line feed) into bytes.
std::string ReadHex(const char* text, size_t length);

} // namespace SRegCompat
