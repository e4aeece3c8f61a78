#pragma once
// A whole body fetched into memory and checked against an MD5: the simple fetch of small
// documents (manifests, configuration) for callers that need nothing of the callback
// interface. The body is bounded by the memory limits of URL.h.
#include "Packages/URL/ServerList.h"

#include <cstdint>
#include <string>

namespace Vantrell::URL {

struct MemoryFetch {
    int32_t result = kFailed;   // Result of the transfer
    int32_t status = 0;         // last HTTP status, 0 when none arrived
    bool digestMatched = false; // an expected digest was given and the body has it
};

// Fetches url (or, with a list, the path on its servers) into *body, replacing what it held,
// and waits for the end. md5 is 16 bytes or null for no check. Succeeded when result is kOk
// and, with a digest, digestMatched; on a digest mismatch result stays kOk and digestMatched
// false. timeoutMs is the idle time-out and, with a list, the wait before the next server.
MemoryFetch FetchToMemory(ServerList* list, const char* pathOrUrl, const uint8_t* md5, std::string* body,
                          uint32_t timeoutMs = 60000);

} // namespace Vantrell::URL
