// The folders' handles, opened (or made) on first use, each through its parent's handle: the
// same on both hosts, whose own calls are open_locked() and make_locked().
#include <utility>

#include "tree/folder.hpp"

namespace tree {

std::shared_ptr<Folder> Folder::opened(int fd, std::string path) {
    return std::shared_ptr<Folder>(new Folder(nullptr, {}, std::move(path), fd));
}

std::shared_ptr<Folder> Folder::inside(std::shared_ptr<Folder> parent, std::string name,
                                       std::string path) {
    if (path.empty()) path = joined(parent->path(), name);
    return std::shared_ptr<Folder>(new Folder(std::move(parent), std::move(name), path, -1));
}

int Folder::handle_if_open() {
    const std::lock_guard lock(mutex_);
    if (failure_) throw *failure_;
    return fd_;
}

bool Folder::open_existing() {
    if (parent_ == nullptr) return true; // a top is opened when it is made
    const int parent_fd = parent_->handle_if_open();
    if (parent_fd == -1) return false;
    const std::lock_guard lock(mutex_);
    if (fd_ != -1) return true;
    if (failure_) throw *failure_;
    return open_locked(parent_fd);
}

int Folder::handle() {
    const std::lock_guard lock(mutex_);
    if (fd_ != -1) return fd_;
    if (failure_) throw *failure_;
    int parent_fd = -1;
    try {
        parent_fd = parent_->handle();
    } catch (const FileError& error) {
        failure_ = std::make_unique<FileError>(error);
        throw;
    }
    make_locked(parent_fd);
    return fd_;
}

} // namespace tree
