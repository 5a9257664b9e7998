// Loading the character table from "AllChar.txt": line k fills cell k, by the line rules of the
// reading side of the run-time library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/character_table.hpp"
#include "core/line_marks.hpp"
#include "core/table_lines.hpp"
#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::hex;

using namespace std::string_literals;

const std::string table_file = "C:\\WORK\\ALLCHAR.TXT";
const std::string zero_cell(3, '\0');

bool is_file_event(const std::string& event) {
    for (const char* kind : {"open ", "create ", "close ", "read ", "write ", "cut "})
        if (event.starts_with(kind)) return true;
    return false;
}

std::vector<std::string> file_events(const platform::ScriptedServices& system) {
    std::vector<std::string> events;
    for (const std::string& event : system.events)
        if (is_file_event(event)) events.push_back(event);
    return events;
}

struct Loaded {
    int error = 0; // the run-time error raised, or 0
    int line_count = -1;
    std::vector<std::string> cells; // every cell, after loading
    bool file_one_open = true;
    int open_handles = -1;
    std::vector<std::string> file_events;
};

// Makes and loads a table on a scripted system whose current directory is \WORK.
// `window`: not 0, the services hold what the next reads deliver in windows of that many bytes.
Loaded load(const std::string& file, std::size_t window = 0) {
    platform::ScriptedServices system;
    system.window_size = window;
    system.file_windows = window != 0;
    system.files[table_file] = file;
    Loaded loaded;
    {
        runtime::Runtime runtime(system);
        try {
            converter::CharacterTable table(runtime);
            table.load();
            loaded.line_count = table.line_count();
            for (int index = 0; index < core::cell_count; ++index)
                loaded.cells.emplace_back(reinterpret_cast<const char*>(table.cell(index)), 3);
        } catch (const runtime::RunTimeError& error) {
            loaded.error = error.number;
        }
        loaded.file_one_open = std::as_const(runtime).find(1) != nullptr;
        loaded.open_handles = system.open_handles();
    }
    loaded.file_events = file_events(system);
    return loaded;
}

// Line k: three bytes that no other line holds, none of them a line end, 0x1A, blank or zero.
std::string distinctive(int k) {
    return {static_cast<char>(0xE0 | (k >> 12)), static_cast<char>(0x80 | ((k >> 6) & 0x3F)),
            static_cast<char>(0x80 | (k & 0x3F))};
}

std::string lines(int count, int first = 0) {
    std::string file;
    for (int k = first; k < first + count; ++k) file += distinctive(k) + "\r\n";
    return file;
}

std::vector<std::string> distinctive_cells(int count) {
    std::vector<std::string> cells;
    cells.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) cells.push_back(distinctive(k));
    return cells;
}

struct TableCase {
    const char* name;
    std::string file;
    int error; // 0: loads
    int line_count;
    std::vector<std::string> cells; // the first cells; every later one stays 00 00 00
};

std::vector<TableCase> table_cases() {
    const std::string long_line(runtime::longest_line, 'x');
    return {
        {"CR LF",
         "\xE4\xB8\x80\r\n\xC2\xB7\r\nA\r\n\r\n\xF0\x9F\x98\x80\r\n",
         0,
         5,
         {"\xE4\xB8\x80", "\xC2\xB7 ", "A  ", "   ", "\xF0\x9F\x98"}},
        {"CR alone", "\xE4\xB8\x80\rA\r\rBC", 0, 4, {"\xE4\xB8\x80", "A  ", "   ", "BC "}},
        {"LF alone is one long line", "AB\nCD\nEF\n", 0, 1, {"AB\n"}},
        {"LF CR stays inside the line", "A\n\rB\n\rC\n\r", 0, 1, {"A\n\r"}},
        {"CR, then CR LF", "A\r\r\nB", 0, 3, {"A  ", "   ", "B  "}},
        {"0x1A at the start of line 100", lines(100) + "\x1A" + lines(10, 100), 0, 100,
         distinctive_cells(100)},
        {"0x1A after the last line end", "A\r\n\x1A"s + "BC\r\n", 0, 1, {"A  "}},
        {"zero bytes are dropped", "\0A\0B\0\r\n\0\0\r\nC\0\0\0DE\r"s, 0, 3, {"AB ", "   ", "CDE"}},
        {"a zero byte between LF and CR", "A\n\0\rB"s, 0, 2, {"A\n ", "B  "}},
        {"empty file", "", 0, 0, {}},
        {"1, 2 and 4 bytes", "A\r\nAB\r\nABCD\r\n", 0, 3, {"A  ", "AB ", "ABC"}},
        {"a leading blank stays", " A \r\n A\r\n", 0, 2, {" A ", " A "}},
        {"last line without CR", "\xE4\xB8\x80\r\n\xC2\xB7", 0, 2, {"\xE4\xB8\x80", "\xC2\xB7 "}},
        {"a line of 32766 bytes", long_line + "\r\nA", 0, 2, {"xxx", "A  "}},
        {"zero bytes do not count towards the longest line",
         std::string(300, '\0') + long_line + "\0\r\n"s,
         0,
         1,
         {"xxx"}},
        {"a line of 32767 bytes",
         long_line + "x\r\nA\r\n",
         runtime::error::illegal_function_call,
         0,
         {}},
        {"a last line of 32767 bytes without CR",
         "A\r\n" + long_line + "x",
         runtime::error::illegal_function_call,
         0,
         {}},
        {"8836 lines", lines(8836), 0, 8836, distinctive_cells(8836)},
        {"more lines than cells", lines(8840), 0, 8838, distinctive_cells(8838)},
    };
}

