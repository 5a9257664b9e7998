#include "tree/classify.hpp"

#include <algorithm>
#include <cstring>

#include "core/end_marks.hpp"

namespace tree {

namespace {

// What each kind of character costs a reading (about -log2 of its share in real text, in half
// bits, rounded). Measured on the Debian translations (all .mo catalogues of zh_CN and zh_TW,
// read back with msgunfmt): of the pairs of the GB2312 text, 93.9 % are level-1 hanzi, 6.0 %
// punctuation (rows 1 and 3), 0.07 % level-2 hanzi, next to none symbols; of the Big5 text's
// characters, 93.5 % are the frequent hanzi (A440-C67E), 6.5 % punctuation, 0.01 % the others.
// Read as GB2312, the same Big5 text is 40 % bad or GBK pairs, 24 % level 1, 21.5 % symbols,
// 14 % empty rows. A lone pair between ASCII letters is what Latin-1 text in UTF-8 makes of
// "Högskolan" read as GB2312; GB2312 text rarely holds one, so it costs as much again. One space
// between two runs is how Korean parts its words, not how Chinese is written.
constexpr std::array<std::uint64_t, gb_kinds> gb_costs{
    5,  // gb_hanzi_1
    6,  // gb_punctuation
    9,  // gb_hanzi_2
    11, // gb_symbol
    16, // gb_empty
    12, // gbk_pair
    20, // gb_bad
    8,  // gb_lone_between_letters
    3,  // gb_lone_by_letter
    4,  // gb_lone_apart
    4,  // gb_word_space
};
constexpr std::array<std::uint64_t, utf8_kinds> utf8_costs{
    20, // utf8_c1_control
    6,  // utf8_latin1_symbol: (c), degree, guillemets...
    3,  // utf8_latin_by_letter
    6,  // utf8_latin_apart
    6,  // utf8_script_letter
    3,  // utf8_script_in_word: after another
    12, // utf8_other_two
    5,  // utf8_common_three
    8,  // utf8_other_three
    10, // utf8_four
};
constexpr std::uint64_t bad_cost = 20;
constexpr std::uint64_t controls_counted = 64 * 1024;
constexpr std::uint64_t empty_cost = 16;
// Another encoding than GB2312 must cost less by an eighth and by its margin: a short GB2312 text
// of a few distinct hanzi may read as well as EUC-KR hangul or EUC-JP kanji, while Big5 and
// Shift-JIS text leaves the GB2312 reading bad pairs.
constexpr std::array<std::uint64_t, 4> other_margins{4, 16, 16, 4};

constexpr bool is_letter(std::uint8_t byte) {
    return (byte | 0x20) >= 'a' && (byte | 0x20) <= 'z';
}
constexpr bool in_code_range(std::uint8_t byte) {
    return byte >= 0xA1 && byte <= 0xFE;
}

GbKind pair_kind(std::uint8_t lead, std::uint8_t trail) {
    if (lead == 0x80 || lead == 0xFF || trail < 0x40 || trail == 0x7F || trail == 0xFF)
        return gb_bad;
    if (in_code_range(lead) && in_code_range(trail)) {
        if (lead >= 0xB0 && lead <= 0xD7)
            return lead == 0xD7 && trail >= 0xFA ? gb_empty : gb_hanzi_1;
        if (lead >= 0xD8 && lead <= 0xF7) return gb_hanzi_2;
        if (lead == 0xA1 || lead == 0xA3) return gb_punctuation;
        if (lead <= 0xA9) return gb_symbol;
        return gb_empty;
    }
    // CP936 outside GB2312; A140-A7A0 is its user-defined area.
    if (lead >= 0xA1 && lead <= 0xA7) return gb_empty;
    return gbk_pair;
}

struct PairKinds {
    std::array<std::array<std::uint8_t, 256>, 128> kinds{};
    PairKinds() {
        for (int lead = 0x80; lead < 0x100; ++lead)
            for (int trail = 0; trail < 0x100; ++trail)
                kinds[static_cast<std::size_t>(lead - 0x80)][static_cast<std::size_t>(trail)] =
                    pair_kind(static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail));
    }
};
const PairKinds pair_kinds;

bool all_ascii(const std::uint8_t* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return (word & 0x8080808080808080u) == 0;
}

struct Signature {
    std::string_view bytes;
    std::string_view what;
};
using namespace std::string_view_literals;
constexpr Signature signatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, "PNG image"},
    {"GIF87a"sv, "GIF image"},
    {"GIF89a"sv, "GIF image"},
    {"\xFF\xD8\xFF"sv, "JPEG image"},
    {"II*\0"sv, "TIFF image"},
    {"MM\0*"sv, "TIFF image"},
    {"RIFF"sv, "RIFF media"},
    {"OggS"sv, "Ogg media"},
    {"fLaC"sv, "FLAC audio"},
    {"ID3"sv, "MP3 audio"},
    {"%PDF-"sv, "PDF document"},
    {"PK\x03\x04"sv, "zip archive or office file"},
    {"PK\x05\x06"sv, "zip archive"},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "office file"},
    {"\x1F\x8B"sv, "gzip data"},
    {"\x1F\x9D"sv, "compressed data"},
    {"BZh"sv, "bzip2 data"},
    {"\xFD"
     "7zXZ\0"sv,
     "xz data"},
    {"\x28\xB5\x2F\xFD"sv, "zstd data"},
    {"\x04\x22\x4D\x18"sv, "lz4 data"},
    {"7z\xBC\xAF\x27\x1C"sv, "7z archive"},
    {"Rar!\x1A\x07"sv, "RAR archive"},
    {"!<arch>\n"sv, "ar archive"},
    {"\x7F"
     "ELF"sv,
     "program"},
    {"\xCA\xFE\xBA\xBE"sv, "Java class or program"},
    {"\0asm"sv, "WebAssembly"},
    {"\xDE\x12\x04\x95"sv, "message catalogue"},
    {"\x95\x04\x12\xDE"sv, "message catalogue"},
    {"SQLite format 3\0"sv, "SQLite database"},
    {"wOFF"sv, "font"},
    {"wOF2"sv, "font"},
};

