#pragma once
// The agent's built-in user-interface texts in 16 locales (time spans, byte amounts,
// transfer rates, connection information, alerts, menus). The table is data
// (LocaleStrings.inc); the process's one LocaleStringTable turns it into a key-to-text map
// per locale at static initialisation and keeps the map of the current locale, "enUS" by
// default. The download engine's status texts are looked up in it.
#include <cstdint>
#include <map>
#include <string>

namespace Agent {

class LocaleStringTable {
public:
    static constexpr int kLocaleCount = 16;
    // Storage order of the maps.
    static const char* const kLocales[kLocaleCount];

    LocaleStringTable();
    ~LocaleStringTable();
    LocaleStringTable(const LocaleStringTable&) = delete;
    LocaleStringTable& operator=(const LocaleStringTable&) = delete;

    // Current map := enUS, current locale := "enUS".
    void SetDefaultLocale();
    // False (nothing changed) for a code that is none of the 16.
    bool SetLocale(const char* code);
    // The current locale's four characters as one number, first character highest.
    uint32_t CurrentLocale() const { return currentLocale_; }
    // The current locale's text of a key; null when the table has no such key.
    const std::string* Find(const std::string& key) const;
    // The map of one locale (by storage index), for tests and tools.
    const std::map<std::string, std::string>& Map(int index) const { return maps_[index]; }

    static uint32_t LocaleCode(const char* code);

private:
    std::map<std::string, std::string> maps_[kLocaleCount];
    const std::map<std::string, std::string>* current_ = nullptr;
    uint32_t currentLocale_ = 0;
};

// The process's table, built before main.
LocaleStringTable& GetLocaleStringTable();

} // namespace Agent
