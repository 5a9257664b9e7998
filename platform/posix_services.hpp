// The POSIX services beside the program's own (system_services()): services of their own with
// a new drive C:, which asks for the current directory afresh. For tests that change it.
#pragma once

#include <memory>

#include "platform/services.hpp"

namespace platform {

std::unique_ptr<Services> new_posix_services();

} // namespace platform
