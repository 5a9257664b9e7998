// The services over POSIX: the console on file descriptors 0 and 1, the files of drive C:.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "platform/local_drive.hpp"
#include "platform/services.hpp"

namespace platform {

namespace {

// What a failed call's errno means to the program.
Fault fault_of_errno(int error) {
    switch (error) {
    case ENOENT: return Fault::file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Fault::path_not_found;
    case EMFILE:
    case ENFILE: return Fault::too_many_open_files;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return Fault::access_denied;
    case EROFS: return Fault::write_protected;
    case ENXIO:
    case ENODEV: return Fault::no_such_unit;
    case ENOMEDIUM: return Fault::drive_not_ready;
    case EMEDIUMTYPE: return Fault::unknown_medium;
    case EIO: return Fault::device_failure;
    default: return Fault::other;
    }
}

// MS-DOS's extended error code of a plain access denial.
constexpr std::uint8_t extended_access_denied = 0x05;

template <class T> Result<T> errno_failure(int error) {
    return failure<T>(fault_of_errno(error), error == ETXTBSY ? sharing_violation : 0);
}

// Terminal settings saved at start-up, given back at exit or when a signal ends the run.
struct termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;

void restore_terminal_and_die(int signal_number) {
    if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Reads of a regular file are served from a larger host read; each 512-byte request still
// sees what one read of the file at that position would give.
struct ReadAhead {
    static constexpr std::size_t size = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[size]};
    std::size_t position = 0;
    std::size_t length = 0;
};

struct HandleState {
    bool forced_character = false; // NUL, CON and the named devices
    bool console_output = false;
    std::unique_ptr<ReadAhead> read_ahead;
};

class PosixServices final : public Services {
  public:
    PosixServices(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // Formed when asked for, during the run, where a lack of memory for it can be reported.
    std::string command_tail() override {
        std::string tail;
        for (int i = 1; i < argc_; ++i) {
            if (i > 1) tail.push_back(' ');
            tail.append(argv_[i]);
        }
        return tail;
    }

    bool stdout_is_console() override { return ::isatty(STDOUT_FILENO) == 1; }
    bool stdin_is_console() override { return ::isatty(STDIN_FILENO) == 1; }

    void ignore_keyboard_interrupts() override {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
        // A run in the background leaves the terminal alone: changing it would stop the job.
        if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        terminal_saved = 1;
        for (int signal_number : {SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = restore_terminal_and_die;
            ::sigaction(signal_number, &action, nullptr);
        }
        struct termios quiet = saved_terminal;
        quiet.c_lflag &= ~ISIG; // break checking off
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }

    void restore_break_checking() override {
        if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    }

    void write_console(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return; // the console never fails the program
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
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
            raw.c_lflag &= ~(ICANON | ECHO | ISIG);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        std::uint8_t key;
        while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
        }
        if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
    }

    void* allocate(std::size_t bytes) override { return std::malloc(bytes); }
    void release(void* block) override { std::free(block); }

    std::uint8_t current_drive() override { return host_drive; }

    Result<Done> free_space(std::uint8_t drive) override {
        struct statvfs status;
        if (drive != host_drive || ::statvfs("/", &status) != 0)
            return failure<Done>(Fault::no_such_unit);
        return {};
    }

    Result<std::string> current_directory(std::uint8_t drive) override {
        if (drive != host_drive) return failure<std::string>(Fault::no_such_unit);
        return dos_current_directory();
    }

    Result<Handle> open(std::string_view qualified, Access access) override {
        const HostName host = host_name(qualified);
        if (host.fault != Fault::none) return failure<Handle>(host.fault);
        switch (host.kind) {
        case HostName::Kind::null_device:
            return adopt(::open("/dev/null", flags(access)), true, false);
        case HostName::Kind::console:
            return access == Access::read ? adopt(::dup(STDIN_FILENO), true, false)
                                          : adopt(::dup(STDOUT_FILENO), true, true);
        case HostName::Kind::file: break;
        }
        const int fd = ::open(host.path.c_str(), flags(access));
        if (fd < 0) return errno_failure<Handle>(errno);
        struct stat status;
        if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
            ::close(fd);
            return failure<Handle>(Fault::access_denied);
        }
        auto result = adopt(fd, false, false);
        if (access == Access::read && S_ISREG(status.st_mode))
            handles_[fd].read_ahead = std::make_unique<ReadAhead>();
        return result;
    }

    Result<Handle> create(std::string_view qualified) override {
        const HostName host = host_name(qualified);
        if (host.fault != Fault::none) return failure<Handle>(host.fault);
        if (host.kind != HostName::Kind::file) return open(qualified, Access::write);
        const int fd = ::open(host.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            const int error = errno;
            if (error == ENOSPC || error == EDQUOT)
                return failure<Handle>(Fault::access_denied, no_directory_entry);
            // A refused create always has its extended code here: 0 would mean there is none,
            // which the run-time library takes for a full directory.
            if (fault_of_errno(error) == Fault::access_denied && error != ETXTBSY)
                return failure<Handle>(Fault::access_denied, extended_access_denied);
            return errno_failure<Handle>(error);
        }
        return adopt(fd, false, false);
    }

