// The command line of gb2utf8-tree: its options and what they hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree/names.hpp"

namespace tree {

inline constexpr std::string_view program_name = "gb2utf8-tree";
inline constexpr int status_success = 0;
inline constexpr int status_failure = 1;
inline constexpr int status_usage = 2;
inline constexpr int status_with_errors = 3; // --strict: a file was converted with errors

struct Options {
    unsigned jobs = 0;
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::string report;
    std::string table;
    bool quiet = false;
    bool in_place = false;
    bool all = false;
    bool dry_run = false;
    bool strict = false;
    bool names = false;
    SourceEncoding from = SourceEncoding::gb2312;
    std::vector<std::string> paths;
};

// Reads the command line into `options`; gives the exit status when the run ends here (help,
// version: 0; a wrong command line: 2, its message on stderr).
std::optional<int> parse_options(int argc, char** argv, Options& options);

} // namespace tree
