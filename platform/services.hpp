// The system services the program relies on, in the shape of the MS-DOS calls the run-time
// library was written against. Two implementations: PosixServices for real runs and
// ScriptedServices for tests, which can make any call fail in any way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace platform {

using Handle = int;

// Why a call failed. The first group are the error codes of a refused call; the second are the
// failures of a device or medium that MS-DOS reports as critical errors.
enum class Fault : std::uint8_t {
    none,
    file_not_found,
    path_not_found,
    too_many_open_files,
    access_denied,
    out_of_memory, // the system had no memory for the call
    other,
    file_exists, // an exclusive creation found an entry under the name
    locked,      // another program holds the file or a region of it
    write_protected,
    no_such_unit,
    out_of_paper,
    write_fault,
    drive_not_ready,
    device_not_ready,
    unknown_medium,
    device_failure,
    // Bytes the services held and reported as written came out short on the host after all
    // (the disk filled up behind the program's back): what a short write means.
    short_write,
};

// Extended error codes the run-time library looks at.
inline constexpr std::uint8_t sharing_violation = 0x20;
inline constexpr std::uint8_t lock_violation = 0x21;
inline constexpr std::uint8_t no_directory_entry = 0x52;

// A call's outcome: a value, or a fault with the extended error code (0 when none can be had).
template <class T> struct Result {
    T value{};
    Fault fault = Fault::none;
    std::uint8_t extended = 0;
    bool ok() const { return fault == Fault::none; }
};
struct Done {};

template <class T> Result<T> failure(Fault f, std::uint8_t extended = 0) {
    return Result<T>{T{}, f, extended};
}

enum class Access : std::uint8_t { read, write };

// The devices of the "WORD:" names.
enum class NamedDevice : std::uint8_t { keyboard, screen, console, com1, com2, lpt1, lpt2, lpt3 };

struct DeviceInfo {
    bool character_device = false;
    bool console_output = false; // the console's output side, which may report one byte short
};

// Which file a handle or a name reaches, so two spellings of one file can be told apart.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
    bool operator==(const FileIdentity&) const = default;
};

class Services {
  public:
    virtual ~Services() = default;

    // The text after the program's name on its command line.
    virtual std::string command_tail() = 0;

    // Console and keyboard.
    virtual bool stdout_is_console() = 0;
    virtual bool stdin_is_console() = 0;
    virtual void ignore_keyboard_interrupts() = 0; // also saves and turns off break checking
    virtual void restore_break_checking() = 0;
    virtual void write_console(std::span<const std::uint8_t> bytes) = 0; // failures are ignored
    virtual void pause() = 0;
    virtual void discard_keyboard_input() = 0;
    virtual void wait_for_key() = 0; // no echo; Ctrl-C is a key like any other

    // Memory.
    virtual void* allocate(std::size_t bytes) = 0; // nullptr when it cannot be had
    virtual void release(void* block) = 0;

    // Drives and directories. Drive numbers count from 1 (A).
    virtual std::uint8_t current_drive() = 0;
    virtual Result<Done> free_space(std::uint8_t drive) = 0;
    // Without leading or trailing backslash; empty at the root.
    virtual Result<std::string> current_directory(std::uint8_t drive) = 0;

    // Files, by fully qualified name with each component as it was typed, before the 8.3
    // shortening ("C:\DIR\Index.html" for C:\DIR\INDEX.HTM); the current directory's part is
    // as current_directory() gave it. A component is found under its spelling as typed, else
    // under its 8.3 form (short_component() of it), else, regardless of case, as an entry
    // whose whole name is one of the two; a host name is never reached by an abbreviation.
    // A new file gets the 8.3 form of its last component.
    // Open for writing keeps the file's content. Create makes a new file exclusively: with an
    // entry already under the name it fails with file_exists, and the handle it gives is the
    // one to write.
    virtual Result<Handle> open(std::string_view qualified, Access access) = 0;
    virtual Result<Handle> create(std::string_view qualified) = 0;
    // Takes the handle's share of its file for as long as it is open: shared for reading,
    // exclusive for writing, against the handles of other opens (of this program or another).
    // A conflicting share fails with access_denied and sharing_violation; a handle that
    // cannot be shared out (a device, a standard stream) succeeds without a lock.
    virtual Result<Done> lock(Handle handle, Access access) = 0;
    virtual Result<Handle> open_device(NamedDevice device, Access access) = 0;
    virtual Result<Done> close(Handle handle) = 0;
    // What one read or write of the system gives. Writing zero bytes cuts the file at its
    // current position. A call the handle's window can meet is met there, without the system.
    Result<std::size_t> read(Handle handle, std::span<std::uint8_t> into) {
        const std::size_t count = into.size();
        if (handle == reading_.handle && count - 1 < held(reading_)) {
            std::memcpy(into.data(), reading_.next, count);
            reading_.next += count;
            return {count};
        }
        return serve_read(handle, into);
    }
    Result<std::size_t> write(Handle handle, std::span<const std::uint8_t> bytes) {
        const std::size_t count = bytes.size();
        if (handle == writing_.handle && count - 1 < held(writing_)) {
            std::memcpy(writing_.next, bytes.data(), count);
            writing_.next += count;
            return {count};
        }
        return serve_write(handle, bytes);
    }
    virtual Result<DeviceInfo> device_info(Handle handle) = 0;
    virtual Result<Done> set_raw(Handle handle) = 0;
    // Which regular file a name or a handle reaches (a standard stream included); not known
    // for anything else.
    virtual FileIdentity identity(std::string_view qualified) = 0;
    virtual FileIdentity identity(Handle handle) = 0;

    // The bytes that the next reads on `handle` deliver without a call of the system, in order:
    // taking the first `count` of them is what reads of those bytes, one after the other, give.
    std::span<const std::uint8_t> read_window(Handle handle) const {
        if (handle != reading_.handle) return {};
        return {reading_.next, held(reading_)};
    }
    void take(std::size_t count) { reading_.next += count; }
    // The same with the last `back` bytes of those the last read on `handle` delivered before
    // them (`back` at most that read's count): what a read delivers stays in place, just before
    // the window, until the next call of the services.
    std::span<const std::uint8_t> read_window_behind(Handle handle, std::size_t back) const {
        if (handle != reading_.handle) return {};
        return {reading_.next - back, held(reading_) + back};
    }
    // Room for bytes that writes on `handle` would accept in full: handing the first `count`
    // over is what writes of them, one after the other, do.
    std::span<std::uint8_t> write_window(Handle handle) const {
        if (handle != writing_.handle) return {};
        return {writing_.next, held(writing_)};
    }
    void hand_over(std::size_t count) { writing_.next += count; }

  protected:
    // A stretch of memory the services keep for one handle: next to end are the bytes still to
    // be read, or the room still free for writing. window_margin bytes after end may be read
    // and overwritten.
    struct Window {
        Handle handle = -1;
        std::uint8_t* next = nullptr;
        std::uint8_t* end = nullptr;
    };
    static std::size_t held(const Window& window) {
        return static_cast<std::size_t>(window.end - window.next);
    }
    virtual Result<std::size_t> serve_read(Handle handle, std::span<std::uint8_t> into) = 0;
    virtual Result<std::size_t> serve_write(Handle handle, std::span<const std::uint8_t> bytes) = 0;

    Window reading_;
    Window writing_;
};

inline constexpr std::size_t window_margin = 128;

// The services of this process, over POSIX.
Services& system_services(int argc, char** argv);
[[noreturn]] void exit_process(int status);

} // namespace platform
