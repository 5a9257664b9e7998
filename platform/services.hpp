// The system services the program relies on, in the shape of the MS-DOS calls the run-time
// library was written against. Three implementations: the POSIX services (posix_services.*)
// and the Win32 services (win32_services.*) for real runs, and ScriptedServices for tests,
// which can make any call fail in any way.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/short_names.hpp"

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
template <class T> struct [[nodiscard]] Result {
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

    // The lead bytes of the code page that command lines and names are in; none but on a host
    // whose names are in a double-byte code page.
    virtual LeadBytes lead_bytes() { return {}; }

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
    // current position. A call the handle's window can meet is met there, without the system
    // (rules R2 and W2 below).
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

    // The windows: the bytes the services hold for the next reads of one handle, and the room
    // they keep for the next writes of one handle, shown so that a loop can work in them
    // directly. Every implementation keeps these rules; the run-time library's file reader and
    // writer rely on them, and tests/platform/services_contract_test.cpp holds each
    // implementation to them.
    //
    // Reading.
    // R1. read_window(h) is empty for every handle but the one read last. It holds, in order,
    //     the bytes that the next reads of h deliver, and window_margin readable bytes follow
    //     it (never part of the file).
    // R2. A read of 1 to read_window(h).size() bytes is met in full from the window: a window
    //     of at least a buffer's size meets a read of a whole buffer with a whole buffer.
    // R3. take(count), count at most the window's size, is what reads of those `count` bytes
    //     one after the other do.
    // R4. The window and the bytes delivered before it (by the last read, and by take() since)
    //     stay where they are, unchanged, until the next read of any handle or the close of
    //     h: writes, console output and calls on other handles leave them alone. So
    //     read_window_behind(h, back) shows the last `back` of those bytes (`back` at most the
    //     last read's count) followed by the window.
    //
    // Writing.
    // W1. write_window(h) is empty for every handle but one whose last write the services
    //     held. It is room for bytes that writes of h accept in full, and window_margin
    //     writable bytes follow it.
    // W2. A write of 1 to write_window(h).size() bytes is met in full from the room.
    // W3. hand_over(count), count at most the room's size, is what writes of the first `count`
    //     bytes stored in the room do; bytes stored past them are no part of the output. The
    //     room stays where it is, less what was handed over, until the next call other than
    //     take() and hand_over().
    // W4. Bytes the services hold for h (accepted by writes met from the room, handed over, or
    //     gathered by an earlier write) reach the host at the next write of h that the room
    //     cannot meet, at its close, or, for a handle that shares standard output, before the
    //     next console output. A disk file's bytes are held only while the host is sure to
    //     take them (its free space and file-size limit vouch for them).
    // W5. When the host refuses held bytes after all, that call reports it (Fault::short_write
    //     where it had no room, the host's fault otherwise); it is never reported as success.
    std::span<const std::uint8_t> read_window(Handle handle) const {
        if (handle != reading_.handle) return {};
        return {reading_.next, held(reading_)};
    }
    void take(std::size_t count) {
        assert(count <= held(reading_) && "R3: take() reaches past the read window");
        reading_.next += count;
    }
    std::span<const std::uint8_t> read_window_behind(Handle handle, std::size_t back) const {
        if (handle != reading_.handle) return {};
        return {reading_.next - back, held(reading_) + back};
    }
    std::span<std::uint8_t> write_window(Handle handle) const {
        if (handle != writing_.handle) return {};
        return {writing_.next, held(writing_)};
    }
    void hand_over(std::size_t count) {
        assert(count <= held(writing_) && "W3: hand_over() reaches past the write room");
        writing_.next += count;
    }

  protected:
    // A stretch of memory the services keep for one handle: next to end are the bytes still to
    // be read, or the room still free for writing. window_margin bytes after end may be read
    // and overwritten. An implementation's own calls see the windows' progress only through
    // these two: each takes reading_.next and writing_.next into account before it does
    // anything else, and sets or clears the windows to keep the rules above.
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

// The services of this process, over the host it was built for (POSIX or Win32).
Services& system_services(int argc, char** argv);
[[noreturn]] void exit_process(int status);

} // namespace platform
