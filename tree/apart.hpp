// The places the command line names, resolved once at the start (links on the command line
// followed there, and nowhere after): each SOURCE, and DEST with the folders of it still to be
// made. DEST and SOURCE must lie apart by identity, not by spelling: no folder of DEST that is
// there already may be SOURCE or lie in it, and SOURCE may not lie in DEST, whatever bind
// mounts, links or `..` lead there.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tree/folder.hpp"

namespace tree {

struct SourceTop {
    std::string path;               // as given
    std::shared_ptr<Folder> folder; // SOURCE itself when it is a folder, else the folder holding it
    std::string name;               // the file's name in `folder`; empty for a folder
    struct stat status {};          // of SOURCE itself
};

struct DestinationTop {
    std::shared_ptr<Folder>
        folder;       // DEST when it is (or is to be) a folder, else the file's folder
    std::string name; // the output's name in `folder` when DEST is a file
};

struct Places {
    std::vector<SourceTop> sources;
    DestinationTop destination;      // not used with --in-place
    std::vector<std::string> errors; // for each SOURCE that cannot be opened (the rest go on)
    int status = 0;                  // not 0: the run is refused with it, for `refusal`
    std::string refusal;
};

// With `destination` null: --in-place, each SOURCE on its own.
Places open_places(const std::vector<std::string>& sources, const std::string* destination);

} // namespace tree
