#include "tree/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "tree/file_conversion.hpp"

namespace tree {

namespace {

std::string failure(const std::string& path, const char* what, int number) {
    return path + ": " + what + ": " + std::strerror(number);
}

bool matches_any(const std::vector<std::string>& globs, const std::string& name) {
    return std::any_of(globs.begin(), globs.end(), [&name](const std::string& glob) {
        return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
    });
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The names in a folder, sorted, without "." and "..".
bool list_folder(DIR* folder, std::vector<std::string>& names) {
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) return false;
    std::sort(names.begin(), names.end());
    return true;
}

void remove_temporaries(int folder_fd, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        struct stat status {};
        if (is_temporary_name(name) &&
            ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            ::unlinkat(folder_fd, name.c_str(), 0);
    }
}

// The leftovers of a killed run in a destination folder, where it exists already.
void remove_leftovers(const std::string& folder) {
    DIR* const listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    if (list_folder(listing, names)) remove_temporaries(::dirfd(listing), names);
    ::closedir(listing);
}

class Walker {
  public:
    Walker(const WalkSettings& settings, Walk& walk) : settings_(settings), walk_(walk) {}

    void add_file(const std::string& source, const std::string& target, const std::string& name,
                  std::uint64_t size, bool renamed = false) {
        if (!settings_.includes.empty() && !matches_any(settings_.includes, name)) return;
        if (matches_any(settings_.excludes, name)) return;
        const std::string& written = settings_.in_place && !renamed ? source : target;
        std::error_code error;
        const std::string absolute = std::filesystem::absolute(written, error).lexically_normal();
        const std::string absolute_source =
            std::filesystem::absolute(source, error).lexically_normal();
        // Named twice, written once; two files that come to one name: the second fails.
        if (const auto [at, added] = walk_.target_sources.emplace(absolute, absolute_source);
            !added && at->second != absolute_source) {
            meets_existing(source, target);
            return;
        }
        if (!walk_.targets.insert(absolute).second) return;
        walk_.jobs.push_back({source, written, size});
        walk_.bytes += size;
    }

    void add_folder(const std::string& source, const std::string& target) {
        std::vector<std::pair<std::string, std::string>> folders{{source, target}};
        while (!folders.empty()) {
            auto [folder, target_folder] = std::move(folders.back());
            folders.pop_back();
            const std::size_t first_new = folders.size();
            visit(folder, target_folder, folders);
            // Folders in the order of their names, as the files.
            std::reverse(folders.begin() + static_cast<std::ptrdiff_t>(first_new), folders.end());
        }
    }

  private:
    void meets_existing(const std::string& source, const std::string& target) {
        walk_.errors.push_back(source + ": its new name " + target + " meets an existing one");
        walk_.unreadable.emplace_back(source, walk_.errors.back());
    }

    // The name a file or folder gets (--names), or the name itself.
    std::string new_name(const std::string& name) const {
        if (!settings_.names) return name;
        return utf8_name(name, *settings_.names).value_or(name);
    }

    void visit(const std::string& folder, const std::string& target_folder,
               std::vector<std::pair<std::string, std::string>>& folders) {
        DIR* const listing = ::opendir(folder.c_str());
        if (listing == nullptr) {
            walk_.errors.push_back(failure(folder, "cannot open the folder", errno));
            return;
        }
        std::vector<std::string> names;
        if (!list_folder(listing, names)) {
            walk_.errors.push_back(failure(folder, "cannot read the folder", errno));
            ::closedir(listing);
            return;
        }
        const int folder_fd = ::dirfd(listing);
        if (settings_.dry_run) {
        } else if (settings_.in_place) {
            remove_temporaries(folder_fd, names);
        } else {
            remove_leftovers(target_folder);
        }
        for (const std::string& name : names) {
            if (is_temporary_name(name)) continue;
            const std::string path = joined(folder, name);
            struct stat status {};
            if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                walk_.errors.push_back(failure(path, "cannot open", errno));
                continue;
            }
            if (S_ISLNK(status.st_mode)) {
                if (settings_.in_place) continue;
                if (::fstatat(folder_fd, name.c_str(), &status, 0) != 0) {
                    walk_.errors.push_back(failure(path, "cannot open", errno));
                    walk_.unreadable.emplace_back(path, walk_.errors.back());
                    continue;
                }
                if (!S_ISREG(status.st_mode)) continue; // a folder's link is not followed
            }
            const std::string renamed = new_name(name);
            struct stat existing {};
            if (renamed != name && settings_.in_place &&
                ::fstatat(folder_fd, renamed.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
                meets_existing(path, joined(folder, renamed));
                continue;
            }
            if (S_ISDIR(status.st_mode)) {
                if (matches_any(settings_.excludes, name)) continue;
                folders.emplace_back(path, joined(target_folder, renamed));
                if (settings_.in_place && renamed != name)
                    walk_.folder_renames.emplace_back(path, joined(folder, renamed));
                continue;
            }
            if (S_ISREG(status.st_mode))
                add_file(path, joined(settings_.in_place ? folder : target_folder, renamed), name,
                         static_cast<std::uint64_t>(status.st_size), renamed != name);
        }
        ::closedir(listing);
    }

    const WalkSettings& settings_;
    Walk& walk_;
};

} // namespace

void walk_source(const std::string& source, const std::string& destination,
                 const WalkSettings& settings, Walk& walk) {
    Walker walker(settings, walk);
    struct stat status {};
    if (::lstat(source.c_str(), &status) != 0) {
        walk.errors.push_back(failure(source, "cannot open", errno));
        return;
    }
    if (S_ISLNK(status.st_mode)) {
        if (settings.in_place) {
            walk.errors.push_back(source + ": a symbolic link, left alone (name the file itself)");
            return;
        }
        if (::stat(source.c_str(), &status) != 0) {
            walk.errors.push_back(failure(source, "cannot open", errno));
            walk.unreadable.emplace_back(source, walk.errors.back());
            return;
        }
    }
    if (S_ISDIR(status.st_mode)) {
        walker.add_folder(source, destination);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        walk.errors.push_back(source + ": not a regular file");
        return;
    }
    std::string target = destination;
    struct stat target_status {};
    if (!settings.in_place && ::stat(destination.c_str(), &target_status) == 0 &&
        S_ISDIR(target_status.st_mode))
        target = joined(destination, base_name(source));
    if (!settings.in_place && !settings.dry_run) {
        const std::size_t slash = target.rfind('/');
        remove_leftovers(slash == std::string::npos ? "." : target.substr(0, slash + 1));
    }
    walker.add_file(source, target, base_name(source), static_cast<std::uint64_t>(status.st_size));
}

} // namespace tree
