/*
 * Decodes what the character table lacks through iconv. load() tries the two-byte pairs once and
 * keeps the results in a table, so that pair() is a plain lookup which workers can share without a
 * lock. Four-byte sequences are decoded on demand by sequence(), through one converter that stays
 * open and is guarded by a mutex.
 */
#include "tree/from_encoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tree {

namespace {

constexpr int trail_span = 0x100 - 0x40;

// A row has 192 places, so 0x82 0x41 gives 1 * 192 + 1 = 193. The place for trail 0xFF stays
// unused.
constexpr std::size_t entry_index(int lead, int trail) {
    return static_cast<std::size_t>(lead - 0x81) * trail_span +
           static_cast<std::size_t>(trail - 0x40);
}

// One sequence through iconv: its UTF-8 (at most 4 bytes), or 0 bytes where it is no character.
std::size_t decode(iconv_t converter, const std::uint8_t* bytes, std::size_t count,
                   std::uint8_t* to) {
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a pointer to non-const input, though it only reads the bytes.
    char* in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes));
    std::size_t in_left = count;
    char out[8];
    char* out_at = out;
    std::size_t out_left = sizeof out;
    if (::iconv(converter, &in, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0)
        return 0;
    const std::size_t length = sizeof out - out_left;
    if (length == 0 || length > 4) return 0;
    std::copy(out, out + length, to);
    return length;
}

} // namespace

std::optional<ExtendedPairs> ExtendedPairs::load(SourceEncoding encoding) {
    const char* name = encoding == SourceEncoding::gb18030 ? "GB18030" : "CP936";
    iconv_t converter = ::iconv_open("UTF-8", name);
    if (converter ==
        reinterpret_cast<iconv_t>(-1)) // NOLINT(performance-no-int-to-ptr): iconv's own value
        return std::nullopt;
    ExtendedPairs pairs;
    pairs.entries_.resize(std::size_t{0xFE - 0x81 + 1} * trail_span);
    for (int lead = 0x81; lead <= 0xFE; ++lead)
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            // Skipped pairs keep length 0, which pair() gives back as an empty view;
            // convert_extended() takes the GB2312 ones from the cells before it asks here.
            if (trail == 0x7F || (core::in_code_range(lead) && core::in_code_range(trail)))
                continue;
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(lead),
                                           static_cast<std::uint8_t>(trail)};
            Entry& entry = pairs.entries_[entry_index(lead, trail)];
            entry.length =
                static_cast<std::uint8_t>(decode(converter, bytes, 2, entry.bytes.data()));
        }
    pairs.four_byte_ = encoding == SourceEncoding::gb18030;
    // Only sequence() needs the converter after this loop.
    if (pairs.four_byte_)
        pairs.converter_ = converter;
    else
        ::iconv_close(converter);
    return pairs;
}

// The source is left with a null converter, so its destructor does not close the one handed over.
ExtendedPairs::ExtendedPairs(ExtendedPairs&& other) noexcept
    : entries_(std::move(other.entries_)), four_byte_(other.four_byte_),
      converter_(std::exchange(other.converter_, nullptr)), mutex_(std::move(other.mutex_)) {}

ExtendedPairs::~ExtendedPairs() {
    if (converter_ != nullptr) ::iconv_close(static_cast<iconv_t>(converter_));
}

std::string_view ExtendedPairs::pair(std::uint8_t lead, std::uint8_t trail) const {
    // These checks keep the index inside the table: the highest, for 0xFE 0xFE, is 125 * 192 + 190
    // = 24190 of 24192 entries.
    if (lead < 0x81 || lead == 0xFF || trail < 0x40 || trail == 0x7F || trail == 0xFF) return {};
    const Entry& entry = entries_[entry_index(lead, trail)];
    return {reinterpret_cast<const char*>(entry.bytes.data()), entry.length};
}

std::size_t ExtendedPairs::sequence(const std::uint8_t* bytes, std::uint8_t* to) const {
    // The caller has checked the first two bytes already.
    if (converter_ == nullptr || bytes[2] < 0x81 || bytes[2] > 0xFE || bytes[3] < 0x30 ||
        bytes[3] > 0x39)
        return 0;
    // An iconv descriptor carries state between calls, so workers must take turns.
    const std::lock_guard lock(*mutex_);
    return decode(static_cast<iconv_t>(converter_), bytes, 4, to);
}

} // namespace tree
