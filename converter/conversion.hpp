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

template <class Input, class Output>
void convert_stream(Input& input, Output& output, const std::uint8_t* cells) {
    int pending = -1; // the lead byte waiting for its trail byte, or -1
    while (!input.end_of_file()) {
        const std::uint8_t current = input.read_byte();
        if (current < 0x80) {
            pending = -1;
            output.statement(&current, 1);
        } else if (pending < 0) {
            pending = current;
        } else {
            const int lead = pending;
            pending = -1;
            if (in_code_range(lead) && in_code_range(current)) {
                const std::uint8_t* cell = cells + cell_index(lead, current) * cell_width;
                output.statement(cell, stripped_length(cell));
            } else {
                output.marker(static_cast<std::uint8_t>(lead), current);
            }
        }
    }
}

// The numbered files of the run: input file number 1, output file number 2.
struct InputFile {
    runtime::Runtime& runtime;
    int number;
    bool end_of_file() { return runtime.end_of_file(number); }
    std::uint8_t read_byte() { return runtime.read_byte(number); }
};

struct OutputFile {
    runtime::Runtime& runtime;
    int number;
    void statement(const std::uint8_t* bytes, std::size_t count) {
        runtime.select_output(number);
        runtime.write_item({bytes, count});
        runtime.end_of_statement();
    }
    void marker(std::uint8_t lead, std::uint8_t trail) {
        static constexpr std::uint8_t open = '(';
        static constexpr std::uint8_t close = ')';
        const std::uint8_t lead_text[2] = {static_cast<std::uint8_t>(hex_digit(lead >> 4)),
                                           static_cast<std::uint8_t>(hex_digit(lead))};
        const std::uint8_t trail_text[2] = {static_cast<std::uint8_t>(hex_digit(trail >> 4)),
                                            static_cast<std::uint8_t>(hex_digit(trail))};
        runtime.select_output(number);
        runtime.write_item({&open, 1});
        runtime.write_item(lead_text);
        runtime.write_item(trail_text);
        runtime.write_item({&close, 1});
        runtime.end_of_statement();
    }
};

inline void run_conversion(runtime::Runtime& runtime, const CharacterTable& table) {
    InputFile input{runtime, 1};
    OutputFile output{runtime, 2};
    convert_stream(input, output, table.cell(0));
}

} // namespace converter
