// The conversion loop, run twice on every case: in memory, and over the numbered files of the
// run-time library, whose 512-byte buffers and end-of-file rule the converter relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "converter/character_table.hpp"
#include "converter/conversion.hpp"
#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::hex;

using Cells = std::vector<std::uint8_t>; // cell_count cells of cell_width bytes, in index order

constexpr std::size_t table_size = std::size_t{converter::cell_count} * converter::cell_width;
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
        std::snprintf(text, sizeof text, "(%02X%02X)", lead, trail);
        bytes += text;
    }
};

std::string convert_in_memory(std::string_view input, const Cells& cells) {
    MemoryInput in{input};
    MemoryOutput out;
    converter::convert_stream(in, out, cells.data());
    return out.bytes;
}

// Input file number 1 and output file number 2 on the scripted system; the output file exists
// beforehand with older content, which the run replaces. Checks that the output reached the
// file in writes of exactly 512 bytes, but for the last one.
std::string convert_through_runtime(const std::string& input, const Cells& cells) {
    platform::ScriptedServices system;
    system.files[input_name] = input;
    system.files[output_name] = "older content of the output file, to be replaced";
    {
        runtime::Runtime runtime(system);
        runtime.open("in", runtime::Mode::input, runtime::record_length_absent, 1);
        runtime.open("out", runtime::Mode::output, runtime::record_length_absent, 2);
        converter::CharacterTable table(runtime);
        std::copy(cells.begin(), cells.end(), table.cells());
        converter::run_conversion(runtime, table);
        runtime.close_all();
    }
    EXPECT_EQ(system.open_handles(), 0);

    const std::string write_event = "write " + output_name + " ";
    std::vector<std::size_t> writes;
    for (const std::string& event : system.events)
        if (event.starts_with(write_event))
            writes.push_back(std::stoul(event.substr(write_event.size())));
    const std::string output = system.content(output_name);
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
        for (int index = 0; index < converter::cell_count; ++index) {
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
        EXPECT_EQ(hex(convert_in_memory(c.input, worked_table())), hex(c.expected));
        EXPECT_EQ(hex(convert_through_runtime(c.input, worked_table())), hex(c.expected));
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
            std::snprintf(text, sizeof text, "(%02X%02X)", *lead, byte);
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

TEST(Conversion, AgreesWithAnIndependentModelOverRandomInputs) {
    std::mt19937 rng(20240611);
    const Cells cells = random_table(rng);
    const std::vector<std::string> inputs = differential_inputs();

    std::vector<bool> high_seen(0x100, false);
    for (const std::string& input : inputs)
        for (const char c : input) high_seen[static_cast<unsigned char>(c)] = true;
    for (int byte = 0x80; byte <= 0xFF; ++byte) EXPECT_TRUE(high_seen[byte]) << byte;
    EXPECT_TRUE(high_seen[0x1A]);

    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const std::string& input = inputs[n];
        SCOPED_TRACE("input " + std::to_string(n) + " of " + std::to_string(input.size()) +
                     " bytes");
        const std::string expected = model_conversion(input, cells);
        const std::string actual = convert_through_runtime(input, cells);
        ASSERT_EQ(actual.size(), expected.size());
        const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
        EXPECT_TRUE(mismatch.first == actual.end())
            << "first difference at output byte " << (mismatch.first - actual.begin());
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

} // namespace
