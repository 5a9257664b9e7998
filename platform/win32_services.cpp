// The services over Win32: the console on the standard handles, files by their qualified names
// on the real drives, with their current directories and free space. Names reach the program
// in the bytes of the console's OEM code page, as MS-DOS gave them (GB2312 on Chinese Windows),
// and go back to UTF-16 for the calls. Files and the standard streams that are no console are
// read ahead, and their output is gathered (a file's only while its disk's free space vouches
// for it), by the buffers every host shares (buffers.hpp), so that a run takes one call per
// buffer of the services rather than one per block or byte of the run-time library.
#include "platform/win32_services.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/buffers.hpp"
#include "platform/short_names.hpp"

namespace platform {

namespace {

// The extended error codes of MS-DOS are the system's own error codes, which go on from there:
// one above the byte's range is none MS-DOS could have given.
std::uint8_t extended_of(DWORD code) {
    return code <= 0xFF ? static_cast<std::uint8_t>(code) : 0;
}

Fault fault_of(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return Fault::file_not_found;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE: return Fault::path_not_found;
    case ERROR_TOO_MANY_OPEN_FILES: return Fault::too_many_open_files;
    // Another program holding the file is told by the extended code, as on MS-DOS.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANNOT_MAKE: return Fault::access_denied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return Fault::out_of_memory;
    case ERROR_WRITE_PROTECT: return Fault::write_protected;
    case ERROR_BAD_UNIT:
    case ERROR_INVALID_DRIVE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NETNAME_DELETED: return Fault::no_such_unit;
    case ERROR_NOT_READY: return Fault::drive_not_ready;
    case ERROR_NOT_DOS_DISK:
    case ERROR_UNRECOGNIZED_MEDIA: return Fault::unknown_medium;
    case ERROR_OUT_OF_PAPER: return Fault::out_of_paper;
    case ERROR_WRITE_FAULT: return Fault::write_fault;
    case ERROR_SEM_TIMEOUT: return Fault::device_not_ready;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE: return Fault::device_failure;
    default: return Fault::other;
    }
}

template <class T> Result<T> failure_of(DWORD code) {
    return failure<T>(fault_of(code), extended_of(code));
}
template <class T> Result<T> last_failure() {
    return failure_of<T>(::GetLastError());
}

bool disk_full(DWORD code) {
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

bool equal_but_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper_case(static_cast<std::uint8_t>(x)) ==
                      upper_case(static_cast<std::uint8_t>(y));
           });
}

// The system's own device names: in any directory and with any extension, the last component
// names the device, not a file.
enum class DosDevice : std::uint8_t { none, console, null, other };

DosDevice dos_device(std::string_view qualified, const LeadBytes& lead) {
    const std::size_t separator = find_last_separator(qualified, lead);
    std::string_view last =
        qualified.substr(separator == std::string_view::npos ? 0 : separator + 1);
    if (last.size() >= 2 && last[1] == ':') last.remove_prefix(2);
    last = last.substr(0, last.find('.'));
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    if (equal_but_case(last, "CON")) return DosDevice::console;
    if (equal_but_case(last, "NUL")) return DosDevice::null;
    for (std::string_view word : {"PRN", "AUX"})
        if (equal_but_case(last, word)) return DosDevice::other;
    if (last.size() == 4 && last[3] >= '1' && last[3] <= '9' &&
        (equal_but_case(last.substr(0, 3), "COM") || equal_but_case(last.substr(0, 3), "LPT")))
        return DosDevice::other;
    return DosDevice::none;
}

