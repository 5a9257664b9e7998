#include "tree/output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace tree {

namespace {

bool same_file(const struct stat& a, const Job& job) {
    return a.st_dev == job.device && a.st_ino == job.inode;
}

std::string random_temporary_name() {
    std::array<unsigned char, temporary_tag_length> tag{};
    std::size_t got = 0;
    while (got < tag.size()) {
        const ssize_t n = ::getrandom(tag.data() + got, tag.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return temporary_name(tag);
}

// A lock on the whole file, by open file description: a cleanup takes a shared one, a run
// writing the file an exclusive one, so neither removes what the other still holds.
bool lock_file(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool names_file(int folder_fd, const std::string& name, int fd) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// A new temporary file in the folder, locked; -1 with errno set where it cannot be made.
int create_temporary(int folder_fd, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = random_temporary_name();
        const int fd = ::openat(folder_fd, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Made and locked, and still under its name: another run's cleanup may have taken it
        // between the two.
        if (lock_file(fd, F_WRLCK) && names_file(folder_fd, name, fd)) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

// Unnamed files are linked in by their handle where the runner may (AT_EMPTY_PATH needs a
// privilege), else through /proc.
bool unnamed_files_usable() {
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
    return usable;
}

int link_in(int fd, int folder_fd, const char* name) {
    static std::atomic<bool> by_handle{true};
    if (by_handle.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", folder_fd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return -1;
        by_handle.store(false, std::memory_order_relaxed);
    }
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, proc_path.c_str(), folder_fd, name, AT_SYMLINK_FOLLOW);
}

void close_checked(int fd, const std::string& path) {
    if (::close(fd) != 0 && errno != EINTR) throw FileError{path, "cannot write", errno};
}

} // namespace

void remove_leftover_temporaries(int folder_fd, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!is_temporary_name(name)) continue;
        struct stat status {};
        if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        const int fd = ::openat(folder_fd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        if (lock_file(fd, F_RDLCK) && names_file(folder_fd, name, fd))
            ::unlinkat(folder_fd, name.c_str(), 0);
        ::close(fd);
    }
}

int open_source(const Job& job, struct stat& status) {
    int folder_fd = -1;
    try {
        folder_fd = job.source_folder->handle();
    } catch (const FileError& error) {
        throw FileError{job.source, "cannot open: " + message_of(error)};
    }
    const int fd = ::openat(folder_fd, job.source_name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) throw FileError{job.source, "a symbolic link now, left alone"};
        throw FileError{job.source, "cannot open", errno};
    }
    if (::fstat(fd, &status) != 0) {
        const int number = errno;
        ::close(fd);
        throw FileError{job.source, "cannot read", number};
    }
    if (!S_ISREG(status.st_mode) || !same_file(status, job)) {
        ::close(fd);
        throw FileError{job.source, "changed since its folder was read, left alone"};
    }
    return fd;
}

OutputFile::OutputFile(const Job& job, const struct stat& source, ReplacementBatch* batch)
    : job_(job), source_(source), batch_(batch) {
    folder_fd_ = folder_handle(job.target_folder, job.target);
    const mode_t mode = source.st_mode & 0777; // less the umask, as cp gives new files
    // Unnamed where it can be: whether the target is there shows when the output is linked in
    // (a look for it now would take the folder's lock against the other files' links).
    if (batch_ == nullptr && unnamed_files_usable()) {
        fd_ = ::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd_ >= 0) return;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw FileError{job.target, "cannot create a file in the folder", errno};
    }
    // In place the temporary is the owner's alone until it has the file's owner and mode.
    fd_ = create_temporary(folder_fd_, batch_ != nullptr ? 0600 : mode, temporary_);
    if (fd_ < 0) throw FileError{job.target, "cannot create a file in the folder", errno};
}

OutputFile::~OutputFile() {
    if (fd_ < 0) return;
    if (!temporary_.empty()) ::unlinkat(folder_fd_, temporary_.c_str(), 0);
    ::close(fd_);
}

void OutputFile::commit() {
    if (batch_ != nullptr) {
        // The owner and group where the runner may give them (root: always; a user: a group of
        // theirs), then the mode, without setuid, setgid and sticky.
        const bool owner_kept = ::fchown(fd_, source_.st_uid, source_.st_gid) == 0 ||
                                ::fchown(fd_, static_cast<uid_t>(-1), source_.st_gid) == 0;
        static_cast<void>(owner_kept); // else the runner's own, as any file they write
        if (::fchmod(fd_, source_.st_mode & 0777) != 0)
            throw FileError{job_.target, "cannot set the mode", errno};
    }
    const struct timespec dates[2] = {source_.st_atim, source_.st_mtim};
    if (::futimens(fd_, dates) != 0) throw FileError{job_.target, "cannot set the dates", errno};
    if (batch_ != nullptr) {
        // Its writing to the disk begins now, while the next files convert: the batch's flush
        // then waits for little more than the last of them.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        batch_->add(std::exchange(fd_, -1), std::move(temporary_), folder_fd_, job_);
        return;
    }
    put_in_place();
}

void OutputFile::put_in_place() {
    if (temporary_.empty()) {
        if (link_in(fd_, folder_fd_, job_.target_name.c_str()) == 0) {
            close_checked(std::exchange(fd_, -1), job_.target);
            return;
        }
        if (errno != EEXIST) throw FileError{job_.target, "cannot write", errno};
        // Made meanwhile by another run: linked in under a temporary name, renamed over it.
        if (!lock_file(fd_, F_WRLCK)) throw FileError{job_.target, "cannot write", errno};
        for (int attempt = 0; temporary_.empty(); ++attempt) {
            std::string name = random_temporary_name();
            if (link_in(fd_, folder_fd_, name.c_str()) == 0)
                temporary_ = std::move(name);
            else if (errno != EEXIST || attempt == 100)
                throw FileError{job_.target, "cannot write", errno};
        }
    }
    if (::renameat(folder_fd_, temporary_.c_str(), folder_fd_, job_.target_name.c_str()) != 0)
        throw FileError{job_.target, "cannot replace", errno};
    temporary_.clear();
    close_checked(std::exchange(fd_, -1), job_.target);
}

namespace {

// A file of the batch that was not put in place: its counts stay, its status is the failure.
void failed(FileResult& result, const FileError& error) {
    result.status = Status::failed;
    result.error = message_of(error);
}

// The syncfs calls of all workers: one begun after an output was whole has it on the disk once
// it has returned without an error.
class SharedFlush {
  public:
    std::uint64_t begun() const { return begun_.load(); }
    // Flushes the file system of `fd` unless a syncfs begun after `whole_at` has done so.
    int flush(int fd, dev_t device, std::uint64_t whole_at) {
        const std::lock_guard lock(mutex_);
        const auto done = std::find_if(done_.begin(), done_.end(),
                                       [device](const auto& each) { return each.first == device; });
        if (done != done_.end() && done->second > whole_at) return 0;
        const std::uint64_t mine = ++begun_;
        if (::syncfs(fd) != 0) return errno;
        if (done != done_.end())
            done->second = mine;
        else
            done_.emplace_back(device, mine);
        return 0;
    }

