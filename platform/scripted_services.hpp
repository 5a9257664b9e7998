// A scriptable stand-in for the system services, for tests: files live in memory under their
// qualified names (a name asked for is taken in its 8.3 form), every call is logged, and any
// call can be made to fail in any way.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/services.hpp"

namespace platform {

enum class Call : std::uint8_t {
    open_read,
    open_write,
    create,
    open_device,
    close,
    read,
    write,
    cut, // a write of zero bytes
    device_info,
    set_raw,
    free_space,
    current_directory,
    allocate,
    lock,
};

class ScriptedServices final : public Services {
  public:
    // --- the scripted world ---
    std::string tail;
    bool stdout_console = false;
    bool stdin_console = false;
    std::uint8_t drive = 3;                   // C:
    std::set<std::uint8_t> drives = {3};      // drives whose free-space query succeeds
    std::string directory = "WORK";           // current directory of every drive
    std::map<std::string, std::string> files; // qualified name -> content
    std::set<std::string> character_devices;  // names that open as character devices
    std::set<std::string> console_devices;    // ... that are the console's output side
    std::map<std::string, std::string> links; // another name of a file -> its name
    std::map<NamedDevice, std::string> device_output;
    std::string device_input; // what KYBD: and COMn: deliver
    LeadBytes lead;           // the lead bytes of the names' code page

    // --- what the run did ---
    std::string console;             // every byte written to the console
    std::vector<std::string> events; // one line per call, e.g. "write C:\WORK\B 512"
    std::size_t allocated = 0;       // bytes currently held

    // The nth call (counting from 1) of `call` fails with `fault`.
    void fail(Call call, Fault fault, std::uint8_t extended = 0, int nth = 1);
    // The nth write accepts only `accepted` bytes.
    void short_write(std::size_t accepted, int nth = 1);
    // At the nth call of `call` (write, cut or close), the last `lost` bytes written to the
    // handle's file turn out never to have been accepted: they vanish, and the call fails with
    // `fault`, as when the system held written bytes and the host refused them afterwards.
    void refuse_held(Call call, Fault fault, std::size_t lost, int nth = 1);
    // Not 0: reads and writes of devices are met, where they can be, from windows of this many
    // bytes, as the real services meet them; a host read or write shows in the events, the
    // calls met from a window do not.
    std::size_t window_size = 0;
    // Disk files too: their reads, as the services read ahead, and their writes, as they gather
    // them where the free space vouches.
    bool file_windows = false;
    // SCRN: and CONS: write into `console`, as they share standard output with it.
    bool screen_on_console = false;

    std::string content(const std::string& qualified) const;
    bool exists(const std::string& qualified) const { return files.count(qualified) != 0; }
    int open_handles() const { return static_cast<int>(handles_.size()); }

    // --- Services ---
    std::string command_tail() override { return tail; }
    bool stdout_is_console() override { return stdout_console; }
    bool stdin_is_console() override { return stdin_console; }
    void ignore_keyboard_interrupts() override { events.push_back("ignore interrupts"); }
    void restore_break_checking() override { events.push_back("restore break checking"); }
    void write_console(std::span<const std::uint8_t> bytes) override;
    void pause() override { events.push_back("pause"); }
    void discard_keyboard_input() override { events.push_back("discard keys"); }
    void wait_for_key() override { events.push_back("wait for key"); }
    void* allocate(std::size_t bytes) override;
    void release(void* block) override;
    LeadBytes lead_bytes() override { return lead; }
    std::uint8_t current_drive() override { return drive; }
    Result<Done> free_space(std::uint8_t drive) override;
    Result<std::string> current_directory(std::uint8_t drive) override;
    Result<Handle> open(std::string_view qualified, Access access) override;
    Result<Handle> create(std::string_view qualified) override;
    Result<Handle> open_device(NamedDevice device, Access access) override;
    Result<Done> close(Handle handle) override;
    Result<Done> lock(Handle handle, Access access) override;
    Result<std::size_t> serve_read(Handle handle, std::span<std::uint8_t> into) override;
    Result<std::size_t> serve_write(Handle handle, std::span<const std::uint8_t> bytes) override;
    Result<DeviceInfo> device_info(Handle handle) override;
    Result<Done> set_raw(Handle handle) override;
    FileIdentity identity(std::string_view qualified) override;
    FileIdentity identity(Handle handle) override;

  private:
    struct Reaction {
        Fault fault = Fault::none;
        std::uint8_t extended = 0;
        std::optional<std::size_t> accepted;
        std::optional<std::size_t> lost;
    };
    struct OpenHandle {
        std::string name; // the file's own name, or empty for a named device
        std::optional<NamedDevice> device;
        std::size_t position = 0;
        std::optional<Access> share; // the lock the handle holds
    };

    std::optional<Reaction> next(Call call);
    // The file a name reaches: its components in their 8.3 form, then a link followed.
    std::string resolve(std::string_view typed) const;
    bool is_device(const OpenHandle& open) const {
        return open.device.has_value() || character_devices.count(open.name) != 0;
    }
    std::string& output_of(OpenHandle& open);
    void lose_held(Handle handle, std::size_t lost);
    void settle_write_window();

    std::map<Call, int> counts_;
    std::map<std::pair<Call, int>, Reaction> plan_;
    std::map<Handle, OpenHandle> handles_;
    std::map<void*, std::size_t> blocks_;
    Handle next_handle_ = 5;
    std::vector<std::uint8_t> read_window_data_;
    std::vector<std::uint8_t> write_window_data_;
};

} // namespace platform
