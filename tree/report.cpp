/*
 * Supplies the status words of the report and a reversible spelling for names that are not UTF-8.
 * escaped_bytes steps through a name a character at a time and puts each multi-byte candidate to
 * valid_utf8, which runs a FileScan over it.
 */
#include "tree/report.hpp"

#include <cstdio>
#include <span>

#include "tree/classify.hpp"

namespace tree {

const char* status_name(Status status) {
    switch (status) {
    case Status::converted: return "converted";
    case Status::converted_with_errors: return "converted-with-errors";
    case Status::utf8: return "utf-8";
    case Status::binary: return "binary";
    case Status::other_encoding: return "other-encoding";
    case Status::linked: return "linked";
    // Both leave the switch and are reported as "failed".
    case Status::failed:
    case Status::interrupted: break;
    }
    return "failed";
}

bool valid_utf8(const std::string& text) {
    FileScan scan;
    scan.scan({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    scan.finish();
    return scan.valid_utf8();
}

std::string escaped_bytes(const std::string& name) {
    std::string text;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t length = 1;
        const auto byte = static_cast<std::uint8_t>(name[i]);
        if (byte >= 0x80) {
            // The lead byte only proposes a length. If the name ends too soon or the sequence is
            // not valid, this one byte is escaped and the scan goes on at the next: 0x41 0xC4
            // becomes "A\xC4".
            length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            if (i + length > name.size() || !valid_utf8(name.substr(i, length))) length = 0;
        }
        if (length == 0) {
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02X", byte); // fits
            text += hex;
            ++i;
        } else {
            if (byte == '\\') text += '\\';
            text.append(name, i, length);
            i += length;
        }
    }
    return text;
}

} // namespace tree
