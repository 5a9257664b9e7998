/*
 * Opens what the command line names and compares places by device and inode, so that spelling and
 * links do not matter. open_places hands two openers to open_places_with, and open_source has to
 * run first, because open_destination compares against the status and folder it filled in. A DEST
 * is walked part by part into a Resolved, which folder_of turns into a Folder; when SOURCE is a
 * folder, the overlap checks come between the two. Failures leave as a thrown Refused, and a
 * Handle unwound on the way closes its descriptor.
 */
#include "tree/apart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "tree/apart_rules.hpp"
#include "tree/shown_path.hpp"

namespace tree {

namespace {

struct Identity {
    // An inode number is unique only within its device, so both are compared.
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

class Handle {
  public:
    explicit Handle(int fd = -1) : fd_(fd) {}
    ~Handle() {
        if (fd_ >= 0) ::close(fd_);
    }
    Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The swap leaves the old descriptor in the temporary assigned from, which closes it at the
    // end of the statement.
    Handle& operator=(Handle&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Thrown as Refused, not as FileError: with --in-place, open_places_with turns only a Refused into
// the error of one SOURCE.
[[noreturn]] void fail(const std::string& path, const char* what, int number) {
    throw Refused{status_failure, message_of(FileError{path, what, number})};
}

// Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives none, so the caller must look
// at the leading slash itself.
std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// A folder named on the command line, as the system would reach it once its missing folders
// are made one by one: the deepest folder that is there, open, and the names still to be made
// in it (a `..` after a missing name stands for the folder above that name, as it will).
struct Resolved {
    Handle existing;
    std::vector<std::string> missing;
};

// With only "out" there, "out/new/../x" opens "out", notes "new" as missing, drops it again at the
// `..` and ends with "x" missing. Once the list is empty again, the next name is looked up on disk
// from the folder still open.
Resolved resolve_folder(const std::string& path) {
    Resolved resolved{
        Handle(::open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
    if (resolved.existing.get() < 0) fail(path.starts_with('/') ? "/" : ".", "cannot open", errno);
    std::string reached = path.starts_with('/') ? "/" : "";
    for (const std::string& part : components_of(path)) {
        if (part == ".") continue;
        if (!resolved.missing.empty()) {
            if (part == "..")
                resolved.missing.pop_back();
            else
                resolved.missing.push_back(part);
            continue;
        }
        reached += (reached.empty() || reached.ends_with('/') ? "" : "/") + part;
        // Opened relative to the folder reached so far, so `..` after a link leads to the parent
        // of the link's target, as the system has it.
        const int fd =
            ::openat(resolved.existing.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            resolved.existing = Handle(fd);
        } else if (errno == ENOENT && part != "..") {
            resolved.missing.push_back(part);
        } else if (errno == ENOTDIR) {
            throw Refused{status_usage, shown_path(reached) + ": not a folder"};
        } else {
            fail(reached, "cannot open", errno);
        }
    }
    return resolved;
}

// The folder itself and every folder above it, up to the root.
std::vector<Identity> folders_up_from(int fd, const std::string& path) {
    std::vector<Identity> chain;
    // A duplicate, because the loop closes each folder as it climbs and the caller's descriptor
    // must stay open.
    Handle current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) fail(path, "cannot check the folders above", errno);
    std::string above = path;
    for (;;) {
        struct stat status {};
        if (::fstat(current.get(), &status) != 0)
            fail(above, "cannot check the folders above", errno);
        const Identity here = identity_of(status);
        if (!chain.empty() && chain.back() == here) break; // the root is its own parent
        chain.push_back(here);
        above += above.ends_with('/') ? ".." : "/..";
        // O_PATH asks for no read permission on the folder above, and is enough for fstat and the
        // next openat.
        current = Handle(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (current.get() < 0) fail(above, "cannot check the folders above", errno);
    }
    return chain;
}

bool holds(const std::vector<Identity>& chain, const Identity& folder) {
    for (const Identity& each : chain)
        if (each == folder) return true;
    return false;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// "a/b" gives "a", "/a" gives "/" and a bare "a" gives "."; the result can always be opened as a
// folder path, never empty for these.
std::string parent_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The Folder of a resolved path: the deepest existing folder, then one a missing name, the
// last of them shown as `shown` is.
std::shared_ptr<Folder> folder_of(Resolved resolved, const std::string& shown) {
    if (resolved.missing.empty()) return Folder::opened(resolved.existing.release(), shown);
    // The missing names are the last ones of `shown` (but after a `..`, where the shown path of
    // a folder between is the nearest there is).
    std::string existing = shown;
    while (existing.ends_with('/') && existing.size() > 1) existing.pop_back();
    // One step up for each missing name: "out/a/b" with "a" and "b" missing comes back to "out". A
    // trailing slash had to go first, or the first step would remove only that.
    for (std::size_t n = 0; n < resolved.missing.size(); ++n) existing = parent_path(existing);
    std::shared_ptr<Folder> folder = Folder::opened(resolved.existing.release(), existing);
    for (std::size_t n = 0; n < resolved.missing.size(); ++n)
        folder = Folder::inside(folder, resolved.missing[n],
                                n + 1 == resolved.missing.size() ? shown : std::string());
    return folder;
}

SourceTop open_source(const std::string& path, bool in_place) {
    SourceTop top{path, nullptr, {}, {}};
    if (::lstat(path.c_str(), &top.status) != 0) fail(path, "cannot open", errno);
    if (S_ISLNK(top.status.st_mode) && in_place)
        throw Refused{status_failure,
                      shown_path(path) + ": a symbolic link, left alone (name the file itself)"};
    std::string real = path;
    if (S_ISLNK(top.status.st_mode)) { // named on the command line: followed, this once
        char resolved[PATH_MAX];
        // The status now becomes that of the link's target, and the type checks below and the
        // later comparisons with DEST rely on it.
        if (::realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &top.status) != 0)
            fail(path, "cannot open", errno);
        real = resolved;
    }
    if (S_ISDIR(top.status.st_mode)) {
        const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail(path, "cannot open", errno);
        top.folder = Folder::opened(fd, path);
        return top;
    }
    if (!S_ISREG(top.status.st_mode))
        throw Refused{status_failure, shown_path(path) + ": not a regular file"};
    const int fd = ::open(parent_path(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(parent_path(path), "cannot open", errno);
    top.folder = Folder::opened(fd, parent_path(path));
    // For a link the name is the target's: "l" leading to "/d/f" gives the folder "/d" and the
    // name "f", while messages keep the folder as it was given.
    top.name = base_name(real);
    struct stat now {};
    // The file was looked up by path before its folder was opened, so the name is looked up again
    // in the open folder; a file replaced in between has another identity and is refused.
    if (::fstatat(fd, top.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity_of(now) != identity_of(top.status))
        fail(path, "changed while it was opened", 0);
    return top;
}

DestinationTop open_destination(const std::string& destination, const SourceTop& source) {
    if (S_ISDIR(source.status.st_mode)) {
        Resolved resolved = resolve_folder(destination);
        const Identity source_folder = identity_of(source.status);
        // SOURCE among the folders from DEST upwards means that DEST is SOURCE or lies in it. For
        // a DEST still to be made, its deepest existing folder answers this.
        if (holds(folders_up_from(resolved.existing.get(), destination), source_folder))
            refuse_not_apart(destination, source.path);
        // The opposite case, SOURCE inside DEST, can arise only when DEST is already there.
        if (resolved.missing.empty()) {
            struct stat status {};
            if (::fstat(resolved.existing.get(), &status) != 0)
                fail(destination, "cannot open", errno);
            if (holds(folders_up_from(source.folder->handle(), source.path), identity_of(status)))
                refuse_not_apart(destination, source.path);
        }
        return {folder_of(std::move(resolved), destination), {}};
    }
    // A file: into DEST when that is a folder, else to DEST itself.
    struct stat status {};
    std::string target = destination;
    // stat follows links, so a link to a folder counts as one: "out" with SOURCE "a/x.txt" becomes
    // "out/x.txt".
    if (::stat(destination.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        target = joined(destination, base_name(source.path));
    const std::string name = base_name(target);
    check_file_name(name, destination);
    DestinationTop top{folder_of(resolve_folder(parent_path(target)), parent_path(target)), name};
    if (top.folder->open_existing()) {
        struct stat output {};
        // Identity also catches a hard link to SOURCE under another name.
        if (::fstatat(top.folder->handle(), name.c_str(), &output, AT_SYMLINK_NOFOLLOW) == 0 &&
            identity_of(output) == identity_of(source.status))
            refuse_output_is_source(target);
    }
    return top;
}

} // namespace

Places open_places(const std::vector<std::string>& sources, const std::string* destination) {
    return open_places_with(sources, destination, open_source, open_destination);
}

} // namespace tree
