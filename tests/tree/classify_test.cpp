// The classification of files, on short texts of every class, fed whole and in pieces of every
// size; and what it counts for the conversion's report.
#include "tree/classify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using tree::FileClass;

struct Case {
    std::string_view bytes;
    FileClass file_class;
    std::string_view guess;
    const char* what;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The classification of `text` given in pieces of `piece` bytes, as a file is read.
tree::Classification classify(std::string_view text, std::size_t piece) {
    tree::FileScan scan;
    for (std::size_t at = 0; at < text.size() && !scan.settled(); at += piece)
        scan.scan(bytes_of(text.substr(at, piece)));
    scan.finish();
    if (!scan.wants_other_readings()) return tree::decide(scan, nullptr);
    tree::OtherScan others;
    for (std::size_t at = 0; at < text.size(); at += piece)
        others.scan(bytes_of(text.substr(at, piece)));
    others.finish();
    return tree::decide(scan, &others);
}

const Case cases[] = {
    {""sv, FileClass::gb2312_text, "", "empty"},
    {"plain ASCII text\x0D\x0A"
     "and a second line\x0D\x0A"sv,
     FileClass::gb2312_text, "", "ASCII"},
    {"\xB4\xBA\xCC\xEC\xB5\xC4\xD4\xE7\xB3\xBF\xA3\xAC\xBA\xD3\xB1\xDF\xB5\xC4\xC1\xF8\xCA\xF7\xB8\xD5\xB8\xD5\xB7\xA2\xD1\xBF"sv,
     FileClass::gb2312_text, "", "GB2312 prose"},
    {"This manual explains the options. \xCB\xB5 See the index."sv, FileClass::gb2312_text, "",
     "one hanzi that reads as UTF-8 too"},
    {"\xB0\xE6\xC8\xA8\xCB\xF9\xD3\xD0 (C) \xD7\xD4\xD3\xC9\xC8\xED\xBC\xFE\xBB\xF9\xBD\xF0\xBB\xE1"sv,
     FileClass::gb2312_text, "", "GB2312 with Latin"},
    {"\xE9"
     "F\xBD\xF0\xCA\xF4\xB5\xC4\xCE\xC4\xD7\xD6\xA3\xAC\xD6\xD0\xCE\xC4\xCB\xB5\xC3\xF7"sv,
     FileClass::gb2312_text, "", "GBK: a character outside GB2312"},
    {"A\xB0\xA1\xA1\xA0"
     "B\xB0"
     "C\xFF\x80 and more GB2312 \xD6\xD0\xCE\xC4\xB5\xC4\xD7\xD6"sv,
     FileClass::gb2312_text, "", "GB2312 with bad pairs"},
    {"Kungliga Tekniska H\xC3\xB6gskolan"sv, FileClass::utf8_text, "",
     "an accented letter inside a Latin word"},
    {"Copyright \xC2\xA9 2005 Free Software Foundation"sv, FileClass::utf8_text, "",
     "a lone (c) sign"},
    {"slechts \xC3\xA9\xC3\xA9n na\xC3\xAFve caf\xC3\xA9"sv, FileClass::utf8_text, "",
     "accented letters side by side"},
    {"\xE4\xB8\xAD\xE6\x96\x87\xE7\x9A\x84\xE6\x96\x87\xE5\xAD\x97"sv, FileClass::utf8_text, "",
     "UTF-8 hanzi"},
    {"\xCE\xBB\xCE\xAD\xCE\xBE\xCE\xB7 \xCE\xBA\xCE\xB1\xCE\xB9"sv, FileClass::utf8_text, "",
     "Greek words whose letters all read as GB2312 pairs"},
    {"\xD0\xB4\xD0\xB0 \xD0\xBD\xD0\xB0"sv, FileClass::utf8_text, "", "Cyrillic words, likewise"},
    // The worst case known: two Latin-1 signs side by side and nothing else beyond ASCII read
    // as two hanzi in a row, and such a file is converted.
    {"Copyright \xC2\xA9\xC2\xAE 2005"sv, FileClass::gb2312_text, "", "two signs side by side"},
    {"\xEF\xBB\xBFwith a byte order mark"sv, FileClass::utf8_text, "", "UTF-8 BOM"},
    {"\xBB\xA1 (\xB6\xC8\xA4\xE4\xB4\xA9 C, C++) \xC1"
     "c\xC5\xE9\xA4\xA4\xA4\xE5\xAA\xBA\xA4\xE5\xA6r\xAB\xDC\xB1`\xA8\xA3"sv,
     FileClass::other_encoding, "Big5", "Big5"},
    {"\x93\xFA\x96{\x8C\xEA\x82\xCC\x83"
     "e\x83L\x83X\x83g\x82\xC5\x82\xB7\x81"
     "B\x82\xD0\x82\xE7\x82\xAA\x82\xC8\x82\xC6\x83J\x83^\x83J\x83i"sv,
     FileClass::other_encoding, "Shift_JIS", "Shift_JIS"},
    {"\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xA5\xC6\xA5\xAD\xA5\xB9\xA5\xC8\xA4\xC7\xA4\xB9\xA1\xA3\xA4\xD2\xA4\xE9\xA4\xAC\xA4\xCA\xA4\xC8\xA5\xAB\xA5\xBF\xA5\xAB\xA5\xCA"sv,
     FileClass::other_encoding, "EUC-JP", "EUC-JP"},
    {"\xC7\xD1\xB1\xB9\xBE\xEE \xC5\xD8\xBD\xBA\xC6\xAE\xC0\xD4\xB4\xCF\xB4\xD9 \xB1\xD7\xB8\xAE\xB0\xED \xB4\xF5 \xB8\xB9\xC0\xBA \xB1\xDB"sv,
     FileClass::other_encoding, "EUC-KR", "EUC-KR"},
    {"\xFF\xFEU\x00T\x00"
     "F\x00-\x00"
     "1\x00"
     "6\x00 \x00t\x00"
     "e\x00x\x00t\x00"sv,
     FileClass::other_encoding, "UTF-16LE", "UTF-16LE with its mark"},
    {"p\x00l\x00"
     "a\x00i\x00n\x00 \x00U\x00T\x00"
     "F\x00-\x00"
     "1\x00"
     "6\x00 \x00t\x00"
     "e\x00x\x00t\x00 \x00-N\x87"
     "e"sv,
     FileClass::other_encoding, "UTF-16LE", "UTF-16LE without"},
    {"\x00p\x00l\x00"
     "a\x00i\x00n\x00 \x00U\x00T\x00"
     "F\x00-\x00"
     "1\x00"
     "6\x00 \x00t\x00"
     "e\x00x\x00t\x00 N-e\x87"sv,
     FileClass::other_encoding, "UTF-16BE", "UTF-16BE without"},
    {"U\x00\x00\x00T\x00\x00\x00"
     "F\x00\x00\x00-\x00\x00\x00"
     "3\x00\x00\x00"
     "2\x00\x00\x00 \x00\x00\x00t\x00\x00\x00"
     "e\x00\x00\x00x\x00\x00\x00t\x00\x00\x00"sv,
     FileClass::other_encoding, "UTF-32LE", "UTF-32LE without"},
    {"\x89PNG\x0D\x0A\x1A\x0AIHDR"sv, FileClass::binary, "PNG image", "PNG"},
    {"\xDE\x12\x04\x95rest"sv, FileClass::binary, "message catalogue", ".mo"},
    {"%PDF-1.4 text"sv, FileClass::binary, "PDF document", "PDF"},
    {"text with a \x00 NUL"sv, FileClass::binary, "NUL bytes", "NUL"},
    {"\x01\x02\x03\x04\x05 text with controls"sv, FileClass::binary, "control bytes", "controls"},
};

TEST(Classification, EachCaseWholeAndInPieces) {
    for (const Case& c : cases)
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                        std::size_t{7}, std::size_t{1} << 20}) {
            const tree::Classification got = classify(c.bytes, piece);
            EXPECT_EQ(got.file_class, c.file_class) << c.what << ", pieces of " << piece;
            EXPECT_EQ(got.guess, c.guess) << c.what << ", pieces of " << piece;
        }
}

