// The conversion loop, run twice on every case: in memory, and over the numbered files of the
// run-time library, whose 512-byte buffers and end-of-file rule the converter relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "converter/character_table.hpp"
#include "converter/run_conversion.hpp"
#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/loop_streams.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using loop_streams::NotingTally;
using loop_streams::RoomOutput;
using loop_streams::TurnNote;
using loop_streams::WindowInput;
using test_support::hex;
using test_support::same_bytes;

using Cells = std::vector<std::uint8_t>; // cell_count cells of cell_width bytes, in index order

constexpr std::size_t table_size = std::size_t{core::cell_count} * core::cell_width;
const std::string input_name = "C:\\WORK\\IN";
const std::string output_name = "C:\\WORK\\OUT";

// A disk file as the converter sees it: it ends at its physical end or at its first 0x1A.
struct MemoryInput {
    std::string_view bytes;
    std::size_t at = 0;
    bool end_of_file() const { return at == bytes.size() || bytes[at] == '\x1A'; }
    std::uint8_t read_byte() {
        if (end_of_file()) {
            ADD_FAILURE() << "read past the end of the input at " << at;
            return 0;
        }
        return static_cast<std::uint8_t>(bytes[at++]);
    }
};

struct MemoryOutput {
    std::string bytes;
    void statement(const std::uint8_t* item, std::size_t count) {
        bytes.append(reinterpret_cast<const char*>(item), count);
    }
    void marker(std::uint8_t lead, std::uint8_t trail) {
        char text[8];
        (void)std::snprintf(text, sizeof text, "(%02X%02X)", lead, trail); // always fits
        bytes += text;
    }
};

std::string convert_in_memory(std::string_view input, const Cells& cells) {
    MemoryInput in{input};
    MemoryOutput out;
    core::convert_stream(in, out, cells.data());
    return out.bytes;
}

// Input file number 1 and output file number 2 on the scripted system; the output file exists
// beforehand with older content, which the run replaces. Checks that the output reached the
// file in writes of exactly 512 bytes, but for the last one. `after`: when the loop
// derives its tables.
std::string convert_through_runtime(const std::string& input, const Cells& cells,
                                    core::TablesAfter after = {}) {
    platform::ScriptedServices system;
    system.files[input_name] = input;
    system.files[output_name] = "older content of the output file, to be replaced";
    {
        runtime::Runtime runtime(system);
        runtime.open("in", runtime::Mode::input, runtime::record_length_absent, 1);
        runtime.open("out", runtime::Mode::output, runtime::record_length_absent, 2);
        converter::CharacterTable table(runtime);
        std::copy(cells.begin(), cells.end(), table.cells());
        converter::run_conversion(runtime, table, after);
        runtime.close_all();
    }
    EXPECT_EQ(system.open_handles(), 0);

    const std::string write_event = "write " + output_name + " ";
    std::vector<std::size_t> writes;
    for (const std::string& event : system.events)
        if (event.starts_with(write_event))
            writes.push_back(std::stoul(event.substr(write_event.size())));
    std::string output = system.content(output_name);
    std::size_t written = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (i + 1 < writes.size()) {
            EXPECT_EQ(writes[i], 512u) << "write " << i;
        }
        written += writes[i];
    }
    EXPECT_EQ(written, output.size());
    EXPECT_EQ(writes.size(), (output.size() + 511) / 512);
    return output;
}

// --- the table for the worked cases ---

struct SpecialCell {
    int index;
    std::optional<std::string> content; // nothing: the cell keeps what it had before loading
    std::string written;                // what a pair that reads it writes
};

// Codes A2 A7 to A2 AD.
const SpecialCell special_cells[] = {
    {100, std::string("\xC2\xB7 "), "\xC2\xB7"},          // two bytes and a blank
    {101, std::string("   "), ""},                        // three blanks
    {102, std::string("AB\t"), "AB\t"},                   // a tab at the end stays
    {103, std::string("A\0 ", 3), std::string("A\0", 2)}, // a zero byte stays
    {104, std::string(" A "), " A"},                      // a leading blank stays
    {105, std::nullopt, std::string(3, '\0')},            // untouched
    {106, std::string("A  "), "A"},
};

const SpecialCell* special(int index) {
    for (const SpecialCell& cell : special_cells)
        if (cell.index == index) return &cell;
    return nullptr;
}

