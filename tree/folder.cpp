/*
 * Opens and makes folders relative to the handle of the folder above them. The shared unit calls
 * in here with the folder's mutex held, and the handle or the failure stays in the object to
 * answer later calls. Closing the handle falls to the destructor.
 */
#include "tree/folder.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tree/shown_path.hpp"

namespace tree {

std::string message_of(const FileError& error) {
    std::string text = shown_path(error.path) + ": " + error.what;
    if (error.number != 0) { // several workers at once: strerror's buffer is shared
        // The GNU strerror_r returns the text, which need not lie in reason, so its return value
        // is used.
        char reason[256];
        text += ": " + std::string(::strerror_r(error.number, reason, sizeof reason));
    }
    return text;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

bool Folder::open_locked(int parent_fd) {
    fd_ = ::openat(parent_fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) return true;
    const int number = errno;
    // Missing is an answer, not a failure: nothing is kept, so a later call can try again.
    if (number == ENOENT) return false;
    struct stat status {};
    // A link can show up as either error number, so fstatat looks at the entry itself to tell the
    // two messages apart.
    if ((number == ELOOP || number == ENOTDIR) &&
        ::fstatat(parent_fd, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        failure_ = std::make_unique<FileError>(
            FileError{path_, S_ISLNK(status.st_mode)
                                 ? "a symbolic link where a folder is expected (not followed)"
                                 : "not a folder"});
    else
        failure_ = std::make_unique<FileError>(FileError{path_, "cannot open the folder", number});
    throw *failure_;
}

void Folder::make_locked(int parent_fd) {
    // EEXIST passes: open_locked() then finds out whether the thing there is a real folder.
    if (::mkdirat(parent_fd, name_.c_str(), 0777) != 0 && errno != EEXIST) {
        failure_ = std::make_unique<FileError>(FileError{path_, "cannot create the folder", errno});
        throw *failure_;
    }
    if (!open_locked(parent_fd)) { // removed again at once
        failure_ = std::make_unique<FileError>(FileError{path_, "cannot open the folder", ENOENT});
        throw *failure_;
    }
}

void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace tree
