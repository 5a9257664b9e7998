// --from gbk and --from gb18030: the pairs outside GB2312 (lead 0x81-0xFE, trail 0x40-0xFE but
// 0x7F) decoded as CP936 or GB18030 by the system's converter (iconv), and for gb18030 its
// four-byte sequences too. The GB2312 pairs still come from the character table, and all else
// stays as the conversion has it: the input ends at 0x1A, a pair nothing decodes becomes a
// marker, a lead byte before a byte below 0x40 (or 0x7F) is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/exact_turn.hpp"
#include "tree/names.hpp"

namespace tree {

class ExtendedPairs {
  public:
    // The table of the pairs from iconv; none where iconv has not the encoding.
    static std::optional<ExtendedPairs> load(SourceEncoding encoding);
    ~ExtendedPairs();
    ExtendedPairs(ExtendedPairs&&) noexcept;
    ExtendedPairs& operator=(ExtendedPairs&&) = delete;
    ExtendedPairs(const ExtendedPairs&) = delete;

    // The UTF-8 of a pair outside GB2312, or an empty view where it decodes to nothing.
    std::string_view pair(std::uint8_t lead, std::uint8_t trail) const;
    bool four_byte() const { return four_byte_; }
    // The UTF-8 of a four-byte sequence (into `to`, 4 bytes at most): its length, or 0.
    std::size_t sequence(const std::uint8_t* bytes, std::uint8_t* to) const;

  private:
    ExtendedPairs() = default;
    struct Entry {
        std::uint8_t length = 0;
        std::array<std::uint8_t, 4> bytes{};
    };
    std::vector<Entry> entries_; // (lead - 0x81) * 192 + (trail - 0x40)
    bool four_byte_ = false;
    void* converter_ = nullptr; // iconv_t, for the four-byte sequences
    mutable std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// The conversion with the extended pairs, over the input and output of the file conversion
// (end_of_file, read_byte; statement, marker), telling the tally of its markers and dropped lead
// bytes as the core's loop does.
template <class Input, class Output, core::Tally T>
void convert_extended(Input& input, Output& output, const std::uint8_t* cells,
                      const ExtendedPairs& extended, T& tally) {
    std::uint64_t offset = 0; // of the next byte read
    std::uint8_t held[4];
    std::size_t held_count = 0; // bytes read ahead that a four-byte sequence did not take
    const auto next = [&](std::uint8_t& byte) {
        if (held_count != 0) {
            byte = held[0];
            for (std::size_t i = 1; i < held_count; ++i) held[i - 1] = held[i];
            --held_count;
        } else {
            if (input.end_of_file()) return false;
            byte = input.read_byte();
        }
        ++offset;
        return true;
    };
    std::uint8_t lead = 0;
    while (next(lead)) {
        if (lead < 0x80) {
            output.statement(&lead, 1);
            continue;
        }
        const std::uint64_t lead_at = offset - 1;
        std::uint8_t trail = 0;
        if (!next(trail)) {
            tally.dropped(lead_at);
            break;
        }
        if (extended.four_byte() && lead >= 0x81 && lead <= 0xFE && trail >= 0x30 &&
            trail <= 0x39) {
            std::uint8_t bytes[4] = {lead, trail, 0, 0};
            std::size_t got = 2;
            while (got < 4 && next(bytes[got])) ++got;
            std::uint8_t text[4];
            const std::size_t length = got == 4 ? extended.sequence(bytes, text) : 0;
            if (length != 0) {
                output.statement(text, length);
                continue;
            }
            // No sequence: the lead byte is dropped before its digit, the rest read again.
            for (std::size_t i = got; i > 2; --i) {
                for (std::size_t k = held_count; k > 0; --k) held[k] = held[k - 1];
                held[0] = bytes[i - 1];
                ++held_count;
                --offset;
            }
        }
        if (core::in_code_range(lead) && core::in_code_range(trail)) {
            const std::uint8_t* cell = cells + core::cell_index(lead, trail) * core::cell_width;
            output.statement(cell, core::stripped_length(cell));
            continue;
        }
        const std::string_view text = extended.pair(lead, trail);
        if (!text.empty()) {
            output.statement(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        } else if (trail < 0x80) {
            tally.dropped(lead_at);
            output.statement(&trail, 1);
        } else {
            tally.marker(lead_at);
            output.marker(lead, trail);
        }
    }
}

} // namespace tree