// Every other cell holds three bytes no other cell holds, none of them a blank.
std::string distinctive(int index) {
    return {static_cast<char>(0x80 | (index >> 7)), static_cast<char>(0x80 | (index & 0x7F)), '#'};
}

// What the pair that reads cell `index` writes.
std::string cell(int index) {
    const SpecialCell* s = special(index);
    return s != nullptr ? s->written : distinctive(index);
}

const Cells& worked_table() {
    static const Cells cells = [] {
        Cells table(table_size, 0);
        for (int index = 0; index < core::cell_count; ++index) {
            const SpecialCell* s = special(index);
            if (s != nullptr && !s->content) continue;
            const std::string content = s != nullptr ? *s->content : distinctive(index);
            std::copy(content.begin(), content.end(), table.begin() + index * 3);
        }
        return table;
    }();
    return cells;
}

std::string ascii_without_end_mark() {
    std::string bytes;
    for (int b = 0; b < 0x80; ++b)
        if (b != 0x1A) bytes.push_back(static_cast<char>(b));
    return bytes;
}

struct ConversionCase {
    std::string input;
    std::string expected;
};

std::vector<ConversionCase> conversion_cases() {
    using namespace std::string_literals;
    return {
        {"\x41\xB0\xA1\x0D\x0A", "A" + cell(1410) + "\r\n"},
        {"\xA3\xC1", cell(220)},
        {"\xA1\xA1", cell(0)},
        {"\xFE\xFE", cell(8835)},
        {"\xD6\xD0", cell(5029)},
        {"\xA1\xFE", cell(93)},
        {"\xFE\xA1", cell(8742)},
        {"\xB0\x41", "A"},
        {"\xB0\x00"s, "\0"s},
        {"\xFF\x0D\xA1\xA1", "\r" + cell(0)},
        {"\x80\x80", "(8080)"},
        {"\x80\xFF", "(80FF)"},
        {"\xA1\xA0", "(A1A0)"},
        {"\xFE\xFF", "(FEFF)"},
        {"\xA0\xA1", "(A0A1)"},
        {"\xFF\xA1\xA1\xA1", "(FFA1)" + cell(0)},
        {"\xB0\xA1\xB0", cell(1410)},
        {"\xB0\xB0\xB0\x41", cell(1425) + "A"},
        {"\xFF\xB0\xA1", "(FFB0)"},
        {"\xFF\xB0\xA1\xA1", "(FFB0)" + cell(0)},
        {"", ""},
        {"\xB0", ""},
        {ascii_without_end_mark(), ascii_without_end_mark()},
        {"A\x1A"s + "B\xA1\xA1", "A"},
        {"\x1A"s + "ABC", ""},
        {"\xB0\xA1\xB0\x1A\xA1\xA1", cell(1410)},
        {"\xA2\xA7", cell(100)},
        {"\xA2\xA8", cell(101)},
        {"\xA2\xA9", cell(102)},
        {"\xA2\xAA", cell(103)},
        {"\xA2\xAB", cell(104)},
        {"\xA2\xAC", cell(105)},
        {"\xA2\xAD", cell(106)},
        {"x\xA2\xA8y\xA2\xACz", "xy" + cell(105) + "z"},
    };
}

TEST(Conversion, WorkedCasesInMemoryAndOverTheNumberedFiles) {
    for (const ConversionCase& c : conversion_cases()) {
        SCOPED_TRACE("input " + hex(c.input));
        EXPECT_TRUE(same_bytes(convert_in_memory(c.input, worked_table()), c.expected));
        EXPECT_TRUE(same_bytes(convert_through_runtime(c.input, worked_table()), c.expected));
        EXPECT_TRUE(
            same_bytes(convert_through_runtime(c.input, worked_table(), {0, 0}), c.expected));
    }
}

// --- the same conversion, worked out independently, over random inputs ---

bool is_code_byte(unsigned byte) {
    return byte - 0xA1u < 94u;
}

std::string model_conversion(std::string_view input, const Cells& cells) {
    input = input.substr(0, input.find('\x1A'));
    std::string out;
    std::optional<unsigned> lead;
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            lead.reset();
            out.push_back(c);
        } else if (!lead) {
            lead = byte;
        } else if (is_code_byte(*lead) && is_code_byte(byte)) {
            const std::size_t at = ((*lead - 0xA1) * 94 + (byte - 0xA1)) * 3;
            std::string text(cells.begin() + static_cast<std::ptrdiff_t>(at),
                             cells.begin() + static_cast<std::ptrdiff_t>(at + 3));
            text.erase(text.find_last_not_of(' ') + 1); // all blanks: npos + 1 == 0
            out += text;
            lead.reset();
        } else {
            char text[8];
            (void)std::snprintf(text, sizeof text, "(%02X%02X)", *lead, byte); // always fits
            out += text;
            lead.reset();
        }
    }
    return out;
}

