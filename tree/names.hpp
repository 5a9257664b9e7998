// --names: a file or folder name that is no UTF-8, read in the encoding the files are read in
// (CP936 for gb2312, as Windows wrote names) and given in UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tree {

enum class SourceEncoding : std::uint8_t { gb2312, gbk, gb18030 };

// The name in UTF-8; nothing when it is UTF-8 already or does not read in the encoding.
std::optional<std::string> utf8_name(std::string_view name, SourceEncoding from);

} // namespace tree
