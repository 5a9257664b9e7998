// The conversion loop on the run's numbered files: input file number 1, output file number 2,
// through the run-time's reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "converter/character_table.hpp"
#include "core/conversion.hpp"
#include "runtime/file_reader.hpp"
#include "runtime/file_writer.hpp"
#include "runtime/runtime.hpp"

namespace converter {

static_assert(runtime::buffer_margin >= core::conversion_margin,
              "the fast path reads and stores behind the reader's and the writer's buffers");

struct InputFile {
    runtime::FileReader reader;
    InputFile(runtime::Runtime& runtime, int number) : reader(runtime, number) {}
    bool end_of_file() { return reader.end_of_file(); }
    std::uint8_t read_byte() { return reader.read_byte(); }
    std::span<const std::uint8_t> ahead() const { return reader.ahead(); }
    void skip(std::size_t count) { reader.skip(count); }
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
        std::uint8_t text[8];
        core::store_marker(text, lead, trail);
        writer.statement({text, core::marker_length});
    }
    std::span<std::uint8_t> room() { return writer.make_room(); }
    void commit(std::size_t count) { writer.commit(count); }
};

// The loop is flattened into this one function, so that the reader's and the writer's fields
// stay in registers from byte to byte.
[[gnu::flatten]] inline void run_conversion(runtime::Runtime& runtime, const CharacterTable& table,
                                            core::TablesAfter after = {}) {
    InputFile input{runtime, 1};
    OutputFile output{runtime, 2};
    core::convert_stream(input, output, table.cell(0), after);
}

} // namespace converter
