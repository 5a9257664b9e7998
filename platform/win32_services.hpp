// The services over Win32, for the Windows build. system_services() gives the one of the
// process; tests make their own to hold it to what the run-time library relies on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/services.hpp"

namespace platform {

std::unique_ptr<Services> make_win32_services();

// A name in the bytes of the console's OEM code page, as the program sees it, and back: the
// UTF-16 text the system's calls take. Nothing when the bytes form no text of that code page.
bool wide_from_oem(std::string_view bytes, std::wstring& wide);
// Characters the code page lacks become '?'; `lossless` tells whether there were none.
std::string oem_from_wide(std::wstring_view wide, bool* lossless = nullptr);

// The first word of a Windows command line (the program's name, quoted or not) left out: the
// rest, from the blank that follows it, as MS-DOS gave a program its command tail.
std::wstring_view tail_of_command_line(std::wstring_view line);

} // namespace platform
