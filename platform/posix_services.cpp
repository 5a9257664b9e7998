// The services over POSIX: the console on file descriptors 0 and 1, the files of drive C:.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/local_drive.hpp"
#include "platform/services.hpp"

namespace platform {

namespace {

// MS-DOS's extended error code of a plain access denial.
constexpr std::uint8_t extended_access_denied = 0x05;

template <class T> Result<T> errno_failure(int error) {
    return failure<T>(fault_of_errno(error), error == ETXTBSY ? sharing_violation : 0);
}

// Terminal settings saved at start-up, given back at exit or when a signal ends the run.
struct termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;

// How the services meet the calls on one handle. Output is gathered into one host write where
// every call's result stays what a direct write would give: always for a pipe, a socket or
// the null device; for a regular file only while the free space and the file-size limit vouch
// for the bytes held. Input that is not a terminal is read ahead.
enum class Gathering : std::uint8_t { none, plain, vouched };
enum class ReadingAhead : std::uint8_t { none, plain, exact };

struct HandleState {
    bool open = false;
    bool program_console = false; // CON, SCRN:, KYBD:, NUL: always a character device
    bool forced_character = false;
    bool console_output = false;
    bool console_stream = false; // the same open file as standard output
    bool appends = false;
    // What an open descriptor cannot change, from its status at adoption: its type, and which
    // file it is. Only its size is asked of the host again.
    bool status_known = false;
    mode_t type = 0; // the S_IFMT bits
    FileIdentity file;
    Gathering gathering = Gathering::none;
    ReadingAhead reading_ahead = ReadingAhead::none;
    volatile sig_atomic_t raw = 0; // switched to raw transfer; `settings` are the user's
    struct termios settings {};
    std::uint8_t* data = nullptr; // the buffer, window_margin bytes longer than `capacity`
    std::size_t capacity = 0;
    std::size_t passed = 0; // the bytes read into the buffer or written out of it so far
    // Read ahead exactly: the last host read found the end of the file behind the bytes that
    // the read delivered last. The program comes back for more at once, and the refill then
    // takes that end as its first answer instead of asking again.
    bool at_end = false;
    std::size_t begin = 0;       // read ahead: the unread bytes are begin to end
    std::size_t end = 0;         // gathered: the bytes held are 0 to end
    std::size_t room = 0;        // gathered: how many bytes from the start may be held
    Fault pending = Fault::none; // a refusal of held bytes, reported at the next call
    std::uint8_t pending_extended = 0;
};

// Descriptors above this are refused as too many open files: more than a run ever opens.
constexpr int most_handles = 256;
constinit HandleState handle_states[most_handles];

// The buffers' full sizes. Each buffer starts smaller, from the C library's heap rather than a
// mapping of its own, and grows to its full size once the handle has passed that many bytes
// through it. The read-ahead buffer starts small because a read fills it as far as the file
// goes, and each page it touches is a fresh one (a fault and its zeroing); a small one also
// fits where the heap has room already. The full size of gathered output is a multiple of the
// first, so that its writes start at file offsets that are multiples of it: writes that are
// not so aligned cost the page cache more (smaller folios).
constexpr std::size_t file_gathering = 256 * 1024;
constexpr std::size_t stream_gathering = 64 * 1024;
constexpr std::size_t read_ahead_size = 64 * 1024;
constexpr std::size_t first_read_ahead = 8 * 1024;
constexpr std::size_t first_gathering = 16 * 1024;
static_assert(file_gathering % first_gathering == 0 && stream_gathering % first_gathering == 0);
// Free space left aside for the file system's own blocks when it vouches for held bytes.
constexpr std::uint64_t free_space_margin = 1024 * 1024;

void give_terminals_back() {
    for (HandleState& state : handle_states)
        if (state.raw)
            ::tcsetattr(static_cast<int>(&state - handle_states), TCSANOW, &state.settings);
    if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

// SIGTERM and SIGHUP end the run as they would end a program that wrote its blocks directly:
// the output held for regular files is written out first, and the terminals given back.
void end_on_signal(int signal_number);

bool is_null_device(const struct stat& status) {
    struct stat null;
    return S_ISCHR(status.st_mode) && ::stat("/dev/null", &null) == 0 &&
           null.st_rdev == status.st_rdev;
}

// Writes all of `bytes`, as long as the host takes any; gives how many it took, or the errno of
// the refusal that stopped it (0 when it simply took no more).
std::size_t write_fully(int fd, const std::uint8_t* bytes, std::size_t count, int& error) {
    std::size_t done = 0;
    error = 0;
    while (done < count) {
        const ssize_t written = ::write(fd, bytes + done, count - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            if (written < 0) error = errno;
            break;
        }
    }
    return done;
}

// Whether the services hold output of the handle that is still to reach the host.
bool holds(const HandleState& state) {
    return state.gathering != Gathering::none && state.end != 0;
}

bool no_room(int error) {
    return error == 0 || error == ENOSPC || error == EDQUOT || error == EFBIG;
}

class PosixServices final : public Services {
  public:
    PosixServices(int argc, char** argv) : argc_(argc), argv_(argv) {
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
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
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
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        terminal_saved = 1;
        struct termios quiet = saved_terminal;
        quiet.c_lflag &= ~ISIG; // break checking off
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }

    void restore_break_checking() override {
        if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    }

    void write_console(std::span<const std::uint8_t> bytes) override {
        // Converted text handed over before this line comes before it.
        settle_windows();
        for (int fd = 0; fd < most_handles; ++fd) {
            HandleState& state = handle_states[fd];
            if (!state.open || !state.console_stream || !holds(state)) continue;
            const auto flushed = flush(fd, state);
            if (!flushed.ok()) {
                state.pending = flushed.fault;
                state.pending_extended = flushed.extended;
            }
        }
        int error = 0;
        write_fully(STDOUT_FILENO, bytes.data(), bytes.size(), error); // never fails the program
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
        return dos_current_directory();
    }

    Result<Handle> open(std::string_view qualified, Access access) override {
        HostName host = look_up(qualified);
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
            keep(qualified, std::move(host)); // for the create that may follow
            return errno_failure<Handle>(error);
        }
        struct stat status;
        const bool known = ::fstat(fd, &status) == 0;
        if (known && S_ISDIR(status.st_mode)) {
            ::close(fd);
            return failure<Handle>(Fault::access_denied);
        }
        keep(qualified, std::move(host));
        return adopt(fd, access, Opened::file, known ? &status : nullptr);
    }

    Result<Handle> create(std::string_view qualified) override {
        HostName host = look_up(qualified);
        if (host.fault != Fault::none) return failure<Handle>(host.fault);
        if (host.kind != HostName::Kind::file) {
            keep(qualified, std::move(host));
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
        note_created(host.path);
        // The name now has an entry, of a status still to be asked.
        host.absent = false;
        host.entry_known = false;
        keep(qualified, std::move(host));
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
        settle_windows();
        Result<Done> outcome;
        if (HandleState* state = tracked(handle)) {
            if (writing_.handle == handle) writing_ = {};
            if (reading_.handle == handle) reading_ = {};
            if (state->pending != Fault::none) {
                outcome = failure<Done>(state->pending, state->pending_extended);
            } else if (holds(*state)) {
                const auto flushed = flush(handle, *state);
                if (!flushed.ok()) outcome = failure<Done>(flushed.fault, flushed.extended);
            }
            // What was read ahead and not taken goes back, where the input can go back.
            if (state->reading_ahead != ReadingAhead::none && state->end > state->begin)
                ::lseek(handle, -static_cast<off_t>(state->end - state->begin), SEEK_CUR);
            if (state->raw) ::tcsetattr(handle, TCSANOW, &state->settings);
            give_back(state->data, state->capacity);
            *state = HandleState{};
        }
        if (::close(handle) != 0 && errno != EINTR && outcome.ok())
            return errno_failure<Done>(errno);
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
        HostName host = look_up(qualified);
        FileIdentity found;
        if (host.fault == Fault::none && host.kind == HostName::Kind::file && !host.absent) {
            // The status the lookup saw is the file's own unless it is a symbolic link.
            struct stat status;
            if (host.entry_known && !S_ISLNK(host.entry.st_mode))
                found = identity_of(host.entry);
            else if (::stat(host.path.c_str(), &status) == 0)
                found = identity_of(status);
        }
        keep(qualified, std::move(host)); // for the open that follows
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
        while (::fcntl(handle, F_OFD_SETLK, &region) != 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EACCES)
                return failure<Done>(Fault::access_denied, sharing_violation);
            break; // a file system without such locks: the file is used unshared
        }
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
    Result<std::size_t> serve_read(Handle handle, std::span<std::uint8_t> into) override {
        settle_windows();
        forget_name();
        HandleState* state = tracked(handle);
        if (state == nullptr || state->reading_ahead == ReadingAhead::none || into.empty())
            return host_read(handle, into);
        if (reading_.handle == handle) reading_ = {}; // set again below from what is left
        if (state->data == nullptr && !take_buffer(*state, std::max(first_read_ahead, into.size()),
                                                   std::max(read_ahead_size, into.size()))) {
            state->reading_ahead = ReadingAhead::none;
            return host_read(handle, into);
        }
        if (state->reading_ahead == ReadingAhead::exact) {
            if (state->end - state->begin < into.size()) {
                grow(*state, std::max(read_ahead_size, into.size()), into.size());
                std::uint8_t* data = state->data;
                // Keep what is left and fill up behind it, so no request comes back short early.
                std::memmove(data, data + state->begin, state->end - state->begin);
                state->end -= state->begin;
                state->begin = 0;
                while (state->end < into.size()) {
                    if (std::exchange(state->at_end, false)) break;
                    const auto got =
                        host_read(handle, {data + state->end, state->capacity - state->end});
                    if (!got.ok()) {
                        if (state->end != 0) break; // deliver what came first; the failure recurs
                        return got;
                    }
                    if (got.value == 0) {
                        state->at_end = state->end != 0;
                        break;
                    }
                    state->end += got.value;
                    state->passed += got.value;
                }
            }
        } else if (state->end == state->begin) {
            // One host read, of whatever the device or pipe has: what a read of one byte waits
            // for, and no longer.
            state->begin = state->end = 0;
            grow(*state, read_ahead_size, 0);
            const auto got = host_read(handle, {state->data, state->capacity});
            if (!got.ok() || got.value == 0) return got;
            state->end = got.value;
            state->passed += got.value;
        }
        std::uint8_t* data = state->data;
        const std::size_t count = std::min(into.size(), state->end - state->begin);
        std::memcpy(into.data(), data + state->begin, count);
        state->begin += count;
        reading_ = Window{handle, data + state->begin, data + state->end};
        return {count};
    }

    Result<std::size_t> serve_write(Handle handle, std::span<const std::uint8_t> bytes) override {
        settle_windows();
        forget_name();
        HandleState* state = tracked(handle);
        if (state != nullptr) {
            if (writing_.handle == handle) writing_ = {};
            if (state->pending != Fault::none) {
                const Fault fault = std::exchange(state->pending, Fault::none);
                return failure<std::size_t>(fault, state->pending_extended);
            }
            if (holds(*state)) {
                const auto flushed = flush(handle, *state);
                if (!flushed.ok()) return flushed;
            }
            if (bytes.empty()) {
                // The old content goes before the first new byte lands, so whatever ends the
                // run leaves the old file whole or a beginning of the new output.
                const auto cut_done = cut(handle);
                if (cut_done.ok() && start_gathering(handle, *state))
                    writing_ = Window{handle, state->data, state->data + state->room};
                return cut_done;
            }
            if (!bytes.empty() && start_gathering(handle, *state) && bytes.size() <= state->room) {
                std::memcpy(state->data, bytes.data(), bytes.size());
                state->end = bytes.size();
                writing_ = Window{handle, state->data + state->end, state->data + state->room};
                return {bytes.size()};
            }
        }
        if (bytes.empty()) return cut(handle);
        int error = 0;
        const std::size_t written = write_once(handle, bytes, error);
        if (written != 0 || error == 0) return {written};
        if (no_room(error)) {
            // Converted text the console's file had no room for is a failed transfer, not the
            // console's one byte short.
            if (state != nullptr && state->console_output)
                return failure<std::size_t>(Fault::short_write);
            return {0};
        }
        return errno_failure<std::size_t>(error);
    }

  public:
    // From the handler of a signal that ends the run: async-signal-safe, it only reads the
    // states and writes. Only regular files: a pipe may block for good.
    void write_out_for_signal() {
        for (int fd = 0; fd < most_handles; ++fd) {
            const HandleState& state = handle_states[fd];
            if (!state.open || state.gathering != Gathering::vouched || state.data == nullptr)
                continue;
            const std::size_t end = writing_.handle == fd
                                        ? static_cast<std::size_t>(writing_.next - state.data)
                                        : state.end;
            int error = 0;
            write_fully(fd, state.data, end, error);
        }
    }

  private:
    // SIGTERM and SIGHUP wait while one of these lives, where `defer` is set.
    class SignalsDeferred {
      public:
        explicit SignalsDeferred(bool defer) : deferred_(defer) {
            if (!deferred_) return;
            sigset_t ending;
            sigemptyset(&ending);
            sigaddset(&ending, SIGTERM);
            sigaddset(&ending, SIGHUP);
            ::sigprocmask(SIG_BLOCK, &ending, &before_);
        }
        ~SignalsDeferred() {
            if (deferred_) ::sigprocmask(SIG_SETMASK, &before_, nullptr);
        }
        SignalsDeferred(const SignalsDeferred&) = delete;
        SignalsDeferred& operator=(const SignalsDeferred&) = delete;

      private:
        bool deferred_;
        sigset_t before_{};
    };

    // How a descriptor came to be: opened by name, the null device or one of the ports opened
    // by the services, or a duplicate of a standard stream, which carries the caller's flags.
    enum class Opened : std::uint8_t { file, null_device, standard_stream, port };

    static int flags(Access access) {
        return (access == Access::read ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY;
    }

    static FileIdentity identity_of_any(const struct stat& status) {
        return {static_cast<std::uint64_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino), true};
    }
    // Only regular files: two spellings of one of them must not be opened against each other.
    static FileIdentity identity_of(const struct stat& status) {
        if (!S_ISREG(status.st_mode)) return {};
        return identity_of_any(status);
    }

    static HandleState* tracked(Handle handle) {
        if (handle < 0 || handle >= most_handles || !handle_states[handle].open) return nullptr;
        return &handle_states[handle];
    }

    Result<Handle> console(Access access) {
        if (access == Access::read)
            return adopt(::dup(STDIN_FILENO), access, Opened::standard_stream);
        auto adopted = adopt(::dup(STDOUT_FILENO), access, Opened::standard_stream);
        if (adopted.ok()) {
            handle_states[adopted.value].console_output = true;
            handle_states[adopted.value].console_stream = true;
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
        HandleState& state = handle_states[fd];
        state = HandleState{};
        state.open = true;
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
                    state.gathering = Gathering::vouched;
                else if (S_ISFIFO(seen->st_mode) || S_ISSOCK(seen->st_mode) ||
                         is_null_device(*seen))
                    state.gathering = Gathering::plain;
            }
        } else if (known && !terminal) {
            state.reading_ahead =
                S_ISREG(seen->st_mode) ? ReadingAhead::exact : ReadingAhead::plain;
        }
        return {fd};
    }

    // Only character devices can be terminals.
    static bool may_be_terminal(const HandleState& state) {
        return !state.status_known || state.type == S_IFCHR;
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
        if (adopted.ok() && ::isatty(fd) == 1) switch_to_raw(fd, handle_states[fd]);
        return adopted;
    }

    static Result<Done> switch_to_raw(Handle handle, HandleState& state) {
        struct termios settings;
        if (::tcgetattr(handle, &settings) != 0) return errno_failure<Done>(errno);
        struct termios raw = settings;
        raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
        raw.c_oflag &= ~OPOST;
        raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        state.settings = settings;
        state.raw = 1;
        if (::tcsetattr(handle, TCSANOW, &raw) != 0) {
            const int error = errno;
            state.raw = 0;
            return errno_failure<Done>(error);
        }
        return {};
    }

    // A buffer of `first` bytes for a handle, or the one a closed handle left when it is at
    // least that long and `full` is a multiple of it: its pages are not fresh any more.
    bool take_buffer(HandleState& state, std::size_t first, std::size_t full) {
        if (spare_ != nullptr && spare_capacity_ >= first && full % spare_capacity_ == 0) {
            state.data = std::exchange(spare_, nullptr);
            state.capacity = spare_capacity_;
            return true;
        }
        state.data = static_cast<std::uint8_t*>(std::malloc(first + window_margin));
        if (state.data == nullptr) return false;
        state.capacity = first;
        return true;
    }

    // A closed handle's buffer is kept for the next handle; of two, the longer.
    void give_back(std::uint8_t* data, std::size_t capacity) {
        if (data == nullptr) return;
        if (spare_ != nullptr && spare_capacity_ >= capacity) {
            std::free(data);
            return;
        }
        std::free(spare_);
        spare_ = data;
        spare_capacity_ = capacity;
    }

    // A buffer of `full` bytes for a handle that has passed as many bytes through the one it
    // has, or that is asked for more than that holds, with the unread bytes moved to its start.
    // Without the memory, the handle goes on with the buffer it has.
    static void grow(HandleState& state, std::size_t full, std::size_t asked) {
        if (state.capacity >= full || (state.passed < full && asked <= state.capacity)) return;
        auto* larger = static_cast<std::uint8_t*>(std::malloc(full + window_margin));
        if (larger == nullptr) return;
        const std::size_t unread = state.end - state.begin;
        std::memcpy(larger, state.data + state.begin, unread);
        std::free(state.data);
        state.data = larger;
        state.capacity = full;
        state.begin = 0;
        state.end = unread;
    }

    // The lookup of a name. The run-time library asks about one name several times in a row
    // (its identity, then its open, and for a new file its create and its open again); the
    // answer for the name looked up just before is taken again then, instead of asking the
    // host the same questions. Only another program could change the answer in between, and
    // what the calls give then is what they would give had it done so a moment later. It is
    // not kept past the next lookup, nor past any read or write.
    HostName look_up(std::string_view qualified) {
        const bool same =
            kept_length_ != 0 && qualified == std::string_view(kept_name_, kept_length_);
        kept_length_ = 0;
        if (same) return std::move(kept_);
        return host_name(qualified);
    }
    // A lookup that ran out of memory is not kept: the next one may find some.
    void keep(std::string_view qualified, HostName&& host) {
        if (host.fault == Fault::out_of_memory || qualified.empty() ||
            qualified.size() > sizeof kept_name_)
            return;
        std::memcpy(kept_name_, qualified.data(), qualified.size());
        kept_length_ = qualified.size();
        kept_ = std::move(host);
    }
    void forget_name() { kept_length_ = 0; }

    // The windows' progress goes back into the states of their handles.
    void settle_windows() {
        if (writing_.handle >= 0) {
            HandleState& state = handle_states[writing_.handle];
            state.end = static_cast<std::size_t>(writing_.next - state.data);
        }
        if (reading_.handle >= 0) {
            HandleState& state = handle_states[reading_.handle];
            state.begin = static_cast<std::size_t>(reading_.next - state.data);
        }
    }

    // Whether a new stretch of gathered output can start, and how much of it may be held.
    bool start_gathering(Handle handle, HandleState& state) {
        if (state.gathering == Gathering::none) return false;
        const std::size_t size =
            state.gathering == Gathering::vouched ? file_gathering : stream_gathering;
        if (state.data == nullptr && !take_buffer(state, first_gathering, size)) {
            state.gathering = Gathering::none; // without the memory, every write goes straight
            return false;
        }
        grow(state, size, 0);
        if (state.gathering == Gathering::plain) {
            state.room = state.capacity;
            return true;
        }
        struct statvfs disk;
        if (::fstatvfs(handle, &disk) != 0) return false;
        if (disk.f_blocks == 0) {
            state.gathering =
                Gathering::none; // a file system that tells no size is never vouched for
            return false;
        }
        state.room = vouched_room(handle, state, disk);
        return state.room != 0;
    }

    // How many bytes the host is sure to accept at this file's position: within the file-size
    // limit, and within the free space less a margin for the file system's own blocks.
    std::size_t vouched_room(Handle handle, const HandleState& state,
                             const struct statvfs& disk) const {
        const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
        if (free <= free_space_margin) return 0;
        std::uint64_t room = std::min<std::uint64_t>(state.capacity, free - free_space_margin);
        if (file_size_limit_) {
            off_t position = -1;
            struct stat status;
            if (!state.appends)
                position = ::lseek(handle, 0, SEEK_CUR);
            else if (::fstat(handle, &status) == 0)
                position = status.st_size;
            if (position < 0 || static_cast<std::uint64_t>(position) >= *file_size_limit_) return 0;
            room = std::min<std::uint64_t>(room, *file_size_limit_ - position);
        }
        return static_cast<std::size_t>(room);
    }

    // Writes out the bytes held for a handle. Bytes the host then refuses are a short write
    // when it had no room for them, the refusal itself otherwise; they are dropped either way.
    Result<std::size_t> flush(Handle handle, HandleState& state) {
        // A signal that ends the run writes out what is held for a regular file; it waits
        // until this write-out is done and counted. (A regular file's writes do not block.)
        const SignalsDeferred deferred(state.gathering == Gathering::vouched);
        if (writing_.handle == handle) writing_ = {}; // its bytes are the ones held
        int error = 0;
        const std::size_t written = write_fully(handle, state.data, state.end, error);
        const bool complete = written == state.end;
        state.passed += written;
        state.end = 0;
        if (complete) return {0};
        if (no_room(error)) return failure<std::size_t>(Fault::short_write);
        return errno_failure<std::size_t>(error);
    }

    // One host write, as the call asks for.
    static std::size_t write_once(Handle handle, std::span<const std::uint8_t> bytes, int& error) {
        error = 0;
        while (true) {
            const ssize_t written = ::write(handle, bytes.data(), bytes.size());
            if (written >= 0) return static_cast<std::size_t>(written);
            if (errno != EINTR) {
                error = errno;
                return 0;
            }
        }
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
    std::optional<std::uint64_t> file_size_limit_;
    FileIdentity stdout_identity_;
    bool stdout_may_be_terminal_ = true; // false once its status shows no character device
    std::optional<bool> stdin_terminal_;
    bool root_answered_ = false;    // the host has told the free space of drive C:'s root
    std::uint8_t* spare_ = nullptr; // a closed handle's buffer, window_margin bytes longer
    std::size_t spare_capacity_ = 0;
    char kept_name_[256];
    std::size_t kept_length_ = 0; // 0: no lookup kept
    HostName kept_;
};

PosixServices* running_services = nullptr; // for the handler of a signal that ends the run

void end_on_signal(int signal_number) {
    if (running_services != nullptr) running_services->write_out_for_signal();
    give_terminals_back();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

} // namespace

Services& system_services(int argc, char** argv) {
    // A descriptor 0, 1 or 2 closed by the caller would otherwise be taken by the first file
    // opened, and console reports would land in it. A closed standard output stays a device
    // that fails every write: the null device, opened for reading only.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
            ::open("/dev/null", fd == STDOUT_FILENO ? O_RDONLY : O_RDWR) != fd)
            break;
    static PosixServices services(argc, argv);
    running_services = &services;
    return services;
}

void exit_process(int status) {
    std::exit(status);
}

} // namespace platform
