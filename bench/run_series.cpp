// run-series: runs one command COUNT times, one run after the other, each with its standard
// input and output redirected, waits for each with wait4, and prints
// "FAILED_RUNS WALL_SECONDS USER_SECONDS SYSTEM_SECONDS MAXRSS_KIB" for the whole series (the
// wall time from the first start to the last end, the CPU times added up, the largest peak
// memory of any run). In every argument, in the directory and in the two paths, "{}" stands for
// the number of the run, 0000 to COUNT - 1 in four digits.
//
// usage: run-series COUNT DIRECTORY STDIN STDOUT COMMAND [ARGUMENT...]
//        (each run starts in DIRECTORY; "-" leaves a stream as it is)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_process.hpp"

namespace {

std::string numbered(std::string text, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at))
        text.replace(at, 2, digits);
    return text;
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
    const double start = bench::now();
    for (int number = 0; number < count; ++number) {
        std::vector<std::string> words;
        for (int i = 5; i < argc; ++i) words.push_back(numbered(argv[i], number));
        const std::string in = numbered(argv[3], number), out = numbered(argv[4], number);
        const std::string directory = numbered(argv[2], number);
        std::vector<char*> args;
        for (std::string& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        int code = 0;
        rusage usage{};
        if (!bench::run_child(directory.c_str(), in.c_str(), out.c_str(), args.data(), code, usage))
            return 1;
        if (code != 0) ++failed;
        user += bench::seconds(usage.ru_utime);
        system += bench::seconds(usage.ru_stime);
        maxrss = std::max(maxrss, usage.ru_maxrss);
    }
    std::printf("%d %.6f %.6f %.6f %ld\n", failed, bench::now() - start, user, system, maxrss);
    return 0;
}
