#include "platform/posix_calls.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/posix_handles.hpp"

namespace platform::posix {

Result<std::size_t> host_read(int fd, std::span<std::uint8_t> into) {
    while (true) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) return {static_cast<std::size_t>(got)};
        if (errno != EINTR) return errno_failure<std::size_t>(errno);
    }
}

std::size_t write_fully(int fd, const std::uint8_t* bytes, std::size_t count, int& error) {
    std::size_t done = 0;
    error = 0;
    while (done < count) {
        const ssize_t written = ::write(fd, bytes + done, count - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            if (written < 0) error = errno;
            break;
        }
    }
    return done;
}

bool no_room(int error) {
    return error == 0 || error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace platform::posix
