/*
 * Collects the files of a source into a Walk as jobs, without converting anything. walk_source
 * hands a single file straight to Walker::add, and a folder to add_folder, where visit lists one
 * folder at a time, queues its subfolders and passes files and links to add. There the name
 * filters and the checks for duplicates decide whether a job is made. What cannot be read is
 * recorded in the Walk and the walk goes on. Calls given the same Walk share its sets, so
 * duplicates are also found across sources.
 */
#include "tree/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "tree/output_file.hpp"
#include "tree/shown_path.hpp"
#include "tree/walk_rules.hpp"

namespace tree {

namespace {

std::string failure(const std::string& path, const std::string& what, int number) {
    return message_of(FileError{path, what, number});
}

} // namespace

// With no flags, * also matches a leading dot: "*.txt" takes ".txt" too.
bool glob_matches(const std::string& glob, const std::string& name) {
    return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

// errno is set where the folder cannot be read.
bool list_names(int folder_fd, std::vector<std::string>& names) {
    // closedir closes the descriptor that fdopendir was given, so it gets a duplicate and the
    // caller's stays open. The two share one read position, hence the rewind: an earlier listing
    // may have left it at the end.
    const int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    ::lseek(fd, 0, SEEK_SET);
    DIR* const listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before every call, as the work in the loop may set it.
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): each listing is read by one thread alone
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    // Kept across closedir, which may change errno, because the caller builds its message from it.
    const int number = errno;
    ::closedir(listing);
    errno = number;
    if (number != 0) return false;
    // Makes the order of the walk independent of the order in which the file system returns names.
    std::sort(names.begin(), names.end());
    return true;
}

namespace {

class Walker {
  public:
    Walker(const WalkSettings& settings, Walk& walk) : settings_(settings), walk_(walk) {}

    void add(const std::shared_ptr<Folder>& source_folder, const std::string& name,
             const std::shared_ptr<Folder>& target_folder, const std::string& target_name,
             const struct stat& status) {
        if (!is_taken(settings_, name)) return;
        if (settings_.in_place) {
            // The same entry reached twice: named twice, or through a link to its folder. (Hard
            // links are other entries: each is replaced by the conversion of the same bytes.)
            struct stat folder {};
            // If the folder cannot be examined, the check is passed over and the file is taken.
            if (::fstat(source_folder->handle(), &folder) == 0 &&
                !walk_.sources.insert({folder.st_dev, folder.st_ino, name}).second)
                return;
        }
        Job job;
        job.source = joined(source_folder->path(), name);
        job.source_folder = source_folder;
        job.source_name = name;
        if (settings_.in_place) {
            job.target = joined(source_folder->path(), target_name);
            job.target_folder = source_folder;
            job.target_name = name; // converted in place, renamed once done
            if (target_name != name) job.new_name = target_name;
        } else {
            job.target = joined(target_folder->path(), target_name);
            job.target_folder = target_folder;
            job.target_name = target_name;
        }
        // Two files that come to one name (--names): the second fails.
        if (!walk_.targets.insert(job.target).second) {
            meets_existing(job.source, job.target);
            return;
        }
        job.size = static_cast<std::uint64_t>(status.st_size);
        job.device = status.st_dev;
        job.inode = status.st_ino;
        job.link = S_ISLNK(status.st_mode);
        // The size of a link is the length of the path it holds, not data to convert, so it stays
        // out of the total.
        if (!job.link) walk_.bytes += job.size;
        walk_.jobs.push_back(std::move(job));
    }

    // visit gets the list of waiting places itself: whatever it appends is visited later.
    void add_folder(Place top) {
        visit_depth_first(std::move(top), [this](const Place& place, std::vector<Place>& places) {
            visit(place, places);
        });
    }

  private:
    void cannot_read(const std::string& path, const std::string& what, int number) {
        record_unreadable(walk_, path, failure(path, what, number));
    }

    void meets_existing(const std::string& source, const std::string& target) {
        // The number is 0 because no system call failed here.
        cannot_read(source, "its new name " + shown_path(target) + " meets an existing one", 0);
    }

    // The name a file or folder gets (--names), or the name itself.
    std::string new_name(const std::string& name) const {
        if (!settings_.names) return name;
        // Where utf8_name yields no new name, the old one is kept.
        return utf8_name(name, *settings_.names).value_or(name);
    }

    void visit(const Place& place, std::vector<Place>& places) {
        const int folder_fd = place.source->handle();
        std::vector<std::string> names;
        if (!list_names(folder_fd, names)) {
            cannot_read(place.source->path(), "cannot read the folder", errno);
            return;
        }
        // A dry run takes the empty branch and removes nothing. In place, the names just listed
        // serve for the cleaning; otherwise another folder is written to, and clean_destination
        // lists that one itself.
        if (settings_.dry_run) {
        } else if (settings_.in_place) {
            remove_leftover_temporaries(folder_fd, names);
        } else {
            clean_destination(place.target);
        }
        for (const std::string& name : names) {
            if (is_temporary_name(name)) continue; // another run's, live
            const std::string path = joined(place.source->path(), name);
            struct stat status {};
            // Looks at the entry itself, not at what a link points to. Without the flag a link to
            // a folder would count as a folder and be walked into.
            if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                cannot_read(path, "cannot open", errno);
                continue;
            }
            if (settings_.in_place && S_ISLNK(status.st_mode)) continue; // left alone
            const std::string renamed = new_name(name);
            struct stat existing {};
            // Renaming onto an existing entry could replace it, so the entry is refused here. Two
            // files that both change to one free name pass this check, and the targets set in add
            // stops the second.
            if (renamed != name && settings_.in_place &&
                ::fstatat(folder_fd, renamed.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
                meets_existing(path, joined(place.source->path(), renamed));
                continue;
            }
            // Sockets, pipes and devices match neither branch and are left out without a message.
            if (S_ISDIR(status.st_mode)) {
                // Only the excludes apply to folders: an include such as "*.txt" would otherwise
                // shut out the folders that hold the text files. Nothing below an excluded folder
                // is looked at.
                if (is_excluded(settings_, name)) continue;
                // The entry may have changed since fstatat. These flags make the open fail if it
                // is now a link or no folder, rather than lead the walk elsewhere.
                const int fd = ::openat(folder_fd, name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    cannot_read(path, "cannot open the folder", errno);
                    continue;
                }
                places.push_back(
                    {Folder::opened(fd, path),
                     settings_.in_place ? nullptr : Folder::inside(place.target, renamed)});
                // Only noted for now, since the jobs below still use the old name. A folder is
                // noted before the folders inside it, because its parent is visited first.
                if (settings_.in_place && renamed != name)
                    walk_.folder_renames.push_back({place.source, name, renamed, path});
            } else if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
                add(place.source, name, place.target, renamed, status);
            }
        }
    }

    const WalkSettings& settings_;
    Walk& walk_;
};

} // namespace

void walk_source(const SourceTop& source, const DestinationTop* destination,
                 const WalkSettings& settings, Walk& walk) {
    Walker walker(settings, walk);
    // An empty name stands for the folder as a whole; otherwise the source is the one entry of
    // that name in the folder.
    if (source.name.empty()) {
        walker.add_folder({source.folder, destination != nullptr ? destination->folder : nullptr});
        return;
    }
    if (destination == nullptr) {
        // No destination goes with settings.in_place: without that setting, add would use the null
        // target folder.
        walker.add(source.folder, source.name, nullptr, source.name, source.status);
        return;
    }
    if (!settings.dry_run) clean_destination(destination->folder);
    walker.add(source.folder, source.name, destination->folder, destination->name, source.status);
}

} // namespace tree
