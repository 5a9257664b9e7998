// run-series: runs one command COUNT times, one run after the other, each with its standard
// input and output redirected, waits for each with wait4, and prints
// "FAILED_RUNS WALL_SECONDS USER_SECONDS SYSTEM_SECONDS MAXRSS_KIB" for the whole series (the
// wall time from the first start to the last end, the CPU times added up, the largest peak
// memory of any run). In every argument, in the directory and in the two paths, "{}" stands for
// the number of the run, 0000 to COUNT - 1 in four digits.
//
// usage: run-series COUNT DIRECTORY STDIN STDOUT COMMAND [ARGUMENT...]
//        (each run starts in DIRECTORY; "-" leaves a stream as it is)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double now() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::string numbered(std::string text, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at))
        text.replace(at, 2, digits);
    return text;
}

bool redirect(const std::string& path, int fd, int flags) {
    if (path == "-") return true;
    const int opened = ::open(path.c_str(), flags, 0666);
    return opened >= 0 && ::dup2(opened, fd) == fd && ::close(opened) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: run-series COUNT DIRECTORY STDIN STDOUT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    int failed = 0;
    double user = 0, system = 0;
    long maxrss = 0;
    const double start = now();
    for (int number = 0; number < count; ++number) {
        std::vector<std::string> words;
        for (int i = 5; i < argc; ++i) words.push_back(numbered(argv[i], number));
        const std::string in = numbered(argv[3], number), out = numbered(argv[4], number);
        const std::string directory = numbered(argv[2], number);
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            std::vector<char*> args;
            for (std::string& word : words) args.push_back(word.data());
            args.push_back(nullptr);
            if (::chdir(directory.c_str()) != 0 || !redirect(in, STDIN_FILENO, O_RDONLY) ||
                !redirect(out, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC)) {
                std::perror("run-series: redirect");
                ::_exit(127);
            }
            ::execvp(args[0], args.data());
            std::perror(args[0]);
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        if (::wait4(child, &status, 0, &usage) != child) {
            std::perror("wait4");
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        user += seconds(usage.ru_utime);
        system += seconds(usage.ru_stime);
        maxrss = std::max(maxrss, usage.ru_maxrss);
    }
    std::printf("%d %.6f %.6f %.6f %ld\n", failed, now() - start, user, system, maxrss);
    return 0;
}
