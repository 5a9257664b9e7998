/*
 * Changes terminal settings and puts them back; what to restore sits in globals because a signal
 * handler restores too, so each flag goes up before its terminal is changed.
 */
#include "platform/posix_handles.hpp"

#include <termios.h>
#include <unistd.h>

#include "platform/posix_calls.hpp"

namespace platform::posix {

constinit HandleTable handle_table;
volatile sig_atomic_t ending_deferred = 0;
volatile sig_atomic_t signal_waiting = 0;

namespace {

// Standard input's settings from before the run turned break checking off. A global for the
// same handler as the table's.
struct termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;

} // namespace

void save_terminal_turning_break_checking_off() {
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    // Raised only once the settings have been read, so a restore never applies an unfilled
    // structure.
    terminal_saved = 1;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~tcflag_t{ISIG}; // break checking off
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

void restore_saved_terminal() {
    if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

Result<Done> switch_to_raw(int fd, HandleState& state) {
    struct termios settings;
    if (::tcgetattr(fd, &settings) != 0) return errno_failure<Done>(errno);
    struct termios raw = settings;
    raw.c_iflag &=
        ~tcflag_t{IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF};
    raw.c_oflag &= ~tcflag_t{OPOST};
    raw.c_lflag &= ~tcflag_t{ECHO | ECHONL | ICANON | ISIG | IEXTEN};
    // A read waits for at least one byte, with no time limit.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    state.settings = settings;
    state.raw = 1;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int error = errno;
        // A refused switch leaves nothing for give_terminals_back to undo.
        state.raw = 0;
        return errno_failure<Done>(error);
    }
    return {};
}

void give_terminals_back() {
    const std::span<HandleState, most_handles> states = handle_table.all();
    // An entry's index is its descriptor: states[5] is restored on descriptor 5.
    for (HandleState& state : states)
        if (state.raw)
            ::tcsetattr(static_cast<int>(&state - states.data()), TCSANOW, &state.settings);
    // Comes last: a raw handle on the same terminal may have saved settings that already had ISIG
    // off.
    restore_saved_terminal();
}

} // namespace platform::posix
