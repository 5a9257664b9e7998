// The buffers the services keep for a handle, on every host: input read ahead of the program's
// reads, and output gathered into one host write. Each kind keeps one invariant, stated at its
// type. BufferedServices shows them to the run-time library as the services' windows
// (services.hpp, R1-R4 and W1-W5), settles the windows' progress back into them, writes the
// output of the standard output's handles out before console text, and keeps the console's
// short-write rule. Each host (posix_services.cpp, win32_services.cpp) gives it a small
// interface: one read, one write, the free space of a handle's disk, a step back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "platform/services.hpp"

namespace platform {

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
// The blocks the run-time library writes a file in, and what a write-out that the disk refuses
// for lack of room falls back to, so that the file keeps as many as fit.
inline constexpr std::size_t held_block = 512;

// The memory of one handle's buffer, window_margin bytes longer than `capacity`.
struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    std::size_t passed = 0; // the bytes read into it or written out of it so far
};

// Input that is no console, read ahead: exactly for a file (a read is met in full while the
// file has the bytes), otherwise one host read of whatever the device or pipe has.
// Invariant: data[next, end) are, in order, the bytes that the next reads of the handle
// deliver, and the host's position of the handle is just behind them.
struct ReadAhead {
    enum class Kind : std::uint8_t { none, plain, exact } kind = Kind::none;
    std::size_t next = 0;
    std::size_t end = 0;
    // Exact: the last host read found the end of the file behind the bytes that the read
    // delivered last. The program comes back for more at once, and the refill then takes that
    // end as its first answer instead of asking again.
    bool at_end = false;
    // Exact: a host read that failed behind bytes it could still deliver. The program's next
    // read reports it: the host need not refuse again (the read that would have found the end,
    // say).
    Result<std::size_t> refused;
    std::size_t unread() const { return end - next; }
};

// Output gathered into one host write where every call's result stays what a direct write
// would give: always for a pipe, a socket or the null device (`plain`); for a file only while
// the free space (and a file-size limit) vouch for the bytes held (`vouched`).
// Invariant: data[0, held) are bytes reported written that the host has not been given yet,
// held <= room <= capacity, and the host is sure to take `room` bytes at the handle's position.
struct GatheredOutput {
    enum class Kind : std::uint8_t { none, plain, vouched } kind = Kind::none;
    std::size_t held = 0;
    std::size_t room = 0;
    // Vouched: the free space the host reported, less the margin and less every byte written
    // since. The host is asked once, and again only when this cannot vouch for a whole buffer.
    std::uint64_t vouched = 0;
    bool asked = false;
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

// One handle's buffers in its host's table of handles; all null for a handle that has none.
struct Buffers {
    Buffer* buffer = nullptr;
    ReadAhead* input = nullptr;
    GatheredOutput* output = nullptr;
    bool console_output = false; // the console's output side (the short-write rule)
};

// What one host write gave: how many bytes it took, and why it took no more (a refusal with
// its fault, or no room; neither where it simply stopped taking).
struct HostWrite {
    std::size_t written = 0;
    Fault fault = Fault::none;
    std::uint8_t extended = 0;
    bool no_room = false;
};

class BufferedServices : public Services {
  protected:
    // --- the host's part ---
    // The buffers of an open handle.
    virtual Buffers buffers_of(Handle handle) = 0;
    // One read of the host, as the call asks for, again after an interruption; 0 at the end.
    virtual Result<std::size_t> host_read(Handle handle, std::span<std::uint8_t> into) = 0;
    // All of `bytes`, as long as the host takes any. No bytes: the cut of a file at its
    // position (nothing for anything else).
    virtual HostWrite host_write(Handle handle, std::span<const std::uint8_t> bytes) = 0;
    // The free space of the handle's disk for this program, or none where the host tells
    // none; and the bytes a file-size limit still lets the handle write, or none without one.
    virtual std::optional<std::uint64_t> host_free_space(Handle handle) = 0;
    virtual std::optional<std::uint64_t> host_size_room(Handle) { return std::nullopt; }
    // The handle's position goes back by `back` bytes, where it can.
    virtual void host_seek_back(Handle handle, std::size_t back) = 0;
    // A write-out of held bytes runs from the first call to the second: a host whose end of
    // the run writes out what is held (a signal's) lets it wait meanwhile.
    virtual void write_out_begins(Handle, const GatheredOutput&) {}
    virtual void write_out_ends(Handle, const GatheredOutput&) {}
    // Every call of the services settles the windows first; the host learns that it has.
    virtual void windows_settled() {}

    // --- for the host's calls ---
    // The windows' progress goes back into their handles' buffers. Settling twice is settling
    // once: every call that changes a window handle's bytes held or read position clears or
    // sets that window first.
    void settle_windows();
    Result<std::size_t> serve_read(Handle handle, std::span<std::uint8_t> into) override;
    // Held where the handle's room vouches for the bytes, otherwise one host write; a write
    // the host has no room for comes out short, or, on the console, fails.
    Result<std::size_t> serve_write(Handle handle, std::span<const std::uint8_t> bytes) override;
    // Before console text: the bytes held for a handle that shares standard output go out; a
    // refusal is kept for that handle's next call.
    void write_out_before_console(Handle handle);
    // What the close of a handle does with its buffers: the bytes held go out (or the refusal
    // kept is reported), what was read ahead and not taken goes back, the buffer to the pool.
    Result<Done> close_buffers(Handle handle);

  private:
    // Writes out the bytes held. Bytes the host then refuses are a short write when it had no
    // room for them, the refusal itself otherwise; they are dropped either way.
    Result<std::size_t> write_out(Handle handle, Buffers buffers);
    // Whether a new stretch of gathered output can start, with its room set; the kind falls
    // back to none where it never can.
    bool start_gathering(Handle handle, Buffers buffers);
    struct ReadAheadOutcome {
        Result<std::size_t> got;
        bool buffered = false; // the unread bytes are the handle's read window
    };
    ReadAheadOutcome read_ahead(Handle handle, Buffers buffers, std::span<std::uint8_t> into);

    BufferPool pool_;
};

} // namespace platform
