#pragma once
// The records through which the two front ends of the local API (HTTP and the named pipe)
// hand one request to the resource tree's dispatch and get its reply back.
//
//   AgentResponse response;            // no buffers yet
//   SetJsonMimeType(&response);        // header text "mimetype: JSON"
//   AgentRequest request;              // texts point at the front end's own strings
//   request.method = kMethodGet;
//   request.path = "/agent";
//   DispatchRequest(&request, &response);
//   ... response.status, ResponseBodyText(response) ...
//   FreeResponseBuffers(&response);
#include "System/Memory.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Agent {

// Method codes of AgentRequest::method. Over HTTP the method is never kMethodPatch.
enum AgentMethod : int32_t {
    kMethodOther = 0,
    kMethodGet = 1,
    kMethodPost = 2,
    kMethodPut = 3,
    kMethodDelete = 4,
    kMethodPatch = 5,
};

inline constexpr size_t kClientTokenSize = 16;

// One request, filled by a front end. Every text is zero-terminated, never null (an absent
// part is ""), and belongs to the front end: it stays valid during the dispatch call only.
struct AgentRequest {
    int32_t method = kMethodOther;
    const char* path = "";
    // The values of the query parameters, each followed by "\n" (HTTP); "" over the pipe.
    const char* query = "";
    // Lines of name + ": " + value + "\n".
    const char* headers = "";
    const char* body = "";
    size_t bodyLength = 0; // bytes of body before its terminator
    // The token of the client that authorization accepted, or 16 zero bytes.
    uint8_t clientToken[kClientTokenSize] = {};
};

using ReallocateFunction = void* (*)(void* pointer, size_t size);

// The reply of the dispatch. The buffers are grown only through `reallocate`; the front end
// frees both afterwards (FreeResponseBuffers). A capacity counts the terminator.
struct AgentResponse {
    // Set by the dispatch; a status it never sets (0) goes out as 500.
    int32_t status = 0;
    // Tells the dispatch how to write its body: "mimetype: JSON" (SetJsonMimeType).
    char* headerText = nullptr;
    size_t headerCapacity = 0;
    // Empty (null, capacity 0) until the dispatch writes a body; it then sets the capacity
    // to the body's length plus one.
    char* body = nullptr;
    size_t bodyCapacity = 0;
    ReallocateFunction reallocate = &Vantrell::Memory::Reallocate;
};

inline constexpr const char* kJsonMimeTypeLine = "mimetype: JSON";

// Presets the header text to "mimetype: JSON": a buffer of less than 14 bytes is first grown
// to 15 through the response's reallocation function. Never writes beyond the capacity and
// always terminates; a failed growth leaves the buffer as it was.
void SetJsonMimeType(AgentResponse* response);

// The body text: up to its first zero byte, never beyond the capacity; empty without a body.
std::string_view ResponseBodyText(const AgentResponse& response);

// Frees both buffers (Vantrell::Memory::FreeIfSet) and leaves the response without them.
void FreeResponseBuffers(AgentResponse* response);

} // namespace Agent
