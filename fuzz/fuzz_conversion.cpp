// The conversion loop against a model of it written here from the rules alone.
//
// The fuzz data gives the character table and the input. The loop runs on in-memory adapters,
// where every output statement it makes is compared with the model's; with a tally, whose notes
// of markers and dropped lead bytes are compared with the model's, by exact turns and through
// the fast path over windows and rooms of a few sizes; and on the numbered files of a run over
// the scriptable services (open, conversion, close of every file), where the output file must
// hold exactly the model's bytes, written in 512-byte blocks; and where it can, once more with
// the services keeping room for the output's writes, which the loop then converts into (only
// the file's bytes are checked there).
//
// Layout of the data:
//   byte 0      seed of the table filling; its top bits also say when the conversion over the
//               numbered files derives its tables: bit 7 both from the start, else bit 6
//               the pair table after 200 bytes and the turn table after 600, else after the
//               program's own counts
//   byte 1      bits 0-1: how the cells are filled (0 zero bytes, as a table never loaded;
//               1 bytes from a small alphabet rich in blanks; 2 UTF-8 forms of 1 to 3 bytes
//               padded with blanks; 3 any bytes);
//               bits 2-4: number of cells given explicitly (0 to 7);
//               bit 5: the output file exists already, with old content;
//               bit 6: one write of the output accepts fewer bytes than asked (a full disk);
//               bit 7: the output is a character device (which never gets a 0x1A, takes one
//               byte per write, is never cut, and has no old content)
//   then        for each explicit cell: index (2 bytes, little-endian, modulo 8838), 3 bytes
//   then        if bit 5: old content length (2 bytes, modulo 2048)
//   then        if bit 6: which write (1 byte, modulo 8, from 1), bytes accepted (2 bytes,
//               modulo 512)
//   the rest    the input file
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "converter/character_table.hpp"
#include "converter/run_conversion.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/loop_streams.hpp"

namespace {

using fuzz::expect;
using loop_streams::NotingTally;
using loop_streams::RoomOutput;
using loop_streams::TurnNote;
using loop_streams::WindowInput;

constexpr std::size_t cells = 8838;
constexpr std::size_t width = 3;
constexpr std::size_t block = 512;
using Table = std::vector<std::uint8_t>;

// --- the table, from a few bytes of the data ---

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

void fill_cell(std::uint8_t* cell, int style, std::uint32_t seed, std::size_t index) {
    static constexpr std::uint8_t alphabet[16] = {0x20, 0x20, 0x20, 0x00, 0x09, 0x41, 0xE4, 0xB8,
                                                  0x80, 0x1A, 0x0D, 0x0A, 0xFF, 0x28, 0xC2, 0x30};
    const std::uint32_t r = mix(seed * 0x9E3779B9U + static_cast<std::uint32_t>(index));
    switch (style) {
    case 0: break; // zero bytes, as the table is before loading
    case 1:
        for (std::size_t j = 0; j < width; ++j) cell[j] = alphabet[(r >> (4 * j)) & 0xF];
        break;
    case 2: {
        // What lines of a real table leave in a cell: 1 to 3 bytes, then blanks.
        const std::size_t used = (r & 3) == 0 ? 0 : 1 + (r >> 2) % 3;
        const std::uint8_t forms[3][3] = {{0x41, 0, 0},
                                          {0xC2, static_cast<std::uint8_t>(0x80 + (r >> 8) % 64)},
                                          {0xE4, 0xB8, static_cast<std::uint8_t>(r >> 16)}};
        for (std::size_t j = 0; j < width; ++j) cell[j] = j < used ? forms[used - 1][j] : 0x20;
        break;
    }
    default:
        for (std::size_t j = 0; j < width; ++j) cell[j] = static_cast<std::uint8_t>(r >> (8 * j));
        break;
    }
}

struct Setup {
    Table table = Table(cells * width, 0);
    std::optional<std::size_t> old_output;
    int short_write_nth = 0; // 0: no short write
    std::size_t short_write_accepted = 0;
    bool character_device = false;
    core::TablesAfter tables_after;
    std::string_view input;
};

Setup take_setup(fuzz::Data& data) {
    Setup setup;
    const std::uint8_t seed = data.byte();
    const std::uint8_t flags = data.byte();
    setup.tables_after = (seed & 0x80) != 0   ? core::TablesAfter{0, 0}
                         : (seed & 0x40) != 0 ? core::TablesAfter{200, 600}
                                              : core::TablesAfter{};
    for (std::size_t i = 0; i < cells; ++i)
        fill_cell(setup.table.data() + i * width, flags & 3, seed, i);
    const int explicit_cells = (flags >> 2) & 7;
    for (int n = 0; n < explicit_cells; ++n) {
        const std::size_t index = data.word() % cells;
        for (std::size_t j = 0; j < width; ++j) setup.table[index * width + j] = data.byte();
    }
    if (flags & 0x20) setup.old_output = data.word() % 2048;
    if (flags & 0x40) {
        setup.short_write_nth = 1 + data.byte() % 8;
        setup.short_write_accepted = data.word() % block;
    }
    setup.character_device = (flags & 0x80) != 0;
    if (setup.character_device) setup.old_output.reset();
    setup.input = data.rest();
    return setup;
}

// --- the model ---

struct Statement {
    bool marker = false;
    std::string item; // what an ordinary statement writes
    unsigned lead = 0;
    unsigned trail = 0;
    bool operator==(const Statement&) const = default;
};

bool code_byte(unsigned value) {
    return 161 <= value && value <= 254;
}

std::vector<Statement> model_conversion(std::string_view input, const Table& table) {
    std::vector<Statement> written;
    std::optional<unsigned> held;
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x7F) {
            held.reset();
            written.push_back({false, std::string(1, ch)});
            continue;
        }
        if (!held) {
            held = c;
            continue;
        }
        const unsigned h = *held;
        held.reset();
        if (code_byte(h) && code_byte(c)) {
            const std::size_t at = ((h - 161) * 94 + (c - 161)) * width;
            std::string cell(reinterpret_cast<const char*>(table.data() + at), width);
            const std::size_t last = cell.find_last_not_of(' ');
            cell.resize(last == std::string::npos ? 0 : last + 1);
            written.push_back({false, cell});
        } else {
            written.push_back({true, {}, h, c});
        }
    }
    return written;
}

