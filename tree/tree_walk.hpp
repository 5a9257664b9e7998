// The files a run converts: every regular file under a source folder (or the source file
// itself), each with its output, both reached through the handles of their folders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tree/apart.hpp"
#include "tree/folder.hpp"
#include "tree/names.hpp"

namespace tree {

struct Job {
    std::string source;
    std::string target; // the source itself for --in-place (its new name with --names)
    std::uint64_t size = 0;
    std::shared_ptr<Folder> source_folder;
    std::string source_name; // in source_folder
    std::shared_ptr<Folder> target_folder;
    std::string target_name; // in target_folder
    dev_t device = 0;        // of the source, as the walk found it
    ino_t inode = 0;
    bool link = false;    // a symbolic link, made again in DEST as the same link
    std::string new_name; // --names with --in-place: its name in source_folder once done
};

// --names with --in-place: a folder's new name in the folder that holds it.
struct FolderRename {
    std::shared_ptr<Folder> parent;
    std::string name;
    std::string new_name;
    std::string path; // the folder's, for messages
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
    // With --in-place, each file converted once: the folder (device and inode) and the name.
    std::set<std::tuple<dev_t, ino_t, std::string>> sources;
    // The outputs' paths, each given to one file: a second that comes to one (--names) fails.
    std::set<std::string> targets;
    // What could not be read: the path and its message (also in errors), for the report.
    std::vector<std::pair<std::string, std::string>> unreadable;
    // --names with --in-place: the folders to rename once their files are done.
    std::vector<FolderRename> folder_renames;
};

// Adds the files of `source` to `walk`: for a folder, every regular file under it, at the same
// relative path under `destination`; for a file, the file itself, to `destination` (null for
// --in-place). Symbolic links are not followed: in DEST each is made again as the same link,
// with --in-place it is left alone. Hidden temporary files that a killed run left behind are
// removed from the folders that are written to.
void walk_source(const SourceTop& source, const DestinationTop* destination,
                 const WalkSettings& settings, Walk& walk);

// Puts the jobs in an order that takes one file of each folder in turn, so that workers taking
// them one after another write to different folders at once.
void spread_over_folders(Walk& walk);

} // namespace tree
