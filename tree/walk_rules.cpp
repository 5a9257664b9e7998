/*
 * Holds the rules that the walk follows: which names are taken, in what order folders are visited,
 * how unreadable entries are recorded and how a destination is cleaned. The filters and the
 * visiting order touch no files.
 */
#include "tree/walk_rules.hpp"

#include <algorithm>
#include <utility>

#include "tree/output_file.hpp"

namespace tree {

namespace {

bool matches_any(const std::vector<std::string>& globs, const std::string& name) {
    return std::any_of(globs.begin(), globs.end(),
                       [&name](const std::string& glob) { return glob_matches(glob, name); });
}

} // namespace

bool is_excluded(const WalkSettings& settings, const std::string& name) {
    return matches_any(settings.excludes, name);
}

bool is_taken(const WalkSettings& settings, const std::string& name) {
    // Without includes every name passes this line. Excludes win over includes: with "*.c"
    // included and "a*" excluded, "a.c" is left out.
    if (!settings.includes.empty() && !matches_any(settings.includes, name)) return false;
    return !is_excluded(settings, name);
}

void visit_depth_first(Place top,
                       const std::function<void(const Place&, std::vector<Place>&)>& visit) {
    std::vector<Place> places{std::move(top)};
    while (!places.empty()) {
        // Moved out before the visit, which appends to the same vector and may reallocate it.
        Place place = std::move(places.back());
        places.pop_back();
        // Only the places added by this visit are reversed. With z waiting and a, b added, the
        // list becomes z, b, a: a is taken next with all that is below it, then b, then z.
        const std::size_t first_new = places.size();
        visit(place, places);
        // Folders in the order of their names, as the files.
        std::reverse(places.begin() + static_cast<std::ptrdiff_t>(first_new), places.end());
    }
}

void record_unreadable(Walk& walk, const std::string& path, const std::string& message) {
    walk.errors.push_back(message);
    walk.unreadable.emplace_back(path, message);
}

void clean_destination(const std::shared_ptr<Folder>& folder) {
    try {
        if (!folder->open_existing()) return;
        std::vector<std::string> names;
        // A failed listing is passed over without a message.
        if (list_names(folder->handle(), names))
            remove_leftover_temporaries(folder->handle(), names);
    } catch (const FileError&) { // a link in its place: each file under it fails on its own
    }
}

} // namespace tree
