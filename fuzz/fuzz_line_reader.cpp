// The line reader and the loading of the character table, against a line splitter written here
// from the rules alone: a CR ends a line and an LF right behind it is consumed with it; an LF
// alone is part of the line, and a CR right behind such an LF is part of it too; zero bytes are
// dropped; the file ends at its physical end or its first 0x1A; a line of more than 32766 bytes
// raises 5 "Illegal function call"; a cell gets the first bytes of its line, padded with blanks.
//
// The fuzz data is the file C:\WORK\ALLCHAR.TXT. It is loaded into the table of 8838 cells of 3
// bytes, then read again line by line into a cell of the width the data gives, then byte by byte.
//
// Layout of the data:
//   byte 0      bit 0: the rest is run-length coded (so that lines of 32766 bytes and more fit
//               in a small input): runs of a count and a byte, the count being one byte below
//               255, or 255 followed by the count in 2 bytes, little-endian;
//               bits 1-7: width of the cell for the second reading (modulo 40, from 1)
//   the rest    the file, as it is or run-length coded
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/character_table.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/scripted_services.hpp"
#include "runtime/errors.hpp"
#include "runtime/runtime.hpp"

namespace {

using fuzz::expect;

constexpr const char* table_name = "C:\\WORK\\ALLCHAR.TXT";
constexpr std::size_t cells = 8838;
constexpr std::size_t table_width = 3;
constexpr std::size_t longest = 32766;
constexpr std::size_t largest_file = 40000; // room for a line of more than 32766 bytes

std::string decode(std::string_view coded) {
    std::string file;
    fuzz::Data data(reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size());
    while (data.rest().size() >= 2 && file.size() < largest_file) {
        std::size_t count = data.byte();
        if (count == 0xFF) count = data.word();
        const char byte = static_cast<char>(data.byte());
        file.append(std::min(count, largest_file - file.size()), byte);
    }
    return file;
}

// --- the model ---

// Every line of the file, however long, one after the other in `bytes`.
struct Lines {
    std::string bytes;
    std::vector<std::size_t> ends; // where each line ends in `bytes`
    std::size_t count() const { return ends.size(); }
    std::string_view line(std::size_t k) const {
        const std::size_t begin = k == 0 ? 0 : ends[k - 1];
        return std::string_view(bytes).substr(begin, ends[k] - begin);
    }
};

Lines model_lines(std::string_view file) {
    file = file.substr(0, file.find('\x1A'));
    Lines result;
    std::size_t at = 0;
    while (at < file.size()) {
        enum { normal, after_line_feed } state = normal;
        bool by_return = false;
        while (at < file.size()) {
            const char c = file[at++];
            if (c == '\0') {
                state = normal;
            } else if (c == '\r' && state == normal) {
                by_return = true;
                break;
            } else {
                result.bytes.push_back(c);
                state = c == '\n' ? after_line_feed : normal;
            }
        }
        if (by_return && at < file.size() && file[at] == '\n') ++at;
        result.ends.push_back(result.bytes.size());
    }
    return result;
}

// What a cell of `width` bytes holds after reading `line`.
std::string cell_of(std::string_view line, std::size_t width) {
    std::string cell(line.substr(0, width));
    cell.resize(width, ' ');
    return cell;
}

bool holds(const std::uint8_t* cell, std::string_view line, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        if (cell[i] != static_cast<std::uint8_t>(i < line.size() ? line[i] : ' ')) return false;
    return true;
}

std::string text_of(const std::uint8_t* bytes, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(bytes), count);
}

// --- loading the table ---