// The wide encodings, by their byte order marks or by where the NUL bytes of ASCII fall.
std::string_view wide_encoding(std::span<const std::uint8_t> bytes) {
    const auto starts = [&bytes](std::string_view mark) {
        return bytes.size() >= mark.size() &&
               std::memcmp(bytes.data(), mark.data(), mark.size()) == 0;
    };
    if (starts("\xFF\xFE\0\0"sv)) return "UTF-32LE";
    if (starts("\0\0\xFE\xFF"sv)) return "UTF-32BE";
    if (starts("\xFF\xFE"sv)) return "UTF-16LE";
    if (starts("\xFE\xFF"sv)) return "UTF-16BE";
    const std::size_t count = std::min<std::size_t>(bytes.size(), 4096) & ~std::size_t{3};
    if (count < 8) return {};
    std::array<std::size_t, 4> zeros{};
    for (std::size_t i = 0; i < count; ++i) zeros[i % 4] += bytes[i] == 0;
    const std::size_t quarter = count / 4;
    const auto most = [quarter](std::size_t n) { return n * 10 >= quarter * 9; };
    const auto few = [quarter](std::size_t n) { return n * 10 <= quarter; };
    if (most(zeros[2]) && most(zeros[3]) && few(zeros[0])) return "UTF-32LE";
    if (most(zeros[0]) && most(zeros[1]) && few(zeros[3])) return "UTF-32BE";
    // UTF-16 of text with some ASCII in it: the NUL bytes of the ASCII all on one side.
    const std::size_t half = count / 2;
    const std::size_t even = zeros[0] + zeros[2];
    const std::size_t odd = zeros[1] + zeros[3];
    if (odd >= 4 && odd * 50 >= half && odd >= even * 4) return "UTF-16LE";
    if (even >= 4 && even * 50 >= half && even >= odd * 4) return "UTF-16BE";
    return {};
}

// C0 controls that text does not hold (tab, line ends, form feed, backspace, escape and 0x1A
// it may).
bool stray_control(std::uint8_t byte) {
    constexpr std::uint32_t text_controls = (1u << '\t') | (1u << '\n') | (1u << '\v') |
                                            (1u << '\f') | (1u << '\r') | (1u << '\b') |
                                            (1u << 0x1A) | (1u << 0x1B) | (1u << 0x07);
    return byte < 0x20 && ((text_controls >> byte) & 1u) == 0;
}

} // namespace

void FileScan::first_piece(std::span<const std::uint8_t> bytes) {
    for (const Signature& signature : signatures)
        if (bytes.size() >= signature.bytes.size() &&
            std::memcmp(bytes.data(), signature.bytes.data(), signature.bytes.size()) == 0) {
            binary_reason_ = signature.what.data();
            return;
        }
    wide_encoding_ = wide_encoding(bytes);
}

