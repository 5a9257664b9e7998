// What run-measured and run-series share: the clock, rusage times in seconds, and one run of a
// command in a child with its standard input and output redirected.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace bench {

inline double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

inline double now() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Opens `path` as `fd` ("-" leaves the stream as it is).
inline bool redirect(const char* path, int fd, int flags) {
    if (std::strcmp(path, "-") == 0) return true;
    const int opened = ::open(path, flags, 0666);
    return opened >= 0 && ::dup2(opened, fd) == fd && ::close(opened) == 0;
}

// Runs `argv` (ended by a null pointer) in a child, in `directory` (none: here) with its
// standard input and output opened from `in` and `out`, waits for it and gives its exit status
// (128 + the signal for a killed one) and rusage; false when it cannot be started or waited for.
inline bool run_child(const char* directory, const char* in, const char* out, char* const* argv,
                      int& code, rusage& usage) {
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) {
        if ((directory != nullptr && ::chdir(directory) != 0) ||
            !redirect(in, STDIN_FILENO, O_RDONLY) ||
            !redirect(out, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC)) {
            std::perror("redirect");
            ::_exit(127);
        }
        ::execvp(argv[0], argv);
        std::perror(argv[0]);
        ::_exit(127);
    }
    int status = 0;
    usage = rusage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return false;
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

} // namespace bench
