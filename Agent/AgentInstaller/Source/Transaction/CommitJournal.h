#pragma once
// The commit journal of the install transaction: the names a run stages, its ordered moves and
// the paths its clean-up deletes, kept in a state folder so that a run killed during the commit
// can be rolled back or forward. The file is 0600 and replaced atomically (written, synced,
// renamed, folder synced), so it always holds one complete state.
#include <string>
#include <utility>
#include <vector>

namespace Transaction {

struct Journal {
    enum class State { Staging, Moving, Renamed };
    State state = State::Staging;
    std::vector<std::string> made;                               // staged working paths ('/' form)
    std::vector<std::pair<std::string, std::string>> moves;     // from, to; in commit order
    std::vector<std::string> deletions;                          // removed once all moves are done
};

std::string JournalPath(const std::string& folder);
bool WriteJournal(const std::string& folder, const Journal& journal);
// False when there is no journal or it cannot be read whole.
bool ReadJournal(const std::string& folder, Journal& journal);
void RemoveJournal(const std::string& folder);

} // namespace Transaction
