// What a file is, decided before anything is written: GB2312 text (converted), UTF-8 text,
// binary, or text in another encoding (those three copied or left as they are).
//
// The decision weighs readings of the whole file against each other. Each reading sorts the
// file's characters into a few kinds and charges each kind a cost, about -log2 of how often the
// kind turns up in real text of that encoding (measured on the Debian translations: see
// kind_costs in classify.cpp); the reading that costs least wins, GB2312 on a tie. A NUL byte
// or a known signature makes a file binary before any reading.
//
// First pass (FileScan, every file): the signatures, NUL and control bytes, UTF-16/32, the
// GB2312 (GBK) reading with the context of each lone character, the UTF-8 reading. A second pass
// (OtherScan) reads the file again as Big5, EUC-KR, EUC-JP and Shift-JIS, only when the first pass
// asks for it (the GB2312 reading met bytes it cannot take, or characters that are common in Korean
// or Japanese only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/utf8.hpp"

namespace tree {

enum class FileClass : std::uint8_t { gb2312_text, utf8_text, binary, other_encoding };

class OtherScan;

struct Classification {
    FileClass file_class = FileClass::gb2312_text;
    std::string_view guess; // for other_encoding: "Big5", "UTF-16LE"...; for binary: why
};

// The kinds a GB2312 reading sorts pairs into (GBK: the CP936 pairs outside GB2312).
enum GbKind : std::uint8_t {
    gb_hanzi_1, // level 1, rows 16-55
    gb_punctuation,
    gb_hanzi_2,
    gb_symbol, // rows 2, 4-9: kana, Greek, Cyrillic, pinyin, box drawing...
    gb_empty,  // rows 10-15, 88-94
    gbk_pair,
    gb_bad, // a marker or a dropped lead that GBK cannot read either
    gb_lone_between_letters,
    gb_lone_by_letter,
    gb_lone_apart,
    gb_word_space, // one space between two runs of pairs
    gb_kinds
};

enum Utf8Kind : std::uint8_t {
    utf8_c1_control,
    utf8_latin1_symbol,
    utf8_latin_by_letter, // an accented letter beside an ASCII letter
    utf8_latin_apart,
    utf8_script_letter,  // Greek, Cyrillic, Armenian, Hebrew, Arabic
    utf8_script_in_word, // one of those after another
    utf8_other_two,
    utf8_common_three, // CJK, kana, hangul, punctuation, full-width forms
    utf8_other_three,
    utf8_four,
    utf8_kinds
};

class FileScan {
  public:
    // The file's bytes in order, in pieces of any size.
    void scan(std::span<const std::uint8_t> bytes);
    // The end of the file.
    void finish();
    // Reading on tells no more: the file is binary, or UTF-16/32.
    bool settled() const { return binary_reason_ != nullptr || !wide_encoding_.empty(); }
    // So far plain GB2312 text: hanzi and punctuation, and no UTF-8.
    bool looks_gb2312() const;
    // Whether the file must be read again as the other encodings.
    bool wants_other_readings() const;
    bool ascii_only() const { return !non_ascii_; }
    // A 0x1A, where the conversion ends, somewhere in the file.
    bool end_mark_seen() const { return end_mark_seen_; }

    // Costs and counts, for the decision and the tests.
    const std::array<std::uint64_t, gb_kinds>& gb_counts() const { return gb_; }
    const std::array<std::uint64_t, utf8_kinds>& utf8_counts() const { return utf8_; }
    bool valid_utf8() const { return utf8_valid_ && !utf8_reader_.in_sequence(); }

  private:
    friend Classification decide(const FileScan&, const OtherScan*);
    void first_piece(std::span<const std::uint8_t> bytes);
    void read_head();
    void take(std::span<const std::uint8_t> bytes);
    void scan_gb(const std::uint8_t* bytes, std::size_t count);
    std::size_t scan_plain(const std::uint8_t* bytes, std::size_t i, std::size_t count);
    void scan_utf8(const std::uint8_t* bytes, std::size_t count);
    void end_gb_run(std::uint8_t next);
    void take_utf8(std::uint8_t byte);

    std::array<std::uint8_t, 4096> head_;
    std::size_t head_length_ = 0;
    bool head_read_ = false;
    std::uint64_t length_ = 0;
    bool non_ascii_ = false;
    const char* binary_reason_ = nullptr;
    std::string_view wide_encoding_;   // UTF-16/32 seen in the first piece
    std::uint64_t controls_ = 0;       // C0 controls that text does not hold
    std::uint64_t control_window_ = 0; // the first bytes, where they are counted

    // The GB2312 reading.
    std::array<std::uint64_t, gb_kinds> gb_{};
    bool end_mark_seen_ = false;
    bool lead_pending_ = false;
    std::uint8_t lead_ = 0;
    std::uint32_t run_ = 0; // pairs since the last ASCII byte
    std::uint64_t ascii_since_run_ = 2;
    bool run_after_letter_ = false;
    std::uint8_t last_ = '\n';
    std::uint64_t low_hanzi_ = 0;            // level 1 with leads B0-C8 (Korean hangul reads so)
    std::array<std::uint64_t, 256> leads_{}; // pairs in the code range, by lead byte
    std::uint64_t empty_in_rows_ = 0;        // of those, D7FA-D7FE

    // The UTF-8 reading.
    std::array<std::uint64_t, utf8_kinds> utf8_{};
    bool utf8_valid_ = true;
    core::Utf8Reader utf8_reader_;
    bool latin_before_letter_ = false; // the byte before the sequence was an ASCII letter
    bool latin_waiting_ = false;       // a Latin letter waits for the byte after it
    bool after_latin_ = false;         // the last sequence was an accented letter
    bool after_script_ = false;        // the last sequence was a Greek... letter
};

// The readings as Big5, EUC-KR, EUC-JP and Shift-JIS: for each, its characters' cost.
class OtherScan {
  public:
    static constexpr std::size_t readings = 4;
    static constexpr std::array<std::string_view, readings> names{"Big5", "EUC-KR", "EUC-JP",
                                                                  "Shift_JIS"};
    void scan(std::span<const std::uint8_t> bytes);
    void finish();
    std::uint64_t cost(std::size_t reading) const { return cost_[reading]; }

  private:
    struct State {
        std::uint8_t first = 0; // a lead byte waiting for its trail, or 0
        std::uint8_t second = 0;
    };
    void take(std::size_t reading, std::uint8_t byte);
    std::array<State, readings> states_{};
    std::array<std::uint64_t, readings> cost_{};
};

// The costs of the readings, and what they make of the file.
std::uint64_t gb_cost(const FileScan& scan);
std::optional<std::uint64_t> utf8_cost(const FileScan& scan); // none: not UTF-8
Classification decide(const FileScan& scan, const OtherScan* others);

const char* class_name(FileClass file_class);

} // namespace tree
