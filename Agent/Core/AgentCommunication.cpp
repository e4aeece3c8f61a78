/*
 * Sends single HTTP/1.0 requests to an agent on this machine and reads the answers.
 * SendLocalRequest opens a new connection for each request and counts its waits against one
 * deadline; AgentCommunication builds its status and delete requests on it and keeps what the
 * status reply told. The port must be set first, since the default of -1 makes a request fail at
 * once.
 */
#include "Agent/Core/AgentCommunication.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/JsonHelpers.h"
#include "Packages/Json/Json.h"
#include "System/Net.h"
#include "System/Platform/SocketSend.h"
#include "System/Platform/SocketWait.h"
#include "System/Process.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

namespace Agent {

namespace {

constexpr size_t kMaxReplyBytes = 1024 * 1024;

// Milliseconds left until the deadline, 0 once it has passed.
uint32_t Remaining(uint32_t start, uint32_t timeoutMs)
{
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 it gives
    // 16.
    const uint32_t elapsed = Vantrell::Time::GetTickCount() - start;
    return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
}

bool WaitReady(int fd, bool write, uint32_t milliseconds)
{
    Vantrell::Platform::WaitEntry entry;
    entry.fd = fd;
    entry.wantRead = !write;
    entry.wantWrite = write;
    // The wait takes microseconds. Widening before the multiplication matters for long waits:
    // 4294968 ms times 1000 no longer fits 32 bits.
    return Vantrell::Platform::WaitForDescriptors(&entry, 1, int64_t(milliseconds) * 1000) > 0;
}

// "HTTP/1.x NNN ..." up to the first line end, then the body after the blank line.
bool ParseReply(const std::string& text, LocalReply* reply)
{
    if (text.compare(0, 5, "HTTP/") != 0)
        return false;
    const size_t space = text.find(' ');
    const size_t lineEnd = text.find("\r\n");
    if (space == std::string::npos || lineEnd == std::string::npos || space > lineEnd)
        return false;
    // For "HTTP/1.0 200 OK" the first space is at offset 8, so atoi reads from offset 9 and stops
    // after 200. Text that is no number gives 0, which the last line turns into a failure.
    reply->status = std::atoi(text.c_str() + space + 1);
    const size_t headEnd = text.find("\r\n\r\n");
    // A reply that ends before the blank line is still accepted, with an empty body.
    reply->body = headEnd == std::string::npos ? std::string() : text.substr(headEnd + 4);
    return reply->status > 0;
}

} // namespace

bool SendLocalRequest(int32_t port, const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body, uint32_t timeoutMs, LocalReply* reply)
{
    // The range is checked before the port is narrowed to 16 bits, where 65537 would become 1.
    if (port < 1 || port > 65535 || !reply)
        return false;
    const uint32_t start = Vantrell::Time::GetTickCount();
    Vantrell::Net::Socket socket = Vantrell::Net::kNoSocket;
    if (!Vantrell::Net::Connect("127.0.0.1", uint16_t(port), &socket, Vantrell::Net::kSystemBufferSize,
                                Vantrell::Net::kSystemBufferSize, false)) {
        if (socket == Vantrell::Net::kNoSocket)
            return false;
        // In progress: wait until it is writable, then ask how it ended.
        if (!WaitReady(socket, true, Remaining(start, timeoutMs)) ||
            Vantrell::Net::CheckConnection(socket, Vantrell::Net::kReadyWrite) != 1) {
            Vantrell::Net::CloseSocket(&socket);
            return false;
        }
    }

    // Under HTTP/1.0, without keep-alive, the server closes the connection after its reply; the
    // read loop below relies on that to find the end.
    std::string request = method + " " + path + " HTTP/1.0\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Each header line from the caller must already end in "\r\n", as nothing adds it here.
    request += headers;
    if (!body.empty())
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;

    bool sent = true;
    for (size_t done = 0; done < request.size();) {
        if (!WaitReady(socket, true, Remaining(start, timeoutMs))) {
            sent = false;
            break;
        }
        const ssize_t n = Vantrell::Platform::SendNoSignal(socket, request.data() + done, request.size() - done);
        // Neither case is a failure. Going round again repeats the wait, so retries remain bound
        // by the deadline.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            sent = false;
            break;
        }
        // A send may take only part of the data; the next round goes on from the first byte not
        // yet taken.
        done += size_t(n);
    }