// The first bytes are held until there are enough of them to know the signatures and the wide
// encodings by.
void FileScan::scan(std::span<const std::uint8_t> bytes) {
    if (settled() || bytes.empty()) return;
    if (!head_read_) {
        const std::size_t taken = std::min(bytes.size(), head_.size() - head_length_);
        std::memcpy(head_.data() + head_length_, bytes.data(), taken);
        head_length_ += taken;
        if (head_length_ < head_.size()) return;
        read_head();
        bytes = bytes.subspan(taken);
    }
    take(bytes);
}

void FileScan::read_head() {
    head_read_ = true;
    const std::span<const std::uint8_t> head{head_.data(), head_length_};
    first_piece(head);
    take(head);
}

void FileScan::take(std::span<const std::uint8_t> bytes) {
    if (settled() || !wide_encoding_.empty() || bytes.empty()) return;
    length_ += bytes.size();
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
        binary_reason_ = "NUL bytes";
        return;
    }
    // Control bytes tell binary data by its first bytes; counting them all would cost more than
    // the rest of the reading.
    if (control_window_ < controls_counted) {
        const std::size_t counted = std::min(bytes.size(), controls_counted - control_window_);
        for (std::size_t i = 0; i < counted; ++i) controls_ += stray_control(bytes[i]);
        control_window_ += counted;
    }

    const std::uint8_t* const data = bytes.data();
    if (!end_mark_seen_) end_mark_seen_ = core::find_end_mark(data, bytes.size()) != bytes.size();
    scan_gb(data, bytes.size());
    if (utf8_valid_) scan_utf8(data, bytes.size());
}

void FileScan::end_gb_run(std::uint8_t next) {
    if (run_ == 1) {
        const bool after = is_letter(next);
        if (run_after_letter_ && after)
            ++gb_[gb_lone_between_letters];
        else if (run_after_letter_ || after)
            ++gb_[gb_lone_by_letter];
        else
            ++gb_[gb_lone_apart];
    }
    run_ = 0;
}

// Runs over ASCII and pairs in the code range from `i`, up to the first byte that is neither (or
// the last byte, which may be a lead waiting for its trail); gives where it stopped.
std::size_t FileScan::scan_plain(const std::uint8_t* bytes, std::size_t i, std::size_t count) {
    const std::uint8_t* at = bytes + i;
    const std::uint8_t* const last = bytes + count - 1;
    std::uint32_t run = run_;
    std::uint64_t since_run = ascii_since_run_;
    std::uint8_t before = last_;
    bool after_letter = run_after_letter_;
    std::uint64_t empty = 0;
    std::uint64_t word_spaces = 0;
    std::uint64_t runs = 0;
    std::array<std::uint64_t, 3> lone{}; // apart, by a letter, between letters
    while (at < last) {
        const std::uint8_t byte = at[0];
        if (byte < 0x80) {
            if (run == 1) {
                const bool letter = is_letter(byte);
                ++lone[static_cast<std::size_t>(after_letter) + letter];
            }
            run = 0;
            if (at + 8 <= last && all_ascii(at)) {
                before = at[7];
                since_run += 8;
                at += 8;
            } else {
                before = byte;
                ++since_run;
                ++at;
            }
            continue;
        }
        const std::uint8_t trail = at[1];
        if (!in_code_range(byte) || !in_code_range(trail)) break;
        if (run == 0) {
            after_letter = is_letter(before);
            word_spaces += since_run == 1 && before == ' ';
            ++runs;
        }
        ++leads_[byte]; // in the code range the row alone is the kind
        empty += (byte == 0xD7) & (trail >= 0xFA);
        ++run;
        since_run = 0;
        before = trail;
        at += 2;
    }
    gb_[gb_lone_apart] += lone[0];
    gb_[gb_lone_by_letter] += lone[1];
    gb_[gb_lone_between_letters] += lone[2];
    gb_[gb_word_space] += word_spaces;
    non_ascii_ = non_ascii_ || runs != 0;
    empty_in_rows_ += empty;
    run_ = run;
    run_after_letter_ = after_letter;
    ascii_since_run_ = since_run;
    last_ = before;
    return static_cast<std::size_t>(at - bytes);
}

