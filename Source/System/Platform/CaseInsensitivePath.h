#pragma once
// Case-insensitive path lookup. The system's data assume a volume that ignores letter
// case; on a case-sensitive volume an existing file is found by comparing the names in
// each folder without regard to ASCII letter case, one path component at a time. Callers
// try the exact path first and fall back to this only when it does not exist.
#include <string>

namespace Vantrell::Platform {

// Finds the spelling on disk of `path`. Each component that does not exist exactly is
// matched against the entries of its folder without regard to ASCII case (the first match
// in byte order when several differ only in case). With allowMissingLast, a last component
// that matches nothing keeps the given spelling, so a file can be created in the folder
// found; *lastExists (when given) tells whether it matched. Empty components collapse, a
// trailing '/' is kept, "." and ".." are kept as they are. False (errno ENOENT, or that of
// the failing call) when a component cannot be found.
bool FindPathNoCase(const char* path, std::string* found, bool allowMissingLast, bool* lastExists = nullptr);

// Tells the lookup that an entry was just made at `path` (in a folder found by
// FindPathNoCase), so that a remembered listing of its folder takes the new name instead
// of being read again. Folders changed in any other way are read again on the next search.
void NoteEntryCreated(const char* path);

} // namespace Vantrell::Platform