    std::string text;
    while (sent && text.size() < kMaxReplyBytes) {
        // Running out of time is not a failure by itself: ParseReply judges whatever has arrived,
        // and a status line is enough.
        if (!WaitReady(socket, false, Remaining(start, timeoutMs)))
            break; // time is up
        char buffer[8192];
        // The size shrinks near the cap, so text cannot outgrow it: with 100 bytes left, at most
        // 100 are read.
        const ssize_t n = recv(socket, buffer, std::min(sizeof buffer, kMaxReplyBytes - text.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break; // closed: the reply is complete
        text.append(buffer, size_t(n));
    }
    Vantrell::Net::CloseSocket(&socket);
    return sent && ParseReply(text, reply);
}

// ---- AgentCommunication

bool AgentCommunication::QueryStatus()
{
    const std::string pidHeader = "pid: " + std::to_string(Vantrell::Process::GetCurrentProcessId()) + "\r\n";
    LocalReply reply;
    if (!SendLocalRequest(port_, "GET", "/agent", pidHeader, std::string(), kRequestTimeoutMs, &reply) ||
        reply.status != 200)
        return false;
    json::Object status;
    try {
        ReadJsonObject(status, reply.body);
    } catch (const json::Exception&) {
        return false;
    }
    uint32_t pid = 0;
    // Clamped so that a large value cannot turn negative in the signed field. A reply without a
    // pid keeps the earlier one.
    if (JsonGetUInt(status, "pid", pid))
        pid_ = int32_t(std::min<uint32_t>(pid, INT32_MAX));
    // Emptied first, so that values from an earlier reply are not taken for this one's. The token
    // is treated differently: a reply without one keeps the token already held.
    version_.clear();
    type_.clear();
    JsonGetString(status, "version", version_);
    JsonGetString(status, "type", type_);
    std::string token;
    if (JsonGetString(status, "authorization", token))
        authorization_ = token;
    return true;
}

bool AgentCommunication::IsSameAgentRunning(const std::string& version, const std::string& branch)
{
    if (port_ < 1 || !QueryStatus())
        return false;
    // The branch is compared with what the other agent reports as its "type".
    return Vantrell::String::EqualI(type_.c_str(), branch.c_str()) &&
           Vantrell::String::EqualI(version_.c_str(), version.c_str());
}

bool AgentCommunication::SendDelete(const std::string& body)
{
    // An agent that answers the status request without a token is still sent the DELETE, only
    // without the Authorization header.
    if (authorization_.empty() && !QueryStatus())
        return false;
    std::string headers;
    if (!authorization_.empty())
        headers = "Authorization: " + authorization_ + "\r\n";
    LocalReply reply;
    return SendLocalRequest(port_, "DELETE", "/agent", headers, body, kRequestTimeoutMs, &reply) &&
           reply.status == 200;
}

bool AgentCommunication::Register(bool)
{
    LogAndPrint(kAgentErrorsLogFile, 0,
                "AgentCommunication: Failed to establish a connection to the parent Agent on port %d.\n", port_);
    return false;
}

AgentCommunication& GetParentLink()
{
    // Allocated and not deleted, so the link stays valid while static destructors run at exit.
    static AgentCommunication* link = new AgentCommunication;
    return *link;
}

bool ForceShutdownRetailAgent(int32_t port)
{
    // A new link has no token, so SendDelete asks for the status first. That makes two exchanges,
    // each with its own 5000 ms limit.
    AgentCommunication link;
    link.SetPort(port);
    return link.SendDelete("{\"forced_shutdown\": true}");
}

} // namespace Agent
