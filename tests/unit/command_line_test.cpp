/*
 * Each row's raw command tail is formed into text, which is then split into two names. The rows
 * expect leading blanks, but not tabs, to be dropped and the text to end at a CR or zero byte.
 */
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

} // namespace
