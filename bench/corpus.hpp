// Seeded test corpora for the benchmarks: the same kind, seed and size always give the same
// bytes. Four kinds:
//   hanzi         GB2312 text: level-1 characters, full-width punctuation, short ASCII runs,
//                 CR LF lines of 20 to 40 characters;
//   ascii         English-like ASCII text with a few level-1 characters, CR LF lines;
//   mostly-ascii  markup and words, one token in twenty one to three level-1 characters,
//                 CR LF lines;
//   bad-pairs     lines dense with bad pairs and lone lead bytes, mixed with valid characters.
// No corpus holds the byte 0x1A, so every byte of it is converted. The hanzi corpus holds only
// codes that every converter maps to the same character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

enum class CorpusKind : std::uint8_t { hanzi, ascii, bad_pairs, mostly_ascii };

inline std::optional<CorpusKind> corpus_kind(std::string_view name) {
    if (name == "hanzi") return CorpusKind::hanzi;
    if (name == "ascii") return CorpusKind::ascii;
    if (name == "bad-pairs") return CorpusKind::bad_pairs;
    if (name == "mostly-ascii") return CorpusKind::mostly_ascii;
    return std::nullopt;
}

inline constexpr std::uint64_t default_seed = 20240229;

// splitmix64: small, fast and the same on every platform.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 .. bound-1
    std::uint32_t below(std::uint32_t bound) {
        return static_cast<std::uint32_t>(((next() >> 32) * bound) >> 32);
    }
    std::uint32_t between(std::uint32_t low, std::uint32_t high) {
        return low + below(high - low + 1);
    }

  private:
    std::uint64_t state_;
};

namespace detail {

constexpr int level_one_count = 3755; // B0A1 .. D7F9
constexpr int row_length = 94;

inline void append_pair(std::string& line, int lead, int trail) {
    line.push_back(static_cast<char>(lead));
    line.push_back(static_cast<char>(trail));
}

inline void append_level_one(std::string& line, Random& random) {
    const int k = static_cast<int>(random.below(level_one_count));
    append_pair(line, 0xB0 + k / row_length, 0xA1 + k % row_length);
}

// Full-width punctuation whose mapping every converter shares (A1A4 and A1AA are left out:
// converters disagree on them).
inline void append_punctuation(std::string& line, Random& random) {
    static constexpr std::uint8_t marks[][2] = {
        {0xA1, 0xA2}, {0xA1, 0xA3}, {0xA1, 0xAE}, {0xA1, 0xAF}, {0xA1, 0xB0},
        {0xA1, 0xB1}, {0xA1, 0xB6}, {0xA1, 0xB7}, {0xA3, 0xA1}, {0xA3, 0xA8},
        {0xA3, 0xA9}, {0xA3, 0xAC}, {0xA3, 0xBA}, {0xA3, 0xBB}, {0xA3, 0xBF},
    };
    const auto& mark = marks[random.below(std::size(marks))];
    append_pair(line, mark[0], mark[1]);
}

inline char ascii_letter(Random& random) {
    static constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    return letters[random.below(static_cast<std::uint32_t>(letters.size()))];
}

inline void hanzi_line(std::string& line, Random& random) {
    const std::uint32_t length = random.between(20, 40);
    std::uint32_t characters = 0;
    while (characters < length) {
        const std::uint32_t roll = random.below(100);
        if (roll < 6) {
            const std::uint32_t run = random.between(1, 6);
            for (std::uint32_t i = 0; i < run; ++i)
                line.push_back(i + 1 == run && run > 2 ? ' ' : ascii_letter(random));
            characters += run;
        } else if (roll < 16) {
            append_punctuation(line, random);
            ++characters;
        } else {
            append_level_one(line, random);
            ++characters;
        }
    }
    line += "\r\n";
}

inline void ascii_line(std::string& line, Random& random) {
    const std::uint32_t length = random.between(40, 80);
    while (line.size() < length) {
        if (random.below(100) < 3) {
            const std::uint32_t count = random.between(1, 3);
            for (std::uint32_t i = 0; i < count; ++i) append_level_one(line, random);
        } else {
            const std::uint32_t word = random.between(2, 9);
            for (std::uint32_t i = 0; i < word; ++i)
                line.push_back(static_cast<char>('a' + random.below(26)));
        }
        const std::uint32_t roll = random.below(20);
        line += roll == 0 ? ". " : roll == 1 ? ", " : " ";
    }
    line += "\r\n";
}

// Markup and words: a line of 60 to 120 bytes of tokens, each a word, a tag or, one in twenty,
// one to three level-1 characters, with blanks between them.
inline void mostly_ascii_line(std::string& line, Random& random) {
    static constexpr std::string_view tags[] = {
        "<p>",
        "</p>",
        "<b>",
        "</b>",
        "<li>",
        "</li>",
        "<a href=\"/wiki/page.html\">",
        "</a>",
        "<span class=\"note\">",
        "</span>",
        "<br/>",
        "&amp;",
        "&nbsp;",
        "<td>",
        "</td>",
    };
    const std::uint32_t length = random.between(60, 120);
    while (line.size() < length) {
        const std::uint32_t roll = random.below(20);
        if (roll == 0) {
            for (std::uint32_t i = random.between(1, 3); i > 0; --i) append_level_one(line, random);
        } else if (roll < 5) {
            line += tags[random.below(static_cast<std::uint32_t>(std::size(tags)))];
        } else {
            for (std::uint32_t i = random.between(2, 9); i > 0; --i)
                line.push_back(static_cast<char>('a' + random.below(26)));
        }
        line.push_back(random.below(12) == 0 ? ',' : ' ');
    }
    line += "\r\n";
}

// A high byte that is not a code byte: 0x80 .. 0xA0 or 0xFF.
inline int outside_code_range(Random& random) {
    const std::uint32_t k = random.below(34);
    return k == 33 ? 0xFF : static_cast<int>(0x80 + k);
}

inline void bad_pairs_line(std::string& line, Random& random) {
    const std::uint32_t length = random.between(20, 40);
    for (std::uint32_t slot = 0; slot < length; ++slot) {
        const std::uint32_t roll = random.below(100);
        if (roll < 25) {
            append_level_one(line, random);
        } else if (roll < 45) { // lead outside the range, any high trail
            append_pair(line, outside_code_range(random),
                        static_cast<int>(random.between(0x80, 0xFF)));
        } else if (roll < 60) { // lead in the range, trail outside it
            append_pair(line, static_cast<int>(random.between(0xA1, 0xFE)),
                        outside_code_range(random));
        } else if (roll < 75) { // a lone lead byte, dropped before the ASCII byte behind it
            line.push_back(static_cast<char>(random.between(0x80, 0xFF)));
            line.push_back(ascii_letter(random));
        } else {
            line.push_back(ascii_letter(random));
        }
    }
    line += "\r\n";
}

} // namespace detail

