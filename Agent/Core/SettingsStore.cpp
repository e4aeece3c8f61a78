#include "Agent/Core/SettingsStore.h"

#include "Agent/Core/AgentEvents.h"

#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/FetchHelpers.h"
#include "System/Strings.h"

#include <expat.h>

#include <climits>
#include <cstdlib>

namespace {

// Holds the store's mutex for a scope.
class StoreLock {
public:
    explicit StoreLock(Vantrell::Lock::Mutex* mutex) : mutex_(mutex) { Vantrell::Lock::MutexLock(mutex_); }
    ~StoreLock() { Vantrell::Lock::MutexUnlock(mutex_); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    Vantrell::Lock::Mutex* mutex_;
};

void XMLCALL OnStartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    if (!Vantrell::String::EqualI(name, "setting"))
        return;
    const char* settingName = nullptr;
    const char* settingValue = nullptr;
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (settingName == nullptr && Vantrell::String::EqualI(attributes[i], "name"))
            settingName = attributes[i + 1];
        else if (settingValue == nullptr && Vantrell::String::EqualI(attributes[i], "value"))
            settingValue = attributes[i + 1];
    }
    if (settingName != nullptr && settingValue != nullptr)
        (*static_cast<std::map<std::string, std::string>*>(userData))[settingName] = settingValue;
}

} // namespace

SettingsStore& SettingsStore::Instance()
{
    static SettingsStore store;
    return store;
}

SettingsStore::SettingsStore()
{
    Vantrell::Lock::MutexInit(&mutex_);
}

SettingsStore::~SettingsStore()
{
    Vantrell::Lock::MutexDestroy(&mutex_);
}

bool SettingsStore::Load(const std::string& text)
{
    StoreLock lock(&mutex_);
    text_ = text;
    return Parse();
}

bool SettingsStore::Download(const char* servers, const char* path, const std::atomic<bool>* cancel)
{
    // The settings URL carries the document's MD5; without one the download is unchecked.
    uint8_t md5[16] = {};
    Agent::Util::FindMd5InText(servers, md5);
    // The fetch runs without the store's lock, so that lookups of other threads (and the
    // fetch's own) are not held up by the network; a failed fetch leaves the stored text
    // and the pairs as they were.
    std::string text = GetText();
    if (!Agent::SyncToString(text, md5, servers, path, cancel))
        return false;
    bool changed = false;
    bool parsed = false;
    {
        StoreLock lock(&mutex_);
        changed = text != text_;
        text_ = std::move(text);
        parsed = Parse();
    }
    // The settings text is stored with the agent's record: a new one is saved on the next pass.
    if (changed)
        Agent::RequestDatabaseFlush();
    return parsed;
}

bool SettingsStore::Parse()
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    XML_SetUserData(parser, &settings_);
    XML_SetStartElementHandler(parser, OnStartElement);

    // The whole text in one buffer marked final; texts beyond the parser's int length go in
    // pieces, the last one final.
    const char* data = text_.data();
    size_t left = text_.size();
    bool ok = true;
    do {
        const size_t piece = left < static_cast<size_t>(INT_MAX) ? left : static_cast<size_t>(INT_MAX);
        left -= piece;
        ok = XML_Parse(parser, data, static_cast<int>(piece), left == 0) == XML_STATUS_OK;
        data += piece;
    } while (ok && left > 0);

    XML_ParserFree(parser);
    return ok;
}

int32_t SettingsStore::GetInt(const std::string& name, int32_t defaultValue)
{
    StoreLock lock(&mutex_);
    auto it = settings_.find(name);
    if (it == settings_.end()) {
        char text[16];
        Vantrell::String::Format(text, sizeof text, "%d", defaultValue);
        it = settings_.emplace(name, text).first;
    }
    // The C library's decimal reading, clamped to 32 bits instead of overflowing.
    const long long value = std::strtoll(it->second.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::string SettingsStore::GetString(const std::string& name, const std::string& defaultValue)
{
    StoreLock lock(&mutex_);
    auto it = settings_.find(name);
    if (it == settings_.end())
        it = settings_.emplace(name, defaultValue).first;
    return it->second;
}

std::string SettingsStore::GetText()
{
    StoreLock lock(&mutex_);
    return text_;
}
