/*
 * Keeps a whole host in memory: files, devices and console output are strings, and each open
 * handle records a name, a device or neither, a position and a share mode. Many calls log an
 * event, then ask next() whether a planned reaction applies to this occurrence, and only then
 * touch the stored state. Reads and writes may pass through a window, so bytes already accepted
 * can sit outside the files until settle_write_window() moves them. Anything that depends on
 * stored output or a position must therefore settle first.
 */
#include "platform/scripted_services.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/short_names.hpp"

namespace platform {

// Planning the same call and nth again replaces the earlier reaction. With neither an accepted nor
// a lost count, the call fails and leaves the stored output as it was.
void ScriptedServices::fail(Call call, Fault fault, std::uint8_t extended, int nth) {
    plan_[{call, nth}] = Reaction{fault, extended, std::nullopt, std::nullopt};
}

// The accepted count is what makes serve_write() report success with fewer bytes instead of a
// failure: with accepted 4, a write of 10 bytes stores 4 and returns 4.
void ScriptedServices::short_write(std::size_t accepted, int nth) {
    plan_[{Call::write, nth}] = Reaction{Fault::none, 0, accepted, std::nullopt};
}

// Models bytes that were accepted earlier and turn out not to have been stored: the call fails,
// and the last lost bytes also vanish from the output. Only write, cut and close act on the lost
// count.
void ScriptedServices::refuse_held(Call call, Fault fault, std::size_t lost, int nth) {
    plan_[{call, nth}] = Reaction{fault, 0, std::nullopt, lost};
}

// Returns a reference into the stored strings, so changes through it are lasting, and a missing
// entry is created empty. With screen_on_console, screen and console output share one string and
// keep their order.
std::string& ScriptedServices::output_of(OpenHandle& open) {
    if (screen_on_console &&
        (open.device == NamedDevice::screen || open.device == NamedDevice::console))
        return console;
    return open.device ? device_output[*open.device] : files[open.name];
}

void ScriptedServices::lose_held(Handle handle, std::size_t lost) {
    OpenHandle& open = handles_.at(handle);
    std::string& target = output_of(open);
    // Clamped so that losing more than there is leaves an empty output: size 10 with lost 4 keeps
    // 6, with lost 20 keeps 0. The position is pulled back too, so the next write leaves no gap.
    const std::size_t kept = target.size() - std::min(lost, target.size());
    target.resize(kept);
    open.position = std::min(open.position, kept);
}

// The bytes handed over through the write window join the device's output.
void ScriptedServices::settle_write_window() {
    if (writing_.handle < 0) return;
    OpenHandle& open = handles_.at(writing_.handle);
    const auto* from = reinterpret_cast<const char*>(write_window_data_.data());
    // Counted from where next stands now, not from the size of the write that opened the window,
    // so bytes added since then are included.
    const auto count = static_cast<std::size_t>(writing_.next - write_window_data_.data());
    std::string& target = output_of(open);
    // A device's position counts what was read from device_input, so output is appended and leaves
    // it alone.
    if (open.device) {
        target.append(from, count);
    } else {
        // Growing first keeps the copy in bounds and fills any gap with zeros; bytes beyond the
        // written range stay. Position 4 plus 3 bytes needs a size of at least 7.
        if (target.size() < open.position + count) target.resize(open.position + count);
        std::memcpy(target.data() + open.position, from, count);
        open.position += count;
    }
    // Without this the same bytes would be written again at the next settle.
    writing_ = {};
}

// Counting starts at 1 and goes on per kind of call, planned or not, so nth 2 means the second
// such call since the start, not the second after planning.
std::optional<ScriptedServices::Reaction> ScriptedServices::next(Call call) {
    const int nth = ++counts_[call];
    const auto planned = plan_.find({call, nth});
    if (planned == plan_.end()) return std::nullopt;
    return planned->second;
}

// Looks up without inserting, so asking for an absent file doesn't make it exist. The name is used
// as it stands, without following links.
std::string ScriptedServices::content(const std::string& qualified) const {
    const auto file = files.find(qualified);
    return file == files.end() ? std::string() : file->second;
}

// Links are followed one step only; a link whose target is itself a link stops at that target.
std::string ScriptedServices::resolve(std::string_view typed) const {
    const std::string qualified = short_path(typed, lead);
    const auto link = links.find(qualified);
    return link == links.end() ? qualified : link->second;
}

void ScriptedServices::write_console(std::span<const std::uint8_t> bytes) {
    settle_write_window(); // bytes handed over before come first, as on the real console
    console.append(bytes.begin(), bytes.end());
}

void* ScriptedServices::allocate(std::size_t bytes) {
    // Logged before the planned refusal, so refused requests show up in events as well.
    events.push_back("allocate " + std::to_string(bytes));
    if (const auto reaction = next(Call::allocate)) return nullptr;
    void* block = std::malloc(bytes);
    blocks_[block] = bytes;
    allocated += bytes;
    return block;
}

void ScriptedServices::release(void* block) {
    if (block == nullptr) return;
    // The size noted by allocate() keeps the running total right. A pointer that didn't come from
    // there makes at() throw.
    allocated -= blocks_.at(block);
    blocks_.erase(block);
    std::free(block);
}

Result<Done> ScriptedServices::free_space(std::uint8_t which) {
    if (const auto reaction = next(Call::free_space)) return failure<Done>(reaction->fault);
    if (drives.count(which) == 0) return failure<Done>(Fault::no_such_unit);
    return {};
}

// The drive is ignored: one directory serves them all.
Result<std::string> ScriptedServices::current_directory(std::uint8_t) {
    if (const auto reaction = next(Call::current_directory))
        return failure<std::string>(reaction->fault);
    return {directory};
}

Result<Handle> ScriptedServices::open(std::string_view qualified, Access access) {
    const std::string name = resolve(qualified);
    events.push_back(std::string(access == Access::read ? "open read " : "open write ") + name);
    // The reaction is taken before the existence check, so opening a missing file also uses up an
    // occurrence.
    if (const auto reaction = next(access == Access::read ? Call::open_read : Call::open_write))
        return failure<Handle>(reaction->fault, reaction->extended);
    if (!exists(name)) return failure<Handle>(Fault::file_not_found);
    const Handle handle = next_handle_++;
    handles_[handle] = OpenHandle{name, std::nullopt, 0, std::nullopt};
    return {handle};
}

Result<Handle> ScriptedServices::create(std::string_view qualified) {
    const std::string name = resolve(qualified);
    events.push_back("create " + name);
    if (const auto reaction = next(Call::create))
        return failure<Handle>(reaction->fault, reaction->extended);
    if (exists(name)) return failure<Handle>(Fault::file_exists);
    files[name].clear();
    const Handle handle = next_handle_++;
    handles_[handle] = OpenHandle{name, std::nullopt, 0, std::nullopt};
    return {handle};
}

Result<Handle> ScriptedServices::open_device(NamedDevice device, Access) {
    events.push_back("open device " + std::to_string(static_cast<int>(device)));
    if (const auto reaction = next(Call::open_device))
        return failure<Handle>(reaction->fault, reaction->extended);
    const Handle handle = next_handle_++;
    handles_[handle] = OpenHandle{{}, device, 0, std::nullopt};
    return {handle};
}

Result<Done> ScriptedServices::close(Handle handle) {
    // Must come before the handle is erased, since settling looks it up. It also puts the held
    // bytes into the output, where a planned loss can take them away.
    if (writing_.handle == handle) settle_write_window();
    // A window left pointing at a closed handle would make the next serve_read() throw when it
    // looks that handle up.
    if (reading_.handle == handle) reading_ = {};
    const auto open = handles_.find(handle);
    events.push_back("close " + (open == handles_.end() ? std::string("?") : open->second.name));
    const auto reaction = next(Call::close);
    if (reaction && reaction->lost && open != handles_.end()) lose_held(handle, *reaction->lost);
    // The handle is gone even when the close reports a failure, and its share mode goes with it.
    handles_.erase(handle);
    if (reaction) return failure<Done>(reaction->fault, reaction->extended);
    return {};
}

Result<Done> ScriptedServices::lock(Handle handle, Access access) {
    OpenHandle& open = handles_.at(handle);
    events.push_back(std::string(access == Access::read ? "lock read " : "lock write ") +
                     open.name);
    if (const auto reaction = next(Call::lock))
        return failure<Done>(reaction->fault, reaction->extended);
    if (is_device(open)) return {};
    // Two readers may share a file, but a writer on either side is refused. Handles that never
    // locked have no share mode and don't conflict, and a handle may change its own mode.
    for (const auto& [other, held] : handles_)
        if (other != handle && held.name == open.name && held.share &&
            (*held.share == Access::write || access == Access::write))
            return failure<Done>(Fault::access_denied, sharing_violation);
    open.share = access;
    return {};
}

Result<std::size_t> ScriptedServices::serve_read(Handle handle, std::span<std::uint8_t> into) {
    OpenHandle& open = handles_.at(handle);
    const bool windowed = window_size != 0 && (is_device(open) || file_windows) && !into.empty();
    const std::size_t asked = windowed ? window_size : into.size();
    events.push_back("read " + open.name + " " + std::to_string(asked));
    if (reading_.handle >= 0) { // what the window still held is read again later
        // The position already counts the whole window. If a window of 8 was filled from position
        // 0 and 2 bytes are unread, it goes back from 8 to 6. This precedes the planned failure,
        // so a retry after one loses nothing.
        handles_.at(reading_.handle).position -= held(reading_);
        reading_ = {};
    }
    if (const auto reaction = next(Call::read))
        return failure<std::size_t>(reaction->fault, reaction->extended);
    const std::string& source = open.device ? device_input : files[open.name];
    const std::size_t available = source.size() > open.position ? source.size() - open.position : 0;
    if (windowed) {
        // One host read fills the window; this call takes its share, the next calls the rest.
        const std::size_t got = std::min(asked, available);
        read_window_data_.assign(got + window_margin, 0);
        std::memcpy(read_window_data_.data(), source.data() + open.position, got);
        open.position += got;
        const std::size_t count = std::min(into.size(), got);
        std::memcpy(into.data(), read_window_data_.data(), count);
        // With window_size 8, 10 bytes of source and room for 3, the position moves to 8, 3 bytes
        // are returned and the window keeps 5. The zeroed margin lies past its end.
        reading_ = Window{handle, read_window_data_.data() + count, read_window_data_.data() + got};
        return {count};
    }
    const std::size_t count = std::min(into.size(), available);
    std::memcpy(into.data(), source.data() + open.position, count);
    open.position += count;
    return {count};
}

Result<std::size_t> ScriptedServices::serve_write(Handle handle,
                                                  std::span<const std::uint8_t> bytes) {
    // Settling first keeps the writes in order, brings the position up to date for a cut, and
    // frees the window buffer for reuse.
    settle_write_window();
    OpenHandle& open = handles_.at(handle);
    // An empty write sets the file's length to the current position, shortening or zero-extending
    // it. It counts as a cut, not as a write, and does nothing to a device.
    if (bytes.empty()) {
        events.push_back("cut " + open.name);
        if (const auto reaction = next(Call::cut)) {
            if (reaction->lost) lose_held(handle, *reaction->lost);
            return failure<std::size_t>(reaction->fault, reaction->extended);
        }
        if (!open.device) files[open.name].resize(open.position);
        return {0};
    }
    events.push_back("write " + open.name + " " + std::to_string(bytes.size()));
    std::size_t accepted = bytes.size();
    if (const auto reaction = next(Call::write)) {
        if (reaction->lost) lose_held(handle, *reaction->lost);
        if (!reaction->accepted) return failure<std::size_t>(reaction->fault, reaction->extended);
        accepted = std::min(accepted, *reaction->accepted);
    }
    // Only a write accepted in full that fits the window is held; a shortened or larger one goes
    // straight to the output below.
    if (window_size != 0 && (is_device(open) || file_windows) && accepted == bytes.size() &&
        bytes.size() <= window_size) {
        // Held in a window with room for the next writes; written out at the next call.
        write_window_data_.assign(window_size + window_margin, 0);
        std::memcpy(write_window_data_.data(), bytes.data(), bytes.size());
        writing_ = Window{handle, write_window_data_.data() + bytes.size(),
                          write_window_data_.data() + window_size};
        return {accepted};
    }
    std::string& target = output_of(open);
    if (open.device) {
        target.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(accepted));
    } else {
        if (target.size() < open.position + accepted) target.resize(open.position + accepted);
        std::memcpy(target.data() + open.position, bytes.data(), accepted);
        open.position += accepted;
    }
    return {accepted};
}

