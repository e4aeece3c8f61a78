/*
 * Wraps POSIX thread-specific keys and keeps a bounded list of those created through it, so that
 * the current thread's values can be destroyed on demand. Creation goes through CreateListedKey
 * under the storage mutex, while GetValue and SetValue take no lock and rely on the atomic created
 * flag. The public operations that use the mutex first call Thread::InitializeLayer, which sets it
 * up.
 */
#include "System/ThreadLocalStorage.h"

#include "System/Lock.h"
#include "System/Thread.h"
#include "System/Using.h"

namespace Vantrell::ThreadLocalStorage {

namespace {

// Guards the key list and key creation.
Lock::Mutex gStorageMutex;
Key* gKeys[kMaxKeys];
size_t gKeyCount = 0;

struct StorageLock {
    StorageLock() { Lock::MutexLock(&gStorageMutex); }
    ~StorageLock() { Lock::MutexUnlock(&gStorageMutex); }
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;
};

// Called with the storage mutex held.
bool CreateListedKey(Key* key, Destructor destructor)
{
    if (gKeyCount >= kMaxKeys)
        return false;
    // Set before CreatePlatformKey raises the created flag, so a thread that sees the key as
    // created also sees its destructor.
    key->destructor = destructor;
    if (!CreatePlatformKey(key, destructor)) {
        key->destructor = nullptr;
        return false;
    }
    gKeys[gKeyCount++] = key;
    return true;
}

// POSIX runs key destructors when a thread ends, but not when the process exits, so the exiting
// thread's values are destroyed here.
void Shutdown() { DestroyCurrentThreadValues(); }

// The module is used by "Vantrell::File" and others; it shuts down after them, on the
// exiting thread.
Using::ScopedUse gModule("Vantrell::ThreadLocalStorage", Shutdown);

} // namespace

namespace detail {

void InitializeStorage() { Lock::MutexInit(&gStorageMutex); }

// Leaves out InitializeLayer because the layer's own set-up calls it, inside the call-once. The
// check under the lock keeps two racing threads from creating the key twice.
bool CreateKeyOnceUnchecked(Key* key, Destructor destructor)
{
    StorageLock lock;
    if (key->created.load(std::memory_order_acquire))
        return true;
    return CreateListedKey(key, destructor);
}

} // namespace detail

bool CreatePlatformKey(Key* key, Destructor destructor)
{
    if (pthread_key_create(&key->key, destructor) != 0)
        return false;
    key->created.store(1, std::memory_order_release);
    return true;
}

void DeletePlatformKey(Key* key)
{
    pthread_key_delete(key->key);
    key->created.store(0, std::memory_order_release);
}

void* GetValue(const Key* key)
{
    if (!key->created.load(std::memory_order_acquire))
        return nullptr;
    return pthread_getspecific(key->key);
}

bool SetValue(Key* key, void* value)
{
    if (!key->created.load(std::memory_order_acquire))
        return false;
    return pthread_setspecific(key->key, value) == 0;
}

// Meant for a key that does not exist yet; CreateKeyOnce also accepts an existing one.
bool CreateKey(Key* key, Destructor destructor)
{
    Thread::InitializeLayer();
    StorageLock lock;
    return CreateListedKey(key, destructor);
}

bool CreateKeyOnce(Key* key, Destructor destructor)
{
    Thread::InitializeLayer();
    return detail::CreateKeyOnceUnchecked(key, destructor);
}

void* GetOrCreate(Key* key, Creator creator, void* creatorArgument, Destructor destructor)
{
    Thread::InitializeLayer();
    if (key->created.load(std::memory_order_acquire)) {
        if (void* value = pthread_getspecific(key->key))
            return value;
    } else if (!detail::CreateKeyOnceUnchecked(key, destructor)) {
        return nullptr;
    }
    // Runs without the storage mutex, so a creator may create or use other keys. A null value is
    // not stored, and the next call asks the creator again.
    void* value = creator ? creator(creatorArgument) : nullptr;
    if (value && pthread_setspecific(key->key, value) != 0) {
        // Not stored, so nothing would ever destroy it.
        if (key->destructor)
            key->destructor(value);
        return nullptr;
    }
    return value;
}

bool ClearValue(Key* key)
{
    Thread::InitializeLayer();
    void* value = GetValue(key);
    if (!value)
        return true;
    // Cleared first, so that a destructor that reaches this key again finds no stale value.
    pthread_setspecific(key->key, nullptr);
    if (key->destructor)
        key->destructor(value);
    return true;
}

// Destroys no values: pthread_key_delete runs no destructors, so remaining values are up to the
// caller.
void DeleteKey(Key* key)
{
    Thread::InitializeLayer();
    StorageLock lock;
    if (key->created.load(std::memory_order_acquire))
        DeletePlatformKey(key);
    for (size_t i = 0; i < gKeyCount; ++i) {
        if (gKeys[i] == key) {
            // The last key fills the gap, so the order changes: removing A from A, B, C leaves C,
            // B.
            gKeys[i] = gKeys[--gKeyCount];
            gKeys[gKeyCount] = nullptr;
            break;
        }
    }
}

size_t GetKeyCount()
{
    Thread::InitializeLayer();
    StorageLock lock;
    return gKeyCount;
}

void DestroyCurrentThreadValues()
{
    Thread::InitializeLayer();
    StorageLock lock;
    for (size_t i = 0; i < gKeyCount; ++i) {
        Key* key = gKeys[i];
        if (!key->destructor)
            continue;
        if (void* value = GetValue(key)) {
            // Cleared first, so that the system does not destroy the same value again when the
            // thread ends.
            pthread_setspecific(key->key, nullptr);
            key->destructor(value);
        }
    }
}

} // namespace Vantrell::ThreadLocalStorage
