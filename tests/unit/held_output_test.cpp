// Output the system services hold, and device reads and writes met from their windows: a held
// write refused afterwards is reported as the refused write it was, and a conversion through
// devices gives the same bytes however the services meet its calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "converter/character_table.hpp"
#include "converter/run_conversion.hpp"
#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::error_of;
using test_support::hex;

using platform::Call;
using platform::Fault;
using runtime::Mode;
namespace error = runtime::error;

const std::string output_name = "C:\\WORK\\OUT";
const std::string device_name = "C:\\WORK\\TTY";

std::string pattern(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text.push_back(static_cast<char>('a' + i % 23));
    return text;
}

struct LaterRefusal {
    const char* title;
    bool device;
    Call call;
    int nth;
    Fault fault;
    std::size_t lost;
    bool at_the_close; // the refusal comes when the file is closed, not during the writing
    int error;
    std::size_t kept;
};

// 1500 bytes, one statement each: a disk file cuts at its first write-out and writes 512, 512,
// then 476 at the close; a character device writes each byte.
const LaterRefusal later_refusals[] = {
    {"held bytes short at a write", false, Call::write, 2, Fault::short_write, 100, false,
     error::disk_full, 412},
    {"held bytes short at the cut", false, Call::cut, 1, Fault::short_write, 0, false,
     error::disk_full, 0},
    {"held bytes short at the close", false, Call::close, 1, Fault::short_write, 300, true,
     error::disk_full, 1200},
    {"an I/O error on held bytes at a write", false, Call::write, 2, Fault::device_failure, 512,
     false, error::device_io_error, 0},
    {"an I/O error on held bytes at the close", false, Call::close, 1, Fault::device_failure, 476,
     true, error::device_io_error, 1024},
    {"held bytes short on a device", true, Call::write, 700, Fault::short_write, 50, false,
     error::device_io_error, 649},
    {"held bytes short on a device at the close", true, Call::close, 1, Fault::short_write, 10,
     true, error::device_io_error, 1490},
};

TEST(HeldOutput, LaterRefusalIsReportedAsTheRefusedWriteItWas) {
    for (const LaterRefusal& c : later_refusals) {
        SCOPED_TRACE(c.title);
        platform::ScriptedServices services;
        if (c.device) {
            services.files[device_name];
            services.character_devices.insert(device_name);
        } else {
            services.files[output_name] = "older";
        }
        const std::string& name = c.device ? device_name : output_name;
        services.refuse_held(c.call, c.fault, c.lost, c.nth);
        runtime::Runtime runtime(services);
        runtime.open(c.device ? "TTY" : "OUT", Mode::output, runtime::record_length_absent, 2);

        const std::string text = pattern(1500);
        const int raised = error_of([&] {
            for (std::size_t i = 0; i < text.size(); ++i) {
                runtime.select_output(2);
                runtime.write_item(runtime::bytes_of(std::string_view(text).substr(i, 1)));
                runtime.end_of_statement();
            }
        });
        const int at_close = error_of([&] { runtime.close_all(); });
        EXPECT_EQ(c.at_the_close ? at_close : raised, c.error);
        EXPECT_EQ(c.at_the_close ? raised : at_close, 0);
        // The file is closed either way, and holds what the host accepted.
        EXPECT_EQ(std::as_const(runtime).find(2), nullptr);
        EXPECT_EQ(services.open_handles(), 0);
        // A refused cut never happened: the older content is still there.
        EXPECT_EQ(services.content(name), c.call == Call::cut ? "older" : text.substr(0, c.kept));
    }
}

// An I/O error on held bytes at a cut leaves the file open, as a refused write does.
TEST(HeldOutput, AnIOErrorAtTheCutKeepsTheFileOpen) {
    platform::ScriptedServices services;
    services.files[output_name] = "older";
    services.refuse_held(Call::cut, Fault::device_failure, 0);
    runtime::Runtime runtime(services);
    runtime.open("OUT", Mode::output, runtime::record_length_absent, 2);
    const std::string text = pattern(600);
    EXPECT_EQ(error_of([&] {
                  runtime.select_output(2);
                  runtime.write_item(runtime::bytes_of(text));
                  runtime.end_of_statement();
              }),
              error::device_io_error);
    EXPECT_NE(std::as_const(runtime).find(2), nullptr);
    runtime.close_all();
    EXPECT_EQ(services.open_handles(), 0);
}

// --- device windows ---

enum class Output { disk, character_device, screen };

struct Through {
    std::string bytes;
    std::size_t writes = 0; // host writes of the output
};

// Converts file number 1 into file number 2 with a table whose every cell is "<cell index>",
// and closes both.
void convert_with_index_table(runtime::Runtime& runtime) {
    converter::CharacterTable table(runtime);
    for (int i = 0; i < core::cell_count; ++i) {
        const std::string cell = std::to_string(i % 1000);
        std::uint8_t* at = table.cells() + i * core::cell_width;
        std::fill_n(at, core::cell_width, ' ');
        std::copy(cell.begin(), cell.end(), at);
    }
    converter::run_conversion(runtime, table);
    runtime.close_all();
}

