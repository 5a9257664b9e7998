// The POSIX services' table of handles (what each open descriptor is, its terminal settings and
// its buffer) and the terminals: the settings saved at the start and given back at the end,
// and raw transfer.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/buffers.hpp"
#include "platform/services.hpp"

namespace platform::posix {

struct HandleState {
    bool open = false;
    bool program_console = false; // CON, SCRN:, KYBD:, NUL: always a character device
    bool forced_character = false;
    bool console_output = false;
    bool console_stream = false; // the same open file as standard output
    bool appends = false;
    // What an open descriptor cannot change, from its status at adoption: its type, and which
    // file it is. Only its size is asked of the host again.
    bool status_known = false;
    mode_t type = 0; // the S_IFMT bits
    FileIdentity file;
    volatile sig_atomic_t raw = 0; // switched to raw transfer; `settings` are the user's
    struct termios settings {};
    Buffer buffer;
    ReadAhead input;       // a handle opened for reading
    GatheredOutput output; // a handle opened for writing
};

// Descriptors from most_handles up are refused as too many open files: more than a run ever
// opens.
inline constexpr int most_handles = 256;

// The table is indexed by descriptor. It is the process's one table, not a member of the
// services, for the handler of SIGTERM and SIGHUP: that handler ends the run as it would end a
// program that wrote its blocks directly, writing out the output held for regular files and
// giving the terminals back, and it can reach nothing but globals. It only reads the table and
// writes (async-signal-safe); the services defer those signals while they write held output
// out (defer_ending()), so that the handler never writes bytes twice.
class HandleTable {
  public:
    // The state of an open descriptor the table holds, or nullptr.
    HandleState* find(int fd) {
        if (fd < 0 || fd >= most_handles || !states_[fd].open) return nullptr;
        return &states_[fd];
    }
    // A fresh state for `fd`, below most_handles, as it is taken into the table.
    HandleState& adopt(int fd) {
        states_[fd] = HandleState{};
        states_[fd].open = true;
        return states_[fd];
    }
    std::span<HandleState, most_handles> all() { return states_; }

  private:
    HandleState states_[most_handles];
};
extern constinit HandleTable handle_table;

// Only character devices can be terminals.
inline bool may_be_terminal(const HandleState& state) {
    return !state.status_known || state.type == S_IFCHR;
}

// Standard input's settings while the run has break checking off; given back at the end.
void save_terminal_turning_break_checking_off();
void restore_saved_terminal();

// Switches a terminal to raw transfer, keeping its settings in `state` for the close.
Result<Done> switch_to_raw(int fd, HandleState& state);

// Every terminal the run changed gets its settings back: at the end of the run and from the
// handler of a signal that ends it. Async-signal-safe.
void give_terminals_back();

// SIGTERM and SIGHUP end the run from their handler, which writes out the output held for
// regular files first. While converted text is on its way into that output (the run-time
// library converting into a write room the services gave, or held output being written out),
// the handler only leaves the signal waiting, and the run ends as soon as that is done: at the
// next call of the services, or right after the write-out. Flags rather than a signal mask, so
// that deferring costs no system call.
extern volatile sig_atomic_t ending_deferred;
extern volatile sig_atomic_t signal_waiting;
// Ends the run as the handler does (defined beside it); called outside the handler, it does
// not return.
void end_run_on_signal(int signal_number);

inline void defer_ending() {
    ending_deferred = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
// A signal that waited ends the run here.
inline void stop_deferring() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ending_deferred = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (signal_waiting != 0) end_run_on_signal(signal_waiting);
}

} // namespace platform::posix
