#pragma once
// The resource database file "agent.db": the stored form of the resource tree, its load at
// start-up, its saves, and the shutdown of the database. The members of ResourceDatabase
// that do this (Open, Load, Save, RestorePendingTasks, Shutdown) are declared with the
// class; this header adds what the rest of the agent and the tests need around them.
//
// Stored form: one JSON object whose members are the URI texts of persistent nodes, each
//   {"resource": {<type name>: <what the node's Serialize writes>}, "links": [<URIs>]}
// "links" holds the texts of every persistent key of the node. A node registered under
// several keys is written once, under the first of its keys in key order; nodes whose main
// key is transient are not written.
//
// Saving writes the whole text to "<path>.new", flushes it to the device, moves the file at
// the path aside to "<path>.old", moves "<path>.new" into place, flushes the folder and
// deletes "<path>.old". The three files are created with mode 0600. Loading takes the file
// at the path when it reads as a JSON object, else "<path>.new" when that does (it is
// complete, since the moves start only after it was flushed), else "<path>.old", and puts
// the file it took back at the path. So a crash at any moment loses at most the save that
// was running.
//
// Text that cannot be read (a file that is no JSON object, or entries of an unknown type or
// a malformed shape) is logged, skipped, and kept in "<path>.bad" (0600) so the next save
// does not lose it.
//
// A file is read only when it can be trusted: a regular file (a link is never followed),
// owned by the agent's user (for an agent running as root: root, or the owner of the
// folder, the user it acts for), writable by neither group nor others, and at most
// kMaxDatabaseFileBytes long. Any other file at one of the three names is logged and moved
// aside unread to "<name>.refused" (a regular file made 0600); the agent then starts with
// what the other names hold, or with a fresh database. A folder that others may write is
// warned about at start.
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceNode.h"

#include <cstdint>
#include <string>

namespace Agent {

inline constexpr const char* kDatabaseFileName = "agent.db";
inline constexpr const char* kDatabaseNewSuffix = ".new";
inline constexpr const char* kDatabaseOldSuffix = ".old";
inline constexpr const char* kDatabaseBadSuffix = ".bad";
// Where a database file that is not trusted, or too large, is moved aside unread.
inline constexpr const char* kDatabaseRefusedSuffix = ".refused";
// Files larger than this are not read: a save of the agent's tree is far smaller.
inline constexpr uint64_t kMaxDatabaseFileBytes = 256ull * 1024 * 1024;

// How long the database's shutdown waits for the threads of the tasks it cancelled.
inline constexpr uint32_t kShutdownTaskWaitMs = 3000;

// Saves the open database; true when the file was written (or, with the file switched off,
// the text was logged). False without a database, with saving switched off, or when a step
// of writing the file failed; the file of the previous save then stays in effect.
bool SaveResourceDatabase();

// The text that a save of the database writes.
std::string SerializeDatabase(ResourceDatabase& database);

// ---- Steps of writing the file, for tests that stop a save part way as a crash would.

enum class DatabaseSaveStep {
    kWriteNew,     // create "<path>.new" and write the text into it
    kSyncNew,      // flush "<path>.new" to the device and close it
    kMoveToOld,    // move the file at the path to "<path>.old"
    kMoveIntoPlace, // move "<path>.new" to the path
    kSyncFolder,   // flush the folder
    kDeleteOld,    // delete "<path>.old"
};
inline constexpr int kDatabaseSaveStepCount = 6;

// Called before each step; false stops the save before that step, leaving the files as
// they are (an open "<path>.new" is closed without being flushed). Null (the default)
// runs every step.
using DatabaseSaveHook = bool (*)(DatabaseSaveStep step, void* context);
void SetDatabaseSaveHook(DatabaseSaveHook hook, void* context);

// ---- Node types of the stored form

// The game-session fix-up of the load: called for every "game" node the load created, in
// order, with the node registered as "/gamesession". Set by the products component; until
// then the fix-up does nothing.
using GameSessionRestorer = void (*)(UriNode* sessionRoot, UriNode* game);
void SetGameSessionRestorer(GameSessionRestorer restorer);

} // namespace Agent
