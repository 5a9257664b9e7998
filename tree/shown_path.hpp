// Paths as messages show them: a name holding control characters (or bytes that are no UTF-8)
// is quoted as `ls` quotes it on a terminal ('a'$'\n''b'), so that it cannot move the cursor or
// hide a part of the message; any other name is shown as it is.
#pragma once

#include <string>
#include <string_view>

namespace tree {

std::string shown_path(std::string_view path);

} // namespace tree