Cells random_table(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<int> any(0, 255);
    Cells cells(table_size);
    for (std::uint8_t& byte : cells) {
        const int k = kind(rng);
        byte = static_cast<std::uint8_t>(k < 35 ? ' ' : k < 45 ? '\t' : k < 50 ? 0 : any(rng));
    }
    return cells;
}

// Mostly pairs of code bytes, with bytes below 0x80 and bytes outside the code range between
// them, so that lone lead bytes and shifted pairs are frequent. 0x1A only where asked.
std::string random_input(std::mt19937& rng, std::size_t length, bool end_mark) {
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<int> low(0x00, 0x7E);
    std::uniform_int_distribution<int> code(0xA1, 0xFE);
    std::uniform_int_distribution<int> other(0, 33); // 0x80..0xA0 and 0xFF
    std::string bytes;
    while (bytes.size() < length) {
        const int k = kind(rng);
        int byte = 0;
        if (k < 35) {
            byte = low(rng);
            if (byte >= 0x1A) ++byte; // 0x00..0x7F without 0x1A
        } else if (k < 85) {
            byte = code(rng);
        } else {
            const int o = other(rng);
            byte = o == 33 ? 0xFF : 0x80 + o;
        }
        bytes.push_back(static_cast<char>(byte));
    }
    if (end_mark && length > 0) {
        std::uniform_int_distribution<std::size_t> where(0, length - 1);
        bytes[where(rng)] = '\x1A';
        bytes[where(rng)] = '\x1A';
    }
    return bytes;
}

std::vector<std::string> differential_inputs() {
    std::vector<std::string> inputs;
    const std::size_t lengths[] = {1,    2,    3,    510,  511,  512,  513,  514,  1023, 1024,
                                   1025, 1535, 1536, 1537, 2047, 2048, 2049, 4097, 6000, 9001};
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        for (const std::size_t length : lengths) {
            inputs.push_back(random_input(rng, length, false));
            inputs.push_back(random_input(rng, length, true));
        }
    }
    // Every pair of high bytes, and every high byte left pending before a low byte.
    std::string pairs;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (int trail = 0x80; trail <= 0xFF; ++trail) {
            pairs.push_back(static_cast<char>(lead));
            pairs.push_back(static_cast<char>(trail));
        }
        pairs.push_back(static_cast<char>(lead));
        pairs.push_back('\n');
    }
    inputs.push_back(pairs);
    // A pair split by the end of a buffer, and the end mark right at the start of the next one.
    inputs.push_back(std::string(511, 'a') + "\xB0\xA1" + std::string(509, 'b') + "\x1A" + "c");
    inputs.push_back(std::string(510, 'a') + "\xB0\xA1\x1A"
                                             "\xA1\xA1");
    inputs.push_back(std::string(511, 'a') + "\xB0\x1A\xA1");
    return inputs;
}

// The loop with both derived tables from its start, with the pair table alone, with the tables
// from the middle of the input, and on the cells alone (the inputs are shorter than the
// program's counts).
constexpr std::size_t never = ~std::size_t{0};
const core::TablesAfter table_points[] = {{0, 0}, {0, never}, {300, 700}, {}};

std::string tables_point(const core::TablesAfter& after) {
    const auto count = [](std::size_t bytes) {
        return bytes == never ? std::string("never") : std::to_string(bytes);
    };
    return "pair table after " + count(after.pairs) + ", turn table after " + count(after.turns);
}

TEST(Conversion, AgreesWithAnIndependentModelOverRandomInputs) {
    std::mt19937 rng(20240611);
    const Cells cells = random_table(rng);
    const std::vector<std::string> inputs = differential_inputs();

    std::vector<bool> high_seen(0x100, false);
    for (const std::string& input : inputs)
        for (const char c : input) high_seen[static_cast<unsigned char>(c)] = true;
    for (std::size_t byte = 0x80; byte <= 0xFF; ++byte) EXPECT_TRUE(high_seen[byte]) << byte;
    EXPECT_TRUE(high_seen[0x1A]);

    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const std::string& input = inputs[n];
        SCOPED_TRACE("input " + std::to_string(n) + " of " + std::to_string(input.size()) +
                     " bytes");
        const std::string expected = model_conversion(input, cells);
        for (const core::TablesAfter& after : table_points) {
            SCOPED_TRACE(tables_point(after));
            // The first input that differs is enough to show the fault.
            ASSERT_TRUE(same_bytes(convert_through_runtime(input, cells, after), expected));
        }
    }
}