  private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> begun_{0};
    std::vector<std::pair<dev_t, std::uint64_t>> done_; // the last syncfs done on each device
};

SharedFlush shared_flush;

} // namespace

void ReplacementBatch::add(int fd, std::string temporary, int folder_fd, const Job& job) {
    pending_.push_back(
        {fd, std::move(temporary), folder_fd, &job, shared_flush.begun(), {}, false});
    bytes_ += job.size;
}

void ReplacementBatch::finish(const Finished& finished) {
    // One syncfs for the outputs on each file system where there are several; an fdatasync for
    // a file alone on its own.
    std::vector<dev_t> devices(pending_.size());
    for (std::size_t n = 0; n < pending_.size(); ++n) {
        struct stat status {};
        devices[n] = ::fstat(pending_[n].fd, &status) == 0 ? status.st_dev : 0;
    }
    std::vector<int> flushed(pending_.size(), -1); // the error number of the flush, 0: flushed
    for (std::size_t n = 0; n < pending_.size(); ++n) {
        if (flushed[n] != -1) continue;
        const auto same =
            std::count(devices.begin() + static_cast<std::ptrdiff_t>(n), devices.end(), devices[n]);
        std::uint64_t whole_at = 0;
        for (std::size_t m = n; m < pending_.size(); ++m)
            if (devices[m] == devices[n]) whole_at = std::max(whole_at, pending_[m].whole_at);
        const int number = same > 1 ? shared_flush.flush(pending_[n].fd, devices[n], whole_at)
                           : ::fdatasync(pending_[n].fd) == 0 ? 0
                                                              : errno;
        for (std::size_t m = n; m < pending_.size(); ++m)
            if (devices[m] == devices[n] && (same > 1 || m == n)) flushed[m] = number;
    }
    for (std::size_t n = 0; n < pending_.size(); ++n) {
        Pending& each = pending_[n];
        FileResult result = each.result;
        const Job& job = *each.job;
        struct stat now {};
        if (flushed[n] != 0) {
            failed(result, {job.source, "cannot write", flushed[n]});
        } else if (::fstatat(each.folder_fd, job.target_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) !=
                       0 ||
                   !same_file(now, job)) {
            failed(result, {job.source, "changed while it was converted, left alone"});
        } else if (::renameat(each.folder_fd, each.temporary.c_str(), each.folder_fd,
                              job.target_name.c_str()) != 0) {
            failed(result, {job.source, "cannot replace", errno});
        } else {
            each.temporary.clear();
        }
        if (!each.temporary.empty()) ::unlinkat(each.folder_fd, each.temporary.c_str(), 0);
        ::close(each.fd);
        each.fd = -1;
        finished(job, result);
    }
    pending_.clear();
    bytes_ = 0;
}

void ReplacementBatch::discard() {
    for (Pending& each : pending_) {
        if (each.fd < 0) continue;
        ::unlinkat(each.folder_fd, each.temporary.c_str(), 0);
        ::close(each.fd);
    }
    pending_.clear();
    bytes_ = 0;
}

FileResult make_link(const Job& job) {
    FileResult result;
    try {
        int source_folder = -1;
        try {
            source_folder = job.source_folder->handle();
        } catch (const FileError& error) {
            throw FileError{job.source, "cannot open: " + message_of(error)};
        }
        struct stat status {};
        if (::fstatat(source_folder, job.source_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            throw FileError{job.source, "cannot open", errno};
        if (!S_ISLNK(status.st_mode) || !same_file(status, job))
            throw FileError{job.source, "changed since its folder was read, left alone"};
        std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
        for (;;) {
            const ssize_t got =
                ::readlinkat(source_folder, job.source_name.c_str(), text.data(), text.size());
            if (got < 0) throw FileError{job.source, "cannot read", errno};
            if (static_cast<std::size_t>(got) < text.size()) {
                text.resize(static_cast<std::size_t>(got));
                break;
            }
            text.resize(text.size() * 2);
        }
        const int folder = folder_handle(job.target_folder, job.target);
        if (::symlinkat(text.c_str(), folder, job.target_name.c_str()) != 0) {
            if (errno != EEXIST) throw FileError{job.target, "cannot create the link", errno};
            std::string temporary;
            for (int attempt = 0; temporary.empty(); ++attempt) {
                std::string name = random_temporary_name();
                if (::symlinkat(text.c_str(), folder, name.c_str()) == 0)
                    temporary = std::move(name);
                else if (errno != EEXIST || attempt == 100)
                    throw FileError{job.target, "cannot create the link", errno};
            }
            if (::renameat(folder, temporary.c_str(), folder, job.target_name.c_str()) != 0) {
                const int number = errno;
                ::unlinkat(folder, temporary.c_str(), 0);
                throw FileError{job.target, "cannot replace", number};
            }
        }
        const struct timespec dates[2] = {status.st_atim, status.st_mtim};
        if (::utimensat(folder, job.target_name.c_str(), dates, AT_SYMLINK_NOFOLLOW) != 0)
            throw FileError{job.target, "cannot set the dates", errno};
        result.status = Status::linked;
        result.stats.bytes_in = result.stats.bytes_out = text.size();
    } catch (const FileError& error) {
        result.status = Status::failed;
        result.error = message_of(error);
    }
    return result;
}

} // namespace tree
