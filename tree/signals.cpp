/*
 * Ends a run by a signal in two steps. The handler only notes the signal and sets a flag;
 * end_as_interrupted later puts the default action back and raises the same signal, so the parent
 * process sees which one ended the run.
 */
#include "tree/signals.hpp"

#include <csignal>
#include <cstdlib>

namespace tree {

std::atomic<bool> interrupted{false};

namespace {

volatile sig_atomic_t interrupting_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");

extern "C" void on_interrupt(int signal_number) {
    interrupting_signal = signal_number;
    interrupted.store(true);
}

constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

} // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : interrupting_signals) sigaction(signal_number, &action, nullptr);
}

void end_as_interrupted() {
    // SIGINT stands in when no signal was noted.
    const int signal_number = interrupting_signal != 0 ? interrupting_signal : SIGINT;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    // While blocked, the signal would stay pending and raise would return without ending the
    // process.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    // Neither can fail for the number of a signal being handled.
    (void)pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
    (void)std::raise(signal_number);
    // Reached only if the signal did not end the process; SIGINT gives 130, as shells report it.
    std::_Exit(128 + signal_number);
}

} // namespace tree
