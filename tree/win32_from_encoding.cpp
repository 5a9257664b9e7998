// --from gbk and gb18030 on Windows: the pairs, and GB18030's four-byte sequences, read by the
// system's code pages 936 and 54936.
#include <windows.h>

#include <cstring>
#include <utility>

#include "tree/from_encoding.hpp"

namespace tree {

namespace {

// The width of a row in the table: 192 places, for second bytes 0x40 to 0xFF. The last place is
// never filled, but the index stays a plain multiplication.
constexpr int trail_span = 0x100 - 0x40;
constexpr UINT gbk_code_page = 936;
constexpr UINT gb18030_code_page = 54936;

// One sequence in the code page: its UTF-8 (at most 4 bytes), or 0 bytes where it is no
// character.
std::size_t decode(UINT code_page, const std::uint8_t* bytes, int count, std::uint8_t* to) {
    wchar_t text[4];
    // The flag makes the call fail on bytes that are no character, where it would otherwise put a
    // substitute in their place.
    const int units = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS,
                                            reinterpret_cast<const char*>(bytes), count, text, 4);
    // Two units are let through for characters beyond U+FFFF, which UTF-16 writes as a surrogate
    // pair: 90 30 81 30 in GB18030 is U+10000 and becomes the four bytes F0 90 80 80.
    if (units <= 0 || units > 2) return 0;
    char out[8];
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text, units, out, sizeof out, nullptr, nullptr);
    if (length <= 0 || length > 4) return 0;
    const auto count_out = static_cast<std::size_t>(length);
    std::memcpy(to, out, count_out);
    return count_out;
}

} // namespace

// Decodes every pair once, up front, so that pair() is only a look-up. Returns nothing where the
// system lacks the code page.
std::optional<ExtendedPairs> ExtendedPairs::load(SourceEncoding encoding) {
    const UINT code_page = encoding == SourceEncoding::gb18030 ? gb18030_code_page : gbk_code_page;
    if (::IsValidCodePage(code_page) == 0) return std::nullopt;
    ExtendedPairs pairs;
    // 126 first bytes of 192 places each, 24192 entries in all.
    pairs.entries_.resize(std::size_t{0xFE - 0x81 + 1} * trail_span);
    for (int lead = 0x81; lead <= 0xFE; ++lead)
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            // 0x7F is no second byte, and pairs with both bytes in the core's own range are not
            // looked up in the code page; their entries stay as resize() made them.
            if (trail == 0x7F ||
                (core::in_code_range(lead) && core::in_code_range(trail)))
                continue;
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(lead),
                                           static_cast<std::uint8_t>(trail)};
            // Row by first byte, column by second: 0x82 0x41 is at 1 * 192 + 1 = 193. pair() must
            // use the same sum.
            Entry& entry = pairs.entries_[static_cast<std::size_t>((lead - 0x81) * trail_span +
                                                                   (trail - 0x40))];
            entry.length =
                static_cast<std::uint8_t>(decode(code_page, bytes, 2, entry.bytes.data()));
        }
    pairs.four_byte_ = encoding == SourceEncoding::gb18030;
    return pairs;
}

ExtendedPairs::ExtendedPairs(ExtendedPairs&& other) noexcept
    : entries_(std::move(other.entries_)), four_byte_(other.four_byte_),
      converter_(std::exchange(other.converter_, nullptr)), mutex_(std::move(other.mutex_)) {}

ExtendedPairs::~ExtendedPairs() = default;

std::string_view ExtendedPairs::pair(std::uint8_t lead, std::uint8_t trail) const {
    // Keeps the index inside the table: a first byte of 0x80 would fall before its start and 0xFF
    // after its end.
    if (lead < 0x81 || lead == 0xFF || trail < 0x40 || trail == 0x7F || trail == 0xFF) return {};
    const Entry& entry =
        entries_[static_cast<std::size_t>((lead - 0x81) * trail_span + (trail - 0x40))];
    // The view points into the table, so it must not be used after this object is gone. It is
    // empty where the pair was found to be no character.
    return {reinterpret_cast<const char*>(entry.bytes.data()), entry.length};
}

// Needs four readable bytes and room for four at `to`. Only the third and fourth are checked here;
// the first two are left to the caller and the code page. 81 30 81 30 gives U+0080, written as C2
// 80, and returns 2.
std::size_t ExtendedPairs::sequence(const std::uint8_t* bytes, std::uint8_t* to) const {
    if (!four_byte_ || bytes[2] < 0x81 || bytes[2] > 0xFE || bytes[3] < 0x30 || bytes[3] > 0x39)
        return 0;
    return decode(gb18030_code_page, bytes, 4, to);
}

} // namespace tree
