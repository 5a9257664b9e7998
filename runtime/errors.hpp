// Run-time errors: numbered, reported on the console, and never returned to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/services.hpp"

namespace runtime {

using ErrorNumber = std::uint8_t;

namespace error {
inline constexpr ErrorNumber illegal_function_call = 5;
inline constexpr ErrorNumber out_of_memory = 7;
inline constexpr ErrorNumber out_of_string_space = 14;
inline constexpr ErrorNumber device_timeout = 24;
inline constexpr ErrorNumber device_fault = 25;
inline constexpr ErrorNumber out_of_paper = 27;
inline constexpr ErrorNumber bad_file_number = 52;
inline constexpr ErrorNumber file_not_found = 53;
inline constexpr ErrorNumber bad_file_mode = 54;
inline constexpr ErrorNumber file_already_open = 55;
inline constexpr ErrorNumber device_io_error = 57;
inline constexpr ErrorNumber disk_full = 61;
inline constexpr ErrorNumber input_past_end = 62;
inline constexpr ErrorNumber bad_file_name = 64;
inline constexpr ErrorNumber too_many_files = 67;
inline constexpr ErrorNumber device_unavailable = 68;
inline constexpr ErrorNumber permission_denied = 70;
inline constexpr ErrorNumber disk_not_ready = 71;
inline constexpr ErrorNumber disk_media_error = 72;
inline constexpr ErrorNumber path_file_access_error = 75;
inline constexpr ErrorNumber path_not_found = 76;
inline constexpr ErrorNumber feature_removed = 80;
} // namespace error

// The message of an error number; "Unprintable error" for a number without one.
std::string_view message_of(ErrorNumber number);

// What unwinds the statement in progress; only the run's end catches it.
struct RunTimeError {
    ErrorNumber number;
};

// Unwinding must work when no free memory is left, so the memory a thrown object takes is set
// aside beforehand and given back just before each throw: at the start of the run, and again
// whenever the run's end has caught what was thrown. False when it cannot be had.
bool set_aside_for_unwinding();

// Gives back the memory set aside (if any), for the throw that follows at once.
void give_back_for_unwinding();

// Throws `what` in the memory set aside for it. Every run-time error, the stop and the normal
// end leave the statement in progress this way.
template <class Unwinding> [[noreturn]] void unwind(Unwinding what) {
    static_assert(sizeof(Unwinding) == sizeof(RunTimeError),
                  "thrown in the memory set aside for a RunTimeError");
    give_back_for_unwinding();
    throw what;
}

[[noreturn]] void raise_error(ErrorNumber number);

// What an allocation that finds no free memory does during the run: 7 "Out of memory".
[[noreturn]] void raise_out_of_memory();

// The run-time error of a failure of a device or medium, or of the system's want of memory;
// none for any other fault, which the caller classifies by its own rules.
std::optional<ErrorNumber> device_failure_error(platform::Fault fault);

// Whether the extended error code of a refused call says another program holds the file or a
// region of it (70 "Permission denied" rather than 75).
inline bool held_by_another(std::uint8_t extended) {
    return extended == platform::sharing_violation || extended == platform::lock_violation;
}

// A read, write or close the system refused: its device failure, 57 on a character device,
// 70 on a sharing or lock violation, 75 otherwise. Held bytes that came out short are a short
// write: 61, or 57 on a character device.
[[noreturn]] void raise_refused_transfer(platform::Fault fault, std::uint8_t extended,
                                         bool character_device);

} // namespace runtime
