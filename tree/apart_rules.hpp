// What the opening of the places does alike on both hosts (apart_rules.cpp): the refusals and
// their statuses, the order SOURCE and DEST are opened in. Each host reaches them and tells them
// apart in its own unit (apart.cpp, win32_apart.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tree/apart.hpp"

namespace tree {

// The run refused, with its exit status.
struct Refused {
    int status;
    std::string message;
};

inline constexpr int status_failure = 1;
inline constexpr int status_usage = 2;

[[noreturn]] void refuse_not_apart(const std::string& destination, const std::string& source);
[[noreturn]] void refuse_output_is_source(const std::string& target);
// The name of DEST's file (its base name): refused where it names none.
void check_file_name(const std::string& name, const std::string& destination);

using SourceOpener = std::function<SourceTop(const std::string& path, bool in_place)>;
using DestinationOpener =
    std::function<DestinationTop(const std::string& destination, const SourceTop& source)>;

// The places of a run, opened by the host's two openers: each SOURCE (with DEST, the first one
// refused refuses the run; with --in-place, it is that SOURCE's error and the rest go on), then
// DEST for the first SOURCE. A Refused or a FileError refuses the run.
Places open_places_with(const std::vector<std::string>& sources, const std::string* destination,
                        const SourceOpener& open_source, const DestinationOpener& open_destination);

} // namespace tree