// Pairs that read the cells after the code square cannot be formed: the last two cells never
// reach the output, whatever they hold.
TEST(Conversion, NeverWritesTheTwoCellsAfterTheSquare) {
    Cells cells(table_size, '.');
    std::fill(cells.end() - 6, cells.end(), static_cast<std::uint8_t>('!'));
    std::string every_pair;
    for (int lead = 0x80; lead <= 0xFF; ++lead)
        for (int trail = 0x80; trail <= 0xFF; ++trail) {
            every_pair.push_back(static_cast<char>(lead));
            every_pair.push_back(static_cast<char>(trail));
        }
    const std::string output = convert_through_runtime(every_pair, cells);
    EXPECT_EQ(output.find('!'), std::string::npos);
    EXPECT_EQ(std::count(output.begin(), output.end(), '.'), 8836 * 3);
}

// --- the fast path: where it meets the edges of the buffers and hands over to the exact turns ---

// Mixed text of level-1 characters (three-byte cells of the worked table), punctuation codes,
// short runs of letters and CR LF; a few codes read the worked table's special cells.
std::string mixed_text(std::mt19937& rng, std::size_t length, bool with_special_cells) {
    std::uniform_int_distribution<int> roll(0, 99);
    std::uniform_int_distribution<int> lead(0xB0, 0xD7);
    std::uniform_int_distribution<int> trail(0xA1, 0xFE);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> special(0xA7, 0xAD); // A2 A7 .. A2 AD: cells 100 to 106
    std::string text;
    while (text.size() < length) {
        const int r = roll(rng);
        if (r < 8) {
            for (int n = 1 + r % 4; n > 0; --n) text.push_back(static_cast<char>(letter(rng)));
        } else if (r < 10) {
            text += "\r\n";
        } else if (r < 12 && with_special_cells) {
            text.push_back('\xA2');
            text.push_back(static_cast<char>(special(rng)));
        } else {
            text.push_back(static_cast<char>(lead(rng)));
            text.push_back(static_cast<char>(trail(rng)));
        }
    }
    text.resize(length); // may end in a lead byte, which waits for what follows
    return text;
}

// `length` bytes of letters and level-1 characters in a seeded order, converted by the worked
// table into `length` + (their count of characters) bytes, which is chosen so that the output
// buffer holds `fill` bytes (1 to 512) when they are all converted.
std::string filling(std::size_t length, std::size_t fill, unsigned seed) {
    const std::size_t pairs = (fill + 512 - length % 512) % 512;
    EXPECT_LE(2 * pairs, length);
    std::vector<bool> is_pair(length - pairs, false);
    std::fill(is_pair.begin(), is_pair.begin() + static_cast<std::ptrdiff_t>(pairs), true);
    std::mt19937 rng(seed);
    std::shuffle(is_pair.begin(), is_pair.end(), rng);
    std::string text;
    for (std::size_t i = 0; i < is_pair.size(); ++i) {
        if (is_pair[i]) {
            text.push_back(static_cast<char>(0xB0 + i % 40));
            text.push_back(static_cast<char>(0xA1 + i % 94));
        } else {
            text.push_back(static_cast<char>('a' + i % 26));
        }
    }
    return text;
}

struct EdgeCase {
    std::string name;
    std::string input;
};