HANDLE standard(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

bool is_console(HANDLE handle) {
    DWORD mode;
    return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(handle, &mode);
}

// Ctrl-C and Ctrl-Break do nothing for the whole run; closing the console window, logging off
// and shutting down still end it.
BOOL WINAPI ignore_breaks(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

struct HandleState {
    bool open = false;
    HANDLE host = INVALID_HANDLE_VALUE;
    Access access = Access::read;
    DWORD type = FILE_TYPE_UNKNOWN;
    bool standard_stream = false; // CON, SCRN:, CONS:, KYBD:: the program's own, never closed
    bool console_output = false;
    bool raw = false; // a console switched to raw transfer; `mode` is the user's
    DWORD mode = 0;
    // A file, or a standard stream that is no console: read ahead, or its output gathered. A
    // file's output is vouched for by the free space of the disk of `directory`.
    std::wstring directory;
    Buffer buffer;
    ReadAhead input;
    GatheredOutput output;
};

// Handles above this are refused as too many open files: more than a run ever opens.
constexpr int most_handles = 256;

class Win32Services final : public BufferedServices {
  public:
    Win32Services() {
        // Failures of drives and media come back as errors, to the program: no window asks the
        // user to insert a disk or retry.
        ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        // Names are in the OEM code page: on Chinese, Japanese and Korean Windows, two bytes
        // to a character.
        switch (::GetOEMCP()) {
        case 932:
        case 936:
        case 949:
        case 950:
            for (unsigned c = 0x80; c <= 0xFF; ++c)
                if (::IsDBCSLeadByteEx(CP_OEMCP, static_cast<BYTE>(c)))
                    lead_.add(static_cast<std::uint8_t>(c));
            break;
        default: break;
        }
    }

    LeadBytes lead_bytes() override { return lead_; }

    std::string command_tail() override {
        return oem_from_wide(tail_of_command_line(::GetCommandLineW()));
    }

    bool stdout_is_console() override { return is_console(standard(STD_OUTPUT_HANDLE)); }
    bool stdin_is_console() override { return is_console(standard(STD_INPUT_HANDLE)); }

    // The handler stays for the run and goes with the process; there is no break checking of
    // the system's to save.
    void ignore_keyboard_interrupts() override { ::SetConsoleCtrlHandler(ignore_breaks, TRUE); }
    void restore_break_checking() override {}

    void write_console(std::span<const std::uint8_t> bytes) override {
        // Converted text handed over before this line comes before it.
        for (int handle = 0; handle < most_handles; ++handle)
            if (handles_[handle].open && handles_[handle].standard_stream &&
                handles_[handle].access == Access::write)
                write_out_before_console(handle);
        const HANDLE out = standard(STD_OUTPUT_HANDLE);
        if (out != INVALID_HANDLE_VALUE) write_fully(out, bytes); // never fails the program
    }

    void pause() override { ::Sleep(50); }

    void discard_keyboard_input() override {
        ::FlushConsoleInputBuffer(standard(STD_INPUT_HANDLE));
    }

    // One key pressed, Ctrl-C among them: the console is read as events, with the system's
    // handling of Ctrl-C and its echo turned off meanwhile.
    void wait_for_key() override {
        const HANDLE in = standard(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (!::GetConsoleMode(in, &mode)) {
            std::uint8_t key;
            DWORD got = 0;
            ::ReadFile(in, &key, 1, &got, nullptr);
            return;
        }
        ::SetConsoleMode(
            in, mode & ~DWORD{ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT});
        while (true) {
            INPUT_RECORD event;
            DWORD got = 0;
            if (!::ReadConsoleInputW(in, &event, 1, &got)) break;
            if (got == 1 && event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown &&
                !modifier_only(event.Event.KeyEvent.wVirtualKeyCode))
                break;
        }
        ::SetConsoleMode(in, mode);
    }

    void* allocate(std::size_t bytes) override { return std::malloc(bytes); }
    void release(void* block) override { std::free(block); }

    // The drive of the current directory; 0 (none) when that is a network name.
    std::uint8_t current_drive() override {
        wchar_t directory[MAX_PATH + 1];
        const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, directory);
        if (length < 2 || length > MAX_PATH || directory[1] != L':') return 0;
        const auto letter = static_cast<wchar_t>(directory[0] & ~0x20);
        if (letter < L'A' || letter > L'Z') return 0;
        return static_cast<std::uint8_t>(letter - L'A' + 1);
    }

    Result<Done> free_space(std::uint8_t drive) override {
        if (drive < 1 || drive > 26) return failure<Done>(Fault::no_such_unit);
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + drive - 1), L':', L'\\', 0};
        ULARGE_INTEGER available, total, free;
        if (!::GetDiskFreeSpaceExW(root, &available, &total, &free))
            return failure<Done>(Fault::no_such_unit);
        return {};
    }

    // The drive's current directory, as the system keeps one for each drive, in the OEM bytes
    // and upper case of MS-DOS. One the code page cannot spell cannot be reported.
    Result<std::string> current_directory(std::uint8_t drive) override {
        if (drive < 1 || drive > 26) return failure<std::string>(Fault::no_such_unit);
        const wchar_t letter = static_cast<wchar_t>(L'A' + drive - 1);
        const wchar_t relative[] = {letter, L':', 0};
        const std::wstring full = full_path(relative);
        if (full.size() < 3 || (full[0] & ~0x20) != letter || full[1] != L':' || full[2] != L'\\')
            return failure<std::string>(Fault::path_not_found);
        std::wstring_view directory = std::wstring_view(full).substr(3);
        while (!directory.empty() && directory.back() == L'\\') directory.remove_suffix(1);
        bool lossless = true;
        std::string text = oem_from_wide(directory, &lossless);
        if (!lossless) return failure<std::string>(Fault::path_not_found);
        upper_case_text(text, lead_);
        return {text};
    }

    // Input lets others read the file alongside; output lets nobody else in: a second writer,
    // or a reader of a file being written, meets a sharing violation, as on MS-DOS.
    Result<Handle> open(std::string_view qualified, Access access) override {
        if (dos_device(qualified, lead_) == DosDevice::console) return console(access);
        std::wstring wide;
        if (!host_path(qualified, wide)) return failure<Handle>(Fault::path_not_found);
        const bool reading = access == Access::read;
        const HANDLE host = ::CreateFileW(wide.c_str(), reading ? GENERIC_READ : GENERIC_WRITE,
                                          reading ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (host == INVALID_HANDLE_VALUE) {
            // A device name of the system with no such device behind it.
            if (dos_device(qualified, lead_) == DosDevice::other)
                return failure<Handle>(Fault::no_such_unit);
            return last_failure<Handle>();
        }
        auto adopted = adopt_file(host, access, wide);
        // The null device takes whole buffers as it takes bytes; the ports are never held, so
        // that their failures show at the write that meets them.
        HandleState& state = handles_[adopted.ok() ? adopted.value : 0];
        if (adopted.ok() && state.type == FILE_TYPE_CHAR && access == Access::write &&
            dos_device(qualified, lead_) == DosDevice::null)
            state.output.kind = GatheredOutput::Kind::plain;
        return adopted;
    }

    // A new file only: where another program made the name meanwhile, the run-time library
    // opens what is there instead, and checks what it opened.
    Result<Handle> create(std::string_view qualified) override {
        if (dos_device(qualified, lead_) != DosDevice::none) return open(qualified, Access::write);
        std::wstring wide;
        if (!host_path(qualified, wide)) return failure<Handle>(Fault::path_not_found);
        const HANDLE host = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (host == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            if (disk_full(code)) return failure<Handle>(Fault::access_denied, no_directory_entry);
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
                return failure<Handle>(Fault::file_exists);
            return failure_of<Handle>(code);
        }
        return adopt_file(host, Access::write, wide);
    }

    // The share a handle holds is the share mode its open asked for (see open()): the system
    // keeps it against every other open of the file, of this program or another.
    Result<Done> lock(Handle, Access) override { return {}; }

    Result<Handle> open_device(NamedDevice device, Access access) override {
        switch (device) {
        case NamedDevice::keyboard: return console(Access::read);
        case NamedDevice::screen:
        case NamedDevice::console: return console(Access::write);
        case NamedDevice::com1: return open_port(L"\\\\.\\COM1", access);
        case NamedDevice::com2: return open_port(L"\\\\.\\COM2", access);
        case NamedDevice::lpt1: return open_port(L"\\\\.\\LPT1", access);
        case NamedDevice::lpt2: return open_port(L"\\\\.\\LPT2", access);
        case NamedDevice::lpt3: return open_port(L"\\\\.\\LPT3", access);
        }
        return failure<Handle>(Fault::no_such_unit);
    }

    Result<Done> close(Handle handle) override {
        HandleState* state = tracked(handle);
        if (state == nullptr) return failure<Done>(Fault::other, ERROR_INVALID_HANDLE);
        const Result<Done> outcome = close_buffers(handle);
        const HandleState closing = std::move(*state);
        *state = HandleState{};
        if (closing.raw) ::SetConsoleMode(closing.host, closing.mode);
        if (!closing.standard_stream && !::CloseHandle(closing.host) && outcome.ok())
            return last_failure<Done>();
        return outcome;
    }

    Result<DeviceInfo> device_info(Handle handle) override {
        const HandleState* state = tracked(handle);
        if (state == nullptr) return failure<DeviceInfo>(Fault::other, ERROR_INVALID_HANDLE);
        if (state->standard_stream) return {DeviceInfo{true, state->console_output}};
        return {DeviceInfo{state->type == FILE_TYPE_CHAR, false}};
    }

    // A console named as a file passes its bytes unchanged while it is open; the program's own
    // console stays as the user set it, and other devices (ports, NUL) have no settings here.
    Result<Done> set_raw(Handle handle) override {
        HandleState* state = tracked(handle);
        DWORD mode = 0;
        if (state == nullptr || state->standard_stream || !::GetConsoleMode(state->host, &mode))
            return {};
        const DWORD raw =
            state->access == Access::read
                ? mode & ~DWORD{ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT}
                : mode & ~DWORD{ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT};
        if (!::SetConsoleMode(state->host, raw)) return last_failure<Done>();
        state->raw = true;
        state->mode = mode;
        return {};
    }

    // Only files on disk have one; the devices' names are not opened to ask.
    FileIdentity identity(std::string_view qualified) override {
        if (dos_device(qualified, lead_) != DosDevice::none) return {};
        std::wstring wide;
        if (!host_path(qualified, wide)) return {};
        const HANDLE host = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (host == INVALID_HANDLE_VALUE) return {};
        const FileIdentity found = identity_of(host);
        ::CloseHandle(host);
        return found;
    }

    // A standard stream that is a file has that file's identity, so that the file cannot be
    // opened against it under its name.
    FileIdentity identity(Handle handle) override {
        const HandleState* state = tracked(handle);
        if (state == nullptr) return {};
        return identity_of(state->host);
    }

  protected:
    Buffers buffers_of(Handle handle) override {
        HandleState* state = tracked(handle);
        if (state == nullptr) return {};
        return {&state->buffer, &state->input, &state->output, state->console_output};
    }

    Result<std::size_t> host_read(Handle handle, std::span<std::uint8_t> into) override {
        const HandleState* state = tracked(handle);
        if (state == nullptr) return failure<std::size_t>(Fault::other, ERROR_INVALID_HANDLE);
        DWORD got = 0;
        const auto count = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
        if (::ReadFile(state->host, into.data(), count, &got, nullptr)) return {got};
        const DWORD code = ::GetLastError();
        // A pipe whose writer has gone has come to its end.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {0};
        return failure_of<std::size_t>(code);
    }

    // A write of nothing cuts a file at its current position; only files have one.
    HostWrite host_write(Handle handle, std::span<const std::uint8_t> bytes) override {
        const HandleState* state = tracked(handle);
        if (state == nullptr) return {0, Fault::other, ERROR_INVALID_HANDLE};
        if (bytes.empty()) {
            if (state->type != FILE_TYPE_DISK || ::SetEndOfFile(state->host)) return {};
            const DWORD code = ::GetLastError();
            return {0, fault_of(code), extended_of(code)};
        }
        DWORD refusal = 0;
        const std::size_t written = write_fully(state->host, bytes, &refusal);
        if (written == bytes.size() || refusal == 0) return {written};
        if (disk_full(refusal)) return {written, Fault::none, 0, true};
        return {written, fault_of(refusal), extended_of(refusal)};
    }

    // The free space asked is the caller's own, within any quota.
    std::optional<std::uint64_t> host_free_space(Handle handle) override {
        const HandleState* state = tracked(handle);
        ULARGE_INTEGER available;
        if (state == nullptr || state->directory.empty() ||
            !::GetDiskFreeSpaceExW(state->directory.c_str(), &available, nullptr, nullptr))
            return std::nullopt;
        return available.QuadPart;
    }

    void host_seek_back(Handle handle, std::size_t back) override {
        const HandleState* state = tracked(handle);
        if (state == nullptr || state->type != FILE_TYPE_DISK) return;
        LARGE_INTEGER offset;
        offset.QuadPart = -static_cast<LONGLONG>(back);
        ::SetFilePointerEx(state->host, offset, nullptr, FILE_CURRENT);
    }

  private:
    // The name Windows is asked for, from a qualified name with each component as typed: the
    // folders of the current directory that it begins with as Windows spells them (long names
    // among them), then each component as typed where an entry has that name, else in its 8.3
    // form, as MS-DOS was asked for it. False when a component is no text of the code page.
    bool host_path(std::string_view qualified, std::wstring& path) {
        path.clear();
        std::wstring current; // the drive's current directory, "X:\..." as Windows spells it
        std::string_view rest = qualified;
        if (qualified.size() >= 2 && is_separator(qualified[0]) && is_separator(qualified[1])) {
            path = L"\\\\";
            rest.remove_prefix(2);
        } else if (qualified.size() >= 3 && qualified[1] == ':' && is_separator(qualified[2])) {
            const wchar_t drive[] = {static_cast<wchar_t>(qualified[0]), L':', 0};
            current = full_path(drive);
            path = {drive[0], L':', L'\\'};
            rest.remove_prefix(3);
        }
        // A network name's server and share are names, never shortened.
        int unshortened = path == L"\\\\" ? 2 : 0;
        std::size_t current_at = 3; // where the next folder of `current` begins
        bool in_current = current.size() > 3 && (current[0] & ~0x20) == (path[0] & ~0x20);
        std::wstring typed;
        while (true) {
            const std::size_t end = find_separator(rest, lead_);
            const std::string_view raw = rest.substr(0, end);
            if (!wide_from_oem(raw, typed)) return false;
            std::size_t folder_end = current.find(L'\\', current_at);
            if (folder_end == std::wstring::npos) folder_end = current.size();
            in_current = in_current && current_at < current.size() && !typed.empty() &&
                         ::CompareStringOrdinal(
                             current.data() + current_at, static_cast<int>(folder_end - current_at),
                             typed.data(), static_cast<int>(typed.size()), TRUE) == CSTR_EQUAL;
            if (in_current) {
                path.append(current, current_at, folder_end - current_at);
                current_at = folder_end + 1;
            } else if (unshortened > 0 || raw.empty() || entry_exists(path + typed)) {
                path += typed;
            } else {
                const ShortComponent form = short_component(raw, lead_);
                if (form.kind != ComponentKind::name) {
                    path += typed;
                } else {
                    std::wstring shortened;
                    if (!wide_from_oem(form.text, shortened)) return false;
                    path += shortened;
                }
            }
            --unshortened;
            if (end == std::string_view::npos) return true;
            path.push_back(L'\\');
            rest.remove_prefix(end + 1);
        }
    }

    static bool entry_exists(const std::wstring& path) {
        return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // The full path of `relative` as Windows spells it; empty when it cannot say.
    static std::wstring full_path(const wchar_t* relative) {
        std::vector<wchar_t> full(MAX_PATH + 1);
        DWORD length =
            ::GetFullPathNameW(relative, static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length >= full.size()) {
            full.resize(length + 1);
            length =
                ::GetFullPathNameW(relative, static_cast<DWORD>(full.size()), full.data(), nullptr);
        }
        if (length == 0 || length >= full.size()) return {};
        return {full.data(), length};
    }

    // Writes all of `bytes` as long as the host takes any; gives how many it took, and the
    // error code of the refusal that stopped it (0 when it simply took no more).
    static std::size_t write_fully(HANDLE host, std::span<const std::uint8_t> bytes,
                                   DWORD* refusal = nullptr) {
        std::size_t done = 0;
        if (refusal != nullptr) *refusal = 0;
        while (done < bytes.size()) {
            DWORD written = 0;
            const auto count =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
            const bool ok = ::WriteFile(host, bytes.data() + done, count, &written, nullptr);
            done += written;
            if (written != 0) continue;
            if (!ok && refusal != nullptr) *refusal = ::GetLastError();
            break;
        }
        return done;
    }

    // A file on disk is read ahead and gathered; its directory tells which disk it is on.
    Result<Handle> adopt_file(HANDLE host, Access access, const std::wstring& name) {
        auto adopted = adopt(host, access, false);
        if (!adopted.ok()) return adopted;
        HandleState& state = handles_[adopted.value];
        if (state.type != FILE_TYPE_DISK) return adopted;
        if (access == Access::read) {
            state.input.kind = ReadAhead::Kind::exact;
        } else {
            const std::size_t separator = name.find_last_of(L"\\/");
            if (separator != std::wstring::npos) {
                state.directory = name.substr(0, separator + 1);
                state.output.kind = GatheredOutput::Kind::vouched;
            }
        }
        return adopted;
    }

    static bool modifier_only(WORD key) {
        return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL ||
               key == VK_NUMLOCK || key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN;
    }

    static FileIdentity identity_of(HANDLE host) {
        BY_HANDLE_FILE_INFORMATION information;
        if (::GetFileType(host) != FILE_TYPE_DISK ||
            !::GetFileInformationByHandle(host, &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return {};
        return {information.dwVolumeSerialNumber,
                (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow,
                true};
    }

    HandleState* tracked(Handle handle) {
        if (handle < 0 || handle >= most_handles || !handles_[handle].open) return nullptr;
        return &handles_[handle];
    }

    // The standard handle itself: whatever it is (a console, a pipe, a file), it is the
    // program's console, a character device to the run-time library.
    Result<Handle> console(Access access) {
        const HANDLE host = standard(access == Access::read ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
        if (host == INVALID_HANDLE_VALUE) return failure<Handle>(Fault::no_such_unit);
        auto adopted = adopt(host, access, true);
        if (!adopted.ok()) return adopted;
        HandleState& state = handles_[adopted.value];
        state.console_output = access == Access::write;
        // A console gets each byte at once and is read as typed; anything else is a stream of
        // bytes, taken a buffer at a time. Without the memory, every call goes to the host.
        if (is_console(host)) return adopted;
        if (access == Access::read)
            state.input.kind = ReadAhead::Kind::plain;
        else
            state.output.kind = GatheredOutput::Kind::plain;
        return adopted;
    }

    Result<Handle> open_port(const wchar_t* name, Access access) {
        const HANDLE host =
            ::CreateFileW(name, access == Access::read ? GENERIC_READ : GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (host == INVALID_HANDLE_VALUE) return failure<Handle>(Fault::no_such_unit);
        return adopt(host, access, false);
    }

    Result<Handle> adopt(HANDLE host, Access access, bool standard_stream) {
        for (int handle = 0; handle < most_handles; ++handle) {
            HandleState& state = handles_[handle];
            if (state.open) continue;
            state = HandleState{};
            state.open = true;
            state.host = host;
            state.access = access;
            state.type = ::GetFileType(host);
            state.standard_stream = standard_stream;
            return {handle};
        }
        if (!standard_stream) ::CloseHandle(host);
        return failure<Handle>(Fault::too_many_open_files, ERROR_TOO_MANY_OPEN_FILES);
    }

    HandleState handles_[most_handles];
    LeadBytes lead_;
};

} // namespace

bool wide_from_oem(std::string_view bytes, std::wstring& wide) {
    wide.clear();
    if (bytes.empty()) return true;
    const int size = static_cast<int>(bytes.size());
    const int length =
        ::MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (length <= 0) return false;
    wide.resize(static_cast<std::size_t>(length));
    return ::MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(),
                                 length) == length;
}

std::string oem_from_wide(std::wstring_view wide, bool* lossless) {
    if (lossless != nullptr) *lossless = true;
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    BOOL defaulted = FALSE;
    // UTF-8 as the OEM code page lacks no character, and takes no question about it.
    BOOL* asked = lossless != nullptr && ::GetOEMCP() != CP_UTF8 ? &defaulted : nullptr;
    const int length =
        ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        if (lossless != nullptr) *lossless = false;
        return {};
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), size, bytes.data(), length, nullptr, asked);
    if (lossless != nullptr) *lossless = !defaulted;
    return bytes;
}

// As the C run-time splits off the program's name: blanks and tabs end it outside quotes.
std::wstring_view tail_of_command_line(std::wstring_view line) {
    bool quoted = false;
    std::size_t at = 0;
    for (; at < line.size(); ++at) {
        if (line[at] == L'"')
            quoted = !quoted;
        else if (!quoted && (line[at] == L' ' || line[at] == L'\t'))
            break;
    }
    return line.substr(at);
}

std::unique_ptr<Services> make_win32_services() {
    return std::make_unique<Win32Services>();
}

Services& system_services(int, char**) {
    static Win32Services services;
    return services;
}

void exit_process(int status) {
    ::ExitProcess(static_cast<UINT>(status));
}

} // namespace platform
