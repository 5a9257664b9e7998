// The conversion loop: bytes below 0x80 pass through, bytes from 0x80 up are taken in pairs.
// Written against any input with end_of_file()/read_byte() and any output with
// statement()/marker(), so the same loop runs on the numbered files and in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "converter/character_table.hpp"
#include "runtime/runtime.hpp"

namespace converter {

inline constexpr bool in_code_range(int value) {
    return value >= first_code_byte && value <= last_code_byte;
}

inline constexpr int cell_index(int lead, int trail) {
    return (lead - first_code_byte) * row_length + (trail - first_code_byte);
}

// A cell without its trailing blanks; a tab or zero byte at the end stays.
inline constexpr std::size_t stripped_length(const std::uint8_t* cell) {
    std::size_t length = cell_width;
    while (length > 0 && cell[length - 1] == ' ') --length;
    return length;
}

inline constexpr char hex_digit(int value) { return "0123456789ABCDEF"[value & 0xF]; }

// One turn of the loop starts with nothing pending. A byte below 0x80 is copied; a byte from
// 0x80 up is the pending lead byte, and the next step's byte is its trail byte: a byte below
// 0x80 there is copied and the lead byte dropped, a pair in the code range is replaced by its
// cell, any other pair by its marker. The end of the input drops a pending lead byte.
template <class Input, class Output>
void convert_stream(Input& input, Output& output, const std::uint8_t* cells) {
    while (!input.end_of_file()) {
        const std::uint8_t lead = input.read_byte();
        if (lead < 0x80) {
            output.statement(&lead, 1);
            continue;
        }
        if (input.end_of_file()) return;
        const std::uint8_t trail = input.read_byte();
        if (trail < 0x80) {
            output.statement(&trail, 1);
        } else if (in_code_range(lead) && in_code_range(trail)) {
            const std::uint8_t* cell = cells + cell_index(lead, trail) * cell_width;
            output.statement(cell, stripped_length(cell));
        } else {
            output.marker(lead, trail);
        }
    }
}

// The numbered files of the run: input file number 1, output file number 2.
struct InputFile {
    runtime::FileReader reader;
    InputFile(runtime::Runtime& runtime, int number) : reader(runtime, number) {}
    bool end_of_file() { return reader.end_of_file(); }
    std::uint8_t read_byte() { return reader.read_byte(); }
};

struct OutputFile {
    runtime::FileWriter writer;
    OutputFile(runtime::Runtime& runtime, int number) : writer(runtime, number) {}
    void statement(const std::uint8_t* bytes, std::size_t count) {
        writer.statement({bytes, count});
    }
    // The four items "(", the lead byte's two digits, the trail byte's two digits and ")" give
    // the file the same six bytes as one item of six.
    void marker(std::uint8_t lead, std::uint8_t trail) {
        const std::uint8_t text[6] = {'(',
                                      static_cast<std::uint8_t>(hex_digit(lead >> 4)),
                                      static_cast<std::uint8_t>(hex_digit(lead)),
                                      static_cast<std::uint8_t>(hex_digit(trail >> 4)),
                                      static_cast<std::uint8_t>(hex_digit(trail)),
                                      ')'};
        writer.statement(text);
    }
};

// The loop is flattened into this one function, so that the reader's and the writer's fields
// stay in registers from byte to byte.
[[gnu::flatten]] inline void run_conversion(runtime::Runtime& runtime,
                                            const CharacterTable& table) {
    InputFile input{runtime, 1};
    OutputFile output{runtime, 2};
    convert_stream(input, output, table.cell(0));
}

} // namespace converter
