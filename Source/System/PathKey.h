#pragma once
// Path keys and absolute paths for names that several processes must agree on, and the
// observer that hears of every file the program reads from outside.
#include <cstdint>
#include <string>

namespace Vantrell::String {

// Copies the path into the buffer with every run of separators ('/' or '\\') collapsed
// into one separator, the first of the run. The copy is cut to fit; false for a null path
// or a buffer of fewer than one byte.
bool NormalizePath(const char* path, char* buffer, uint32_t size);

// The name of the object that every opener of one file with one byte count shares: the
// path (at most 1023 characters) lower-cased, normalized and with '\\' turned into '/',
// the decimal byte count appended, and the MD5 of that text as 32 upper-case hexadecimal
// digits.
std::string MakePathKey(const char* path, uint32_t byteCount);

} // namespace Vantrell::String

namespace Vantrell::File {

// The absolute form of a path (through the file stack) with every '\\' turned into '/'.
// False when the path cannot be made absolute or does not fit.
bool MakeAbsolutePathSlashes(char* buffer, uint32_t size, const char* path);

// Told the path of every document the program loads from a server (a manifest, for
// instance), so that a recorder of accesses can note it. Null removes the observer.
using AccessObserver = void (*)(const char* path);
void SetAccessObserver(AccessObserver observer);
// Calls the installed observer, if any.
void NotifyAccess(const char* path);

} // namespace Vantrell::File
