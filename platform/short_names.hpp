// The MS-DOS rule for one component of a path: upper case, forbidden characters, and the 8.3
// shortening. Typed names go through it, and so do the host's own entry names when a typed
// name is looked up, so both meet in the same spelling.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace platform {

enum class ComponentKind : std::uint8_t { name, current, parent, invalid };

struct ShortComponent {
    ComponentKind kind = ComponentKind::invalid;
    std::string text;      // the shortened, upper-case spelling, for kind name
    bool wildcard = false; // holds '*' or '?'
    // The raw component is well-formed UTF-8 and the shortening cut one of its characters in
    // two. Never set for any other raw component (GB2312 bytes, say): bytes are bytes to it.
    bool cuts_character = false;
};

inline constexpr bool forbidden_in_name(std::uint8_t c) {
    if (c < 0x20) return true;
    switch (c) {
    case '"':
    case '+':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '[':
    case ']':
    case '|': return true;
    default: return false;
    }
}

// Both separate the directories of a name.
inline constexpr bool is_separator(char c) {
    return c == '\\' || c == '/';
}

inline constexpr std::uint8_t upper_case(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// The lead bytes of a double-byte code page (Chinese, Japanese, Korean Windows): the byte after
// one is its trail byte, the second half of one character, never a separator or a letter to
// upper-case. Empty where every byte is a character of its own.
class LeadBytes {
  public:
    constexpr void add(std::uint8_t c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
    constexpr bool contains(std::uint8_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

  private:
    std::uint64_t bits_[4] = {};
};

// The first separator of `text` that is no trail byte, or npos.
inline constexpr std::size_t find_separator(std::string_view text, const LeadBytes& lead = {}) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c == '\\' || c == '/') return i;
        if (lead.contains(c)) ++i;
    }
    return std::string_view::npos;
}

// The last separator of `text` that is no trail byte, or npos.
inline constexpr std::size_t find_last_separator(std::string_view text,
                                                 const LeadBytes& lead = {}) {
    std::size_t last = std::string_view::npos;
    for (std::size_t at = find_separator(text, lead); at != std::string_view::npos;) {
        last = at;
        const std::size_t next = find_separator(text.substr(at + 1), lead);
        at = next == std::string_view::npos ? next : at + 1 + next;
    }
    return last;
}

// a-z in upper case, the trail bytes left as they are.
inline void upper_case_text(std::string& text, const LeadBytes& lead = {}) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (lead.contains(c))
            ++i;
        else
            text[i] = static_cast<char>(upper_case(c));
    }
}

// `raw` holds no separator. An empty component is invalid. A trail byte after one of `lead` is
// taken as it is: counted, never upper-cased, never forbidden.
inline ShortComponent short_component(std::string_view raw, const LeadBytes& lead = {}) {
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
    bool shortened = false; // a dot put in, or bytes dropped
    bool after_lead = false;
    for (char ch : raw) {
        const auto c = static_cast<std::uint8_t>(ch);
        const bool trail = after_lead; // the second byte of a character
        after_lead = !trail && lead.contains(c);
        if (!trail && forbidden_in_name(c)) return result;
        if (!trail && c == '.') {
            if (in_extension) return result;
            in_extension = true;
            result.text.push_back('.');
            continue;
        }
        if (c == '*' || c == '?') result.wildcard = true;
        if (!in_extension && base_length == 8) {
            in_extension = true;
            shortened = true;
            result.text.push_back('.');
        }
        if (in_extension) {
            if (extension_length == 3) {
                shortened = true;
                continue;
            }
            ++extension_length;
        } else {
            ++base_length;
        }
        result.text.push_back(static_cast<char>(trail ? c : upper_case(c)));
    }
    result.kind = ComponentKind::name;
    // The text is the start of the raw bytes, upper-cased, with at most one dot put in: it is
    // well-formed exactly when neither that dot nor its end falls inside a character.
    result.cuts_character =
        shortened && core::well_formed_utf8(raw) && !core::well_formed_utf8(result.text);
    return result;
}

// A qualified name with every component as typed, with each such component in its 8.3 form:
// the name the record keeps, and the one a system without long names is asked for.
inline std::string short_path(std::string_view typed, const LeadBytes& lead = {}) {
    std::string qualified;
    while (true) {
        const std::size_t end = find_separator(typed, lead);
        const std::string_view raw = typed.substr(0, end);
        const ShortComponent component = short_component(raw, lead);
        qualified += component.kind == ComponentKind::name ? component.text : std::string(raw);
        if (end == std::string_view::npos) break;
        qualified += typed[end];
        typed.remove_prefix(end + 1);
    }
    return qualified;
}

} // namespace platform
