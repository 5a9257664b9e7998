// Drive C: over the host's file system. Qualified names ("C:\DIR\NAME.EXT") are found on the
// host whatever the case of its entries, and long host names are found by their 8.3 form.
// This is the only place that knows how qualified names map onto host paths.
#pragma once

#include <string>
#include <string_view>

#include "platform/services.hpp"

namespace platform {

inline constexpr std::uint8_t host_drive = 3; // C:

// What a qualified name reaches on the host.
struct HostName {
    enum class Kind { file, null_device, console } kind = Kind::file;
    std::string path;         // for a file: where it is, or where a new one goes
    Fault fault = Fault::none; // the name cannot be reached
};

// The current directory as MS-DOS reports it: "HOME\USER", empty at the root.
Result<std::string> dos_current_directory();

HostName host_name(std::string_view qualified);

} // namespace platform
