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
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceNode.h"

#include <cstdint>
#include <string>

namespace Agent {

inline constexpr const char* kDatabaseFileName = "agent.db";
inline constexpr const char* kDatabaseNewSuffix = ".new";
inline constexpr const char* kDatabaseOldSuffix = ".old";
inline constexpr const char* kDatabaseBadSuffix = ".bad";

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

// The placeholder node for a stored type whose class is not built yet and that has no
// stand-in of its own ("game"; see docs/placeholders.md): it keeps the stored value as it
// was read and writes it back unchanged. Its type name is the stored one; POST answers 501
// and DELETE 405, so nothing it cannot do is reported done and its record is not dropped.
bool IsPlaceholderNode(const UriNode* node);

// The game-session fix-up of the load: called for every "game" node the load created, in
// order, with the node registered as "/gamesession". Set by the products component; until
// then the fix-up does nothing.
using GameSessionRestorer = void (*)(UriNode* sessionRoot, UriNode* game);
void SetGameSessionRestorer(GameSessionRestorer restorer);

} // namespace Agent
