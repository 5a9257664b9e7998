#include <gtest/gtest.h>

#include <string_view>

#include "converter/command_line.hpp"

namespace {

struct CommandCase {
    // A view with its own length, so that a row can hold a zero byte inside the tail.
    std::string_view tail;
    const char* text;
    // Counted from 1 in the formed text: 7 for "IN.TXT OUT". 0 means no blank, and then both names
    // are empty.
    int first_blank;
    const char* input;
    const char* output;
};

// Names typed in lower case reach the file operations upper-cased; only the first blank splits.
const CommandCase command_cases[] = {
    {"", "", 0, "", ""},
    {"   ", "", 0, "", ""},
    {"a b", "A B", 2, "A", "B"},
    {"   a b", "A B", 2, "A", "B"},
    {"a\tb", "A\tB", 0, "", ""},
    {"\t a b", "\t A B", 2, "\t", "A B"},
    {"a  b", "A  B", 2, "A", " B"},
    {"a b c", "A B C", 2, "A", "B C"},
    {"a b ", "A B ", 2, "A", "B "},
    {"a ", "A ", 2, "A", ""},
    {"in.txt out\rignored", "IN.TXT OUT", 7, "IN.TXT", "OUT"},
    {std::string_view("a b\0c", 5), "A B", 2, "A", "B"},
    {"\xB0\xA1.txt x", "\xB0\xA1.TXT X", 7, "\xB0\xA1.TXT", "X"},
    {"Zz09-_{}~ q", "ZZ09-_{}~ Q", 10, "ZZ09-_{}~", "Q"},
};

TEST(CommandLine, FormsAndSplitsTheCommandText) {
    for (const CommandCase& c : command_cases) {
        SCOPED_TRACE(std::string(c.tail));
        const std::string text = converter::form_command_text(c.tail);
        EXPECT_EQ(text, c.text);
        // Splits the formed text, not the tail: "   a b" gives 2, as its leading blanks are
        // already gone.
        const auto names = converter::split_at_first_blank(text);
        EXPECT_EQ(names.first_blank, c.first_blank);
        EXPECT_EQ(names.input, c.input);
        EXPECT_EQ(names.output, c.output);
    }
}

// Where names are in a double-byte code page (936, 950, 932, 949), the byte after a lead byte
// is half of a character: "時間" is 95 72 E9 67 in code page 936, "工" A4 75 in 950. Such a
// character is never upper-cased into another; a lead byte of the last pair still takes its
// trail.
TEST(CommandLine, LeavesTheTrailBytesOfADoubleByteCodePageAlone) {
    platform::LeadBytes lead;
    for (unsigned c = 0x81; c <= 0xFE; ++c) lead.add(static_cast<std::uint8_t>(c));
    const struct {
        std::string_view tail, text;
    } cases[] = {
        {"in.txt \x95\x72\xE9\x67.txt", "IN.TXT \x95\x72\xE9\x67.TXT"},
        {"\xA4\x75\xA7\x40.txt x", "\xA4\x75\xA7\x40.TXT X"},
        {"a\x81\x61"
         "b\x81",
         "A\x81\x61"
         "B\x81"},
        {"\x81\x81\x61", "\x81\x81\x41"}, // a lead byte as a trail byte: the next is a letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(converter::form_command_text(c.tail, lead), c.text);
        // Without lead bytes, every a-z is a letter.
        std::string upper(c.tail);
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        EXPECT_EQ(converter::form_command_text(c.tail), upper);
    }
}

} // namespace
