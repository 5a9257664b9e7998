// Ctrl-C, Ctrl-Break and the console's closing on Windows: each sets `interrupted`, and once
// every output that was not whole is gone the run ends as Windows ends a program on Ctrl-C.
#include <windows.h>

#include "tree/signals.hpp"

namespace tree {

std::atomic<bool> interrupted{false};

namespace {

constexpr UINT control_c_exit = 0xC000013A; // STATUS_CONTROL_C_EXIT

BOOL WINAPI on_interrupt(DWORD) {
    interrupted.store(true);
    return TRUE;
}

} // namespace

void catch_interrupts() {
    ::SetConsoleCtrlHandler(on_interrupt, TRUE);
}

void end_as_interrupted() {
    ::ExitProcess(control_c_exit);
}

} // namespace tree
