// The MS-DOS rule for one component of a path: upper case, forbidden characters, and the 8.3
// shortening. Typed names go through it, and so do the host's own entry names when a typed
// name is looked up, so both meet in the same spelling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class ComponentKind : std::uint8_t { name, current, parent, invalid };

struct ShortComponent {
    ComponentKind kind = ComponentKind::invalid;
    std::string text; // the shortened, upper-case spelling, for kind name
    bool wildcard = false; // holds '*' or '?'
};

inline constexpr bool forbidden_in_name(std::uint8_t c) {
    if (c < 0x20) return true;
    switch (c) {
    case '"': case '+': case ',': case ':': case ';': case '<': case '=': case '>': case '[':
    case ']': case '|': return true;
    default: return false;
    }
}

inline constexpr std::uint8_t upper_case(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// `raw` holds no separator. An empty component is invalid.
inline ShortComponent short_component(std::string_view raw) {
    ShortComponent result;
    if (raw.empty() || raw.front() == ' ') return result;
    if (raw.front() == '.') {
        if (raw.find_first_not_of('.') != std::string_view::npos || raw.size() > 2) return result;
        result.kind = raw.size() == 1 ? ComponentKind::current : ComponentKind::parent;
        return result;
    }
    std::size_t base_length = 0;
    std::size_t extension_length = 0;
    bool in_extension = false;
    for (char ch : raw) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (forbidden_in_name(c)) return result;
        if (c == '.') {
            if (in_extension) return result;
            in_extension = true;
            result.text.push_back('.');
            continue;
        }
        if (c == '*' || c == '?') result.wildcard = true;
        if (!in_extension && base_length == 8) {
            in_extension = true;
            result.text.push_back('.');
        }
        if (in_extension) {
            if (extension_length == 3) continue;
            ++extension_length;
        } else {
            ++base_length;
        }
        result.text.push_back(static_cast<char>(upper_case(c)));
    }
    result.kind = ComponentKind::name;
    return result;
}

} // namespace platform