    Result<Handle> open_device(NamedDevice device, Access access) override {
        switch (device) {
        case NamedDevice::keyboard: return adopt(::dup(STDIN_FILENO), true, false);
        case NamedDevice::screen:
        case NamedDevice::console: return adopt(::dup(STDOUT_FILENO), true, true);
        case NamedDevice::com1: return open_port("/dev/ttyS0", access);
        case NamedDevice::com2: return open_port("/dev/ttyS1", access);
        case NamedDevice::lpt1: return open_port("/dev/lp0", access);
        case NamedDevice::lpt2: return open_port("/dev/lp1", access);
        case NamedDevice::lpt3: return open_port("/dev/lp2", access);
        }
        return failure<Handle>(Fault::no_such_unit);
    }

    Result<Done> close(Handle handle) override {
        handles_.erase(handle);
        if (::close(handle) != 0 && errno != EINTR) return errno_failure<Done>(errno);
        return {};
    }

    Result<std::size_t> read(Handle handle, std::span<std::uint8_t> into) override {
        const auto state = handles_.find(handle);
        if (state == handles_.end() || !state->second.read_ahead) return host_read(handle, into);
        ReadAhead& ahead = *state->second.read_ahead;
        if (ahead.length - ahead.position < into.size()) {
            // Keep what is left and fill up behind it, so no request comes back short early.
            std::memmove(ahead.data.get(), ahead.data.get() + ahead.position,
                         ahead.length - ahead.position);
            ahead.length -= ahead.position;
            ahead.position = 0;
            while (ahead.length < into.size()) {
                const auto got = host_read(
                    handle, {ahead.data.get() + ahead.length, ReadAhead::size - ahead.length});
                if (!got.ok()) {
                    if (ahead.length != 0) break; // deliver what came first; the failure recurs
                    return got;
                }
                if (got.value == 0) break;
                ahead.length += got.value;
            }
        }
        const std::size_t count = std::min(into.size(), ahead.length - ahead.position);
        std::memcpy(into.data(), ahead.data.get() + ahead.position, count);
        ahead.position += count;
        return {count};
    }

    Result<std::size_t> write(Handle handle, std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) return cut(handle);
        while (true) {
            const ssize_t written = ::write(handle, bytes.data(), bytes.size());
            if (written >= 0) return {static_cast<std::size_t>(written)};
            const int error = errno;
            if (error == EINTR) continue;
            if (error == ENOSPC || error == EDQUOT || error == EFBIG) return {0};
            return errno_failure<std::size_t>(error);
        }
    }

    Result<DeviceInfo> device_info(Handle handle) override {
        const auto state = handles_.find(handle);
        if (state != handles_.end() && state->second.forced_character)
            return {DeviceInfo{true, state->second.console_output}};
        struct stat status;
        if (::fstat(handle, &status) != 0) return errno_failure<DeviceInfo>(errno);
        return {DeviceInfo{S_ISCHR(status.st_mode), false}};
    }

    Result<Done> set_raw(Handle) override { return {}; }

    FileIdentity identity(std::string_view qualified) override {
        const HostName host = host_name(qualified);
        struct stat status;
        if (host.fault != Fault::none || host.kind != HostName::Kind::file ||
            ::stat(host.path.c_str(), &status) != 0)
            return {};
        return identity_of(status);
    }

    FileIdentity identity(Handle handle) override {
        const auto state = handles_.find(handle);
        struct stat status;
        if ((state != handles_.end() && state->second.forced_character) ||
            ::fstat(handle, &status) != 0)
            return {};
        return identity_of(status);
    }

  private:
    static int flags(Access access) {
        return (access == Access::read ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY;
    }

    // Only regular files: two spellings of one of them must not be opened against each other.
    static FileIdentity identity_of(const struct stat& status) {
        if (!S_ISREG(status.st_mode)) return {};
        return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                true};
    }

    Result<Handle> adopt(int fd, bool forced_character, bool console_output) {
        if (fd < 0) return errno_failure<Handle>(errno);
        HandleState& state = handles_[fd];
        state = HandleState{};
        state.forced_character = forced_character;
        state.console_output = console_output;
        return {fd};
    }

    Result<Handle> open_port(const char* path, Access access) {
        const int fd = ::open(path, flags(access) | O_NONBLOCK);
        if (fd < 0) return failure<Handle>(Fault::no_such_unit);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return adopt(fd, true, false);
    }

    static Result<std::size_t> host_read(Handle handle, std::span<std::uint8_t> into) {
        while (true) {
            const ssize_t got = ::read(handle, into.data(), into.size());
            if (got >= 0) return {static_cast<std::size_t>(got)};
            if (errno != EINTR) return errno_failure<std::size_t>(errno);
        }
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
    std::map<Handle, HandleState> handles_;
};

} // namespace

Services& system_services(int argc, char** argv) {
    // A descriptor 0, 1 or 2 closed by the caller would otherwise be taken by the first file
    // opened, and console reports would land in it.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) break;
    static PosixServices services(argc, argv);
    return services;
}

void exit_process(int status) { std::exit(status); }

} // namespace platform