std::string bytes_of(const std::vector<Statement>& statements) {
    std::string bytes;
    for (const Statement& s : statements) {
        if (!s.marker) {
            bytes += s.item;
            continue;
        }
        char text[8];
        std::snprintf(text, sizeof text, "(%02X%02X)", s.lead, s.trail);
        bytes += text;
    }
    return bytes;
}

std::string describe(const std::vector<Statement>& statements, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < statements.size() && i < from + 8; ++i) {
        char marker[16];
        std::snprintf(marker, sizeof marker, "marker %02X %02X", statements[i].lead,
                      statements[i].trail);
        text += statements[i].marker ? std::string(marker)
                                     : "item [" + fuzz::hex(statements[i].item) + "]";
        text += "; ";
    }
    return text;
}

// --- the loop on in-memory adapters ---

class MemoryInput {
  public:
    explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
    bool end_of_file() {
        may_read_ = at_ < bytes_.size();
        return !may_read_;
    }
    std::uint8_t read_byte() {
        expect(may_read_, "a byte was read without an end-of-file test that gave false");
        may_read_ = false;
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    bool exhausted() const { return at_ == bytes_.size(); }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
    bool may_read_ = false;
};

struct MemoryOutput {
    std::vector<Statement> statements;
    void statement(const std::uint8_t* bytes, std::size_t count) {
        expect(count <= width, "a statement longer than a cell");
        statements.push_back({false, std::string(reinterpret_cast<const char*>(bytes), count)});
    }
    void marker(std::uint8_t lead, std::uint8_t trail) {
        statements.push_back({true, {}, lead, trail});
    }
};

void check_in_memory(const Setup& setup) {
    MemoryInput input(setup.input);
    MemoryOutput output;
    core::convert_stream(input, output, setup.table.data());
    expect(input.exhausted(), "the loop ended before the end of its input");
    const std::vector<Statement> expected = model_conversion(setup.input, setup.table);
    if (output.statements == expected) return;
    std::size_t first = 0;
    while (first < expected.size() && first < output.statements.size() &&
           expected[first] == output.statements[first])
        ++first;
    fuzz::finding("in memory: the output statements differ from the model's",
                  "from statement " + std::to_string(first) + " (of " +
                      std::to_string(expected.size()) + " expected, " +
                      std::to_string(output.statements.size()) +
                      " made)\nexpected: " + describe(expected, first) +
                      "\ngot:      " + describe(output.statements, first));
}

// --- the loop's tally of markers and dropped lead bytes ---

std::vector<TurnNote> model_notes(std::string_view input) {
    std::vector<TurnNote> notes;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto lead = static_cast<unsigned char>(input[i]);
        if (lead <= 0x7F) continue;
        if (i + 1 == input.size() || static_cast<unsigned char>(input[i + 1]) <= 0x7F) {
            notes.push_back({true, i});
            continue;
        }
        if (!code_byte(lead) || !code_byte(static_cast<unsigned char>(input[i + 1])))
            notes.push_back({false, i});
        ++i;
    }
    return notes;
}

// The tally hears of every marker and dropped lead byte at its lead byte, from the exact turns
// and from the fast path alike, and a loop that tallies writes what the model writes.
void check_tally(const Setup& setup) {
    const std::vector<TurnNote> expected = model_notes(setup.input);
    MemoryInput exact_in(setup.input);
    MemoryOutput exact_out;
    NotingTally exact;
    core::convert_stream(exact_in, exact_out, setup.table.data(), {}, exact);
    expect(exact.notes == expected, "the exact turns' tally differs from the model");
    const std::string converted = bytes_of(model_conversion(setup.input, setup.table));
    const std::size_t size = setup.input.size();
    for (const std::size_t window : {std::size_t{1}, std::size_t{64}, 1 + size % 200, size + 1}) {
        WindowInput input(setup.input, window);
        RoomOutput output(1 + (size * 7 + window) % 500);
        NotingTally tally;
        core::convert_stream(input, output, setup.table.data(), setup.tables_after, tally);
        expect(tally.notes == expected, "the fast path's tally differs from the model",
               "window " + std::to_string(window));
        expect(output.written() == converted, "a loop with a tally wrote other bytes",
               fuzz::expected_got(converted, output.written()));
    }
}

