#pragma once

#include "platform/services.hpp"
#include "runtime/runtime.hpp"

namespace converter {

// Where each step of the main sequence shows itself in an error report.
namespace step {
inline constexpr runtime::ErrorLocation command_text{0x1000, 0x0010}; // and the start before it
inline constexpr runtime::ErrorLocation usage_stop{0x1000, 0x0030};
inline constexpr runtime::ErrorLocation load_table{0x1000, 0x0050};
inline constexpr runtime::ErrorLocation open_input{0x1000, 0x0060};
inline constexpr runtime::ErrorLocation open_output{0x1000, 0x0070};
inline constexpr runtime::ErrorLocation convert{0x1000, 0x0080};
inline constexpr runtime::ErrorLocation normal_end{0x1000, 0x0090};
} // namespace step

void main_sequence(runtime::Runtime& runtime);

// Start-up, the main sequence and termination; returns the exit status.
int run_program(platform::Services& services);

} // namespace converter
