/*
 * Starts nginx or a Python script as a child process for a test, finds the loopback port it
 * answers on, and fetches pages from it. Each server object owns a temporary folder and a process
 * id: Start fills both, Stop ends the process, and the destructor stops it and then deletes the
 * folder. Start must have returned true before Url gives a usable address. The two servers learn
 * their port differently: nginx is told one that was free a moment earlier, while the script picks
 * its own and prints it.
 */
#include "TestServers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport {
namespace {

namespace fs = std::filesystem;

// Answers an empty string on failure, which both Start methods check. mkdtemp writes the final
// name over the six X characters, so it needs a writable, null-terminated copy.
std::string MakeFolder(const char* prefix)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return {};
    return buffer.data();
}

// Looks the program up in PATH and answers its process id, or -1 when it could not be started. A
// negative descriptor leaves that stream as inherited from the test. The copies made by dup2 stay
// open in the child, while originals opened with O_CLOEXEC are closed there.
pid_t SpawnProgram(const std::vector<std::string>& argv, int stdoutFd, int stderrFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
    // with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void StopProcess(pid_t& pid)
{
    // This guard matters: kill with 0 or -1 would signal a whole process group or every process
    // the user may signal. Setting pid to -1 after reaping makes a second call do nothing.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Allows 200 * 10 ms, about two seconds, for an orderly exit before SIGKILL. The waitpid calls
    // also reap the child, so no zombie is left.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace

// Binds to port 0, so the system picks a free port, and reads the number back. The port is
// released again on return, so another process may take it before the caller does. Answers 0 on
// failure.
uint16_t FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool WaitForLoopbackPort(uint16_t port, int limitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        // Each try takes a new socket, since one whose connect failed cannot be relied on for
        // another attempt.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ScriptFolder()
{
    // The path is fixed at compile time by this macro.
    return VANTRELL_TEST_SCRIPTS;
}

NginxServer::NginxServer(std::string root, std::string extraServerConfig)
    : root_(std::move(root)), extra_(std::move(extraServerConfig))
{
}

NginxServer::~NginxServer()
{
    // The server goes first, as it still writes logs into the folder. Passing an error code keeps
    // remove_all from throwing out of the destructor.
    Stop();
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
}

bool NginxServer::Start()
{
    folder_ = MakeFolder("nginx_");
    if (folder_.empty())
        return false;
    for (const char* sub : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        fs::create_directories(fs::path(folder_) / "tmp" / sub);
    // A port can be taken between the probe and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        // Each attempt rewrites the file with its new port. With daemon and master process off,
        // the spawned process serves requests itself, so pid_ is the one to watch and stop. The
        // extra text lands inside the server block, ahead of the default location. An access log
        // line looks like: GET /a 206 100 "bytes=0-99".
        std::ofstream conf(fs::path(folder_) / "nginx.conf", std::ios::trunc);
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << folder_ << "/nginx.pid;\n"
             << "error_log " << folder_ << "/error.log warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n"
             << "  default_type application/octet-stream;\n"
             << "  log_format tests '$request_method $request_uri $status $body_bytes_sent \"$http_range\"';\n"
             << "  access_log " << folder_ << "/access.log tests;\n"
             << "  client_body_temp_path " << folder_ << "/tmp/client_body;\n"
             << "  proxy_temp_path " << folder_ << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << folder_ << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << folder_ << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << folder_ << "/tmp/scgi;\n"
             << "  sendfile on;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    root " << root_ << ";\n"
             << extra_ << "\n"
             << "    location / { }\n"
             << "  }\n"
             << "}\n";
        // The text must be on disk before nginx starts reading it.
        conf.close();
        int err = open((folder_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = SpawnProgram({"nginx", "-p", folder_, "-c", folder_ + "/nginx.conf"}, err, err);
        if (err >= 0)
            close(err);
        // A program that cannot be started will not start on another port either, so this is not
        // retried.
        if (pid_ < 0) {
            fprintf(stderr, "nginx could not be started\n");
            return false;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            // An early exit, as after a failed bind, is noticed between the 50 ms waits rather
            // than after the full five seconds. The process is reaped here, so pid_ is cleared and
            // the StopProcess below does nothing.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (WaitForLoopbackPort(port_, 50))
                return true;
        }
        StopProcess(pid_);
    }
    fprintf(stderr, "nginx did not answer; see %s/error.log\n", folder_.c_str());
    return false;
}

void NginxServer::Stop()
{
    StopProcess(pid_);
}

// The path must begin with a slash, as it directly follows the port number.
std::string NginxServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> NginxServer::AccessLog() const
{
    // nginx writes a request's line after its answer has gone out, so a client may read the
    // log before the line is there: read until two reads 20 ms apart agree.
    auto read = [this] {
        std::vector<std::string> lines;
        std::ifstream in(fs::path(folder_) / "access.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    std::vector<std::string> lines = read();
    // Gives up after 50 rounds, about one second, and answers the last read even if the log is
    // still growing. A log file that does not exist yet reads as no lines.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::string> again = read();
        if (again == lines)
            break;
        lines = std::move(again);
    }
    return lines;
}

ScriptServer::ScriptServer(std::string script, std::vector<std::string> args)
    : script_(std::move(script)), args_(std::move(args))
{
}

ScriptServer::~ScriptServer()
{
    Stop();
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
}

bool ScriptServer::Start()
{
    folder_ = MakeFolder("script_");
    if (folder_.empty())
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    int err = open((folder_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The -u switch turns off Python's output buffering; otherwise the port line could sit in the
    // script's buffer, because its output is a pipe.
    std::vector<std::string> argv{"python3", "-u", script_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    pid_ = SpawnProgram(argv, fds[1], err);
    // The test's own write end must be closed, or read would not report the end of the pipe when
    // the script dies early.
    close(fds[1]);
    if (err >= 0)
        close(err);
    if (pid_ < 0) {
        close(fds[0]);
        return false;
    }
    // The first line is "PORT <n>".
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The line may arrive in pieces, so they are joined until a newline appears. Polling for 100
    // ms at a time keeps the ten-second limit in force while the script is silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c[256];
        ssize_t n = read(fds[0], c, sizeof(c));
        if (n <= 0)
            break;
        line.append(c, static_cast<size_t>(n));
    }
    // Nothing reads the script's output from here on, so a script that prints more to standard
    // output would meet a broken pipe.
    close(fds[0]);
    unsigned port = 0;
    // The range is checked before the cast to 16 bits, where 65616 would turn into 80.
    if (sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) {
        fprintf(stderr, "%s did not report its port; see %s/stderr.log\n", script_.c_str(), folder_.c_str());
        StopProcess(pid_);
        return false;
    }
    port_ = static_cast<uint16_t>(port);
    return true;
}

void ScriptServer::Stop()
{
    StopProcess(pid_);
}

std::string ScriptServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Answers the body alone, whatever the status, so an error page comes back like any other. A
// failed connection, an incomplete send, a reply without a blank line and an empty body all give
// an empty string.
std::string LoopbackGet(uint16_t port, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Under HTTP/1.0 without keep-alive the server closes the connection after its answer, and
        // that ends the receive loop below.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE
        // that would end the test program.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    // The headers end at the first blank line, whose four characters are skipped: after a lone
    // "HTTP/1.0 200 OK" split is 15 and the body begins at 19.
    const size_t split = reply.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

} // namespace TestSupport
