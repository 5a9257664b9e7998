// The character table's file: where it is found, and its lines read into the cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tree/progress.hpp"

namespace tree {

// The table given, or the one installed with the program (../share/gb2utf8 from its folder), or
// AllChar.txt in the current folder.
std::optional<std::string> table_path(const std::string& given, Console& console);

// Loads the table by the line rules of every table file: read a block at a time up to its end or
// its first 0x1A.
bool load_table(const std::string& path, std::uint8_t* cells, Console& console);

} // namespace tree
