// The services over POSIX: the console on file descriptors 0 and 1, the files of drive C:. The
// calls themselves; the handle table and the terminals are in posix_handles.*, the names of
// drive C: in local_drive.*; the read-ahead and gathered output are the buffers every host
// shares (buffers.*), over the host's part given here.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "platform/buffers.hpp"
#include "platform/local_drive.hpp"
#include "platform/posix_calls.hpp"
#include "platform/posix_handles.hpp"
#include "platform/posix_services.hpp"
#include "platform/services.hpp"

namespace platform {

namespace {

using namespace posix;

// MS-DOS's extended error code of a plain access denial.
constexpr std::uint8_t extended_access_denied = 0x05;

// SIGTERM and SIGHUP end the run as they would end a program that wrote its blocks directly:
// the output held for regular files is written out first, and the terminals given back.
void end_on_signal(int signal_number);
class PosixServices;
// The services whose handler ends the run: those that set it up (the program's own; a test's).
PosixServices* running_services = nullptr;

bool is_null_device(const struct stat& status) {
    struct stat null;
    return S_ISCHR(status.st_mode) && ::stat("/dev/null", &null) == 0 &&
           null.st_rdev == status.st_rdev;
}

FileIdentity identity_of_any(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            true};
}
// Only regular files: two spellings of one of them must not be opened against each other.
FileIdentity identity_of(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return {};
    return identity_of_any(status);
}

// The handle table as the services' own calls reach it. The reads and writes that the windows
// meet (Services::read() and write(), take(), hand_over()) move only reading_.next and
// writing_.next; every call of the services must take that progress into the states of the
// windows' handles before it looks at any state. Here that is not left to each call: the table
// is private to this class, and handles(), the only way to it, settles the windows first.
class SettledHandles : public BufferedServices {
  protected:
    HandleTable& handles() {
        settle_windows();
        return table_;
    }
    // The state of a descriptor in the table, or nullptr.
    HandleState* tracked(Handle handle) { return handles().find(handle); }

  public:
    // From the handler of a signal that ends the run: the one reader of the table that does not
    // settle the windows, since it may have interrupted a call that is changing the states. It
    // is async-signal-safe: it only reads the states and writes. Only regular files: a pipe may
    // block for good.
    void write_out_for_signal() {
        const std::span<HandleState, most_handles> states = table_.all();
        for (int fd = 0; fd < most_handles; ++fd) {
            const HandleState& state = states[static_cast<std::size_t>(fd)];
            if (!state.open || state.output.kind != GatheredOutput::Kind::vouched ||
                state.buffer.data == nullptr)
                continue;
            const std::size_t held =
                writing_.handle == fd ? static_cast<std::size_t>(writing_.next - state.buffer.data)
                                      : state.output.held;
            int error = 0;
            write_fully(fd, state.buffer.data, held, error);
        }
    }

  protected:
    // The run-time library calls the services only between its conversions into the write
    // room: once the windows are settled, all it converted there is handed over.
    void windows_settled() override { stop_deferring(); }

    // The buffers as they stand, not settled: what settling the windows works on.
    Buffers buffers_of(Handle handle) override {
        HandleState* state = table_.find(handle);
        if (state == nullptr) return {};
        return {&state->buffer, &state->input, &state->output, state->console_output};
    }

  private:
    HandleTable& table_ = handle_table;
};

class PosixServices final : public SettledHandles {
  public:
    PosixServices(int argc, char** argv, FileIdentity closed_streams)
        : argc_(argc), argv_(argv), closed_streams_(closed_streams) {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            file_size_limit_ = static_cast<std::uint64_t>(limit.rlim_cur);
        struct stat status;
        if (::fstat(STDOUT_FILENO, &status) == 0) {
            stdout_identity_ = identity_of_any(status);
            stdout_may_be_terminal_ = S_ISCHR(status.st_mode);
        }
    }

    // Formed when asked for, during the run, where a lack of memory for it can be reported.
    std::string command_tail() override {
        std::string tail;
        for (int i = 1; i < argc_; ++i) {
            if (i > 1) tail.push_back(' ');
            tail.append(argv_[i]);
        }
        return tail;
    }

