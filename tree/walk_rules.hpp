// What the walks on both hosts do alike (walk_rules.cpp): the names --include and --exclude
// take, the order the folders are visited in, what is kept of a place that cannot be read, the
// cleaning of DEST's folders. Listing and opening are each host's (tree_walk.cpp,
// win32_tree_walk.cpp), as are the two declared "each host's" below.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tree/folder.hpp"
#include "tree/tree_walk.hpp"

namespace tree {

// A folder of SOURCE to visit, and its counterpart in DEST.
struct Place {
    std::shared_ptr<Folder> source;
    std::shared_ptr<Folder> target; // null for --in-place
};

// Each host's: fnmatch without flags (`*`, `?` and `[...]`), the name against one glob.
bool glob_matches(const std::string& glob, const std::string& name);

// Each host's: the names in the folder whose handle is `folder`, sorted, without "." and "..";
// false where it cannot be read.
bool list_names(int folder, std::vector<std::string>& names);

// A file or folder that --exclude leaves out.
bool is_excluded(const WalkSettings& settings, const std::string& name);
// A file that --include (where there is one) and --exclude let in.
bool is_taken(const WalkSettings& settings, const std::string& name);

// Visits `top` and then, depth first, the places visit() adds, each folder's in the order they
// were added (the order of their names).
void visit_depth_first(Place top,
                       const std::function<void(const Place&, std::vector<Place>&)>& visit);

// What could not be read, for the messages and for the report.
void record_unreadable(Walk& walk, const std::string& path, const std::string& message);

// A killed run's leftovers in a folder of DEST, where it is there already.
void clean_destination(const std::shared_ptr<Folder>& folder);

} // namespace tree