// Each piece of UTF-8 Latin text that also reads as clean GB2312 is more likely UTF-8, and the
// same GB2312 pairs inside Chinese text are GB2312.
TEST(Classification, LikelihoodNotTheFirstReadingThatFits) {
    const std::string latin = "Kungliga Tekniska H\xC3\xB6gskolan, Stockholm. ";
    std::string text;
    for (int n = 0; n < 50; ++n) text += latin;
    EXPECT_EQ(classify(text, 4096).file_class, FileClass::utf8_text);
    // U+00F6 is the pair C3 B6 in GB2312, a level-1 hanzi; in a run of hanzi it is one of them.
    const std::string chinese = "\xB4\xBA\xCC\xEC\xC3\xB6\xB5\xC4\xD4\xE7\xB3\xBF";
    EXPECT_EQ(classify(chinese + "\r\n" + chinese, 4096).file_class, FileClass::gb2312_text);
}

// The decision is the whole file's: ASCII (or UTF-8) for a long way, GB2312 at the end.
TEST(Classification, TheWholeFileDecides) {
    const std::string ascii(3 << 20, 'a');
    const std::string gb = "\xB4\xBA\xCC\xEC\xB5\xC4\xD4\xE7\xB3\xBF";
    EXPECT_EQ(classify(ascii + gb, 1 << 20).file_class, FileClass::gb2312_text);
    std::string utf8;
    while (utf8.size() < (3 << 20))
        utf8 += "Gr\xC3\xBC\xC3\x9F"
                "e aus K\xC3\xB6ln. ";
    EXPECT_EQ(classify(utf8, 1 << 20).file_class, FileClass::utf8_text);
    EXPECT_EQ(classify(utf8 + gb, 1 << 20).file_class, FileClass::gb2312_text);
    EXPECT_EQ(classify(ascii + "\x01\x02\x03\x04\x05", 1 << 20).file_class, FileClass::gb2312_text);
    EXPECT_EQ(classify(ascii + std::string(1, '\0'), 1 << 20).file_class, FileClass::binary);
}

} // namespace
