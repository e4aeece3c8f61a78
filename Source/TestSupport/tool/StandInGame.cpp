// A stand-in for a game program in tests. Told by its environment:
// - VANTRELL_STANDIN_RECORD: a file that gets the process id, then every argument, one per
//   line; written to a temporary name and renamed, so a reader sees it whole or not at all;
// - VANTRELL_STANDIN_MODE: "sleep" (the default: runs for at most a minute), "exit" (ends at
//   once) or "child" (starts itself again in "sleep" mode, the child writing the record,
//   and ends: a launcher that hands over to the game).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void WriteRecord(int argc, char** argv)
{
    const char* record = std::getenv("VANTRELL_STANDIN_RECORD");
    if (!record || !*record)
        return;
    const std::string temporary = std::string(record) + ".part";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file)
        return;
    std::fprintf(file, "%d\n", int(getpid()));
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    std::fclose(file);
    std::rename(temporary.c_str(), record);
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = std::getenv("VANTRELL_STANDIN_MODE");
    if (mode && std::strcmp(mode, "child") == 0) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("VANTRELL_STANDIN_MODE", "sleep", 1);
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        // The launcher lingers a moment, as a real one does while the game comes up.
        usleep(1500 * 1000);
        return child > 0 ? 0 : 1;
    }
    WriteRecord(argc, argv);
    if (mode && std::strcmp(mode, "exit") == 0)
        return 0;
    for (int i = 0; i < 600; ++i)
        usleep(100 * 1000);
    return 0;
}