// --- the loop on the numbered files of a run ---

constexpr const char* input_name = "C:\\WORK\\IN.TXT";
constexpr const char* output_name = "C:\\WORK\\OUT.TXT";

std::vector<std::size_t> write_sizes(const platform::ScriptedServices& services) {
    const std::string prefix = std::string("write ") + output_name + " ";
    std::vector<std::size_t> sizes;
    for (const std::string& event : services.events)
        if (event.starts_with(prefix)) sizes.push_back(std::stoul(event.substr(prefix.size())));
    return sizes;
}

// `window`: not 0, the services meet the output's writes from windows of that many bytes, and
// only the bytes of the file are checked.
void check_numbered_files(const Setup& setup, std::size_t window = 0) {
    platform::ScriptedServices services;
    services.window_size = window;
    services.file_windows = window != 0;
    services.files[input_name] = std::string(setup.input);
    if (setup.character_device) services.character_devices.insert(output_name);
    if (setup.old_output) services.files[output_name] = std::string(*setup.old_output, 'x');
    if (setup.short_write_nth != 0)
        services.short_write(setup.short_write_accepted, setup.short_write_nth);

    int status = -1;
    {
        runtime::Runtime run(services);
        run.start_up();
        status = run.run([&run, &setup] {
            converter::CharacterTable table(run);
            std::memcpy(table.cells(), setup.table.data(), setup.table.size());
            run.open("in.txt", runtime::Mode::input, runtime::record_length_absent, 1);
            run.open("out.txt", runtime::Mode::output, runtime::record_length_absent, 2);
            converter::run_conversion(run, table, setup.tables_after);
            expect(run.end_of_file(1), "the loop ended before the end of the input file");
            run.normal_end();
        });
    }
    expect(services.open_handles() == 0, "a handle is left open after the run");
    expect(services.allocated == 0, "memory is left allocated after the run");

    // The input ends at its first 0x1A; a character device never gets a 0x1A.
    const std::string_view stream = setup.input.substr(0, setup.input.find('\x1A'));
    std::string expected = bytes_of(model_conversion(stream, setup.table));
    if (setup.character_device) std::erase(expected, '\x1A');
    const std::string& got = services.files[output_name];

    // The nth write: a disk file is written in full blocks of 512 bytes, then what is left; a
    // character device one byte at a time.
    const std::size_t unit = setup.character_device ? 1 : block;
    const std::size_t writes = (expected.size() + unit - 1) / unit;
    const auto nth = static_cast<std::size_t>(setup.short_write_nth);
    const std::size_t asked =
        nth == 0 || nth > writes ? 0 : std::min(unit, expected.size() - (nth - 1) * unit);
    if (setup.short_write_accepted < asked) {
        const std::string_view report = setup.character_device ? "Device I/O error" : "Disk full";
        expect(status == 255, "a short write did not end the run with status 255");
        expect(services.console.find(report) != std::string::npos,
               "a short write was not reported as " + std::string(report), services.console);
        const std::string kept = expected.substr(0, (nth - 1) * unit + setup.short_write_accepted);
        expect(got == kept, "after a short write the output does not hold exactly what fitted",
               fuzz::expected_got(kept, got));
        return;
    }
    expect(status == 0, "the run did not end with status 0", services.console);
    expect(services.console.empty(), "a successful run wrote on the console", services.console);
    expect(got == expected, "the output file differs from the model",
           fuzz::expected_got(expected, got));
    if (window != 0) return;

    const std::vector<std::size_t> sizes = write_sizes(services);
    expect(sizes.size() == writes, "the output was not written in writes of the right size");
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
        expect(sizes[i] == unit, "a write other than the last was not of the buffer's size");
    std::size_t cuts = 0;
    for (const std::string& event : services.events) {
        if (event == std::string("cut ") + output_name) ++cuts;
        if (event.starts_with(std::string("write ") + output_name))
            expect(cuts == (setup.character_device ? 0 : 1),
                   "the old output was not cut before the first block");
    }
    if (setup.character_device) {
        expect(cuts == 0, "a character device was cut");
        return;
    }
    expect(cuts == 1, "the output file was not cut exactly once");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fuzz::Data data(bytes, size);
    const Setup setup = take_setup(data);
    check_in_memory(setup);
    check_tally(setup);
    check_numbered_files(setup);
    // Where the services keep room for a disk file's writes, the loop converts into it.
    if (setup.short_write_nth == 0 && !setup.character_device)
        check_numbered_files(setup, 512 + setup.input.size() % 3000);
    return 0;
}