void FileScan::scan_gb(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        if (!lead_pending_) {
            // ASCII and pairs in the code range, the bulk of text: no marker among them, so only
            // counted, with the state of the runs in registers.
            if (i + 1 < count) {
                i = scan_plain(bytes, i, count);
                if (i + 1 >= count) continue;
            }
            if (i + 8 <= count && all_ascii(bytes + i)) {
                if (run_ != 0) end_gb_run(bytes[i]);
                last_ = bytes[i + 7];
                ascii_since_run_ += 8;
                i += 8;
                continue;
            }
            const std::uint8_t byte = bytes[i++];
            if (byte < 0x80) {
                if (run_ != 0) end_gb_run(byte);
                last_ = byte;
                ++ascii_since_run_;
                continue;
            }
            non_ascii_ = true;
            lead_pending_ = true;
            lead_ = byte;
            continue;
        }
        const std::uint8_t trail = bytes[i++];
        lead_pending_ = false;
        const auto kind = static_cast<GbKind>(pair_kinds.kinds[lead_ - 0x80u][trail]);
        ++gb_[kind];
        if (trail < 0x80 && kind == gb_bad) { // the trail byte stands alone
            if (run_ != 0) end_gb_run(trail);
            last_ = trail;
            ascii_since_run_ = 1;
            continue;
        }
        if (run_ == 0) {
            run_after_letter_ = is_letter(last_);
            gb_[gb_word_space] += ascii_since_run_ == 1 && last_ == ' ';
        }
        ascii_since_run_ = 0;
        ++run_;
        low_hanzi_ += kind == gb_hanzi_1 && lead_ <= 0xC8;
        last_ = trail;
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut.
void FileScan::take_utf8(std::uint8_t byte) {
    if (latin_waiting_) { // a letter, or the lead byte of the next accented one
        ++utf8_[is_letter(byte) || (byte >= 0xC3 && byte <= 0xC9) ? utf8_latin_by_letter
                                                                  : utf8_latin_apart];
        latin_waiting_ = false;
    }
    switch (utf8_reader_.take(byte)) {
    case core::Utf8Reader::Step::invalid: utf8_valid_ = false; return;
    case core::Utf8Reader::Step::more: return;
    case core::Utf8Reader::Step::ascii:
        latin_before_letter_ = is_letter(byte);
        after_latin_ = false;
        after_script_ = false;
        return;
    case core::Utf8Reader::Step::complete: break;
    }
    const std::uint32_t c = utf8_reader_.code_point();
    const int length = utf8_reader_.length();
    const bool after_latin = after_latin_;
    const bool after_script = after_script_;
    if (length == 2) {
        if (c < 0xA0)
            ++utf8_[utf8_c1_control];
        else if (c < 0xC0)
            ++utf8_[utf8_latin1_symbol];
        else if (c < 0x250) {
            if (latin_before_letter_ || after_latin)
                ++utf8_[utf8_latin_by_letter];
            else
                latin_waiting_ = true;
        } else if (c >= 0x370 && c < 0x700) {
            ++utf8_[after_script ? utf8_script_in_word : utf8_script_letter];
        } else
            ++utf8_[utf8_other_two];
    } else if (length == 3) {
        const bool common = (c >= 0x2000 && c < 0x2C00) || (c >= 0x2E80 && c < 0xA000) ||
                            (c >= 0xAC00 && c < 0xD7B0) || (c >= 0xF900 && c < 0xFB00) ||
                            (c >= 0xFE30 && c < 0xFE50) || (c >= 0xFF00 && c < 0xFFF0) ||
                            c == 0xFEFF;
        ++utf8_[common ? utf8_common_three : utf8_other_three];
    } else {
        ++utf8_[utf8_four];
    }
    after_latin_ = length == 2 && c >= 0xC0 && c < 0x250;
    after_script_ = length == 2 && c >= 0x370 && c < 0x700;
}

void FileScan::scan_utf8(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count && utf8_valid_) {
        if (!utf8_reader_.in_sequence() && !latin_waiting_ && i + 8 <= count &&
            all_ascii(bytes + i)) {
            latin_before_letter_ = is_letter(bytes[i + 7]);
            after_latin_ = false;
            after_script_ = false;
            i += 8;
            continue;
        }
        take_utf8(bytes[i++]);
    }
}

