// A host call made again while a signal interrupts it: the one rule for EINTR of the programs'
// host layers (the POSIX services, gb2utf8-tree). Standard C++ alone: the call is the caller's.
#pragma once

#include <cerrno>

namespace core {

struct NothingBetween {
    void operator()() const {}
};

// Makes `call` again for as long as it fails with EINTR (a result below 0, errno EINTR), first
// running `between` each time (gb2utf8-tree ends the file there when the signal asks it to);
// gives what the last call gave, with errno as that call left it.
template <class Call, class Between = NothingBetween>
auto again_if_interrupted(Call call, Between between = {}) {
    auto result = call();
    while (result < 0 && errno == EINTR) {
        between();
        result = call();
    }
    return result;
}

} // namespace core
