// The files a run converts: every regular file under a source folder (or the source file
// itself), each with the path of its output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tree/names.hpp"

namespace tree {

struct Job {
    std::string source;
    std::string target; // the source itself for --in-place
    std::uint64_t size = 0;
};

struct WalkSettings {
    bool in_place = false;
    std::vector<std::string> includes;   // a file's base name must match one, when there are any
    std::vector<std::string> excludes;   // a file or folder whose base name matches one is left out
    bool dry_run = false;                // nothing is removed
    std::optional<SourceEncoding> names; // --names: names that are no UTF-8, read in this
};

struct Walk {
    std::vector<Job> jobs;
    std::vector<std::string> errors; // the messages for what could not be read
    std::uint64_t bytes = 0;         // the size of the files of the jobs
    std::set<std::string> targets;   // each written once, even when named twice
    // Links that could not be read: the path and its message (also in errors), for the report.
    std::vector<std::pair<std::string, std::string>> unreadable;
    std::map<std::string, std::string> target_sources; // target -> source, both absolute
    // --names with --in-place: the folders to rename once their files are done, deepest last.
    std::vector<std::pair<std::string, std::string>> folder_renames;
};

// Adds the files of `source` to `walk`: for a folder, every regular file under it, at the same
// relative path under `destination`; for a file, the file itself, to `destination` or, where
// that is a folder, to the file's name in it. With --in-place `destination` is not used. Symbolic
// links to folders are not followed; a link to a file stands for the file (with --in-place,
// links are left alone). Hidden temporary files that a killed run left behind are removed from
// the folders that are written to.
void walk_source(const std::string& source, const std::string& destination,
                 const WalkSettings& settings, Walk& walk);

} // namespace tree
