// Outputs on Windows: a temporary file beside the target, .gb2utf8-tree-XXXXXX.tmp, made
// through the target folder's handle and held open without delete sharing for as long as the
// run writes it (so no other run's cleanup can take it), given the source's dates and
// attributes and renamed over the target by its handle. A name in the target's place that is a
// link or junction is replaced, never written through.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <utility>

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include "tree/output_file.hpp"
#include "tree/win32_files.hpp"

namespace tree {

namespace {

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

std::string random_temporary_name() {
    std::array<unsigned char, temporary_tag_length> tag{};
    while (::BCryptGenRandom(nullptr, tag.data(), static_cast<ULONG>(tag.size()),
                             BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    }
    return temporary_name(tag);
}

// The file `name` in `folder`, opened without following a link, as the walk found it.
win32::Opened open_as_found(const Job& job, ACCESS_MASK access, win32::Facts& facts) {
    const win32::Opened opened =
        win32::open_in(win32::folder_handle(folder_handle(job.source_folder, job.source)),
                       job.source_name, access, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!opened.ok()) {
        if (opened.status == win32::is_a_directory)
            throw FileError{job.source, "changed since its folder was read, left alone"};
        throw win32::failure(job.source, "cannot open", opened.error());
    }
    if (!win32::facts_of(opened.handle, facts) || facts.link() || facts.folder() ||
        facts.identity != win32::Identity{job.device, job.inode}) {
        ::CloseHandle(opened.handle);
        throw FileError{job.source, facts.link() ? "a link now, left alone"
                                                 : "changed since its folder was read, left alone"};
    }
    return opened;
}

// Deletes the file by its handle (opened with DELETE access).
bool delete_by_handle(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

} // namespace

void remove_leftover_temporaries(int folder_fd, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!is_temporary_name(name)) continue;
        // Opened alone, it is no other run's: a run holds its own without delete sharing.
        const win32::Opened opened = win32::open_in(win32::folder_handle(folder_fd), name, DELETE,
                                                    FILE_OPEN, FILE_NON_DIRECTORY_FILE);
        if (!opened.ok()) continue;
        win32::Facts facts;
        if (win32::facts_of(opened.handle, facts) && !facts.link()) delete_by_handle(opened.handle);
        ::CloseHandle(opened.handle);
    }
}

int open_source(const Job& job, struct stat& status) {
    win32::Facts facts;
    const win32::Opened opened = open_as_found(job, GENERIC_READ, facts);
    status = {};
    status.st_mode = S_IFREG;
    status.st_size = static_cast<decltype(status.st_size)>(facts.size);
    const int fd =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(opened.handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(opened.handle);
        throw FileError{job.source, "cannot open: too many open files"};
    }
    return fd;
}

OutputFile::OutputFile(const Job& job, const struct stat& source, ReplacementBatch* batch)
    : job_(job), source_(source), batch_(batch) {
    folder_fd_ = folder_handle(job.target_folder, job.target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = random_temporary_name();
        const win32::Opened opened = win32::open_in(
            win32::folder_handle(folder_fd_), name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
            FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_SHARE_READ);
        if (opened.status == win32::name_collision) continue;
        if (!opened.ok())
            throw win32::failure(job.target, "cannot create a file in the folder", opened.error());
        fd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(opened.handle),
                                _O_WRONLY | _O_BINARY);
        if (fd_ < 0) {
            delete_by_handle(opened.handle);
            ::CloseHandle(opened.handle);
            throw FileError{job.target, "cannot create a file in the folder: too many open files"};
        }
        temporary_ = std::move(name);
        return;
    }
    throw FileError{job.target, "cannot create a file in the folder: no free temporary name"};
}

OutputFile::~OutputFile() {
    if (fd_ < 0) return;
    delete_by_handle(handle_of(fd_));
    ::_close(fd_);
}

void OutputFile::commit() {
    // The source's dates and attributes (but read-only, which would bar the rename).
    win32::Facts facts;
    const win32::Opened source = open_as_found(job_, FILE_READ_ATTRIBUTES, facts);
    FILE_BASIC_INFO dates{};
    const bool read =
        ::GetFileInformationByHandleEx(source.handle, FileBasicInfo, &dates, sizeof dates) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(source.handle);
    if (!read) throw win32::failure(job_.target, "cannot set the dates", error);
    dates.ChangeTime.QuadPart = 0; // the system's own
    dates.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (dates.FileAttributes == 0) dates.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (::SetFileInformationByHandle(handle_of(fd_), FileBasicInfo, &dates, sizeof dates) == 0)
        throw win32::failure(job_.target, "cannot set the dates", ::GetLastError());
    if (batch_ != nullptr) {
        batch_->add(std::exchange(fd_, -1), std::move(temporary_), folder_fd_, job_);
        return;
    }
    put_in_place();
}

void OutputFile::put_in_place() {
    DWORD error = 0;
    if (!win32::rename_by_handle(handle_of(fd_), win32::folder_handle(folder_fd_), job_.target_name,
                                 true, error))
        throw win32::failure(job_.target, "cannot replace", error);
    temporary_.clear();
    if (::_close(std::exchange(fd_, -1)) != 0) throw FileError{job_.target, "cannot write", errno};
}

void ReplacementBatch::add(int fd, std::string temporary, int folder_fd, const Job& job) {
    pending_.push_back({fd, std::move(temporary), folder_fd, &job, 0, {}, false});
    bytes_ += job.size;
}

void ReplacementBatch::finish(const Finished& finished) {
    // Each output on the disk before any of them replaces its file: a power cut leaves each file
    // old or new, never empty.
    std::vector<DWORD> flushed(pending_.size(), 0);
    for (std::size_t n = 0; n < pending_.size(); ++n)
        if (::FlushFileBuffers(handle_of(pending_[n].fd)) == 0) flushed[n] = ::GetLastError();
    for (std::size_t n = 0; n < pending_.size(); ++n) {
        Pending& each = pending_[n];
        FileResult result = each.result;
        const Job& job = *each.job;
        const auto failed = [&result](const FileError& error) {
            result.status = Status::failed;
            result.error = message_of(error);
        };
        DWORD error = 0;
        win32::Facts facts;
        if (flushed[n] != 0) {
            failed(win32::failure(job.source, "cannot write", flushed[n]));
        } else {
            try {
                ::CloseHandle(open_as_found(job, FILE_READ_ATTRIBUTES, facts).handle);
                if (win32::rename_by_handle(handle_of(each.fd),
                                            win32::folder_handle(each.folder_fd), job.target_name,
                                            true, error))
                    each.temporary.clear();
                else
                    failed(win32::failure(job.source, "cannot replace", error));
            } catch (const FileError&) {
                failed({job.source, "changed while it was converted, left alone"});
            }
        }
        if (!each.temporary.empty()) delete_by_handle(handle_of(each.fd));
        ::_close(each.fd);
        each.fd = -1;
        finished(job, result);
    }
    pending_.clear();
    bytes_ = 0;
}

void ReplacementBatch::discard() {
    for (Pending& each : pending_) {
        if (each.fd < 0) continue;
        delete_by_handle(handle_of(each.fd));
        ::_close(each.fd);
    }
    pending_.clear();
    bytes_ = 0;
}

// The walk on Windows makes no link jobs (links are not made again in DEST there).
FileResult make_link(const Job& job) {
    FileResult result;
    result.error = message_of({job.source, "a link, not made again on Windows"});
    return result;
}

} // namespace tree
