/*
 * Stores keys with their values, fills tables from text, writes them back and replaces "{key}"
 * marks in texts. Lookup, substitution and writing use the current values; the loaded ones are a
 * second copy that serves only to restore them. Substitution asks the virtual LookupMissing about
 * unknown keys, which is how the localization tables show a gap differently from the script
 * symbols. The shared tables are created by their accessor functions on first use.
 */
#include "ScriptModel/SymbolTable.h"

#include "ScriptModel/LineFiles.h"
#include "ScriptModel/InstallerText.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void NoShutdown() {}

} // namespace

SymbolTable::SymbolTable() : Vantrell::Using::ScopedUse("SymbolTable", NoShutdown)
{
    Vantrell::Using::AddDependency("SymbolTable", "Vantrell::Memory");
}

SymbolTable::~SymbolTable() = default;

std::string SymbolTable::LookupMissing(std::string_view key) const
{
    std::string text;
    text.reserve(key.size() + 2);
    text += '{';
    text += key;
    text += '}';
    return text;
}

std::string LocalizationTable::LookupMissing(std::string_view key) const
{
    std::string text;
    text.reserve(key.size() + 2);
    text += '<';
    text += key;
    text += '>';
    return text;
}

// The pointer refers to the stored value: it survives the adding of other keys, but not Clear or
// RevertToLoaded, and it shows later changes to that key.
const std::string* SymbolTable::Find(std::string_view key) const
{
    const auto found = current_.find(key);
    return found == current_.end() ? nullptr : &found->second;
}

void SymbolTable::SetSymbol(const std::string& key, const std::string& value)
{
    current_[key] = value;
    loaded_[key] = value;
}

void SymbolTable::SetCurrentValue(const std::string& key, const std::string& value)
{
    current_[key] = value;
}

void SymbolTable::Clear()
{
    current_.clear();
    loaded_.clear();
}

std::string SymbolTable::Substitute(std::string_view text) const
{
    // Builds the result in one pass instead of replacing in place; the outcome is the same
    // because a replacement is never scanned again.
    std::string result;
    result.reserve(text.size());
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* scan = begin;
    for (;;) {
        const char* open = static_cast<const char*>(std::memchr(scan, '{', static_cast<size_t>(end - scan)));
        if (!open)
            break;
        const char* close = static_cast<const char*>(std::memchr(open + 1, '}', static_cast<size_t>(end - open - 1)));
        // An opening brace without a closing one ends the scan, and the rest is copied as written:
        // with A set to "x", "{A}/{B" becomes "x/{B".
        if (!close)
            break;
        result.append(scan, open);
        // The key runs from the first opening brace to the next closing one, so braces do not
        // nest: "{a{b}" looks up "a{b".
        const std::string_view key(open + 1, static_cast<size_t>(close - open - 1));
        if (const std::string* value = Find(key))
            result += *value;
        else
            result += LookupMissing(key);
        scan = close + 1;
    }
    result.append(scan, end);
    return result;
}

InstallerStatus SymbolTable::ReadTable(LineReader& reader)
{
    InstallerStatus status;
    while (!reader.AtEnd()) {
        std::string key, value;
        reader.ReadKeyValue(key, value);
        // Blank lines arrive with an empty key. ReadKeyValue has already consumed the line, so
        // skipping it still moves the reader on.
        if (key.empty() || key[0] == '#')
            continue;
        // Checks the current values, so a key from an earlier table or a direct SetSymbol also
        // wins over this line.
        if (HasSymbol(key)) {
            status.Keep(MakeInstallerWarning(
                FormatString("A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)",
                             key.c_str())
                    .c_str()));
            continue;
        }
        SetSymbol(key, value);
    }
    return status;
}

InstallerStatus SymbolTable::WriteTable(LineWriter& writer) const
{
    // The map's iteration order is unspecified; sorting pointers gives a repeatable file without
    // copying the strings.
    std::vector<const Map::value_type*> entries;
    entries.reserve(current_.size());
    for (const auto& entry : current_)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    InstallerStatus status;
    for (const auto* entry : entries) {
        // A short key is padded to 49 characters, so the value starts in column 51: "Name" is
        // followed by 45 blanks and the separating one. A longer key is not cut to the width, it
        // moves its value to the right.
        const std::string line = FormatString("%-49s %s", InstallerXmlEscape(entry->first).c_str(),
                                              InstallerXmlEscape(entry->second).c_str());
        // A failed line does not end the loop; the remaining entries are still attempted.
        status.Keep(writer.WriteLine(line));
    }
    return status;
}

Symbols& MainSymbols()
{
    // Constructed on the first call, so code that runs during static initialization can use the
    // table whatever the order of the source files.
    static Symbols table;
    return table;
}

InstallerLocalization& InstallerLocalizationTable()
{
    static InstallerLocalization table;
    return table;
}

PageLocalization& PageLocalizationTable()
{
    static PageLocalization table;
    return table;
}

PageVisuals& PageVisualsTable()
{
    static PageVisuals table;
    return table;
}