std::vector<EdgeCase> edge_cases() {
    std::vector<EdgeCase> cases;
    const auto add = [&cases](std::string name, std::string input) {
        cases.push_back({std::move(name), std::move(input)});
    };
    std::mt19937 rng(77);
    const std::string tail = mixed_text(rng, 300, true);
    // A pair split by the end of the third 512-byte input block, the output buffer holding 509
    // to 512 bytes: the cell fits, fits only in part, or waits for the write-out.
    for (const unsigned fill : {509u, 510u, 511u, 512u}) {
        add("pair split at input 1535, output at " + std::to_string(fill),
            filling(1535, fill, fill) + "\xB0\xA1" + tail);
        add("letter at input 1535, output at " + std::to_string(fill),
            filling(1535, fill, fill) + "z\xB0\xA1" + tail);
        // A block of letters only while the room is short of a whole block.
        add("letters with the output at " + std::to_string(fill),
            filling(1100, fill, fill) + std::string(200, 'q') + tail);
        add("letters with the output 64 short of " + std::to_string(fill),
            filling(1100, fill - 64, fill) + std::string(200, 'q') + tail);
    }
    // The input's end mark at, and next to, the edges of blocks and buffers.
    const std::string text = mixed_text(rng, 2100, true);
    for (const std::size_t at :
         {0u, 1u, 2u, 63u, 64u, 65u, 66u, 127u, 128u, 511u, 512u, 513u, 1535u, 1536u}) {
        add("end mark at " + std::to_string(at), text.substr(0, at) + "\x1A" + text.substr(at));
        add("lead byte, then the end mark at " + std::to_string(at),
            text.substr(0, at) + "\xC1\x1A\xA1" + text.substr(at));
    }
    // A bad pair, a lead byte dropped before a letter, and a stray lead byte that shifts the
    // pairing, at the edges of blocks and buffers of otherwise ordinary text.
    for (const std::size_t at : {0u, 1u, 62u, 63u, 64u, 65u, 300u, 510u, 511u, 512u, 1000u}) {
        const std::string where = " at " + std::to_string(at);
        add("bad pair" + where, text.substr(0, at) + "\xA1\xA0" + text.substr(at));
        add("marker of a lead byte outside the range" + where,
            text.substr(0, at) + "\x80\xB0" + text.substr(at));
        add("dropped lead byte" + where, text.substr(0, at) + "\xB0x" + text.substr(at));
        add("stray lead byte" + where, text.substr(0, at) + "\xFF" + text.substr(at));
    }
    // Text dense with bad pairs for many blocks, then ordinary text again, then a bad pair.
    std::string dense;
    for (int i = 0; i < 4000; ++i)
        dense += (i % 3 == 0) ? "\x80\x80" : (i % 3 == 1) ? "a" : "\xB0\xA1";
    add("dense bad pairs, then ordinary text",
        dense + mixed_text(rng, 9000, true) + "\xFE\xFF" + mixed_text(rng, 700, true));
    // Cells that write nothing, one byte or two, in long runs of text.
    std::string specials;
    for (int i = 0; i < 700; ++i) specials += std::string("\xA2") + static_cast<char>(0xA7 + i % 7);
    add("runs of special cells", specials + mixed_text(rng, 500, true) + specials);
    // Long runs of high bytes of odd and even length.
    std::string runs;
    for (int n = 1; n < 140; ++n) runs += std::string(static_cast<std::size_t>(n), '\xC3') + "\r";
    add("runs of high bytes", runs);
    return cases;
}

TEST(Conversion, AgreesWithTheModelAtTheEdgesOfTheBuffers) {
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = model_conversion(c.input, worked_table());
        for (const core::TablesAfter& after : table_points) {
            SCOPED_TRACE(tables_point(after));
            ASSERT_TRUE(
                same_bytes(convert_through_runtime(c.input, worked_table(), after), expected));
        }
    }
}

TEST(Conversion, EdgeCasesFillTheOutputAsIntended) {
    for (const unsigned fill : {509u, 510u, 511u, 512u}) {
        const std::string input = filling(1535, fill, fill);
        ASSERT_EQ(input.size(), 1535u);
        const std::size_t out = model_conversion(input, worked_table()).size();
        EXPECT_EQ((out - 1) % 512 + 1, fill);
    }
}

// The loop takes over an input file whose first bytes were read by number: it goes on from
// there, and the file still ends at its first 0x1A.
TEST(Conversion, TakesOverAnInputReadByNumber) {
    platform::ScriptedServices system;
    system.files[input_name] = "ab\xB0\xA1"
                               "c\x1A"
                               "d\xB0\xA1";
    runtime::Runtime runtime(system);
    runtime.open("in", runtime::Mode::input, runtime::record_length_absent, 1);
    runtime.open("out", runtime::Mode::output, runtime::record_length_absent, 2);
    ASSERT_FALSE(runtime.end_of_file(1));
    EXPECT_EQ(runtime.read_byte(1), 'a');
    EXPECT_EQ(runtime.read_byte(1), 'b');
    converter::CharacterTable table(runtime);
    std::copy(worked_table().begin(), worked_table().end(), table.cells());
    converter::run_conversion(runtime, table);
    EXPECT_TRUE(runtime.end_of_file(1));
    runtime.close_all();
    EXPECT_EQ(hex(system.content(output_name)), hex(cell(1410) + "c"));
}

