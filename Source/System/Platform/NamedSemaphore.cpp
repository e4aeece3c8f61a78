/*
 * Makes POSIX semaphores reachable through their handle alone: creation opens one under a stamped
 * name and removes the name at once, while the handle stays usable until closed. The other calls
 * go through that handle and have no effect when it is null.
 */
#include "System/Platform/NamedSemaphore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <semaphore.h>

namespace Vantrell::Platform {

namespace {
sem_t* Handle(NamedSemaphore* sem) { return static_cast<sem_t*>(sem->handle); }
} // namespace

bool NamedSemaphoreCreate(NamedSemaphore* sem, const char* prefix, NameStampSource stamp, void* context)
{
    sem->handle = nullptr;
    // The buffer fits the slash, a prefix of up to 38 characters, eight digits and the terminator;
    // a longer prefix would cut into the stamp.
    for (;;) {
        // POSIX names start with a slash; the rest is the name proper.
        std::snprintf(sem->name, sizeof sem->name, "/%s%08x", prefix, static_cast<unsigned>(stamp(context)));
        // O_EXCL makes a taken name fail with EEXIST instead of opening the existing semaphore.
        sem_t* s = sem_open(sem->name, O_CREAT | O_EXCL, 0600, 0u);
        if (s != SEM_FAILED) {
            sem_unlink(sem->name);
            sem->handle = s;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
}

bool NamedSemaphoreTryWait(NamedSemaphore* sem)
{
    if (!sem->handle)
        return false;
    int rc;
    // An interruption by a signal is retried; a count of zero gives EAGAIN, which ends the loop
    // and returns false.
    while ((rc = sem_trywait(Handle(sem))) == -1 && errno == EINTR) {
    }
    return rc == 0;
}

bool NamedSemaphoreWait(NamedSemaphore* sem)
{
    if (!sem->handle)
        return false;
    int rc;
    while ((rc = sem_wait(Handle(sem))) == -1 && errno == EINTR) {
    }
    return rc == 0;
}

void NamedSemaphorePost(NamedSemaphore* sem)
{
    if (sem->handle)
        sem_post(Handle(sem));
}

void NamedSemaphoreClose(NamedSemaphore* sem)
{
    if (sem->handle)
        sem_close(Handle(sem));
    sem->handle = nullptr;
}

} // namespace Vantrell::Platform