void check_table_loading(const std::string& file, const Lines& model) {
    platform::ScriptedServices services;
    services.files[table_name] = file;

    // The lines that fit in the table are read; the first one that is too long stops it.
    const std::size_t read = std::min(model.count(), cells);
    std::optional<std::size_t> too_long;
    for (std::size_t k = 0; k < read && !too_long; ++k)
        if (model.line(k).size() > longest) too_long = k;

    std::string table;
    int failed = 0;
    int line_count = -1;
    {
        runtime::Runtime run(services);
        try {
            converter::CharacterTable loaded(run);
            try {
                loaded.load();
                line_count = loaded.line_count();
            } catch (const runtime::RunTimeError& error) {
                failed = error.number;
            }
            table = text_of(loaded.cell(0), cells * table_width);
        } catch (const runtime::RunTimeError& error) {
            fuzz::finding("the table could not be made", std::to_string(error.number));
        }
    }
    expect(services.open_handles() == 0, "a handle is left open");
    expect(services.allocated == 0, "memory is left allocated");

    if (too_long) {
        expect(failed == runtime::error::illegal_function_call,
               "a line of more than 32766 bytes did not raise 5",
               "line " + std::to_string(*too_long) + ", error " + std::to_string(failed));
    } else {
        expect(failed == 0, "loading raised an error", std::to_string(failed));
        expect(line_count == static_cast<int>(read), "wrong line count",
               std::to_string(line_count) + " instead of " + std::to_string(read));
    }
    // Every cell before the failing line holds its line; the cells after it are untouched.
    std::string expected(cells * table_width, '\0');
    const std::size_t filled = too_long ? *too_long : read;
    for (std::size_t k = 0; k < filled; ++k)
        expected.replace(k * table_width, table_width, cell_of(model.line(k), table_width));
    if (too_long) // what the failing line left in its cell is of no account
        expected.replace(*too_long * table_width, table_width,
                         table.substr(*too_long * table_width, table_width));
    if (table == expected) return;
    std::size_t k = 0;
    while (table.compare(k * table_width, table_width, expected, k * table_width, table_width) == 0)
        ++k;
    fuzz::finding("a cell of the table differs from its line",
                  "cell " + std::to_string(k) + "\n" +
                      fuzz::expected_got(expected.substr(k * table_width, table_width),
                                         table.substr(k * table_width, table_width)));
}

// --- reading the file again, line by line and byte by byte ---

void check_lines(const std::string& file, const Lines& model, std::size_t width) {
    platform::ScriptedServices services;
    services.files[table_name] = file;
    runtime::Runtime run(services);
    try {
        run.open("allchar.txt", runtime::Mode::input, runtime::record_length_absent, 1);
        std::vector<std::uint8_t> cell(width);
        for (std::size_t k = 0; k < model.count(); ++k) {
            const std::string_view line = model.line(k);
            expect(!run.end_of_file(1), "the file ends before its last line");
            if (line.size() > longest) {
                int failed = 0;
                try {
                    run.read_line_into_cell(1, cell.data(), width);
                } catch (const runtime::RunTimeError& error) {
                    failed = error.number;
                }
                expect(failed == runtime::error::illegal_function_call,
                       "a line of more than 32766 bytes did not raise 5");
                return;
            }
            run.read_line_into_cell(1, cell.data(), width);
            if (!holds(cell.data(), line, width))
                fuzz::finding(
                    "a line read differs from the model's",
                    "line " + std::to_string(k) + "\n" +
                        fuzz::expected_got(cell_of(line, width), text_of(cell.data(), width)));
        }
        for (int i = 0; i < 2; ++i)
            expect(run.end_of_file(1), "the end-of-file test is false after the last line");
        int failed = 0;
        try {
            run.read_line_into_cell(1, cell.data(), width);
        } catch (const runtime::RunTimeError& error) {
            failed = error.number;
        }
        expect(failed == runtime::error::input_past_end,
               "reading a line at the end of the file did not raise 62");
        run.close({1});

        // Byte by byte, every byte up to the first 0x1A is delivered as it is.
        run.open("ALLCHAR.TXT", runtime::Mode::input, runtime::record_length_absent, 1);
        const std::string_view stream = std::string_view(file).substr(0, file.find('\x1A'));
        std::string got;
        while (!run.end_of_file(1)) got.push_back(static_cast<char>(run.read_byte(1)));
        expect(got == stream, "the bytes read differ from the file before its first 0x1A",
               fuzz::expected_got(stream, got));
        run.close({1});
    } catch (const runtime::RunTimeError& error) {
        fuzz::finding("reading the file raised an error", std::to_string(error.number));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fuzz::Data data(bytes, size);
    const std::uint8_t mode = data.byte();
    const std::string file = (mode & 1) != 0 ? decode(data.rest()) : std::string(data.rest());
    const std::size_t width = 1 + (mode >> 1) % 40;
    const Lines model = model_lines(file);
    check_table_loading(file, model);
    check_lines(file, model, width);
    return 0;
}
