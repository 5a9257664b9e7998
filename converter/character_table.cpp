#include "converter/character_table.hpp"

#include <cstring>

namespace converter {

namespace {
constexpr int table_file = 1;
constexpr std::size_t table_bytes = std::size_t{cell_count} * cell_width;
} // namespace

CharacterTable::CharacterTable(runtime::Runtime& runtime)
    : runtime_(runtime), cells_(static_cast<std::uint8_t*>(runtime.allocate(table_bytes))) {
    if (cells_ == nullptr) runtime::raise_error(runtime::error::out_of_memory);
    std::memset(cells_, 0, table_bytes);
}

CharacterTable::~CharacterTable() { runtime_.release(cells_); }

// Lines past the last cell are left unread.
void CharacterTable::load() {
    runtime_.open("AllChar.txt", runtime::Mode::input, runtime::record_length_absent, table_file);
    line_count_ = 0;
    while (line_count_ < cell_count && !runtime_.end_of_file(table_file)) {
        runtime_.read_line_into_cell(table_file, cells_ + line_count_ * cell_width, cell_width);
        ++line_count_;
    }
    runtime_.close({table_file});
}

} // namespace converter
