// The signals that end a run part-way: Ctrl-C and its kin (SIGINT, SIGTERM, SIGHUP, SIGQUIT),
// a reader gone (SIGPIPE) and a file-size limit (SIGXFSZ). Each sets `interrupted`, which
// every file's conversion looks at between blocks; once every output that was not whole is
// gone, the run ends by the signal that came.
#pragma once

#include <atomic>

namespace tree {

extern std::atomic<bool> interrupted;

void catch_interrupts();
[[noreturn]] void end_as_interrupted();

} // namespace tree
