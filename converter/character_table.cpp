#include "converter/character_table.hpp"

#include <cstring>

#include "core/table_lines.hpp"
#include "runtime/file_reader.hpp"
#include "runtime/runtime.hpp"

namespace converter {

namespace {

constexpr int table_file = 1;

static_assert(core::longest_table_line == runtime::longest_line,
              "a table line is read as the run-time's line reader reads a line");
static_assert(core::table_lines_margin <= runtime::buffer_margin,
              "the lines are read straight from the reader's buffer");

} // namespace

CharacterTable::CharacterTable(runtime::Runtime& runtime)
    : runtime_(runtime), cells_(static_cast<std::uint8_t*>(runtime.allocate(core::table_bytes))) {
    if (cells_ == nullptr) runtime::raise_error(runtime::error::out_of_memory);
    std::memset(cells_, 0, core::table_bytes);
}

CharacterTable::~CharacterTable() {
    runtime_.release(cells_);
}

// Line by line, as reading each with Read line into cell would, straight from the bytes the
// reader holds. Lines past the last cell are left unread.
void CharacterTable::load() {
    runtime_.open("AllChar.txt", runtime::Mode::input, runtime::record_length_absent, table_file);
    core::TableLoad loaded;
    {
        runtime::FileReader reader(runtime_, table_file); // ends a disk file at its first 0x1A
        loaded = core::load_table(reader, cells_);
    }
    if (loaded.too_long) runtime::raise_error(runtime::error::illegal_function_call);
    line_count_ = loaded.lines;
    runtime_.close({table_file});
}

} // namespace converter
