/*
 * Cuts a raw command tail down to upper-cased text, which is then split at its first blank into
 * two names.
 */
#include "converter/command_line.hpp"

namespace converter {

std::string form_command_text(std::string_view command_tail, const platform::LeadBytes& lead) {
    // For an empty or all-blank tail this is npos, so the loop is skipped and the text stays
    // empty.
    std::size_t at = command_tail.find_first_not_of(' ');
    std::string text;
    for (; at < command_tail.size(); ++at) {
        char c = command_tail[at];
        if (c == '\r' || c == '\0') break;
        text.push_back(c);
    }
    platform::upper_case_text(text, lead);
    return text;
}

SplitNames split_at_first_blank(std::string_view command_text) {
    SplitNames names;
    const std::size_t blank = command_text.find(' ');
    if (blank == std::string_view::npos) return names;
    names.first_blank = static_cast<int>(blank) + 1;
    names.input = command_text.substr(0, blank);
    // Further blanks stay in the name: "A  B" gives "A" and " B".
    names.output = command_text.substr(blank + 1);
    return names;
}

} // namespace converter
