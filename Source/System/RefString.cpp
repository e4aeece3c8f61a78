// RefString: shared immutable text in a counted block {count, characters, terminator}.
#include "System/Strings.h"

#include "System/Memory.h"

#include <cstring>
#include <new>

RefString::RefString(const char* text) : text_(""), block_(nullptr)
{
    const size_t length = text ? std::strlen(text) : 0;
    // Count, characters and terminator, rounded up as the stored layout has always been.
    void* memory = Vantrell::Memory::Allocate(length + 8, 0);
    if (!memory)
        return;
    block_ = new (memory) Block{1};
    char* chars = block_->Chars();
    if (length)
        std::memcpy(chars, text, length);
    chars[length] = '\0';
    text_ = chars;
}

RefString::RefString(const RefString& other) : text_(other.text_), block_(other.block_)
{
    if (block_)
        block_->count.fetch_add(1, std::memory_order_relaxed);
}

RefString::RefString(RefString&& other) noexcept : text_(other.text_), block_(other.block_)
{
    other.text_ = "";
    other.block_ = nullptr;
}

RefString& RefString::operator=(const RefString& other)
{
    // Take the new share before dropping the old one, so self-assignment is harmless.
    if (other.block_)
        other.block_->count.fetch_add(1, std::memory_order_relaxed);
    const char* text = other.text_;
    Block* block = other.block_;
    Release();
    text_ = text;
    block_ = block;
    return *this;
}

RefString& RefString::operator=(RefString&& other) noexcept
{
    if (this != &other) {
        Release();
        text_ = other.text_;
        block_ = other.block_;
        other.text_ = "";
        other.block_ = nullptr;
    }
    return *this;
}

RefString RefString::Wrap(const char* text) { return RefString(WrapTag{}, text ? text : ""); }

void RefString::Release()
{
    Block* block = block_;
    text_ = "";
    block_ = nullptr;
    if (block && block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~Block();
        Vantrell::Memory::Free(block);
    }
}