// Converts `input`, read from a character device, into `output`, with the services' windows
// of `window` bytes (0: none).
Through convert_through(const std::string& input, Output output, std::size_t window) {
    const std::string input_name = "C:\\WORK\\IN";
    platform::ScriptedServices services;
    services.window_size = window;
    services.files[input_name] = input;
    services.character_devices.insert(input_name);
    services.files[output_name] = "older";
    if (output == Output::character_device) services.character_devices.insert(output_name);
    {
        runtime::Runtime runtime(services);
        runtime.open("in", Mode::input, runtime::record_length_absent, 1);
        runtime.open(output == Output::screen ? "scrn:" : "out", Mode::output,
                     runtime::record_length_absent, 2);
        convert_with_index_table(runtime);
    }
    EXPECT_EQ(services.open_handles(), 0);
    Through through;
    through.bytes = output == Output::screen ? services.device_output[platform::NamedDevice::screen]
                                             : services.content(output_name);
    const std::string written = output == Output::screen ? "write " : "write " + output_name + " ";
    for (const std::string& event : services.events)
        if (event.starts_with(written)) ++through.writes;
    return through;
}

TEST(DeviceWindows, ConversionGivesTheSameBytesWhateverTheWindow) {
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        input += "ab\xB0\xA1 \r\n";
        input.push_back(static_cast<char>(0x80 + i % 128)); // pairs in and out of the code range
        input.push_back(static_cast<char>(i % 256));
        if (i % 500 == 7) input += "\x1A"; // an end mark passes through from a device
    }
    input += "\xC3"; // a lead byte the end of the input drops

    for (const Output output : {Output::disk, Output::character_device, Output::screen}) {
        SCOPED_TRACE(static_cast<int>(output));
        const Through direct = convert_through(input, output, 0);
        ASSERT_GT(direct.bytes.size(), input.size());
        // A character device never gets 0x1A; the screen and a disk file do.
        EXPECT_EQ(direct.bytes.find('\x1A') == std::string::npos,
                  output == Output::character_device);
        for (const std::size_t window : {1u, 3u, 64u, 700u, 5000u}) {
            SCOPED_TRACE(window);
            const Through windowed = convert_through(input, output, window);
            EXPECT_TRUE(test_support::same_bytes(windowed.bytes, direct.bytes));
            // The windows met the calls: fewer host writes to a device than bytes written.
            if (output != Output::disk && window >= 64) {
                EXPECT_LT(windowed.writes * 10, direct.writes);
            }
        }
    }
}

// Converts `input` from one disk file into another that holds older content, with the
// services' windows of `window` bytes for its reads and writes (0: none); gives the output's
// bytes and the count of host writes.
Through convert_between_files(const std::string& input, std::size_t window) {
    platform::ScriptedServices services;
    services.window_size = window;
    services.file_windows = true;
    services.files["C:\\WORK\\IN"] = input;
    services.files[output_name] = std::string(70000, 'o');
    {
        runtime::Runtime runtime(services);
        runtime.open("in", Mode::input, runtime::record_length_absent, 1);
        runtime.open("out", Mode::output, runtime::record_length_absent, 2);
        convert_with_index_table(runtime);
    }
    EXPECT_EQ(services.open_handles(), 0);
    Through through;
    through.bytes = services.content(output_name);
    for (const std::string& event : services.events)
        if (event.starts_with("write " + output_name + " ")) ++through.writes;
    return through;
}

// Where the services hold what a disk file's next reads deliver and keep room for its writes,
// the loop converts straight from the one into the other, whole buffers' worth at a time; the
// file gets the same bytes whatever the windows (the input ending at its first 0x1A), and the
// older content is cut behind them.
TEST(FileWindows, ConversionGivesTheSameBytesWhateverTheWindows) {
    std::string input;
    for (int i = 0; i < 40000; ++i) {
        input += i % 7 == 0 ? "abc\r\n" : "\xB0\xA1";
        input.push_back(static_cast<char>(0x80 + i % 128)); // pairs in and out of the code range
        input.push_back(static_cast<char>(i % 256 == 0x1A ? 0x1B : i % 256)); // 0x1A would end it
    }
    const std::string ended = input.substr(0, 100003) + "\x1A" + input.substr(100003);
    for (const std::size_t size :
         {std::size_t{10}, std::size_t{1000}, input.size(), ended.size()}) {
        const std::string part = size == ended.size() ? ended : input.substr(0, size);
        const Through direct = convert_between_files(part, 0);
        ASSERT_FALSE(direct.bytes.empty());
        for (const std::size_t window : {511u, 512u, 700u, 1536u, 5000u, 70000u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in, windows of " + std::to_string(window));
            const Through windowed = convert_between_files(part, window);
            EXPECT_EQ(windowed.bytes.size(), direct.bytes.size());
            EXPECT_TRUE(windowed.bytes == direct.bytes);
            if (size == input.size() && window >= 1536) {
                EXPECT_LT(windowed.writes * 2, direct.writes);
            }
        }
    }
}

} // namespace

namespace {

// A report after converted text on the screen comes after every byte of it, however the
// services meet the writes.
TEST(DeviceWindows, AReportComesAfterTheTextBeforeIt) {
    for (const std::size_t window : {0u, 1u, 64u, 4096u}) {
        SCOPED_TRACE(window);
        platform::ScriptedServices services;
        services.window_size = window;
        services.screen_on_console = true;
        services.files["C:\\WORK\\IN"] = std::string(3000, 'x');
        services.fail(Call::read, Fault::device_failure, 0, 4); // after 1536 bytes
        runtime::Runtime runtime(services);
        runtime.start_up();
        runtime.set_location({0x1000, 0x0080});
        const int status = runtime.run([&] {
            runtime.open("in", Mode::input, runtime::record_length_absent, 1);
            runtime.open("scrn:", Mode::output, runtime::record_length_absent, 2);
            converter::CharacterTable table(runtime);
            converter::run_conversion(runtime, table);
        });
        EXPECT_EQ(status, 255);
        EXPECT_EQ(services.console, std::string(1536, 'x') +
                                        "\r\nDevice I/O error in module KRELVAN  at address "
                                        "1000:0080\r\n");
    }
}

} // namespace
