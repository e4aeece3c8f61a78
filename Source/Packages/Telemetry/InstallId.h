#pragma once
// The random per-install identifier that the statistics announce takes its peer id from:
// 16 bytes from getrandom kept in a file of the program's data folder (mode 0600, replaced
// atomically). A file of another owner, one others may write, or one of the wrong size
// is not trusted and is replaced by a new identifier.
#include <cstdint>
#include <string>

namespace Tracker {

inline constexpr const char* kInstallIdFileName = "Tracker.id";

// Reads <folder>/Tracker.id, or makes and stores a new identifier. False only when no
// random bytes could be had; an identifier that could not be stored is still handed out.
bool LoadOrCreateInstallId(const std::string& folder, uint8_t id[16]);

} // namespace Tracker