    // Only a character device can be a terminal.
    bool stdout_is_console() override {
        return stdout_may_be_terminal_ && ::isatty(STDOUT_FILENO) == 1;
    }
    bool stdin_is_console() override { return stdin_is_terminal(); }

    void ignore_keyboard_interrupts() override {
        running_services = this;
        // Setting a disposition of a valid signal number cannot fail.
        (void)::signal(SIGINT, SIG_IGN);
        (void)::signal(SIGQUIT, SIG_IGN);
        (void)::signal(SIGPIPE, SIG_IGN);
        (void)::signal(SIGXFSZ, SIG_IGN);
        for (int signal_number : {SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = end_on_signal;
            sigemptyset(&action.sa_mask);
            sigaddset(&action.sa_mask, SIGTERM);
            sigaddset(&action.sa_mask, SIGHUP);
            ::sigaction(signal_number, &action, nullptr);
        }
        // A run in the background leaves the terminal alone: changing it would stop the job.
        // Input that is no terminal has no foreground to ask about.
        if (!stdin_is_terminal()) return;
        const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
        if (foreground < 0 || foreground != ::getpgrp()) return;
        save_terminal_turning_break_checking_off();
    }

    void restore_break_checking() override { restore_saved_terminal(); }

    void write_console(std::span<const std::uint8_t> bytes) override {
        // Converted text handed over before this line comes before it.
        const std::span<HandleState, most_handles> states = handles().all();
        for (int fd = 0; fd < most_handles; ++fd) {
            const HandleState& state = states[static_cast<std::size_t>(fd)];
            if (state.open && state.console_stream) write_out_before_console(fd);
        }
        int error = 0;
        write_fully(console_descriptor(), bytes.data(), bytes.size(), error); // never fails
    }

    void pause() override {
        const timespec delay{0, 50'000'000};
        ::nanosleep(&delay, nullptr);
    }

    void discard_keyboard_input() override { ::tcflush(STDIN_FILENO, TCIFLUSH); }

    void wait_for_key() override {
        struct termios before;
        const bool terminal = ::tcgetattr(STDIN_FILENO, &before) == 0;
        if (terminal) {
            struct termios raw = before;
            raw.c_lflag &= ~tcflag_t{ICANON | ECHO | ISIG};
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        std::uint8_t key;
        // The key itself is not wanted: only that one was pressed (or that input ended).
        (void)again_if_interrupted([&] { return ::read(STDIN_FILENO, &key, 1); });
        if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
    }

    void* allocate(std::size_t bytes) override { return std::malloc(bytes); }
    void release(void* block) override { std::free(block); }

    std::uint8_t current_drive() override { return host_drive; }

    // Drive C: is there when the host can tell the free space of its root. Only that it can is
    // of use, and once it could, the drive stays there for the run: the host is asked once.
    Result<Done> free_space(std::uint8_t drive) override {
        if (drive != host_drive) return failure<Done>(Fault::no_such_unit);
        struct statvfs status;
        if (!root_answered_ && ::statvfs("/", &status) != 0)
            return failure<Done>(Fault::no_such_unit);
        root_answered_ = true;
        return {};
    }

    Result<std::string> current_directory(std::uint8_t drive) override {
        if (drive != host_drive) return failure<std::string>(Fault::no_such_unit);
        return drive_.dos_current_directory();
    }

    Result<Handle> open(std::string_view qualified, Access access) override {
        HostName host = drive_.look_up(qualified);
        if (host.fault != Fault::none) return failure<Handle>(host.fault);
        switch (host.kind) {
        case HostName::Kind::null_device:
            return adopt(::open("/dev/null", flags(access)), access, Opened::null_device);
        case HostName::Kind::console: return console(access);
        case HostName::Kind::file: break;
        }
        // For writing, the open asks as a shell's redirection does, with the create flag, so
        // that the kernel's rules for shared directories (protected_regular,
        // protected_symlinks) apply alike.
        const int open_flags = flags(access) | (access == Access::write ? O_CREAT : 0);
        int fd = -1;
        if (host.absent)
            errno = ENOENT; // what the open of a name that has no entry gives
        else
            fd = ::open(host.path.c_str(), open_flags, 0666);
        if (fd < 0) {
            const int error = errno;
            drive_.keep(qualified, std::move(host)); // for the create that may follow
            return errno_failure<Handle>(error);
        }
        struct stat status;
        const bool known = ::fstat(fd, &status) == 0;
        if (known && S_ISDIR(status.st_mode)) {
            ::close(fd);
            return failure<Handle>(Fault::access_denied);
        }
        if (known && closed_streams_.known && identity_of_any(status) == closed_streams_) {
            ::close(fd);
            return failure<Handle>(Fault::device_failure); // a closed standard stream, by name
        }
        drive_.keep(qualified, std::move(host));
        return adopt(fd, access, Opened::file, known ? &status : nullptr);
    }

    Result<Handle> create(std::string_view qualified) override {
        HostName host = drive_.look_up(qualified);
        if (host.fault != Fault::none) return failure<Handle>(host.fault);
        if (host.kind != HostName::Kind::file) {
            drive_.keep(qualified, std::move(host));
            return open(qualified, Access::write);
        }
        const int fd =
            ::open(host.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            const int error = errno;
            // Another program made an entry there meanwhile: the lookup is not kept, so the
            // next open asks the host again.
            if (error == EEXIST) return failure<Handle>(Fault::file_exists);
            if (error == ENOSPC || error == EDQUOT)
                return failure<Handle>(Fault::access_denied, no_directory_entry);
            // A refused create always has its extended code here: 0 would mean there is none,
            // which the run-time library takes for a full directory.
            if (fault_of_errno(error) == Fault::access_denied && error != ETXTBSY)
                return failure<Handle>(Fault::access_denied, extended_access_denied);
            return errno_failure<Handle>(error);
        }
        drive_.note_created(host.path);
        // The name now has an entry, of a status still to be asked.
        host.absent = false;
        host.entry_known = false;
        drive_.keep(qualified, std::move(host));
        return adopt(fd, Access::write, Opened::file, nullptr);
    }

    Result<Handle> open_device(NamedDevice device, Access access) override {
        switch (device) {
        case NamedDevice::keyboard: return console(Access::read);
        case NamedDevice::screen:
        case NamedDevice::console: return console(Access::write);
        case NamedDevice::com1: return open_port("/dev/ttyS0", access);
        case NamedDevice::com2: return open_port("/dev/ttyS1", access);
        case NamedDevice::lpt1: return open_port("/dev/lp0", access);
        case NamedDevice::lpt2: return open_port("/dev/lp1", access);
        case NamedDevice::lpt3: return open_port("/dev/lp2", access);
        }
        return failure<Handle>(Fault::no_such_unit);
    }

    Result<Done> close(Handle handle) override {
        Result<Done> outcome;
        if (HandleState* state = tracked(handle)) {
            outcome = close_buffers(handle);
            if (state->raw) ::tcsetattr(handle, TCSANOW, &state->settings);
            *state = HandleState{};
        }
        if (::close(handle) != 0 && errno != EINTR && outcome.ok()) {
            // A file system that writes at the close (NFS, a quota) refuses it so when full.
            if (errno == ENOSPC || errno == EDQUOT) return failure<Done>(Fault::short_write);
            return errno_failure<Done>(errno);
        }
        return outcome;
    }

    Result<DeviceInfo> device_info(Handle handle) override {
        const HandleState* state = tracked(handle);
        if (state != nullptr && state->forced_character)
            return {DeviceInfo{true, state->console_output}};
        if (state != nullptr && state->status_known)
            return {DeviceInfo{state->type == S_IFCHR, false}};
        struct stat status;
        if (::fstat(handle, &status) != 0) return errno_failure<DeviceInfo>(errno);
        return {DeviceInfo{S_ISCHR(status.st_mode), false}};
    }

    // A terminal named as a file passes its bytes unchanged while it is open; the program's own
    // console stays as the user set it.
    Result<Done> set_raw(Handle handle) override {
        HandleState* state = tracked(handle);
        if (state == nullptr || state->program_console || !may_be_terminal(*state) ||
            ::isatty(handle) != 1)
            return {};
        return switch_to_raw(handle, *state);
    }

    FileIdentity identity(std::string_view qualified) override {
        HostName host = drive_.look_up(qualified);
        FileIdentity found;
        if (host.fault == Fault::none && host.kind == HostName::Kind::file && !host.absent) {
            // The status the lookup saw is the file's own unless it is a symbolic link.
            struct stat status;
            if (host.entry_known && !S_ISLNK(host.entry.st_mode))
                found = identity_of(host.entry);
            else if (::stat(host.path.c_str(), &status) == 0)
                found = identity_of(status);
        }
        drive_.keep(qualified, std::move(host)); // for the open that follows
        return found;
    }

    // Open-file-description locks: other programs' opens see them, and so do this
    // program's other opens of the same file.
    Result<Done> lock(Handle handle, Access access) override {
        const HandleState* state = tracked(handle);
        if (state == nullptr || state->forced_character || !state->status_known ||
            state->type != S_IFREG)
            return {};
        struct flock region {};
        region.l_type = access == Access::read ? F_RDLCK : F_WRLCK;
        region.l_whence = SEEK_SET;
        if (again_if_interrupted([&] { return ::fcntl(handle, F_OFD_SETLK, &region); }) != 0 &&
            (errno == EAGAIN || errno == EACCES))
            return failure<Done>(Fault::access_denied, sharing_violation);
        // Otherwise locked, or a file system without such locks: the file is used unshared.
        return {};
    }

    // A standard stream has the identity of the file it is, so that the file cannot be
    // opened against it under its name.
    FileIdentity identity(Handle handle) override {
        const HandleState* state = tracked(handle);
        if (state != nullptr && state->status_known)
            return state->type == S_IFREG ? state->file : FileIdentity{};
        struct stat status;
        if (::fstat(handle, &status) != 0) return {};
        return identity_of(status);
    }

  protected:
    // A lookup kept is forgotten at every read and write (LastLookup). After each read and
    // write the run-time library may convert into the write room, up to its next call of the
    // services: a signal that ends the run waits for that call.
    Result<std::size_t> serve_read(Handle handle, std::span<std::uint8_t> into) override {
        drive_.forget_last_lookup();
        const auto got = BufferedServices::serve_read(handle, into);
        if (writing_.handle >= 0) defer_ending();
        return got;
    }
    Result<std::size_t> serve_write(Handle handle, std::span<const std::uint8_t> bytes) override {
        drive_.forget_last_lookup();
        const auto written = BufferedServices::serve_write(handle, bytes);
        if (writing_.handle >= 0) defer_ending();
        return written;
    }

    Result<std::size_t> host_read(Handle handle, std::span<std::uint8_t> into) override {
        return posix::host_read(handle, into);
    }

    HostWrite host_write(Handle handle, std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) {
            const auto cut_done = cut(handle);
            return {0, cut_done.fault, cut_done.extended};
        }
        int error = 0;
        const std::size_t written = write_fully(handle, bytes.data(), bytes.size(), error);
        if (written == bytes.size()) return {written};
        if (no_room(error)) return {written, Fault::none, 0, true};
        const auto refused = errno_failure<std::size_t>(error);
        return {written, refused.fault, refused.extended};
    }

    // A file system that tells no size tells no free space either.
    std::optional<std::uint64_t> host_free_space(Handle handle) override {
        struct statvfs disk;
        if (::fstatvfs(handle, &disk) != 0 || disk.f_blocks == 0) return std::nullopt;
        return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    }

    std::optional<std::uint64_t> host_size_room(Handle handle) override {
        if (!file_size_limit_) return std::nullopt;
        const HandleState* state = tracked(handle);
        off_t position = -1;
        struct stat status;
        if (state != nullptr && !state->appends)
            position = ::lseek(handle, 0, SEEK_CUR);
        else if (::fstat(handle, &status) == 0)
            position = status.st_size;
        if (position < 0 || static_cast<std::uint64_t>(position) >= *file_size_limit_) return 0;
        return *file_size_limit_ - static_cast<std::uint64_t>(position);
    }

    void host_seek_back(Handle handle, std::size_t back) override {
        ::lseek(handle, -static_cast<off_t>(back), SEEK_CUR);
    }

    // A signal that ends the run writes out what is held for a regular file; it waits until
    // the write-out is done and counted. (A regular file's writes do not block.)
    void write_out_begins(Handle, const GatheredOutput& output) override {
        write_out_deferred_ = output.kind == GatheredOutput::Kind::vouched;
        if (write_out_deferred_) defer_ending();
    }
    void write_out_ends(Handle, const GatheredOutput&) override {
        if (std::exchange(write_out_deferred_, false)) stop_deferring();
    }

  private:
    // How a descriptor came to be: opened by name, the null device or one of the ports opened
    // by the services, or a duplicate of a standard stream, which carries the caller's flags.
    enum class Opened : std::uint8_t { file, null_device, standard_stream, port };

    static int flags(Access access) {
        return (access == Access::read ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY;
    }

    Result<Handle> console(Access access) {
        if (access == Access::read)
            return adopt(::dup(STDIN_FILENO), access, Opened::standard_stream);
        auto adopted = adopt(::dup(STDOUT_FILENO), access, Opened::standard_stream);
        if (HandleState* state = adopted.ok() ? tracked(adopted.value) : nullptr) {
            state->console_output = true;
            state->console_stream = true;
        }
        return adopted;
    }

    // Takes `fd` into the table; `seen` is its status when the caller has asked for it already.
    Result<Handle> adopt(int fd, Access access, Opened opened, const struct stat* seen = nullptr) {
        if (fd < 0) return errno_failure<Handle>(errno);
        if (fd >= most_handles) {
            ::close(fd);
            return failure<Handle>(Fault::too_many_open_files);
        }
        HandleState& state = handles().adopt(fd);
        state.program_console = opened == Opened::null_device || opened == Opened::standard_stream;
        state.forced_character = opened != Opened::file;
        struct stat asked;
        if (seen == nullptr && ::fstat(fd, &asked) == 0) seen = &asked;
        const bool known = seen != nullptr;
        if (known) {
            state.status_known = true;
            state.type = seen->st_mode & S_IFMT;
            state.file = identity_of_any(*seen);
        }
        const bool terminal = may_be_terminal(state) && ::isatty(fd) == 1;
        if (access == Access::write) {
            state.console_stream = known && state.file == stdout_identity_;
            // The services open without O_APPEND; only a standard stream may have it, and only
            // a standard stream may be open for reading alone (a closed one, replaced).
            const int status_flags = opened == Opened::standard_stream ? ::fcntl(fd, F_GETFL) : 0;
            state.appends = (status_flags & O_APPEND) != 0;
            const bool writable = opened != Opened::standard_stream || status_flags < 0 ||
                                  (status_flags & O_ACCMODE) != O_RDONLY;
            // The named ports are never held: their failures show at the write that meets them.
            if (known && !terminal && opened != Opened::port && writable) {
                if (S_ISREG(seen->st_mode))
                    state.output.kind = GatheredOutput::Kind::vouched;
                else if (S_ISFIFO(seen->st_mode) || S_ISSOCK(seen->st_mode) ||
                         is_null_device(*seen))
                    state.output.kind = GatheredOutput::Kind::plain;
            }
        } else if (known && !terminal) {
            state.input.kind =
                S_ISREG(seen->st_mode) ? ReadAhead::Kind::exact : ReadAhead::Kind::plain;
        }
        return {fd};
    }

    // Standard input stays what it was at the start, so whether it is a terminal is asked once.
    bool stdin_is_terminal() {
        if (!stdin_terminal_) stdin_terminal_ = ::isatty(STDIN_FILENO) == 1;
        return *stdin_terminal_;
    }

    Result<Handle> open_port(const char* path, Access access) {
        const int fd = ::open(path, flags(access) | O_NONBLOCK);
        if (fd < 0) return failure<Handle>(Fault::no_such_unit);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        auto adopted = adopt(fd, access, Opened::port);
        // A serial port passes its bytes unchanged; one that cannot be switched stays as it is.
        if (adopted.ok() && ::isatty(fd) == 1) (void)switch_to_raw(fd, *tracked(fd));
        return adopted;
    }

    // Console text never goes into a file the run reads: where standard output is one (the
    // input, appended to), it goes to standard error.
    int console_descriptor() {
        for (const HandleState& state : handles().all())
            if (state.open && state.status_known && state.type == S_IFREG &&
                !state.console_stream && state.file == stdout_identity_)
                return STDERR_FILENO;
        return STDOUT_FILENO;
    }

    // A write of nothing cuts a file at its current position; only regular files have one.
    static Result<std::size_t> cut(Handle handle) {
        struct stat status;
        if (::fstat(handle, &status) != 0) return errno_failure<std::size_t>(errno);
        if (!S_ISREG(status.st_mode)) return {0};
        const off_t at = ::lseek(handle, 0, SEEK_CUR);
        if (at < 0) return errno_failure<std::size_t>(errno);
        // A file that already ends there is left alone: on ext4 a cut followed by a close
        // forces every page written after it out to the disk at the close.
        if (status.st_size != at && ::ftruncate(handle, at) != 0)
            return errno_failure<std::size_t>(errno);
        return {0};
    }

    int argc_;
    char** argv_;
    std::optional<std::uint64_t> file_size_limit_;
    FileIdentity stdout_identity_;
    FileIdentity closed_streams_; // the pipe that stands for a closed standard input or output
    bool stdout_may_be_terminal_ = true; // false once its status shows no character device
    std::optional<bool> stdin_terminal_;
    bool root_answered_ = false; // the host has told the free space of drive C:'s root
    LocalDrive drive_;           // the names of drive C:, with what the run has learned of them
    bool write_out_deferred_ = false; // a signal waits while held output is written out
};

void end_on_signal(int signal_number) {
    if (ending_deferred) {
        signal_waiting = signal_number;
        return;
    }
    end_run_on_signal(signal_number);
}

} // namespace

namespace posix {

void end_run_on_signal(int signal_number) {
    ending_deferred = 1; // a second signal meanwhile must not write the held bytes again
    if (running_services != nullptr) running_services->write_out_for_signal();
    give_terminals_back();
    // Neither can fail for the number of a signal being handled.
    (void)::signal(signal_number, SIG_DFL);
    (void)::raise(signal_number); // at once, or from the handler as soon as it returns
}

} // namespace posix

Services& system_services(int argc, char** argv) {
    // A descriptor 0, 1 or 2 closed by the caller would otherwise be taken by the first file
    // opened, and console reports would land in it. A closed standard input or output stays a
    // device that fails every transfer: the wrong end of a pipe of the run's own (the writing
    // end as input, the reading end as output). Both ends stay open for the run, so that the
    // pipe's names (/dev/stdout, /proc/self/fd/1) open at once, to be refused as that device.
    bool closed[3];
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        closed[fd] = ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (closed[fd] && ::open("/dev/null", O_RDWR) != fd) break;
    FileIdentity closed_streams;
    int ends[2];
    struct stat status;
    if ((closed[STDIN_FILENO] || closed[STDOUT_FILENO]) && ::pipe2(ends, O_CLOEXEC) == 0 &&
        ::fstat(ends[0], &status) == 0) {
        if (closed[STDIN_FILENO]) ::dup2(ends[1], STDIN_FILENO);
        if (closed[STDOUT_FILENO]) ::dup2(ends[0], STDOUT_FILENO);
        closed_streams = identity_of_any(status);
    }
    static PosixServices services(argc, argv, closed_streams);
    return services;
}

std::unique_ptr<Services> new_posix_services() {
    return std::make_unique<PosixServices>(0, nullptr, FileIdentity{});
}

void exit_process(int status) {
    std::exit(status);
}

} // namespace platform
