#pragma once
// Private POSIX named semaphores: created under a fresh unique name and unlinked at once,
// so that no other process can open them.
#include <cstdint>

namespace Vantrell::Platform {

struct NamedSemaphore {
    void* handle = nullptr; // the sem_t*; null when creation failed
    char name[48] = {};     // the name it was created under
};

// Supplies the 32-bit stamp that makes a name unique; called again after a name clash.
using NameStampSource = uint32_t (*)(void* context);

// Creates a semaphore with count 0 named prefix + the stamp as 8 hex digits, exclusive and
// mode 0600, taking a new stamp while the name exists; the name is unlinked on success.
bool NamedSemaphoreCreate(NamedSemaphore* sem, const char* prefix, NameStampSource stamp, void* context);
bool NamedSemaphoreTryWait(NamedSemaphore* sem);
// Waits without limit, resuming after signals. Returns false at once for a failed semaphore.
bool NamedSemaphoreWait(NamedSemaphore* sem);
void NamedSemaphorePost(NamedSemaphore* sem);
void NamedSemaphoreClose(NamedSemaphore* sem);

} // namespace Vantrell::Platform
