// The agent program: a background service without a window. The exit status is the
// agent's exit code (0 after a normal shutdown, 255 after a failed start).
#include "Agent/Core/AgentMain.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Log lines echoed to standard output should appear as they are written, also when it is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Agent::RunAgentProcess(argc, argv);
}
