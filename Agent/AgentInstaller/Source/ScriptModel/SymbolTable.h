#pragma once
// Symbol tables: maps from keys (written "{Key}" in texts) to values, with one-pass
// substitution. Keys compare byte for byte. SetSymbol writes the current and the loaded values,
// SetCurrentValue the current ones only; RevertToLoaded drops what a script set for one run.
//
// The tables carry no lock: they are filled while a product and its script are loaded and only
// read while a run goes on.
#include "ScriptModel/Fnv1a.h"
#include "ScriptModel/InstallerStatus.h"
#include "System/Using.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

class LineReader;
class LineWriter;

class SymbolTable : public Vantrell::Using::ScopedUse {
public:
    using Map = std::unordered_map<std::string, std::string, Fnv1a32, std::equal_to<>>;

    SymbolTable();
    virtual ~SymbolTable();

    // The replacement of a key that has no current value: "{" + key + "}" here, so the key
    // stays as written.
    virtual std::string LookupMissing(std::string_view key) const;

    bool HasSymbol(std::string_view key) const { return current_.find(key) != current_.end(); }
    // The current value, or null.
    const std::string* Find(std::string_view key) const;
    void SetSymbol(const std::string& key, const std::string& value);
    void SetCurrentValue(const std::string& key, const std::string& value);
    void RevertToLoaded() { current_ = loaded_; }
    void Clear();

    // Replaces every "{key}" from left to right; inserted values are never scanned again.
    std::string Substitute(std::string_view text) const;

    // Adds the "key value" lines of a symbol-table text; a key already present keeps its value
    // and gives a WARNING naming it (the last such key is reported).
    InstallerStatus ReadTable(LineReader& reader);
    // Writes every current entry as "%-49s %s" of the escaped key and value, in key byte order.
    InstallerStatus WriteTable(LineWriter& writer) const;

    const Map& Current() const { return current_; }

private:
    Map current_;
    Map loaded_;
};

// The main table of script symbols.
class Symbols : public SymbolTable {};

// Tables of user-visible texts: a missing key reads as "<key>".
class LocalizationTable : public SymbolTable {
public:
    std::string LookupMissing(std::string_view key) const override;
};
class InstallerLocalization : public LocalizationTable {};
class PageLocalization : public LocalizationTable {};
class PageVisuals : public LocalizationTable {};

// The process-wide instances.
Symbols& MainSymbols();
InstallerLocalization& InstallerLocalizationTable();
PageLocalization& PageLocalizationTable();
PageVisuals& PageVisualsTable();
