// Qualification of disk file names over the scriptable services, with the current drive, the
// drives that exist and the current directory taken from the fuzz data. Qualification either
// raises 64 "Bad file name" or 68 "Device unavailable", or gives a name that obeys the rules:
// at most 129 characters, no lower-case letter, no forbidden byte, no "." or ".." component,
// every component within 8.3, no wildcard in the last component, and it begins with the drive
// (the current one, or the one the name gives) and a separator, or with the two separators of
// a network name. Opening the name for input must then agree with the qualification.
//
// Layout of the data:
//   byte 0      the current drive (modulo 26, from A)
//   byte 1, 2   two more drives that exist (modulo 26, from A)
//   byte 3      bit 0: the free-space query fails; bit 1: the current-directory query fails;
//               bits 2-3: number of components of the current directory (0 to 3)
//   then        per component of the current directory: its length (1 byte) and its
//               characters (one byte each, mapped onto characters a directory name may hold)
//   the rest    the name
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/scripted_services.hpp"
#include "runtime/errors.hpp"
#include "runtime/runtime.hpp"

namespace {

using fuzz::expect;

constexpr std::size_t longest_name = 129;

struct World {
    std::uint8_t drive = 3;
    std::uint8_t other_drives[2] = {3, 3};
    bool free_space_fails = false;
    bool directory_fails = false;
    std::string directory;
};

// A directory as the system reports it: upper case, every component a valid 8.3 name.
std::string take_directory(fuzz::Data& data, int components) {
    static constexpr std::string_view characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-$~!#";
    std::string directory;
    for (int n = 0; n < components; ++n) {
        const std::uint8_t shape = data.byte();
        const std::size_t base = 1 + shape % 8;
        const std::size_t extension = (shape >> 3) % 4;
        if (n != 0) directory.push_back('\\');
        for (std::size_t i = 0; i < base + extension; ++i) {
            if (i == base) directory.push_back('.');
            const std::uint8_t b = data.byte();
            directory.push_back(b >= 0x80 ? static_cast<char>(b)
                                          : characters[b % characters.size()]);
        }
    }
    return directory;
}

World take_world(fuzz::Data& data) {
    World world;
    world.drive = static_cast<std::uint8_t>(1 + data.byte() % 26);
    world.other_drives[0] = static_cast<std::uint8_t>(1 + data.byte() % 26);
    world.other_drives[1] = static_cast<std::uint8_t>(1 + data.byte() % 26);
    const std::uint8_t flags = data.byte();
    world.free_space_fails = (flags & 1) != 0;
    world.directory_fails = (flags & 2) != 0;
    world.directory = take_directory(data, (flags >> 2) & 3);
    return world;
}

void set_up(platform::ScriptedServices& services, const World& world) {
    services.drive = world.drive;
    services.drives = {world.drive, world.other_drives[0], world.other_drives[1]};
    services.directory = world.directory;
    if (world.free_space_fails) services.fail(platform::Call::free_space, platform::Fault::other);
    if (world.directory_fails)
        services.fail(platform::Call::current_directory, platform::Fault::path_not_found);
}

bool forbidden(unsigned char c) {
    return c < 0x20 ||
           std::string_view("\"+,:;<=>[]|").find(static_cast<char>(c)) != std::string_view::npos;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool separator(char c) {
    return c == '\\' || c == '/';
}

// What a name that does not fail must look like.
void check_qualified(std::string_view name, const World& world, const std::string& got) {
    name = name.substr(0, name.find('\0')); // a zero byte ends the name
    const std::string shown = "name: " + fuzz::hex(name) + "\nqualified: " + fuzz::hex(got);
    expect(got.size() <= longest_name, "a qualified name longer than 129 characters", shown);
    for (const char c : got) expect(!(c >= 'a' && c <= 'z'), "a lower-case letter", shown);

    std::size_t start = 0;
    if (name.size() >= 2 && separator(name[0]) && name[1] == name[0]) {
        expect(got.starts_with(name.substr(0, 2)),
               "a network name does not begin with its two separators", shown);
        start = 2;
    } else {
        const bool named = name.size() >= 2 && name[1] == ':';
        const char drive = named ? upper(name[0]) : static_cast<char>('@' + world.drive);
        expect(got.size() >= 3 && got[0] == drive && got[1] == ':' && separator(got[2]),
               "the name does not begin with its drive and a separator", shown);
        start = 3;
    }
    for (std::size_t i = start; i < got.size(); ++i)
        expect(!forbidden(static_cast<unsigned char>(got[i])), "a forbidden byte", shown);

    // Component by component.
    std::size_t from = start;
    while (true) {
        const std::size_t end = got.find_first_of("\\/", from);
        const bool last = end == std::string::npos;
        const std::string_view part =
            std::string_view(got).substr(from, last ? std::string::npos : end - from);
        if (!part.empty()) {
            expect(part.front() != '.', "a component \".\", \"..\" or beginning with a dot", shown);
            expect(part.front() != ' ', "a component beginning with a blank", shown);
            const std::size_t dot = part.find('.');
            const std::size_t base = dot == std::string::npos ? part.size() : dot;
            expect(base <= 8, "a name part of more than 8 characters", shown);
            if (dot != std::string::npos) {
                const std::string_view extension = part.substr(dot + 1);
                expect(extension.find('.') == std::string::npos, "two dots in a component", shown);
                expect(extension.size() <= 3, "an extension of more than 3 characters", shown);
            }
            if (last)
                expect(part.find_first_of("*?") == std::string::npos,
                       "a wildcard in the last component", shown);
        }
        if (last) break;
        from = end + 1;
    }
}

// The device words, which Open takes without qualifying the name.
bool device_word(std::string_view name) {
    if (name.size() < 5 || name[4] != ':') return false;
    std::string word;
    for (std::size_t i = 0; i < 4; ++i) word.push_back(upper(name[i]));
    for (const std::string_view known :
         {"KYBD", "SCRN", "CONS", "COM1", "COM2", "LPT1", "LPT2", "LPT3", "PIPE"})
        if (word == known) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fuzz::Data data(bytes, size);
    const World world = take_world(data);
    const std::string_view name = data.rest();

    // Qualification alone.
    int qualify_error = 0;
    std::string qualified;
    {
        platform::ScriptedServices services;
        set_up(services, world);
        runtime::Runtime run(services);
        try {
            qualified = run.qualify(name);
        } catch (const runtime::RunTimeError& error) {
            qualify_error = error.number;
        }
    }
    if (qualify_error != 0)
        expect(qualify_error == runtime::error::bad_file_name ||
                   qualify_error == runtime::error::device_unavailable,
               "qualification raised an error other than 64 or 68",
               "error " + std::to_string(qualify_error) + ", name: " + fuzz::hex(name));
    else
        check_qualified(name, world, qualified);

    // Open for input, with no file on the disk: it must fail as the qualification did, or
    // reach the system under the qualified name and find nothing there.
    if (name.empty() || device_word(name)) return 0;
    platform::ScriptedServices services;
    set_up(services, world);
    int open_error = 0;
    {
        runtime::Runtime run(services);
        try {
            run.open(name, runtime::Mode::input, runtime::record_length_absent, 1);
        } catch (const runtime::RunTimeError& error) {
            open_error = error.number;
        }
    }
    const std::string shown = "name: " + fuzz::hex(name);
    if (qualify_error != 0) {
        expect(open_error == qualify_error, "open and qualification raise different errors",
               shown + "\nqualify: " + std::to_string(qualify_error) +
                   ", open: " + std::to_string(open_error));
        return 0;
    }
    expect(open_error == runtime::error::file_not_found,
           "opening a name that is not on the disk did not raise 53",
           shown + "\nopen: " + std::to_string(open_error));
    expect(!services.events.empty() && services.events.back() == "open read " + qualified,
           "the system was not asked for the qualified name", shown);
    return 0;
}
