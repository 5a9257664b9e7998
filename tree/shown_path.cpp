#include "tree/shown_path.hpp"

#include <cstdint>

namespace tree {

namespace {

// The length of the UTF-8 sequence at `at`, or 0 where the bytes there are no UTF-8.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(at + i) < low || byte(at + i) > high) return 0;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

bool needs_escape(std::uint8_t byte) {
    return byte < 0x20 || byte == 0x7F;
}

void append_escape(std::string& out, std::uint8_t byte) {
    switch (byte) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

} // namespace

std::string shown_path(std::string_view path) {
    bool plain = true;
    for (std::size_t i = 0; i < path.size() && plain;) {
        const auto byte = static_cast<std::uint8_t>(path[i]);
        if (byte < 0x80) {
            plain = !needs_escape(byte);
            ++i;
        } else {
            const std::size_t length = utf8_length(path, i);
            plain = length != 0;
            i += length;
        }
    }
    if (plain) return std::string(path);

    // Runs of plain bytes in '...', runs of escapes in $'...', one after the other.
    std::string out = "'";
    bool escaping = false;
    for (std::size_t i = 0; i < path.size();) {
        const auto byte = static_cast<std::uint8_t>(path[i]);
        const std::size_t length =
            byte < 0x80 ? (needs_escape(byte) ? 0 : 1) : utf8_length(path, i);
        if (length == 0) {
            if (!escaping) out += "'$'";
            escaping = true;
            append_escape(out, byte);
            ++i;
            continue;
        }
        if (escaping) out += "''";
        escaping = false;
        if (path[i] == '\'')
            out += "'\\''";
        else
            out.append(path.substr(i, length));
        i += length;
    }
    out += "'";
    return out;
}

} // namespace tree