void FileScan::finish() {
    if (!head_read_) read_head();
    if (settled() || !wide_encoding_.empty()) return;
    if (lead_pending_) {
        lead_pending_ = false;
        ++gb_[gb_bad];
    }
    if (run_ != 0) end_gb_run('\n');
    if (latin_waiting_) take_utf8('\n');
    // The pairs counted by row.
    for (int lead = 0xA1; lead <= 0xFE; ++lead) {
        const std::uint64_t count = leads_[static_cast<std::size_t>(lead)];
        gb_[pair_kind(static_cast<std::uint8_t>(lead), 0xA1)] += count;
        if (lead >= 0xB0 && lead <= 0xC8) low_hanzi_ += count;
    }
    gb_[gb_hanzi_1] -= empty_in_rows_;
    gb_[gb_empty] += empty_in_rows_;
    leads_ = {};
    empty_in_rows_ = 0;
    if (utf8_reader_.in_sequence()) utf8_valid_ = false;
}

bool FileScan::looks_gb2312() const {
    if (settled() || !wide_encoding_.empty() || !non_ascii_ || utf8_valid_) return false;
    if (gb_[gb_bad] + gb_[gbk_pair] + gb_[gb_empty] + gb_[gb_symbol] != 0 || empty_in_rows_ != 0)
        return false;
    for (int lead = 0xA1; lead <= 0xFE; ++lead) {
        const GbKind kind = pair_kind(static_cast<std::uint8_t>(lead), 0xA1);
        if (leads_[static_cast<std::size_t>(lead)] != 0 && kind != gb_hanzi_1 &&
            kind != gb_hanzi_2 && kind != gb_punctuation)
            return false;
    }
    return true;
}

bool FileScan::wants_other_readings() const {
    if (settled() || !wide_encoding_.empty() || !non_ascii_) return false;
    const std::uint64_t hanzi = gb_[gb_hanzi_1];
    return gb_[gb_bad] + gb_[gbk_pair] + gb_[gb_empty] + gb_[gb_symbol] != 0 ||
           (hanzi != 0 && (hanzi - low_hanzi_) * 10 < hanzi);
}

namespace {

constexpr std::uint64_t big5_cost(std::uint8_t lead, std::uint8_t trail) {
    if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE))) return bad_cost;
    const unsigned code = static_cast<unsigned>(lead) << 8 | trail;
    if (code >= 0xA440 && code <= 0xC67E) return 5;
    if (code >= 0xA140 && code <= 0xA3BF) return 6;
    if (code >= 0xC940 && code <= 0xF9D5) return 9;
    return empty_cost;
}

constexpr std::uint64_t euc_kr_cost(std::uint8_t lead, std::uint8_t trail) {
    if (!in_code_range(trail)) return bad_cost;
    if (lead >= 0xB0 && lead <= 0xC8) return 4; // hangul
    if (lead <= 0xAC) return 7;
    if (lead >= 0xCA && lead <= 0xFD) return 11; // hanja
    return empty_cost;
}

constexpr std::uint64_t euc_jp_cost(std::uint8_t lead, std::uint8_t trail) {
    if (!in_code_range(trail)) return bad_cost;
    if (lead == 0xA4 || lead == 0xA5) return 4; // kana
    if (lead <= 0xA3 || (lead >= 0xB0 && lead <= 0xCF)) return 6;
    if (lead <= 0xA8 || (lead >= 0xD0 && lead <= 0xF4)) return 8;
    return empty_cost;
}

constexpr std::uint64_t shift_jis_cost(std::uint8_t lead, std::uint8_t trail) {
    if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return bad_cost;
    const unsigned code = static_cast<unsigned>(lead) << 8 | trail;
    if ((code >= 0x829F && code <= 0x82F1) || (code >= 0x8340 && code <= 0x8396)) return 4;
    if ((code >= 0x8140 && code <= 0x829E) || (code >= 0x889F && code <= 0x9FFC)) return 6;
    if (code >= 0xE040 && code <= 0xEAA4) return 8;
    return empty_cost;
}

} // namespace

void OtherScan::take(std::size_t reading, std::uint8_t byte) {
    State& state = states_[reading];
    std::uint64_t& cost = cost_[reading];
    if (state.first == 0) {
        if (byte < 0x80) return;
        switch (reading) {
        case 0:
        case 1:
            if (byte >= 0x81 && byte <= 0xFE)
                state.first = byte;
            else
                cost += bad_cost;
            return;
        case 2:
            if (byte == 0x8E || byte == 0x8F || in_code_range(byte))
                state.first = byte;
            else
                cost += bad_cost;
            return;
        default:
            if (byte >= 0xA1 && byte <= 0xDF)
                cost += 10; // half-width katakana
            else if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC))
                state.first = byte;
            else
                cost += bad_cost;
            return;
        }
    }
    const std::uint8_t lead = state.first;
    if (reading == 2 && lead == 0x8F && state.second == 0) { // JIS X 0212, three bytes
        if (in_code_range(byte)) {
            state.second = byte;
            return;
        }
        state.first = 0;
        cost += bad_cost;
        return;
    }
    state.first = 0;
    switch (reading) {
    case 0: cost += big5_cost(lead, byte); break;
    case 1: cost += lead >= 0xA1 ? euc_kr_cost(lead, byte) : bad_cost; break;
    case 2:
        if (lead == 0x8F) {
            cost += in_code_range(byte) ? 12 : bad_cost;
            state.second = 0;
        } else if (lead == 0x8E) {
            cost += byte >= 0xA1 && byte <= 0xDF ? 10 : bad_cost;
        } else {
            cost += euc_jp_cost(lead, byte);
        }
        break;
    default: cost += shift_jis_cost(lead, byte); break;
    }
}

