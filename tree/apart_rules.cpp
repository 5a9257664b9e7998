/*
 * Holds the refusals and the opening order that do not depend on how a host reaches its files. The
 * openers throw, and open_places_with turns what they throw into the fields of Places, so its
 * caller reads a status instead of catching these two types.
 */
#include "tree/apart_rules.hpp"

#include "tree/shown_path.hpp"

namespace tree {

void refuse_not_apart(const std::string& destination, const std::string& source) {
    throw Refused{status_usage, "DEST and SOURCE must lie apart: " + shown_path(destination) +
                                    " is, holds or lies in " + shown_path(source)};
}

void refuse_output_is_source(const std::string& target) {
    throw Refused{status_usage, "the output " + shown_path(target) + " is SOURCE itself"};
}

void check_file_name(const std::string& name, const std::string& destination) {
    // An empty name comes from a path ending in a slash, such as "out/" where no such folder
    // exists.
    if (name.empty() || name == "." || name == "..")
        throw Refused{status_usage, shown_path(destination) + ": not a file's name"};
}

Places open_places_with(const std::vector<std::string>& sources, const std::string* destination,
                        const SourceOpener& open_source,
                        const DestinationOpener& open_destination) {
    raise_open_file_limit();
    Places places;
    try {
        for (const std::string& source : sources) {
            try {
                places.sources.push_back(open_source(source, destination == nullptr));
            } catch (const Refused& refused) {
                // Rethrown to the outer handler, which sets the status; without DEST the status
                // stays 0 and the refused SOURCE is simply absent from `sources`.
                if (destination != nullptr) throw;
                places.errors.push_back(refused.message);
            }
        }
        if (destination != nullptr && !places.sources.empty()) // one SOURCE, as main() asks
            places.destination = open_destination(*destination, places.sources.front());
    } catch (const Refused& refused) {
        places.status = refused.status;
        places.refusal = refused.message;
    } catch (const FileError& error) {
        places.status = status_failure;
        places.refusal = message_of(error);
    }
    return places;
}

} // namespace tree
