// The buffers the POSIX services keep for a handle: input read ahead of the program's reads,
// and output gathered into one host write. Each kind keeps one invariant, stated at its type;
// the services' windows show these buffers to the run-time library (services.hpp, R1-R4 and
// W1-W5).
#pragma once

#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "platform/services.hpp"

namespace platform::posix {

// The buffers' full sizes. Each buffer starts smaller, from the C library's heap rather than a
// mapping of its own, and grows to its full size once the handle has passed that many bytes
// through it. The read-ahead buffer starts small because a read fills it as far as the file
// goes, and each page it touches is a fresh one (a fault and its zeroing); a small one also
// fits where the heap has room already. The full size of gathered output is a multiple of the
// first, so that its writes start at file offsets that are multiples of it: writes that are
// not so aligned cost the page cache more (smaller folios).
inline constexpr std::size_t file_gathering = 256 * 1024;
inline constexpr std::size_t stream_gathering = 64 * 1024;
inline constexpr std::size_t read_ahead_size = 64 * 1024;
inline constexpr std::size_t first_read_ahead = 8 * 1024;
inline constexpr std::size_t first_gathering = 16 * 1024;
static_assert(file_gathering % first_gathering == 0 && stream_gathering % first_gathering == 0);
// Free space left aside for the file system's own blocks when it vouches for held bytes.
inline constexpr std::uint64_t free_space_margin = 1024 * 1024;

// The memory of one handle's buffer, window_margin bytes longer than `capacity`.
struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    std::size_t passed = 0; // the bytes read into it or written out of it so far
};

// Input that is not a terminal, read ahead: exactly for a regular file (a read is met in full
// while the file has the bytes), otherwise one host read of whatever the device or pipe has.
// Invariant: data[next, end) are, in order, the bytes that the next reads of the handle
// deliver, and the host's position of the descriptor is just behind them.
struct ReadAhead {
    enum class Kind : std::uint8_t { none, plain, exact } kind = Kind::none;
    std::size_t next = 0;
    std::size_t end = 0;
    // Exact: the last host read found the end of the file behind the bytes that the read
    // delivered last. The program comes back for more at once, and the refill then takes that
    // end as its first answer instead of asking again.
    bool at_end = false;
    std::size_t unread() const { return end - next; }
};

// Output gathered into one host write where every call's result stays what a direct write
// would give: always for a pipe, a socket or the null device (`plain`); for a regular file only
// while the free space and the file-size limit vouch for the bytes held (`vouched`).
// Invariant: data[0, held) are bytes reported written that the host has not been given yet,
// held <= room <= capacity, and the host is sure to take `room` bytes at the descriptor's
// position.
struct GatheredOutput {
    enum class Kind : std::uint8_t { none, plain, vouched } kind = Kind::none;
    std::size_t held = 0;
    std::size_t room = 0;
    // A refusal of held bytes that no call could report yet: the next call on the handle does.
    Fault refused = Fault::none;
    std::uint8_t refused_extended = 0;
    bool holds() const { return kind != Kind::none && held != 0; }
};

// The buffer a closed handle leaves, kept for the next handle that needs one: its pages are not
// fresh any more.
class BufferPool {
  public:
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool() { std::free(spare_); } // services of a test's own end before the program
    // A buffer of `first` bytes, or the kept one when it is at least that long and `full` is a
    // multiple of it. False without the memory.
    bool take(Buffer& buffer, std::size_t first, std::size_t full);
    // Of two buffers, the longer is kept.
    void give_back(Buffer& buffer);

  private:
    std::uint8_t* spare_ = nullptr;
    std::size_t spare_capacity_ = 0;
};

// What one read of the program got from read-ahead; `buffered` when it came out of the buffer,
// whose unread bytes are then the handle's read window.
struct ReadAheadOutcome {
    Result<std::size_t> got;
    bool buffered = false;
};
ReadAheadOutcome read_ahead(int fd, Buffer& buffer, ReadAhead& input, BufferPool& pool,
                            std::span<std::uint8_t> into);

// Whether a new stretch of gathered output can start, with its room set; the kind falls back to
// none where it never can.
bool start_gathering(int fd, Buffer& buffer, GatheredOutput& output, BufferPool& pool,
                     std::optional<std::uint64_t> file_size_limit, bool appends);

// Writes out the bytes held. Bytes the host then refuses are a short write when it had no room
// for them, the refusal itself otherwise; they are dropped either way.
Result<std::size_t> write_out(int fd, Buffer& buffer, GatheredOutput& output);

// One read or write of the host, as the call asks for, again after an interruption.
Result<std::size_t> host_read(int fd, std::span<std::uint8_t> into);
std::size_t write_once(int fd, std::span<const std::uint8_t> bytes, int& error);
// Writes all of `bytes`, as long as the host takes any; gives how many it took, or the errno of
// the refusal that stopped it (0 when it simply took no more). Async-signal-safe.
std::size_t write_fully(int fd, const std::uint8_t* bytes, std::size_t count, int& error);
// Whether a refused write means the host had no room for the bytes.
bool no_room(int error);

} // namespace platform::posix