Result<DeviceInfo> ScriptedServices::device_info(Handle handle) {
    if (const auto reaction = next(Call::device_info))
        return failure<DeviceInfo>(reaction->fault, reaction->extended);
    const OpenHandle& open = handles_.at(handle);
    return {DeviceInfo{open.device.has_value() || character_devices.count(open.name) != 0,
                       console_devices.count(open.name) != 0}};
}

Result<Done> ScriptedServices::set_raw(Handle) {
    events.push_back("set raw");
    if (const auto reaction = next(Call::set_raw))
        return failure<Done>(reaction->fault, reaction->extended);
    return {};
}

// Missing files and character devices get the default identity. Otherwise it comes from the
// resolved name, so two spellings that resolve alike compare equal.
FileIdentity ScriptedServices::identity(std::string_view qualified) {
    const std::string name = resolve(qualified);
    if (!exists(name) || character_devices.count(name) != 0) return {};
    return {std::hash<std::string>{}(name), 1, true};
}

// The handle's name was resolved when it was opened, so this agrees with the identity found by
// name.
FileIdentity ScriptedServices::identity(Handle handle) {
    const OpenHandle& open = handles_.at(handle);
    if (open.device || character_devices.count(open.name) != 0) return {};
    return {std::hash<std::string>{}(open.name), 1, true};
}

} // namespace platform
