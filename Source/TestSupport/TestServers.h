#pragma once
// Servers that tests start on 127.0.0.1 and stop again: nginx serving a folder (static files,
// byte ranges, web seeds) and python3 scripts for scripted behaviour (failures, stalls,
// counted hits). Each picks its own free port, keeps its files in a private temporary folder
// and is stopped by its destructor, so tests may run side by side.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

// Whether a TCP connection to 127.0.0.1:port is accepted within the limit.
bool WaitForLoopbackPort(uint16_t port, int limitMs);

// The body of a plain HTTP/1.0 GET of 127.0.0.1:port + path, made without the code under
// test ("" on failure); for the introspection paths of the scripted servers.
std::string LoopbackGet(uint16_t port, const std::string& path);

// The folder of the python3 helpers (testserver.py and the scripts built on it).
std::string ScriptFolder();

// nginx in the foreground (no daemon, no master process) serving `root`. Extra text is put
// inside the server block, before the default "location /", for tests that need more
// locations (a fixed answer, a limit_rate, ...).
class NginxServer {
public:
    explicit NginxServer(std::string root, std::string extraServerConfig = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Writes the configuration and starts nginx; false (with the reason on stderr) when it
    // does not answer within a few seconds.
    bool Start();
    void Stop();

    uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path (path starts with '/').
    std::string Url(const std::string& path) const;
    // One line per request: "<method> <uri> <status> <bytes sent> <range header>", read once
    // the log has settled (nginx writes a line just after its answer).
    std::vector<std::string> AccessLog() const;
    const std::string& Folder() const { return folder_; }

private:
    std::string root_;
    std::string extra_;
    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A python3 script run as "python3 <script> <args...>". The script binds 127.0.0.1:0 and
// prints "PORT <n>" as its first line on standard output once it listens (testserver.py's
// `serve` does this); it ends on SIGTERM. Its standard error goes to <folder>/stderr.log.
class ScriptServer {
public:
    ScriptServer(std::string script, std::vector<std::string> args = {});
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    bool Start();
    void Stop();

    uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const;
    const std::string& Folder() const { return folder_; }

private:
    std::string script_;
    std::vector<std::string> args_;
    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace TestSupport
