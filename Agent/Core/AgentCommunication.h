#pragma once
// The link through which an agent talks to another agent on this machine: over HTTP/1.0 on
// 127.0.0.1, identifying itself by its pid (the other agent checks that pid against the
// kernel's socket table and hands out a token, which the link keeps for later requests).
//
// Built so far: asking an agent for its status ("/agent"), whether it is the same build as
// this one, and asking it to end. Registering with a parent agent is not (see Register).
#include <cstdint>
#include <string>

namespace Agent {

// One exchange with a local agent: the status and the body of its reply.
struct LocalReply {
    int32_t status = 0;
    std::string body;
};

// Sends one request to 127.0.0.1:port and reads the reply until the agent closes the
// connection. False when no connection could be made, the request could not be sent, or no
// complete status line arrived within timeoutMs (which bounds the whole exchange). Replies
// over 1 MiB are cut there.
bool SendLocalRequest(int32_t port, const std::string& method, const std::string& path,
                      const std::string& headers, const std::string& body, uint32_t timeoutMs, LocalReply* reply);

class AgentCommunication {
public:
    static constexpr uint32_t kRequestTimeoutMs = 5000;

    void SetPort(int32_t port) { port_ = port; }
    int32_t GetPort() const { return port_; }

    // GET "/agent" with this process's pid. On a 200 reply whose body is a JSON object,
    // takes the other agent's "pid", "version", "type" and "authorization" (when given) and
    // answers true.
    bool QueryStatus();
    // The agent on the port answers and reports the same version and branch (both compared
    // without regard to case).
    bool IsSameAgentRunning(const std::string& version, const std::string& branch);
    // DELETE "/agent" with the body (the token first obtained by QueryStatus when the link
    // has none); true when the agent answered 200.
    bool SendDelete(const std::string& body);
    // Registers this agent with its parent. Not built: the parent's child-agent registry is
    // part of the elevated-agent component; logs that no connection was made and answers
    // false (docs/placeholders.md).
    bool Register(bool sendInformation);

    int32_t GetProcessId() const { return pid_; }
    const std::string& GetVersion() const { return version_; }
    const std::string& GetType() const { return type_; }
    bool HasAuthorization() const { return !authorization_.empty(); }

private:
    int32_t port_ = -1;
    int32_t pid_ = -1;
    std::string authorization_; // never logged
    std::string type_;
    std::string version_;
};

// The link of a child agent to its parent (process-wide).
AgentCommunication& GetParentLink();

// Asks the agent on that local port to end: DELETE "/agent" with {"forced_shutdown": true}.
bool ForceShutdownRetailAgent(int32_t port);

} // namespace Agent