// The scan for line ends finds them as a byte-by-byte look does, in blocks that hold each of
// CR, LF and zero bytes anywhere, and none.
TEST(CharacterTable, FindsTheLineEndsOfABlockAsByteByByte) {
    std::mt19937 rng(17);
    const std::uint8_t kinds[] = {0x0D, 0x0A, 0x00, 'a', 0xA1, 0x8D, 0xFF};
    std::uniform_int_distribution<std::size_t> kind(0, std::size(kinds) - 1);
    std::uint8_t block[core::line_marks_block];
    for (int n = 0; n < 5000; ++n) {
        for (std::uint8_t& b : block) b = n < 7 ? kinds[n] : kinds[kind(rng)];
        const core::LineMarks fast = core::line_marks(block);
        const core::LineMarks plain = core::line_marks_portable(block);
        ASSERT_EQ(fast.returns, plain.returns) << n;
        ASSERT_EQ(fast.feeds, plain.feeds) << n;
        ASSERT_EQ(fast.zeros, plain.zeros) << n;
    }
    std::fill(std::begin(block), std::end(block), std::uint8_t{'a'});
    block[2] = 0x0D;
    block[3] = 0x0A;
    block[63] = 0x00;
    const core::LineMarks marks = core::line_marks_portable(block);
    EXPECT_EQ(marks.returns, std::uint64_t{1} << 2);
    EXPECT_EQ(marks.feeds, std::uint64_t{1} << 3);
    EXPECT_EQ(marks.zeros, std::uint64_t{1} << 63);
}

TEST(CharacterTable, LoadsLineByLine) {
    for (const TableCase& c : table_cases()) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(c.file);
        EXPECT_EQ(loaded.error, c.error);
        ASSERT_FALSE(loaded.file_events.empty());
        EXPECT_EQ(loaded.file_events.front(), "open read " + table_file);
        for (const std::string& event : loaded.file_events)
            if (event.starts_with("read ")) {
                EXPECT_EQ(event, "read " + table_file + " 512");
            }
        if (c.error != 0) continue;

        EXPECT_EQ(loaded.line_count, c.line_count);
        ASSERT_EQ(loaded.cells.size(), std::size_t{core::cell_count});
        int wrong = 0;
        for (std::size_t index = 0; index < std::size_t{core::cell_count}; ++index) {
            const std::string& expected = index < c.cells.size() ? c.cells[index] : zero_cell;
            if (loaded.cells[index] != expected && ++wrong <= 3)
                ADD_FAILURE() << "cell " << index << ": " << hex(loaded.cells[index])
                              << "instead of " << hex(expected);
        }
        EXPECT_EQ(wrong, 0);
        // File number 1 is free again for the input file.
        EXPECT_FALSE(loaded.file_one_open);
        EXPECT_EQ(loaded.open_handles, 0);
        EXPECT_EQ(loaded.file_events.back(), "close " + table_file);
    }
}

TEST(CharacterTable, MissingFileIsFileNotFoundAndNothingIsRead) {
    platform::ScriptedServices system;
    system.files["C:\\ALLCHAR.TXT"] = "A\r\n"; // not the current directory
    runtime::Runtime runtime(system);
    converter::CharacterTable table(runtime);
    try {
        table.load();
        ADD_FAILURE() << "loaded without a table file";
    } catch (const runtime::RunTimeError& error) {
        EXPECT_EQ(error.number, runtime::error::file_not_found);
    }
    EXPECT_EQ(file_events(system), std::vector<std::string>{"open read " + table_file});
    EXPECT_EQ(std::as_const(runtime).find(1), nullptr);
}

