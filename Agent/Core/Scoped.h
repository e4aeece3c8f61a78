#pragma once
// Intrusive holder of one reference to a reference-counted object: anything with AddRef()
// and Release(), such as a resource node or a Vantrell::Lock::RefCounted object.
//
// Taking a pointer takes a reference on it; dropping it releases that reference. Assigning
// the pointer already held does nothing; assigning another one takes the new reference
// first and then releases the old one, so an object reachable only through the old
// pointee survives the assignment. An empty holder is the "not found" answer of lookups.
#include <cstddef>
#include <type_traits>
#include <utility>

namespace Agent {

template <class T>
class Scoped {
public:
    Scoped() = default;
    Scoped(std::nullptr_t) {}
    Scoped(T* pointer) : pointer_(pointer)
    {
        if (pointer_)
            pointer_->AddRef();
    }
    Scoped(const Scoped& other) : Scoped(other.pointer_) {}
    Scoped(Scoped&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Scoped(const Scoped<U>& other) : Scoped(static_cast<T*>(other.get()))
    {
    }
    ~Scoped() { Reset(); }

    Scoped& operator=(T* pointer)
    {
        if (pointer == pointer_)
            return *this;
        if (pointer)
            pointer->AddRef();
        T* old = std::exchange(pointer_, pointer);
        if (old)
            old->Release();
        return *this;
    }
    Scoped& operator=(const Scoped& other) { return *this = other.pointer_; }
    Scoped& operator=(Scoped&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(pointer_, std::exchange(other.pointer_, nullptr));
            if (old)
                old->Release();
        }
        return *this;
    }
    Scoped& operator=(std::nullptr_t)
    {
        Reset();
        return *this;
    }

    // Drops the reference (if any); the holder is empty afterwards.
    void Reset()
    {
        if (T* old = std::exchange(pointer_, nullptr))
            old->Release();
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    T& operator*() const { return *pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    friend bool operator==(const Scoped& a, const Scoped& b) { return a.pointer_ == b.pointer_; }
    friend bool operator==(const Scoped& a, const T* b) { return a.pointer_ == b; }
    friend bool operator==(const Scoped& a, std::nullptr_t) { return a.pointer_ == nullptr; }

private:
    T* pointer_ = nullptr;
};

// A holder of the same object seen as a derived class; empty when it is not one.
template <class To, class From>
Scoped<To> ScopedCast(const Scoped<From>& from)
{
    return Scoped<To>(dynamic_cast<To*>(from.get()));
}

} // namespace Agent