void OtherScan::scan(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* const data = bytes.data();
    std::size_t i = 0;
    while (i < bytes.size()) {
        const bool idle = std::all_of(states_.begin(), states_.end(),
                                      [](const State& state) { return state.first == 0; });
        if (idle && i + 8 <= bytes.size() && all_ascii(data + i)) {
            i += 8;
            continue;
        }
        const std::uint8_t byte = data[i++];
        for (std::size_t reading = 0; reading < readings; ++reading) take(reading, byte);
    }
}

void OtherScan::finish() {
    for (std::size_t reading = 0; reading < readings; ++reading)
        if (states_[reading].first != 0) {
            cost_[reading] += bad_cost;
            states_[reading] = {};
        }
}

std::uint64_t gb_cost(const FileScan& scan) {
    std::uint64_t cost = 0;
    for (std::size_t kind = 0; kind < gb_kinds; ++kind)
        cost += scan.gb_counts()[kind] * gb_costs[kind];
    return cost;
}

std::optional<std::uint64_t> utf8_cost(const FileScan& scan) {
    if (!scan.valid_utf8()) return std::nullopt;
    std::uint64_t cost = 0;
    for (std::size_t kind = 0; kind < utf8_kinds; ++kind)
        cost += scan.utf8_counts()[kind] * utf8_costs[kind];
    return cost;
}

Classification decide(const FileScan& scan, const OtherScan* others) {
    if (scan.binary_reason_ != nullptr) return {FileClass::binary, scan.binary_reason_};
    if (!scan.wide_encoding_.empty()) return {FileClass::other_encoding, scan.wide_encoding_};
    // More than one byte in a hundred of the first a control that text does not hold.
    if (scan.controls_ >= 4 && scan.controls_ * 100 > scan.control_window_)
        return {FileClass::binary, "control bytes"};
    if (!scan.non_ascii_) return {};
    const std::uint64_t gb = gb_cost(scan);
    if (const auto utf8 = utf8_cost(scan); utf8 && *utf8 < gb) return {FileClass::utf8_text, {}};
    if (others != nullptr) {
        // Lone characters weigh on every reading by pairs alike; spaces between words on all but
        // Korean.
        const auto& counts = scan.gb_counts();
        std::uint64_t context = 0;
        for (const GbKind kind : {gb_lone_between_letters, gb_lone_by_letter, gb_lone_apart})
            context += counts[kind] * gb_costs[kind];
        const std::uint64_t spaces = counts[gb_word_space] * gb_costs[gb_word_space];
        const auto cost = [&](std::size_t reading) {
            return others->cost(reading) + other_margins[reading] + context +
                   (reading == 1 ? 0 : spaces);
        };
        std::size_t best = 0;
        for (std::size_t reading = 1; reading < OtherScan::readings; ++reading)
            if (cost(reading) < cost(best)) best = reading;
        if (cost(best) * 8 < gb * 7) return {FileClass::other_encoding, OtherScan::names[best]};
    }
    // No text encoding fits: a quarter of the pairs or more bad.
    const auto& counts = scan.gb_counts();
    std::uint64_t pairs = 0;
    for (std::size_t kind = 0; kind <= gb_bad; ++kind) pairs += counts[kind];
    if (counts[gb_bad] >= 16 && counts[gb_bad] * 4 >= pairs)
        return {FileClass::binary, "no text encoding fits"};
    return {};
}

const char* class_name(FileClass file_class) {
    switch (file_class) {
    case FileClass::gb2312_text: return "GB2312 text";
    case FileClass::utf8_text: return "UTF-8 text";
    case FileClass::binary: return "binary";
    case FileClass::other_encoding: return "other encoding";
    }
    return "";
}

} // namespace tree
