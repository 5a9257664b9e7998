// The character table: the UTF-8 bytes for every position of the 94 x 94 code square, loaded
// from "AllChar.txt" in the current directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/table_lines.hpp"
#include "runtime/runtime.hpp"

namespace converter {

class CharacterTable {
  public:
    // Takes the memory for the cells, all zero; raises 7 when it cannot be had.
    explicit CharacterTable(runtime::Runtime& runtime);
    ~CharacterTable();
    CharacterTable(const CharacterTable&) = delete;
    CharacterTable& operator=(const CharacterTable&) = delete;

    void load(); // raises what opening and reading "AllChar.txt" raise
    const std::uint8_t* cell(int index) const { return cells_ + index * core::cell_width; }
    std::uint8_t* cells() { return cells_; }
    int line_count() const { return line_count_; }

  private:
    runtime::Runtime& runtime_;
    std::uint8_t* cells_;
    int line_count_ = 0;
};

} // namespace converter
