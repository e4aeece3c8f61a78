#pragma once
// 32-bit FNV-1a over a key's bytes: the hash of the installer's symbol and keyword tables
// (case-sensitive, unlike the core library's upper-casing hash).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Fnv1a32 {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept
    {
        uint32_t hash = 2166136261u;
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 16777619u;
        }
        return hash;
    }
    size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
    size_t operator()(const char* text) const noexcept { return (*this)(std::string_view(text)); }
};
