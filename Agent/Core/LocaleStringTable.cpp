/*
 * Unpacks the built-in text records into one key-to-text map per locale and answers lookups from
 * the map currently selected. The constructor does all the filling; changing the locale afterwards
 * just moves a pointer to another map and updates the matching locale number. The records list
 * their locales in a different order from the maps, so each column is translated to its map index
 * first.
 */
#include "Agent/Core/LocaleStringTable.h"

#include "System/Using.h"

#include <cstring>

namespace Agent {

namespace {

// Each record: the key and its 16 texts, NUL-terminated one after the other.
#define LOCALE_ROW(key, c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15)                        \
    key "\0" c0 "\0" c1 "\0" c2 "\0" c3 "\0" c4 "\0" c5 "\0" c6 "\0" c7 "\0" c8 "\0" c9 "\0" c10 "\0" c11 "\0" c12    \
        "\0" c13 "\0" c14 "\0" c15,
// The closing empty string stops the constructor's walk, so a record with an empty key would hide
// those after it.
const char* const kBuiltInTable[] = {
#include "Agent/Core/LocaleStrings.inc"
    "",
};
#undef LOCALE_ROW

// The built-in table's columns, in their order, as storage indexes of the maps.
constexpr const char* kColumns[LocaleStringTable::kLocaleCount] = {
    "enUS", "csCZ", "deDE", "enGB", "esES", "esMX", "frFR", "itIT",
    "jaJP", "koKR", "plPL", "ptBR", "ptPT", "ruRU", "zhCN", "zhTW",
};

int StorageIndex(const char* code)
{
    for (int i = 0; i < LocaleStringTable::kLocaleCount; ++i)
        if (std::strcmp(LocaleStringTable::kLocales[i], code) == 0)
            return i;
    return -1;
}

} // namespace

const char* const LocaleStringTable::kLocales[kLocaleCount] = {
    "enUS", "deDE", "enGB", "csCZ", "esES", "esMX", "frFR", "itIT",
    "jaJP", "koKR", "ruRU", "plPL", "ptBR", "ptPT", "zhCN", "zhTW",
};

uint32_t LocaleStringTable::LocaleCode(const char* code)
{
    uint32_t value = 0;
    // The length test keeps short codes from being read past their end; missing characters count
    // as 0. "enUS" gives 0x656E5553 and "en" gives 0x656E0000.
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(code && std::strlen(code) > static_cast<size_t>(i) ? code[i] : 0);
    return value;
}

LocaleStringTable::LocaleStringTable()
{
    // The core's registry must outlive the table.
    Vantrell::Using::AddUse(Vantrell::Using::kGlobalUse);
    SetDefaultLocale();
    int column[kLocaleCount];
    // Column 1, "csCZ", goes to map 3, for example. Each column code must also stand in kLocales,
    // because the index is used without a check.
    for (int c = 0; c < kLocaleCount; ++c)
        column[c] = StorageIndex(kColumns[c]);
    for (const char* const* record = kBuiltInTable; (*record)[0] != '\0'; ++record) {
        const char* text = *record;
        const std::string key = text;
        text += key.size() + 1;
        for (int c = 0; c < kLocaleCount; ++c) {
            const size_t length = std::strlen(text);
            maps_[column[c]][key] = std::string(text, length);
            text += length + 1;
        }
    }
}

LocaleStringTable::~LocaleStringTable()
{
    Vantrell::Using::ReleaseUse(Vantrell::Using::kGlobalUse);
}

void LocaleStringTable::SetDefaultLocale()
{
    // Relies on "enUS" being the first entry of kLocales; reordering that list means changing this
    // index too.
    current_ = &maps_[0];
    currentLocale_ = LocaleCode("enUS");
}

bool LocaleStringTable::SetLocale(const char* code)
{
    const int index = code ? StorageIndex(code) : -1;
    if (index < 0)
        return false;
    current_ = &maps_[index];
    currentLocale_ = LocaleCode(code);
    return true;
}

const std::string* LocaleStringTable::Find(const std::string& key) const
{
    // The maps stay unchanged after construction, so a returned pointer remains valid after a
    // locale change but still shows the former locale's text.
    const auto entry = current_->find(key);
    return entry == current_->end() ? nullptr : &entry->second;
}

namespace {
// Static initialisers in other source files must not use the table, as their order relative to
// this one is unspecified.
LocaleStringTable gTable;
}

LocaleStringTable& GetLocaleStringTable()
{
    return gTable;
}

} // namespace Agent