TEST(CharacterTable, NoMemoryIsOutOfMemoryBeforeTheFileIsOpened) {
    platform::ScriptedServices system;
    system.files[table_file] = "A\r\n";
    system.fail(platform::Call::allocate, platform::Fault::other);
    runtime::Runtime runtime(system);
    try {
        converter::CharacterTable table(runtime);
        ADD_FAILURE() << "a table without memory";
    } catch (const runtime::RunTimeError& error) {
        EXPECT_EQ(error.number, runtime::error::out_of_memory);
    }
    ASSERT_EQ(system.events.size(), 1u);
    EXPECT_TRUE(system.events[0].starts_with("allocate ")) << system.events[0];
}

// The table file is looked for in the current directory of the current drive, not elsewhere.
TEST(CharacterTable, LooksInTheCurrentDirectory) {
    struct Where {
        const char* directory;
        const char* file;
    };
    const Where places[] = {{"", "C:\\ALLCHAR.TXT"}, {"DATA\\GB", "C:\\DATA\\GB\\ALLCHAR.TXT"}};
    for (const Where& where : places) {
        SCOPED_TRACE(where.file);
        platform::ScriptedServices system;
        system.directory = where.directory;
        system.files[where.file] = "\xE4\xB8\x80\r\n";
        system.files[table_file] = "XYZ\r\n";
        runtime::Runtime runtime(system);
        converter::CharacterTable table(runtime);
        table.load();
        EXPECT_EQ(table.line_count(), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.cell(0)), 3), "\xE4\xB8\x80");
        EXPECT_EQ(file_events(system).front(), "open read "s + where.file);
    }
}

// --- loading by blocks against Read line into cell, line by line ---

// What reading the file by number gives: each line read with Read line into cell after an
// End-of-file test, up to the last cell.
Loaded load_by_number(const std::string& file) {
    platform::ScriptedServices system;
    system.files[table_file] = file;
    Loaded loaded;
    {
        runtime::Runtime runtime(system);
        std::vector<std::uint8_t> cells(std::size_t{core::cell_count} * 3, 0);
        try {
            runtime.open("AllChar.txt", runtime::Mode::input, runtime::record_length_absent, 1);
            int count = 0;
            while (count < core::cell_count && !runtime.end_of_file(1)) {
                runtime.read_line_into_cell(1, cells.data() + count * 3, 3);
                ++count;
            }
            runtime.close({1});
            loaded.line_count = count;
            for (int index = 0; index < core::cell_count; ++index)
                loaded.cells.emplace_back(reinterpret_cast<const char*>(cells.data()) + index * 3,
                                          3);
        } catch (const runtime::RunTimeError& error) {
            loaded.error = error.number;
        }
        loaded.file_one_open = std::as_const(runtime).find(1) != nullptr;
    }
    loaded.file_events = file_events(system);
    return loaded;
}

