#pragma once
// The key that names a resource of the URI tree or an agent event: the 64-bit
// case-insensitive hash of the text, the text itself and the persist flag. Keys are equal
// when their hashes are; text and flag take no part in comparisons. A hash of 0 is unset.
#include "System/Strings.h"

#include <cstdint>
#include <string>

namespace Agent {

class UriKey {
public:
    UriKey() = default;
    UriKey(const char* text) : UriKey(text, false) {}
    UriKey(const std::string& text) : UriKey(text, false) {}
    UriKey(const char* text, bool persist) : UriKey(std::string(text ? text : ""), persist) {}
    UriKey(const std::string& text, bool persist) : hash_(Hash(text.c_str())), text_(text), persist_(persist) {}

    static uint64_t Hash(const char* text) { return Vantrell::String::HashI(text); }

    uint64_t GetHash() const { return hash_; }
    const std::string& GetText() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    bool IsPersistent() const { return persist_; }
    bool IsSet() const { return hash_ != 0; }
    void SetPersistent(bool persist) { persist_ = persist; }

    // An unset key (hash 0, empty text) that carries a persist flag: the main key of a node
    // that was never registered.
    static UriKey Unset(bool persist)
    {
        UriKey key;
        key.persist_ = persist;
        return key;
    }

    // The child key: the name's text appended, with a '/' between unless the text is
    // non-empty and already ends with one; persist when both are.
    UriKey& operator/=(const UriKey& name)
    {
        if (text_.empty() || text_.back() != '/')
            text_ += '/';
        text_ += name.text_;
        hash_ = Hash(text_.c_str());
        persist_ = persist_ && name.persist_;
        return *this;
    }
    friend UriKey operator/(UriKey key, const UriKey& name) { return key /= name; }

    // The text before the last '/' ("/game/abc" gives "/game", "/agent" and "/" give "");
    // a text without '/' gives the empty text without persist.
    UriKey ParentKey() const
    {
        const size_t slash = text_.rfind('/');
        if (slash == std::string::npos)
            return UriKey(std::string(), false);
        return UriKey(text_.substr(0, slash), persist_);
    }
    // The text after the last '/'; a text without '/' gives a copy of the key.
    UriKey NameKey() const
    {
        const size_t slash = text_.rfind('/');
        if (slash == std::string::npos)
            return *this;
        return UriKey(text_.substr(slash + 1), persist_);
    }

    friend bool operator==(const UriKey& a, const UriKey& b) { return a.hash_ == b.hash_; }
    friend bool operator!=(const UriKey& a, const UriKey& b) { return a.hash_ != b.hash_; }
    // Ordered by the hash read as a signed 64-bit number.
    friend bool operator<(const UriKey& a, const UriKey& b) { return int64_t(a.hash_) < int64_t(b.hash_); }

private:
    uint64_t hash_ = 0;
    std::string text_;
    bool persist_ = false;
};

} // namespace Agent
