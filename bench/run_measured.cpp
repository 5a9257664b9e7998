// run-measured: runs a command with its standard input and output redirected to files, waits for
// it with wait4 and prints "STATUS WALL_SECONDS USER_SECONDS SYSTEM_SECONDS MAXRSS_KIB".
//
// usage: run-measured STDIN STDOUT COMMAND [ARGUMENT...]     ("-" leaves a stream as it is)
//
// The peak resident memory of a process includes, from the moment it replaces itself with the
// command, that of the process it was forked from; this program is small, so the figure is the
// command's own. (Forked from the Python runner, the same command would show the runner's.)
#include <sys/resource.h>

#include <cstdio>

#include "bench/child_process.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: run-measured STDIN STDOUT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const double start = bench::now();
    int code = 0;
    rusage usage{};
    if (!bench::run_child(nullptr, argv[1], argv[2], argv + 3, code, usage)) return 1;
    const double wall = bench::now() - start;
    std::printf("%d %.6f %.6f %.6f %ld\n", code, wall, bench::seconds(usage.ru_utime),
                bench::seconds(usage.ru_stime), usage.ru_maxrss);
    return 0;
}
