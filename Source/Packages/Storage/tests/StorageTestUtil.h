#pragma once
// Temporary folders, a child process with pipes, and a python3 runner for the storage tests.
#include "TestSupport/TempFolder.h"
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace StorageTest {

using TempDir = TestSupport::TempFolder;

// A child process (in a process group of its own) whose standard input and output are pipes.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments)
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv;
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = ::fdopen(in[1], "w");
        output_ = ::fdopen(out[0], "r");
    }
    ~Child()
    {
        if (input_)
            std::fclose(input_);
        if (output_)
            std::fclose(output_);
        if (pid_ > 0) {
            Kill();
            Wait();
        }
    }
    std::string ReadLine()
    {
        char line[4096];
        if (!output_ || !std::fgets(line, sizeof line, output_))
            return std::string();
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void WriteLine(const char* text)
    {
        std::fputs(text, input_);
        std::fputc('\n', input_);
        std::fflush(input_);
    }
    // Kills the child and everything it started.
    void Kill()
    {
        if (pid_ > 0)
            ::kill(-pid_, SIGKILL);
    }
    // The exit status, -1 when killed or not started.
    int Wait()
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
};

// Runs a python3 script with arguments; returns its standard output.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{"/usr/bin/python3", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Child child(command);
    std::string result, line;
    while (!(line = child.ReadLine()).empty())
        result += line + "\n";
    child.Wait();
    return result;
}

inline int Run(const std::string& command) { return std::system(command.c_str()); }

} // namespace StorageTest
