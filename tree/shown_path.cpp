/*
 * Decides whether a path can be shown as it is and, if not, builds its quoted form. The first pass
 * only looks for a byte that needs an escape; the second writes the quotes. Both use needs_escape
 * below 0x80 and utf8_length above it, and must keep to the same test.
 */
#include "tree/shown_path.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace tree {

namespace {

// The length of the UTF-8 sequence at `at`, or 0 where the bytes there are no UTF-8.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    core::Utf8Reader reader;
    for (std::size_t i = at; i < text.size(); ++i) {
        switch (reader.take(static_cast<std::uint8_t>(text[i]))) {
        case core::Utf8Reader::Step::more: continue;
        case core::Utf8Reader::Step::complete: return i + 1 - at;
        case core::Utf8Reader::Step::ascii:
        case core::Utf8Reader::Step::invalid: return 0;
        }
    }
    return 0; // cut short at the end
}

// The ASCII control characters; bytes from 0x80 up are left to utf8_length.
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
    // Always three octal digits, so that a digit after the escape is not read as part of it: 0x1B
    // becomes \033.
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
            // A length of 0 leaves i where it is, but also clears plain, which ends the loop.
            plain = length != 0;
            i += length;
        }
    }
    if (plain) return std::string(path);

    // Runs of plain bytes in '...', runs of escapes in $'...', one after the other.
    std::string out = "'";
    // Tells which kind of quote is open. For a, newline, b the output grows from 'a to 'a'$'\n and
    // ends as 'a'$'\n''b'.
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
        // Nothing can be escaped inside '...', so the quote is closed, an escaped one added and a
        // new one opened.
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
