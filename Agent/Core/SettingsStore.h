#pragma once
// The agent's tunable values: a small XML settings document from the configuration service,
// kept in the resource database between runs, and the name/value pairs read from it.
//
// Document format: every element named "setting" (name compared without regard to case), at
// any depth, with the attributes "name" and "value" (attribute names compared without regard
// to case) defines one pair; everything else is ignored, and so is an element that lacks
// one of the two. A later pair with the same name replaces the earlier value. Setting names
// are exact byte strings: "a" and "A" are two settings.
//
// Lookups of a missing name store the default, so every value used during the run is in
// the store afterwards. Parsing a document never clears the pairs: names it lacks keep
// their earlier values.
//
// Thread-safe: one recursive mutex serialises every operation; the values returned are
// copies.
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class SettingsStore {
public:
    // The process's store, made on first use.
    static SettingsStore& Instance();

    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Keeps the text as the document and parses it (the document restored with "/agent").
    // False when the text is not well-formed XML; the pairs read before the error stay.
    bool Load(const std::string& text);

    // Fetches the document and parses it. servers is the settings URL, which carries the
    // document's MD5 as 32 hex digits (without one the fetch is unchecked); path holds the
    // "|"-separated alternatives of that text (Vantrell::URL::MultiServerURL). A stored text
    // that already has the MD5 is kept without a transfer. False when the fetch or the parse
    // failed; after a failed fetch the stored text and the pairs are as they were.
    bool Download(const char* servers, const char* path, const std::atomic<bool>* cancel);

    // The stored value read as a decimal number (so "12abc" gives 12 and a text without
    // digits 0, clamped to 32 bits); a missing name first stores the default as "%d".
    int32_t GetInt(const std::string& name, int32_t defaultValue);
    // A copy of the stored value; a missing name first stores the default.
    std::string GetString(const std::string& name, const std::string& defaultValue);

    // The document last given to Load or fetched by Download, as received.
    std::string GetText();

private:
    bool Parse();

    std::string text_;
    std::map<std::string, std::string> settings_;
    Vantrell::Lock::Mutex mutex_;
};