// The lead bytes of a block by the rule itself: a high byte is a lead byte unless the byte
// before it is one.
std::uint64_t leads_one_by_one(std::uint64_t high) {
    std::uint64_t leads = 0;
    bool pending = false;
    for (int i = 0; i < 64; ++i) {
        const bool is_high = (high >> i & 1) != 0;
        const bool lead = is_high && !pending;
        if (lead) leads |= std::uint64_t{1} << i;
        pending = lead;
    }
    return leads;
}

TEST(FastPath, FindsTheLeadBytesOfABlockAsTheRuleDoes) {
    std::vector<std::uint64_t> masks = {
        0, ~std::uint64_t{0}, 0x5555555555555555, 0xAAAAAAAAAAAAAAAA, std::uint64_t{1} << 63, 1};
    for (int start = 0; start < 64; ++start)
        for (int length = 1; start + length <= 64; ++length)
            masks.push_back((length == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << length) - 1))
                            << start);
    std::mt19937_64 rng(5);
    for (int n = 0; n < 20000; ++n) masks.push_back(rng() & rng()); // runs of every length
    for (int n = 0; n < 20000; ++n) masks.push_back(rng() | rng());
    for (const std::uint64_t high : masks)
        ASSERT_EQ(core::lead_bytes(high), leads_one_by_one(high)) << std::hex << high;
}

TEST(FastPath, ClassifiesTheBytesOfABlockAsByteByByte) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(0, 255);
    std::uint8_t block[core::block_size];
    for (int n = 0; n < 2000; ++n) {
        for (std::uint8_t& b : block) b = static_cast<std::uint8_t>(any(rng));
        if (n < 256) std::fill(std::begin(block), std::end(block), static_cast<std::uint8_t>(n));
        const core::BlockBytes fast = core::block_bytes(block);
        const core::BlockBytes plain = core::block_bytes_portable(block);
        ASSERT_EQ(fast.high, plain.high) << n;
        ASSERT_EQ(fast.outside, plain.outside) << n;
    }
    std::fill(std::begin(block), std::end(block), std::uint8_t{0xA1});
    block[5] = 0xA0;
    block[40] = 0xFF;
    block[63] = 0x41;
    const core::BlockBytes bytes = core::block_bytes(block);
    EXPECT_EQ(bytes.high, ~(std::uint64_t{1} << 63));
    EXPECT_EQ(bytes.outside, (std::uint64_t{1} << 5) | (std::uint64_t{1} << 40));
}

// A run of bytes below 0x80 is copied up to the first byte from 0x80 up, whichever vector it
// falls in, or to the last whole vector of the bytes it may take; what it copies is the input.
TEST(FastPath, CopiesARunOfBytesBelow0x80UpToTheFirstHighByte) {
    std::mt19937 rng(28);
    std::vector<std::uint8_t> in(300), out(300);
    for (std::size_t high = 0; high <= 200; ++high) {
        for (std::size_t most : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{63},
                                 std::size_t{64}, std::size_t{129}, std::size_t{200}}) {
            SCOPED_TRACE(testing::Message() << "high byte at " << high << ", most " << most);
            for (std::uint8_t& b : in) b = static_cast<std::uint8_t>(rng() % 0x80);
            if (high < in.size()) in[high] = static_cast<std::uint8_t>(0x80 + rng() % 0x80);
            std::fill(out.begin(), out.end(), std::uint8_t{0xEE});
            const std::size_t copied = core::copy_ascii_run(in.data(), out.data(), most);
            // The reference: the run ends at the high byte, or at the last whole vector.
            const std::size_t whole = most - most % core::ascii_run_width;
            EXPECT_EQ(copied, std::min(high, whole));
            EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(copied),
                                   out.begin()));
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(most), out.end(),
                                    [](std::uint8_t b) { return b == 0xEE; }))
                << "stored past the bytes it may take";
        }
    }
}

