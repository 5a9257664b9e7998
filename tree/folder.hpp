// The folders of a run, each reached through the open handle of the folder it lies in: once the
// run has started, no path name is looked up again, so a folder renamed or swapped for a
// symbolic link meanwhile cannot send a read or a write elsewhere. The handles' order of opening
// is the same on both hosts (folder_handles.cpp); each host opens and makes a folder in its own
// unit (folder.cpp, win32_folder.cpp).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace tree {

// A failure of one file: what failed, on which path, and the system's error number (0: none).
struct FileError {
    std::string path;
    std::string what;
    int number = 0;
};

// The message for a failure: the path (quoted where it holds control characters), what failed
// and the system's reason.
std::string message_of(const FileError& error);

// `name` in `folder`, with the host's separator between them where `folder` ends in none.
std::string joined(const std::string& folder, const std::string& name);

class Folder {
  public:
    // A folder open already (on `fd`, which it closes).
    static std::shared_ptr<Folder> opened(int fd, std::string path);
    // A folder of DEST, `name` in `parent`: opened, or made, on first use. Shown as `path`, or
    // where that is empty as the parent's path and the name.
    static std::shared_ptr<Folder> inside(std::shared_ptr<Folder> parent, std::string name,
                                          std::string path = {});
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& path() const { return path_; }

    // The folder's handle, making it (and the folders above it) where it is missing. A symbolic
    // link or a file in its place is not followed, not removed: a FileError, for this call and
    // every one after it.
    int handle();
    // Opens the folder where it and the folders above it are there already; false where one is
    // missing. A link or a file in its place: the FileError handle() gives from now on.
    bool open_existing();

  private:
    Folder(std::shared_ptr<Folder> parent, std::string name, std::string path, int fd)
        : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)), fd_(fd) {}
    // The host's: opens the folder in its parent, false where it is missing; makes it where it
    // is missing. A failure is kept in failure_ and thrown.
    bool open_locked(int parent_fd);
    void make_locked(int parent_fd);
    int handle_if_open();

    std::shared_ptr<Folder> parent_;
    std::string name_;
    std::string path_; // for messages
    std::mutex mutex_;
    int fd_ = -1; // -1 until opened, on both hosts
    std::unique_ptr<FileError> failure_;
};

// A run keeps a handle open for every folder it reads or writes: the soft limit on open files
// is raised to the hard one.
void raise_open_file_limit();

} // namespace tree
