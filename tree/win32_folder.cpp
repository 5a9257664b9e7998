// Folders on Windows: each opened or made through the handle of the folder above it, a link or
// junction in a folder's place seen and refused, never followed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tree/folder.hpp"
#include "tree/shown_path.hpp"
#include "tree/win32_files.hpp"

namespace tree {

std::string message_of(const FileError& error) {
    std::string text = shown_path(error.path) + ": " + error.what;
    if (error.number != 0) { // an error of the C run-time's reads and writes
        char reason[256];
        if (::strerror_s(reason, sizeof reason, error.number) == 0)
            text += ": " + std::string(reason);
    }
    return text;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.ends_with('\\') || folder.ends_with('/') ? folder + name : folder + "\\" + name;
}

Folder::~Folder() {
    if (fd_ != -1) ::CloseHandle(win32::folder_handle(fd_));
}

namespace {

// Opens (FILE_OPEN) or opens and makes where missing (FILE_OPEN_IF) the folder `name` in
// `parent`; false where it is missing and not made. A failure is kept in `failure` and thrown.
bool open_folder(HANDLE parent, const std::string& name, const std::string& path, ULONG disposition,
                 int& fd, std::unique_ptr<FileError>& failure) {
    const win32::Opened opened =
        win32::open_in(parent, name, win32::folder_access, disposition, FILE_DIRECTORY_FILE);
    if (!opened.ok()) {
        if (disposition == FILE_OPEN && opened.status == win32::name_not_found) return false;
        failure = std::make_unique<FileError>(opened.status == win32::not_a_directory
                                                  ? FileError{path, "not a folder"}
                                                  : win32::failure(path,
                                                                   disposition == FILE_OPEN
                                                                       ? "cannot open the folder"
                                                                       : "cannot create the folder",
                                                                   opened.error()));
        throw *failure;
    }
    win32::Facts facts;
    if (!win32::facts_of(opened.handle, facts) || facts.link() || !facts.folder()) {
        ::CloseHandle(opened.handle);
        failure = std::make_unique<FileError>(FileError{
            path, facts.link() ? "a link or junction where a folder is expected (not followed)"
                               : "not a folder"});
        throw *failure;
    }
    fd = win32::folder_value(opened.handle);
    return true;
}

} // namespace

bool Folder::open_locked(int parent_fd) {
    return open_folder(win32::folder_handle(parent_fd), name_, path_, FILE_OPEN, fd_, failure_);
}

void Folder::make_locked(int parent_fd) {
    open_folder(win32::folder_handle(parent_fd), name_, path_, FILE_OPEN_IF, fd_, failure_);
}

void raise_open_file_limit() {
    // Files are open one at a time per worker (and a batch's outputs); folders hold handles,
    // which have no such limit.
    ::_setmaxstdio(2048);
}

} // namespace tree