// Every pair of the code square has the entry of what the exact turn writes for it, and any
// other two bytes give an entry of a cell of the square without reading past the table; the
// same for the pair table and for the cells read as they are.
template <class Pairs> void expect_exact_entries(const Pairs& pairs, const Cells& cells) {
    for (int lead = 0; lead < 0x100; ++lead) {
        for (int trail = 0; trail < 0x100; ++trail) {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(lead),
                                           static_cast<std::uint8_t>(trail)};
            const std::uint32_t any = pairs.any_entry(bytes);
            ASSERT_LE(core::PairTable::length(any), 3u) << lead << " " << trail;
            if (!core::in_code_range(lead) || !core::in_code_range(trail)) continue;
            const std::uint32_t entry = pairs.entry(bytes);
            ASSERT_EQ(any, entry);
            const auto written = std::bit_cast<std::array<char, 4>>(entry);
            const std::string pair(reinterpret_cast<const char*>(bytes), 2);
            ASSERT_EQ(hex(std::string(written.data(), core::PairTable::length(entry))),
                      hex(model_conversion(pair, cells)))
                << lead << " " << trail;
        }
    }
}

TEST(FastPath, PairEntriesWriteWhatTheExactTurnWrites) {
    expect_exact_entries(core::PairTable(worked_table().data()), worked_table());
    expect_exact_entries(core::CellPairs(worked_table().data()), worked_table());
    // The two cells after the square are never an entry, however the bytes fall.
    Cells marked(table_size, ' ');
    std::fill(marked.end() - 6, marked.end(), static_cast<std::uint8_t>('!'));
    const core::CellPairs cell_pairs(marked.data());
    for (int lead = 0; lead < 0x100; ++lead)
        for (int trail = 0; trail < 0x100; ++trail) {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(lead),
                                           static_cast<std::uint8_t>(trail)};
            ASSERT_EQ(core::PairTable::length(cell_pairs.any_entry(bytes)), 0u)
                << lead << " " << trail;
        }
}

// Every entry of the turn table that the fast path reads writes what the exact turn writes for
// the same bytes.
TEST(FastPath, TurnTableWritesWhatTheExactTurnWrites) {
    const auto turns = core::TurnTable::derive(worked_table().data());
    ASSERT_NE(turns, nullptr);
    for (int b0 = 0; b0 < 0x100; ++b0) {
        for (int b1 = 0; b1 < 0x100; ++b1) {
            const bool read = b0 < 0x80 || (core::in_code_range(b0) && core::in_code_range(b1));
            if (!read || b0 == 0x1A || b1 == 0x1A) continue; // 0x1A ends the input
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(b0),
                                           static_cast<std::uint8_t>(b1)};
            // Two bytes below 0x80 are one turn, one byte below 0x80 before a high byte another.
            const bool both = (b0 < 0x80) == (b1 < 0x80);
            const std::string turn(reinterpret_cast<const char*>(bytes), both ? 2 : 1);
            const std::uint32_t entry = turns->entry(bytes);
            const auto written = std::bit_cast<std::array<char, 4>>(entry);
            ASSERT_EQ(hex(std::string(written.data(), core::PairTable::length(entry))),
                      hex(model_conversion(turn, worked_table())))
                << b0 << " " << b1;
        }
    }
}

// One call of the fast path over random text with random room, with the turn table and
// without, on the pair table and on the cells: it converts whole turns as the model does,
// stores nothing past the room but the margin behind it, and goes on until it has to stop.
TEST(FastPath, ConvertsWholeTurnsUntilItMustStop) {
    const core::PairTable pairs(worked_table().data());
    const core::CellPairs cell_pairs(worked_table().data());
    const auto turns = core::TurnTable::derive(worked_table().data());
    ASSERT_NE(turns, nullptr);
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> size(0, 700);
    std::uniform_int_distribution<int> roll(0, 99);
    constexpr std::size_t margin = core::conversion_margin;
    for (int n = 0; n < 3000; ++n) {
        std::string text = mixed_text(rng, size(rng), roll(rng) < 50);
        for (int bad = roll(rng) % 4; bad > 0 && !text.empty(); --bad) // bad pairs, dropped leads
            text[rng() % text.size()] = roll(rng) < 50 ? '\xA0' : '\xFF';
        if (roll(rng) < 10) text.insert(0, text.size(), 'a'); // copied bytes only
        if (roll(rng) < 10) // long runs of copied bytes between the pairs
            for (std::size_t at = 0; at < text.size(); at += 90)
                text.insert(at, std::string(17 + at % 50, 'r'));
        const std::size_t room_size = size(rng) % 520;
        const std::string in = text + std::string(margin, '\xB0');
        std::vector<std::uint8_t> out(room_size + 2 * margin, 0xEE);
        const std::span<const std::uint8_t> ahead{reinterpret_cast<const std::uint8_t*>(in.data()),
                                                  text.size()};
        const core::TurnTable* turn_table = n % 2 == 0 ? turns.get() : nullptr;
        const core::Converted done =
            n % 4 < 2
                ? core::convert_buffered(ahead, {out.data(), room_size}, pairs, turn_table)
                : core::convert_buffered(ahead, {out.data(), room_size}, cell_pairs, turn_table);
        SCOPED_TRACE("case " + std::to_string(n) + (n % 2 == 0 ? ", with the turn table" : "") +
                     (n % 4 < 2 ? ", pair table" : ", cells"));
        ASSERT_LE(done.taken, text.size());
        ASSERT_LE(done.stored, room_size);
        ASSERT_TRUE(same_bytes(
            std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done.stored)),
            model_conversion(text.substr(0, done.taken), worked_table())));
        for (std::size_t i = room_size + margin; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
        // Where it stopped: fewer than two bytes left (a waiting lead byte), or no room for
        // what the next turn may write; never in the middle of a turn.
        const std::size_t left = text.size() - done.taken;
        EXPECT_TRUE(left < 2 || room_size - done.stored < core::marker_length)
            << "left " << left << ", room " << room_size - done.stored;
        const std::string head = text.substr(0, done.taken);
        EXPECT_EQ(model_conversion(head + "x", worked_table()),
                  model_conversion(head, worked_table()) + "x")
            << "stopped after a lead byte";
    }
}

