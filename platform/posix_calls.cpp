/*
 * Repeats host reads and writes that a signal interrupted, and sorts errno values into the
 * services' faults; the error write_fully leaves is what no_room then judges.
 */
#include "platform/posix_calls.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform::posix {

Fault fault_of_errno(int error) {
    switch (error) {
    case ENOENT: return Fault::file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Fault::path_not_found;
    case EMFILE:
    case ENFILE: return Fault::too_many_open_files;
    case EACCES:
    case EPERM:
    case EISDIR:
    // For ETXTBSY alone, errno_failure adds sharing_violation to this fault.
    case ETXTBSY: return Fault::access_denied;
    case ENOMEM: return Fault::out_of_memory;
    case EROFS: return Fault::write_protected;
    case ENXIO:
    case ENODEV: return Fault::no_such_unit;
    case ENOMEDIUM: return Fault::drive_not_ready;
    case EMEDIUMTYPE: return Fault::unknown_medium;
    case EIO: return Fault::device_failure;
    default: return Fault::other;
    }
}

Result<std::size_t> host_read(int fd, std::span<std::uint8_t> into) {
    const ssize_t got = again_if_interrupted([&] { return ::read(fd, into.data(), into.size()); });
    if (got < 0) return errno_failure<std::size_t>(errno);
    return {static_cast<std::size_t>(got)};
}

std::size_t write_fully(int fd, const std::uint8_t* bytes, std::size_t count, int& error) {
    std::size_t done = 0;
    error = 0;
    while (done < count) {
        const ssize_t written =
            again_if_interrupted([&] { return ::write(fd, bytes + done, count - done); });
        if (written > 0) {
            // After a partial write the loop offers the rest: if 4 of 10 bytes are taken, the next
            // write starts at bytes + 4 with 6, and a refusal there still gives 4.
            done += static_cast<std::size_t>(written);
        } else {
            // A write that gives 0 leaves error at 0, which no_room counts as no room.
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
