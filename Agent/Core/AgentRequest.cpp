/*
 * Prepares, reads and releases the two buffers of a reply, with each capacity bounding what is
 * written or read.
 */
#include "Agent/Core/AgentRequest.h"

#include <algorithm>
#include <cstring>

namespace Agent {

void SetJsonMimeType(AgentResponse* response)
{
    if (!response)
        return;
    const size_t length = std::strlen(kJsonMimeTypeLine);
    if (response->headerCapacity < length) {
        void* grown = response->reallocate ? response->reallocate(response->headerText, length + 1) : nullptr;
        if (!grown)
            return;
        response->headerText = static_cast<char*>(grown);
        response->headerCapacity = length + 1;
    }
    // A buffer of exactly 14 bytes takes the text less its last letter, terminated.
    const size_t copied = std::min(length, response->headerCapacity - 1);
    // The capacity is at least 14 by now, so taking one off for the terminator cannot wrap below
    // zero.
    std::memcpy(response->headerText, kJsonMimeTypeLine, copied);
    response->headerText[copied] = '\0';
}

std::string_view ResponseBodyText(const AgentResponse& response)
{
    if (!response.body || response.bodyCapacity == 0)
        return {};
    // The search is bounded because a body may fill its buffer without a zero byte. The view
    // returned points into that buffer and must not be used after FreeResponseBuffers.
    const void* zero = std::memchr(response.body, 0, response.bodyCapacity);
    const size_t length = zero ? size_t(static_cast<const char*>(zero) - response.body) : response.bodyCapacity;
    return {response.body, length};
}

void FreeResponseBuffers(AgentResponse* response)
{
    if (!response)
        return;
    Vantrell::Memory::FreeIfSet(response->headerText);
    Vantrell::Memory::FreeIfSet(response->body);
    // Cleared pointers keep a second call from freeing the same memory again.
    response->headerText = nullptr;
    response->headerCapacity = 0;
    response->body = nullptr;
    response->bodyCapacity = 0;
}

} // namespace Agent