// Hands the corpus to `sink(const char* bytes, std::size_t count)` in pieces of about
// `piece` bytes, exactly `size` bytes in all. It ends at a line end; the last line, cut to
// fit, is ASCII letters and CR LF.
template <class Sink>
void generate_corpus(CorpusKind kind, std::uint64_t seed, std::uint64_t size, Sink&& sink,
                     std::size_t piece = 1 << 20) {
    Random random(seed ^ (static_cast<std::uint64_t>(kind) + 1) * 0x2545F4914F6CDD1DULL);
    std::string block;
    block.reserve(piece + 256);
    std::string line;
    std::uint64_t left = size;
    while (left > 0) {
        line.clear();
        switch (kind) {
        case CorpusKind::hanzi: detail::hanzi_line(line, random); break;
        case CorpusKind::ascii: detail::ascii_line(line, random); break;
        case CorpusKind::bad_pairs: detail::bad_pairs_line(line, random); break;
        case CorpusKind::mostly_ascii: detail::mostly_ascii_line(line, random); break;
        }
        if (line.size() > left) {
            line.assign(static_cast<std::size_t>(left), 'x');
            if (left >= 2) line.replace(line.size() - 2, 2, "\r\n");
        }
        block += line;
        left -= line.size();
        if (block.size() >= piece || left == 0) {
            sink(block.data(), block.size());
            block.clear();
        }
    }
}

inline std::string corpus_text(CorpusKind kind, std::uint64_t seed, std::uint64_t size) {
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    generate_corpus(kind, seed, size,
                    [&](const char* bytes, std::size_t count) { text.append(bytes, count); });
    return text;
}

} // namespace bench
