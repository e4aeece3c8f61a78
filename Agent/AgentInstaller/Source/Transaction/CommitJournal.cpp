/*
 * Stores a Journal as a text file of tagged lines and parses it back strictly. WriteJournal builds
 * the whole text in memory, escapes the paths in it and hands it to one durable replace of the
 * file. ReadJournal loads the file, walks it line by line and accepts it when the header comes
 * first and the closing line is reached. Both sides share the line tags and the escaping, so a
 * change to one has to be made in the other.
 */
#include "Transaction/CommitJournal.h"

#include "System/Platform/FileSync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Transaction {
namespace {

constexpr const char* kHeader = "transaction-journal 1";
// 256 << 20 is 268,435,456 bytes; a larger file is refused before memory is set aside for it.
constexpr off_t kMaxJournalBytes = 256 << 20;

// Paths hold any byte but NUL; the line and field separators and '%' are escaped.
std::string Escape(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A tab (0x09) becomes "%09" and '%' becomes "%25". Without the second rule a name that
        // really contains "%09" would come back with a tab in it.
        if (c == '%' || c == '\n' || c == '\r' || c == '\t') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Takes upper-case digits only, which is what Escape writes; -1 marks other characters.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Unescape(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow: in "a%0" the '%' is at index 1 and 1 + 2 reaches the size 3, so
        // the text is refused.
        if (i + 2 >= text.size())
            return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

const char* StateName(Journal::State state)
{
    switch (state) {
    case Journal::State::Staging: return "staging";
    case Journal::State::Moving: return "moving";
    case Journal::State::Renamed: return "renamed";
    }
    return "staging";
}

} // namespace

std::string JournalPath(const std::string& folder) { return folder + "/transaction.journal"; }

bool WriteJournal(const std::string& folder, const Journal& journal)
{
    std::string text = std::string(kHeader) + "\nstate " + StateName(journal.state) + "\n";
    for (const std::string& path : journal.made)
        text += "made " + Escape(path) + "\n";
    for (const auto& [from, to] : journal.moves)
        text += "move " + Escape(from) + "\t" + Escape(to) + "\n";
    for (const std::string& path : journal.deletions)
        text += "delete " + Escape(path) + "\n";
    // The closing line lets ReadJournal tell a whole file from one that was cut short.
    text += "end\n";
    return Vantrell::Platform::ReplaceFileDurably(JournalPath(folder), text, 0600);
}

bool ReadJournal(const std::string& folder, Journal& journal)
{
    // Cleared first so that old entries do not mix in. After a false return it may still hold the
    // lines parsed so far.
    journal = Journal();
    // O_NOFOLLOW makes the open fail when the journal's name is a symbolic link. Type and size
    // then come from the open descriptor, not from a second lookup by name.
    const int fd = ::open(JournalPath(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    std::string text;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxJournalBytes;
    if (ok) {
        text.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            ok = got > 0;
            if (ok)
                done += static_cast<size_t>(got);
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    size_t start = 0;
    bool headed = false;
    bool ended = false;
    while (start < text.size() && !ended) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string value;
        if (!headed) {
            if (line != kHeader)
                return false;
            headed = true;
        } else if (line == "end") {
            ended = true;
        } else if (line == "state staging" || line == "state moving" || line == "state renamed") {
            journal.state = line == "state staging"  ? Journal::State::Staging
                            : line == "state moving" ? Journal::State::Moving
                                                     : Journal::State::Renamed;
        } else if (line.rfind("made ", 0) == 0 && Unescape(line.substr(5), value)) {
            journal.made.push_back(value);
        } else if (line.rfind("delete ", 0) == 0 && Unescape(line.substr(7), value)) {
            journal.deletions.push_back(value);
        } else if (line.rfind("move ", 0) == 0 && line.find('\t') != std::string::npos) {
            // For "move /a/x.temp", a tab and "/a/x", the tab is at 14, so from is the 9
            // characters after "move ".
            const size_t tab = line.find('\t');
            std::string from, to;
            if (!Unescape(line.substr(5, tab - 5), from) || !Unescape(line.substr(tab + 1), to))
                return false;
            journal.moves.emplace_back(from, to);
        } else {
            return false;
        }
    }
    // An empty file skips the loop and also ends here with false.
    return ended;
}

void RemoveJournal(const std::string& folder)
{
    ::unlink(JournalPath(folder).c_str());
}

} // namespace Transaction
