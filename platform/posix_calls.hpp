// The POSIX calls that read and write a descriptor for the services: again after an
// interruption, and a refused write told apart from one that had no room; and what a host
// call's errno means to the services.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/retry.hpp"
#include "platform/services.hpp"

namespace platform::posix {

// The class of a host call's failure by its errno: one rule for the lookup of a name and for
// the calls on what it reaches.
Fault fault_of_errno(int error);

template <class T> Result<T> errno_failure(int error) {
    return failure<T>(fault_of_errno(error), error == ETXTBSY ? sharing_violation : 0);
}

using core::again_if_interrupted;

// One read of the host, as the call asks for, again after an interruption.
Result<std::size_t> host_read(int fd, std::span<std::uint8_t> into);
// Writes all of `bytes`, as long as the host takes any; gives how many it took, or the errno of
// the refusal that stopped it (0 when it simply took no more). Async-signal-safe.
std::size_t write_fully(int fd, const std::uint8_t* bytes, std::size_t count, int& error);
// Whether a refused write means the host had no room for the bytes.
bool no_room(int error);

} // namespace platform::posix
