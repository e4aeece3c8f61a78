/*
 * Sets and reads the calling thread's name, and gives its kernel id. The name is cut beforehand
 * because pthread_setname_np rejects one that is too long instead of shortening it.
 */
#include "System/Platform/ThreadName.h"

#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vantrell::Platform {

void SetCurrentThreadName(const char* name)
{
    if (!name || !*name)
        return;
    char cut[kSystemThreadNameMaxBytes + 1];
    size_t length = std::strlen(name);
    if (length > kSystemThreadNameMaxBytes) {
        // If bytes 14 and 15 form one character, name[15] is a continuation byte and the length
        // drops to 14.
        length = kSystemThreadNameMaxBytes;
        // Step back over continuation bytes so that the cut keeps whole characters.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(cut, name, length);
    cut[length] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

bool GetCurrentThreadName(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    return pthread_getname_np(pthread_self(), buffer, size) == 0;
}

uint32_t GetKernelThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

} // namespace Vantrell::Platform
