// write-floor: writes BYTES bytes to OUTPUT (created or replaced) in writes of 512 bytes, the
// last one shorter, from one buffer: the host writes that gb2utf8 makes for an output of that
// size, without any conversion.
//
// usage: write-floor OUTPUT BYTES
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: write-floor OUTPUT BYTES\n");
        return 2;
    }
    unsigned long long left = std::strtoull(argv[2], nullptr, 10);
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    char block[512];
    std::memset(block, 0xE4, sizeof block);
    while (left > 0) {
        const std::size_t count =
            left < sizeof block ? static_cast<std::size_t>(left) : sizeof block;
        if (::write(fd, block, count) != static_cast<ssize_t>(count)) {
            std::perror(argv[1]);
            return 1;
        }
        left -= count;
    }
    return ::close(fd) == 0 ? 0 : 1;
}
