#pragma once
// Attribute tables: a per-class map from an attribute (or element) name to a handler of that
// class, built once from a fixed list on first use. Names compare byte for byte, with case.
// Also the value type of a "conflict" attribute.
#include "ScriptModel/InstallerStatus.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/KeywordTable.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// "Unrecognized attribute \"%s\". (AttributeParser::Parse)" for the name.
InstallerStatus UnrecognizedAttribute(const char* name);

template <class Target, class Value = const char*>
class AttributeTable {
public:
    using Handler = InstallerStatus (*)(Target&, Value);
    struct Entry {
        const char* name;
        Handler handler;
    };
    static constexpr size_t kMaxEntries = 1024;

    AttributeTable(std::initializer_list<Entry> entries) { Build(entries.begin(), entries.end()); }
    explicit AttributeTable(const std::vector<Entry>& entries) { Build(entries.begin(), entries.end()); }

    bool Has(const char* name) const
    {
        int32_t index = 0;
        return names_.Find(name, index);
    }

    // The handler's status, or the unrecognized-name ERROR.
    InstallerStatus Parse(Target& target, const char* name, Value value) const
    {
        int32_t index = 0;
        if (!names_.Find(name, index))
            return UnrecognizedAttribute(name);
        return handlers_[static_cast<size_t>(index)](target, value);
    }

private:
    // The entries up to the first null name, at most 1,024; a repeated name keeps its first.
    template <class Iterator>
    void Build(Iterator begin, Iterator end)
    {
        for (Iterator it = begin; it != end; ++it) {
            const Entry& entry = *it;
            if (!entry.name || handlers_.size() >= kMaxEntries)
                break;
            int32_t existing = 0;
            if (names_.Find(entry.name, existing))
                continue;
            names_.Add(entry.name, static_cast<int32_t>(handlers_.size()));
            handlers_.push_back(entry.handler);
        }
        handlers_.shrink_to_fit();
    }

    KeywordTable names_;
    std::vector<Handler> handlers_;
};

// Applies every pair of the attribute array (name, value, ..., null) in order; the worst status
// (a later equal code wins). Every attribute is applied, also after an ERROR.
template <class Target>
InstallerStatus ParseAllAttributes(const AttributeTable<Target>& table, Target& target, const char** attributes)
{
    InstallerStatus result;
    for (const char** pair = attributes; pair && pair[0]; pair += 2)
        result.Keep(table.Parse(target, pair[0], pair[1] ? pair[1] : ""));
    return result;
}

// Value of a "conflict" attribute: what to do when a file to be written exists already.
struct ConflictResolution {
    enum Kind : uint32_t { Warn = 0, AlreadyInstalled = 1, Replace = 2, OverlayFolders = 3 };

    uint32_t kind = Warn;
    std::string message;

    // "policy" or "policy/message" (text after a second '/' dropped). An unknown policy leaves
    // the kind at warn, keeps the message and gives an ERROR.
    static InstallerStatus Parse(ConflictResolution& resolution, const char* value);
    // What to do about the existing file at the path.
    static InstallerStatus ReplaceFile(const ConflictResolution& resolution, const std::string& path, bool readOnly);
    // Replace with no message: for files that the installer itself owns.
    static const ConflictResolution& ReplaceOwned();
};
