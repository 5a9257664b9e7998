// run-measured: runs a command with its standard input and output redirected to files, waits for
// it with wait4 and prints "STATUS WALL_SECONDS USER_SECONDS SYSTEM_SECONDS MAXRSS_KIB".
//
// usage: run-measured STDIN STDOUT COMMAND [ARGUMENT...]     ("-" leaves a stream as it is)
//
// The peak resident memory of a process includes, from the moment it replaces itself with the
// command, that of the process it was forked from; this program is small, so the figure is the
// command's own. (Forked from the Python runner, the same command would show the runner's.)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double now() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

bool redirect(const char* path, int fd, int flags) {
    if (std::strcmp(path, "-") == 0) return true;
    const int opened = ::open(path, flags, 0666);
    return opened >= 0 && ::dup2(opened, fd) == fd && ::close(opened) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: run-measured STDIN STDOUT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const double start = now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        if (!redirect(argv[1], STDIN_FILENO, O_RDONLY) ||
            !redirect(argv[2], STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC)) {
            std::perror("run-measured: redirect");
            ::_exit(127);
        }
        ::execvp(argv[3], argv + 3);
        std::perror(argv[3]);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 1;
    }
    const double wall = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%d %.6f %.6f %.6f %ld\n", code, wall, seconds(usage.ru_utime),
                seconds(usage.ru_stime), usage.ru_maxrss);
    return 0;
}
