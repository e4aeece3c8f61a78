#pragma once
// OVERVIEW: where the instructions of a registration come from, and the detection of an
// install's locales. The instructions are a JSON object: the uids a product may be
// registered under ("valid_uids"), candidate folders, and how to recognise the installed
// locales and form the uid from the chosen one. They come inline with the request
// (JsonInstructionFinder), from a URL (UrlInstructionFinder) or from the product's merged
// remote configuration (GameBlobInstructionFinder, its "register_game_info").
#include "Agent/Core/Scoped.h"
#include "Agent/Products/Product.h"
#include "Packages/Json/Json.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Agent {

class InstructionFinder : public Vantrell::Lock::RefCounted {
public:
    ~InstructionFinder() override = default;
    // The instructions into out; 0 or an error code.
    virtual int32_t Find(json::Object& out) = 0;
    virtual std::string GetUid() = 0;
    // From another thread: stops a running download where there is one.
    virtual void Cancel() = 0;
};

class JsonInstructionFinder : public InstructionFinder {
public:
    JsonInstructionFinder(std::string uid, const json::Object& instructions)
        : uid_(std::move(uid)), instructions_(instructions)
    {
    }
    // The instructions, with "valid_uids" holding only the finder's uid.
    int32_t Find(json::Object& out) override;
    std::string GetUid() override { return uid_; }
    void Cancel() override {}

private:
    std::string uid_;
    json::Object instructions_;
};

class UrlInstructionFinder : public InstructionFinder {
public:
    UrlInstructionFinder(std::string uid, std::string url) : uid_(std::move(uid)), url_(std::move(url)) {}
    // The downloaded object, with "valid_uids" holding only the finder's uid: 2212 when the
    // download failed, 2311 when the text is no JSON object.
    int32_t Find(json::Object& out) override;
    std::string GetUid() override { return uid_; }
    void Cancel() override { cancel_ = true; }

private:
    std::string uid_;
    std::string url_;
    std::atomic<bool> cancel_{false};
};

class GameBlobInstructionFinder : public InstructionFinder {
public:
    GameBlobInstructionFinder(std::string productCode, std::string patchUrl, std::string localeHint,
                              std::string regionHint);
    // "register_game_info" of the product's merged configuration, with the hints, the
    // configuration's "supported_locales" and the whole configuration as "config".
    int32_t Find(json::Object& out) override;
    // The product code in lower case followed by "_undetermined_".
    std::string GetUid() override { return uid_; }
    void Cancel() override { cancel_ = true; }

private:
    std::string productCode_;
    std::string patchUrl_;
    std::string localeHint_;
    std::string regionHint_;
    std::string uid_;
    std::atomic<bool> cancel_{false};
};

// Finds the installed locales of the product's folder with the instructions' "locale_regex",
// chooses one with the hints and sets the product's uid, locales and region from it.
// 0, 2311 (instructions missing or invalid, or a uid that is no plain name) or 800 (no
// supported locale found).
int32_t DetectInstallOptions(Product& product, const json::Object& instructions);

// "uid_format_string" with the locale in place of "%s" (nothing else is a conversion), at
// most 1023 characters, in lower case.
std::string FormatUid(const std::string& format, const std::string& locale);
// A uid that can name a resource: not empty, no '/', '\\' or control character.
bool IsPlainUid(const std::string& uid);

} // namespace Agent
