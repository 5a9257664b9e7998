#include "platform/posix_buffers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/posix_handles.hpp"

namespace platform::posix {

bool BufferPool::take(Buffer& buffer, std::size_t first, std::size_t full) {
    if (spare_ != nullptr && spare_capacity_ >= first && full % spare_capacity_ == 0) {
        buffer.data = std::exchange(spare_, nullptr);
        buffer.capacity = spare_capacity_;
        return true;
    }
    buffer.data = static_cast<std::uint8_t*>(std::malloc(first + window_margin));
    if (buffer.data == nullptr) return false;
    buffer.capacity = first;
    return true;
}

void BufferPool::give_back(Buffer& buffer) {
    std::uint8_t* data = std::exchange(buffer.data, nullptr);
    if (data == nullptr) return;
    if (spare_ != nullptr && spare_capacity_ >= buffer.capacity) {
        std::free(data);
        return;
    }
    std::free(spare_);
    spare_ = data;
    spare_capacity_ = buffer.capacity;
}

namespace {

// A buffer of `full` bytes for a handle that has passed as many bytes through the one it has,
// or that is asked for more than that holds, with the bytes from `keep` to `keep_end` moved to
// its start. Without the memory, the handle goes on with the buffer it has. Gives whether it
// moved them.
bool grow(Buffer& buffer, std::size_t full, std::size_t asked, std::size_t keep,
          std::size_t keep_end) {
    if (buffer.capacity >= full || (buffer.passed < full && asked <= buffer.capacity)) return false;
    auto* larger = static_cast<std::uint8_t*>(std::malloc(full + window_margin));
    if (larger == nullptr) return false;
    std::memcpy(larger, buffer.data + keep, keep_end - keep);
    std::free(buffer.data);
    buffer.data = larger;
    buffer.capacity = full;
    return true;
}

void grow_keeping_unread(Buffer& buffer, ReadAhead& input, std::size_t full, std::size_t asked) {
    if (!grow(buffer, full, asked, input.next, input.end)) return;
    input.end = input.unread();
    input.next = 0;
}

// How many bytes the host is sure to accept at this file's position: within the file-size
// limit, and within the free space less a margin for the file system's own blocks.
std::size_t vouched_room(int fd, const Buffer& buffer, const struct statvfs& disk,
                         std::optional<std::uint64_t> file_size_limit, bool appends) {
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free <= free_space_margin) return 0;
    std::uint64_t room = std::min<std::uint64_t>(buffer.capacity, free - free_space_margin);
    if (file_size_limit) {
        off_t position = -1;
        struct stat status;
        if (!appends)
            position = ::lseek(fd, 0, SEEK_CUR);
        else if (::fstat(fd, &status) == 0)
            position = status.st_size;
        if (position < 0 || static_cast<std::uint64_t>(position) >= *file_size_limit) return 0;
        room = std::min<std::uint64_t>(room, *file_size_limit - position);
    }
    return static_cast<std::size_t>(room);
}

} // namespace

ReadAheadOutcome read_ahead(int fd, Buffer& buffer, ReadAhead& input, BufferPool& pool,
                            std::span<std::uint8_t> into) {
    if (buffer.data == nullptr && !pool.take(buffer, std::max(first_read_ahead, into.size()),
                                             std::max(read_ahead_size, into.size()))) {
        input.kind = ReadAhead::Kind::none;
        return {host_read(fd, into)};
    }
    if (input.kind == ReadAhead::Kind::exact) {
        if (input.unread() < into.size()) {
            grow_keeping_unread(buffer, input, std::max(read_ahead_size, into.size()), into.size());
            std::uint8_t* data = buffer.data;
            // Keep what is left and fill up behind it, so no request comes back short early.
            std::memmove(data, data + input.next, input.unread());
            input.end -= input.next;
            input.next = 0;
            while (input.end < into.size()) {
                if (std::exchange(input.at_end, false)) break;
                const auto got =
                    input.refused.ok()
                        ? host_read(fd, {data + input.end, buffer.capacity - input.end})
                        : std::exchange(input.refused, {});
                if (!got.ok()) {
                    if (input.end == 0) return {got};
                    input.refused = got; // deliver what came first
                    break;
                }
                if (got.value == 0) {
                    input.at_end = input.end != 0;
                    break;
                }
                input.end += got.value;
                buffer.passed += got.value;
            }
        }
    } else if (input.unread() == 0) {
        // One host read, of whatever the device or pipe has: what a read of one byte waits
        // for, and no longer.
        input.next = input.end = 0;
        grow_keeping_unread(buffer, input, read_ahead_size, 0);
        const auto got = host_read(fd, {buffer.data, buffer.capacity});
        if (!got.ok() || got.value == 0) return {got};
        input.end = got.value;
        buffer.passed += got.value;
    }
    const std::size_t count = std::min(into.size(), input.unread());
    std::memcpy(into.data(), buffer.data + input.next, count);
    input.next += count;
    return {{count}, true};
}

bool start_gathering(int fd, Buffer& buffer, GatheredOutput& output, BufferPool& pool,
                     std::optional<std::uint64_t> file_size_limit, bool appends) {
    if (output.kind == GatheredOutput::Kind::none) return false;
    const std::size_t size =
        output.kind == GatheredOutput::Kind::vouched ? file_gathering : stream_gathering;
    if (buffer.data == nullptr && !pool.take(buffer, first_gathering, size)) {
        output.kind = GatheredOutput::Kind::none; // without the memory, every write goes straight
        return false;
    }
    grow(buffer, size, 0, 0, output.held);
    if (output.kind == GatheredOutput::Kind::plain) {
        output.room = buffer.capacity;
        return true;
    }
    struct statvfs disk;
    if (::fstatvfs(fd, &disk) != 0) return false;
    if (disk.f_blocks == 0) {
        // A file system that tells no size is never vouched for.
        output.kind = GatheredOutput::Kind::none;
        return false;
    }
    output.room = vouched_room(fd, buffer, disk, file_size_limit, appends);
    return output.room != 0;
}

Result<std::size_t> write_out(int fd, Buffer& buffer, GatheredOutput& output) {
    // A signal that ends the run writes out what is held for a regular file; it waits until
    // this write-out is done and counted. (A regular file's writes do not block.)
    const bool deferred = output.kind == GatheredOutput::Kind::vouched;
    if (deferred) defer_ending();
    int error = 0;
    const std::size_t written = write_fully(fd, buffer.data, output.held, error);
    const bool complete = written == output.held;
    buffer.passed += written;
    output.held = 0;
    if (deferred) stop_deferring();
    if (complete) return {0};
    if (no_room(error)) return failure<std::size_t>(Fault::short_write);
    return errno_failure<std::size_t>(error);
}

Result<std::size_t> host_read(int fd, std::span<std::uint8_t> into) {
    while (true) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) return {static_cast<std::size_t>(got)};
        if (errno != EINTR) return errno_failure<std::size_t>(errno);
    }
}

std::size_t write_once(int fd, std::span<const std::uint8_t> bytes, int& error) {
    error = 0;
    while (true) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) return static_cast<std::size_t>(written);
        if (errno != EINTR) {
            error = errno;
            return 0;
        }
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
