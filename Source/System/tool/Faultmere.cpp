// Stand-in for the crash reporter that the crash handling starts with the path of a crash
// log. It only records the path: appended as one line to the file named by
// $VANTRELL_FAULTMERE_RECORD when that is set, else written to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2 || !argv[1][0]) {
        std::fprintf(stderr, "usage: Faultmere <crash log>\n");
        return 2;
    }
    const std::string line = std::string(argv[1]) + "\n";
    const char* record = std::getenv("VANTRELL_FAULTMERE_RECORD");
    if (!record || !*record) {
        std::fputs(line.c_str(), stderr);
        return 0;
    }
    const int descriptor = open(record, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return 1;
    const bool written = write(descriptor, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(descriptor);
    return written ? 0 : 1;
}
