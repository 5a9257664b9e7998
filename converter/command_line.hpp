// The command text: one input name, one blank, one output name.
#pragma once

#include <string>
#include <string_view>

#include "platform/short_names.hpp"

namespace converter {

// Leading blanks skipped, a-z upper-cased (not the trail bytes after `lead`, halves of
// characters), ended by the first CR or NUL.
std::string form_command_text(std::string_view command_tail, const platform::LeadBytes& lead = {});

struct SplitNames {
    int first_blank = 0; // counted from 1; 0 when the text holds no blank
    std::string input;
    std::string output;
};

SplitNames split_at_first_blank(std::string_view command_text);

inline constexpr std::string_view usage_lines[] = {
    "Convent GB2312 Text to UTF-8.",
    "Usage: xxx infile oufile",
    "Note: Only a single space is allowed in command line.",
};

} // namespace converter
