/*
 * Turns a file name that is not UTF-8 into UTF-8 with iconv, giving no value whenever the name
 * should stay as it is or cannot be read whole.
 */
#include "tree/names.hpp"

#include <iconv.h>

#include <span>

#include "tree/classify.hpp"

namespace tree {

std::optional<std::string> utf8_name(std::string_view name, SourceEncoding from) {
    FileScan scan;
    scan.scan({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    scan.finish();
    if (scan.valid_utf8()) return std::nullopt;
    // gb2312 and gbk are both read as CP936; only gb18030 has a converter of its own.
    const iconv_t converter =
        ::iconv_open("UTF-8", from == SourceEncoding::gb18030 ? "GB18030" : "CP936");
    if (converter ==
        reinterpret_cast<iconv_t>(-1)) // NOLINT(performance-no-int-to-ptr): iconv's own value
        return std::nullopt;
    std::string text(name.size() * 2 + 4, '\0'); // no character grows beyond twice its bytes
    char* in = const_cast<char*>(name.data());
    std::size_t in_left = name.size();
    char* out = text.data();
    std::size_t out_left = text.size();
    const bool read =
        ::iconv(converter, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
        in_left == 0;
    ::iconv_close(converter);
    if (!read) return std::nullopt;
    // out_left is the unused tail: a 4-byte name gets 12 bytes, two 3-byte characters leave 6, and
    // 6 remain.
    text.resize(text.size() - out_left);
    // A slash would make the name a path, and a NUL would end it early in system calls.
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

} // namespace tree
