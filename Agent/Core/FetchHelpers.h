#pragma once
// Blocking HTTP fetches of the agent: into a string, a byte buffer or a file, through a
// server list (the servers text and the path of Vantrell::URL::MultiServerURL), retried
// "url_retry" times (default 10), checked against an MD5 when one is known and skipped when
// the target already has it. Failures are logged to "Logs/AgentDownload.log". A completed
// transfer of more than 10000 bytes reports its rate to the download engine.
//
// Bodies kept in memory (strings, buffers, post replies) are bounded by the memory limits
// of the URL layer (settings "url_max_memory_bytes" and "url_memory_deadline"); a body over
// them ends its transfer with result 5. Files have only the idle time-out ("url_timeout").
//
// md5 is 16 bytes; sixteen zero bytes mean "unknown". cancel may be null; when it turns true
// the transfer ends with result 9, which counts as an ended transfer. size, when not null,
// receives the number of bytes written.
#include "System/Buffers.h"

namespace Vantrell::URL {
class ServerList;
}

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

namespace Agent {

class DownloadException : public std::exception {
public:
    explicit DownloadException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

using CancelFlag = const std::atomic<bool>*;

// One transfer into the string (appended) or file (created or truncated).
bool DownloadTo(std::string& text, const char* servers, const char* path, uint64_t* size, CancelFlag cancel);
bool DownloadToFile(const char* servers, const char* path, const char* filePath, uint64_t* size, CancelFlag cancel);
bool DownloadUrlToFile(const char* url, const char* filePath, uint64_t* size, CancelFlag cancel);

// Retried and validated fetches.
bool SyncToString(std::string& text, const uint8_t md5[16], const char* servers, const char* path, CancelFlag cancel);
// The relative path through the servers of an existing list, in the list's order.
bool SyncToString(std::string& text, const uint8_t md5[16], Vantrell::URL::ServerList* servers, const char* path,
                  CancelFlag cancel);
// The buffer ends up holding exactly what the successful attempt wrote.
bool SyncToMemory(ByteBuffer& buffer, const uint8_t md5[16], const char* servers, const char* path, CancelFlag cancel);
bool SyncToFile(const char* filePath, const uint8_t md5[16], const char* servers, const char* path, CancelFlag cancel);

// A full URL into the text: validated and retried when the URL carries 32 hex digits, else
// one unchecked transfer appended to the text.
bool SyncUrlToString(const char* url, std::string& text, CancelFlag cancel);

// Posts the body (a POST when not empty) to the URL, once; the answer goes to reply.
bool PostTo(const char* url, const std::string& body, const char* contentType, std::string& reply, CancelFlag cancel);

} // namespace Agent