// Files of short lines from an alphabet rich in line ends, zero bytes and blanks, now and then
// a 0x1A, a long line or a run of plain lines; and plain files whose line ends fall on every
// position around the ends of the 512-byte blocks.
std::vector<std::string> loader_files() {
    std::vector<std::string> files;
    std::mt19937 rng(1729);
    std::uniform_int_distribution<int> roll(0, 99);
    // With its zero byte: a std::string from the literal alone would end before it.
    constexpr char alphabet_bytes[] = "\r\r\n\n\0 Ab\xE4\xB8\x80\xC2";
    const std::string alphabet(alphabet_bytes, sizeof alphabet_bytes - 1);
    for (int n = 0; n < 300; ++n) {
        std::string file;
        const int size = roll(rng) * 40;
        while (static_cast<int>(file.size()) < size) {
            const int r = roll(rng);
            if (r < 60) {
                file += distinctive(roll(rng)).substr(0, static_cast<std::size_t>(1 + r % 3)) +
                        (r % 7 == 0 ? "\r" : "\r\n");
            } else if (r < 98) {
                file.push_back(alphabet[static_cast<std::size_t>(roll(rng)) % alphabet.size()]);
            } else if (r == 98 && n % 5 == 0) {
                file.push_back('\x1A');
            } else {
                file += std::string(static_cast<std::size_t>(roll(rng)) * 7, 'z');
            }
        }
        files.push_back(file);
    }
    for (int shift = 0; shift < 6; ++shift) {
        for (const char* end : {"\r\n", "\r"}) {
            std::string file(static_cast<std::size_t>(shift), 'q');
            file += "\r\n";
            for (int k = 0; file.size() < 1600; ++k)
                file += distinctive(k).substr(0, static_cast<std::size_t>(1 + k % 3)) + end;
            files.push_back(file);
        }
    }
    files.push_back(lines(9000));
    // Lines of three bytes up to the last cell after 36 lines of two: the last block of the
    // file holds 24 of them whole, read twelve at a time, the last twelve into the last cells.
    files.push_back([] {
        std::string file;
        for (int k = 0; k < 36; ++k) file += "ab\r\n";
        return file + lines(core::cell_count - 36);
    }());
    // Runs of lines of three bytes and CR LF, with one line of another kind at every place of
    // the first twelve.
    using namespace std::string_literals;
    for (int place = 0; place < 14; ++place)
        for (const std::string& odd : {"a\0c\r\n"s, "ab\r\n"s, "abcd\r\n"s, "abc\r"s, "abc\n"s,
                                       "abc\r\r\n"s, "\r\n"s, "\x1A"s})
            files.push_back(lines(place) + odd + lines(30, place));
    files.push_back(std::string(511, 'x') + "\r\nA\r\n");
    files.push_back(std::string(511, 'x') + "\rA\r\n");
    files.push_back(std::string(510, 'x') + "\r\x1A\n");
    files.push_back(std::string(runtime::longest_line, 'y') + "y\r\n");
    return files;
}

TEST(CharacterTable, LoadsAsReadingLineByLineDoes) {
    const std::vector<std::string> files = loader_files();
    for (std::size_t n = 0; n < files.size(); ++n) {
        SCOPED_TRACE("file " + std::to_string(n) + ": " + hex(files[n].substr(0, 40)));
        const Loaded expected = load_by_number(files[n]);
        const Loaded actual = load(files[n]);
        EXPECT_EQ(actual.error, expected.error);
        EXPECT_EQ(actual.line_count, expected.line_count);
        EXPECT_EQ(actual.file_events, expected.file_events);
        ASSERT_EQ(actual.cells.size(), expected.cells.size());
        for (std::size_t index = 0; index < actual.cells.size(); ++index)
            ASSERT_EQ(hex(actual.cells[index]), hex(expected.cells[index])) << "cell " << index;
        // Read through the services' windows, whole buffers at a time: the same cells.
        for (const std::size_t window : {700u, 4096u}) {
            const Loaded windowed = load(files[n], window);
            EXPECT_EQ(windowed.error, expected.error) << window;
            EXPECT_EQ(windowed.line_count, expected.line_count) << window;
            EXPECT_TRUE(windowed.cells == expected.cells) << window;
        }
    }
}

// The same lines read from memory in pieces of any size, as a reader of a plain file gives
// them: the cells and the line count that reading by number gives, and a line too long where it
// raises 5.
TEST(TableLines, PiecesOfAnySizeFillTheCellsAsReadingByNumber) {
    const std::vector<std::string> files = loader_files();
    for (std::size_t n = 0; n < files.size(); ++n) {
        SCOPED_TRACE("file " + std::to_string(n) + ": " + hex(files[n].substr(0, 40)));
        const Loaded expected = load_by_number(files[n]);
        std::string bytes = files[n].substr(0, files[n].find('\x1A'));
        const std::size_t size = bytes.size();
        bytes.append(core::table_lines_margin, '\r');
        for (const std::size_t piece : {1u, 2u, 3u, 5u, 64u, 511u, 70000u}) {
            std::vector<std::uint8_t> cells(core::table_bytes, 0);
            core::TableLines lines(cells.data());
            std::size_t at = 0;
            while (at < size && !lines.full() && !lines.too_long()) {
                const std::size_t length = std::min(piece, size - at);
                at +=
                    lines.read({reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, length});
            }
            if (lines.too_long()) {
                EXPECT_EQ(expected.error, runtime::error::illegal_function_call) << piece;
                continue;
            }
            lines.finish();
            EXPECT_EQ(expected.error, 0) << piece;
            EXPECT_EQ(lines.line_count(), expected.line_count) << piece;
            std::vector<std::string> got;
            got.reserve(core::cell_count);
            for (int index = 0; index < core::cell_count; ++index)
                got.emplace_back(reinterpret_cast<const char*>(cells.data()) + index * 3, 3);
            EXPECT_TRUE(got == expected.cells) << piece;
        }
    }
}

} // namespace
