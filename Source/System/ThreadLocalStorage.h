#pragma once
// Thread-local storage keys with lazily created per-thread values. A key is usually a
// static object that starts out all zero and is created on first use:
//
//   static ThreadLocalStorage::Key gErrorKey;
//   auto* error = static_cast<ErrorRecord*>(
//       ThreadLocalStorage::GetOrCreate(&gErrorKey, NewErrorRecord, nullptr, FreeErrorRecord));
//
// The system destroys a thread's values through the key's destructor when the thread ends;
// the "Vantrell::ThreadLocalStorage" module's shutdown destroys those of the exiting thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Vantrell::ThreadLocalStorage {

using Destructor = void (*)(void* value);
using Creator = void* (*)(void* argument);

struct Key {
    pthread_key_t key{};                // valid while created is set
    Destructor destructor = nullptr;    // of values; may be null
    std::atomic<uint8_t> created{0};
};

// Created keys are listed (for the module shutdown); the list holds this many.
constexpr size_t kMaxKeys = 128;

// Creates the key with the destructor and lists it. False when the system refuses the key
// or the list is full.
bool CreateKey(Key* key, Destructor destructor);
// CreateKey unless the key is already created (true then); safe from several threads.
bool CreateKeyOnce(Key* key, Destructor destructor);
// The calling thread's value. When there is none, the key is created if needed (null when
// that fails), creator(creatorArgument) makes the value, and it is stored for this thread.
// The fast path takes no lock.
void* GetOrCreate(Key* key, Creator creator, void* creatorArgument, Destructor destructor);
// Clears the calling thread's value and passes it to the key's destructor, when there is a
// value. True.
bool ClearValue(Key* key);
// Deletes the key and takes it off the list. Values still set are not destroyed.
void DeleteKey(Key* key);

// Number of listed keys.
size_t GetKeyCount();
// Destroys the calling thread's values of every listed key that has a destructor and
// clears them (the module shutdown).
void DestroyCurrentThreadValues();

// ---- Thin platform wrappers: they neither set up the layer nor touch the key list.

// Creates the system key with the destructor and marks the key created; false when the
// system refuses.
bool CreatePlatformKey(Key* key, Destructor destructor);
// Deletes the system key and clears the created mark.
void DeletePlatformKey(Key* key);
// The calling thread's value (null when none or the key is not created).
void* GetValue(const Key* key);
// Stores the calling thread's value; false when the system refuses.
bool SetValue(Key* key, void* value);

namespace detail {
// Sets up the storage mutex; called once by the thread layer's set-up.
void InitializeStorage();
// CreateKeyOnce without setting up the layer (used by that set-up).
bool CreateKeyOnceUnchecked(Key* key, Destructor destructor);
} // namespace detail

} // namespace Vantrell::ThreadLocalStorage