// --- the loop's tally of markers and dropped lead bytes ---

// The markers and dropped lead bytes as the rules make them, one byte after another, up to the
// first 0x1A.
std::vector<TurnNote> model_notes(std::string_view input) {
    input = input.substr(0, input.find('\x1A'));
    std::vector<TurnNote> notes;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto lead = static_cast<unsigned char>(input[i]);
        if (lead < 0x80) continue;
        if (i + 1 == input.size() || static_cast<unsigned char>(input[i + 1]) < 0x80) {
            notes.push_back({true, i}); // the byte after it is a turn of its own
            continue;
        }
        if (!is_code_byte(lead) || !is_code_byte(static_cast<unsigned char>(input[i + 1])))
            notes.push_back({false, i});
        ++i;
    }
    return notes;
}

// The tally hears of every marker and dropped lead byte, in order, at its lead byte: from the
// exact turns alone and from the fast path with its tables or without, whatever the window and
// the room, as the rules make them; and a loop that tallies writes what one without a tally does.
TEST(Tally, HearsOfEveryMarkerAndDroppedLeadAtItsLeadByte) {
    std::vector<std::string> inputs = differential_inputs();
    inputs.push_back("A\xB0\xA1\xA1\xA0"
                     "B\xB0"
                     "C\xFF\x80\x1A"
                     "Z\x80\x80");
    const std::vector<TurnNote> worked = {{false, 3}, {true, 6}, {false, 8}};
    EXPECT_EQ(model_notes(inputs.back()), worked);
    std::mt19937 rng(7);
    const Cells cells = random_table(rng);
    const std::size_t windows[] = {1, 2, 3, 64, 65, 130, 1 << 20};
    const std::size_t rooms[] = {1, 5, 6, 64, 300, 1 << 20};
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const std::string& input = inputs[n];
        SCOPED_TRACE("input " + std::to_string(n) + " of " + std::to_string(input.size()) +
                     " bytes");
        const std::vector<TurnNote> expected = model_notes(input);
        const std::string converted = model_conversion(input, cells);

        MemoryInput exact_in{input};
        MemoryOutput exact_out;
        NotingTally exact;
        core::convert_stream(exact_in, exact_out, cells.data(), {}, exact);
        ASSERT_EQ(exact.notes, expected);
        ASSERT_TRUE(same_bytes(exact_out.bytes, converted));

        for (const std::size_t window : windows)
            for (const std::size_t room : rooms)
                for (const core::TablesAfter& after : table_points) {
                    SCOPED_TRACE("window " + std::to_string(window) + ", room " +
                                 std::to_string(room) + ", " + tables_point(after));
                    WindowInput in(std::string_view(input).substr(0, input.find('\x1A')), window);
                    RoomOutput out(room);
                    NotingTally tally;
                    core::convert_stream(in, out, cells.data(), after, tally);
                    ASSERT_EQ(tally.notes, expected);
                    ASSERT_TRUE(same_bytes(out.written(), converted));
                }
    }
}

} // namespace
