// Reading numbered files: the End-of-file test, Read bytes and Read line into cell, over the
// scripted services, whose event log shows every read the run-time library asks the system for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::error_of;

using namespace std::string_literals;
using platform::Call;
using platform::Fault;
using runtime::Mode;
namespace error = runtime::error;

// The case tables compare this with the result of error_of, so 0 there stands for a call that
// raised nothing.
constexpr int no_error = 0;
// The scripted services key their files, and word their events, by this qualified name, while the
// tests open the short name IN. The two must go on naming the same file, or the open would not
// find the content.
const std::string input_name = "C:\\WORK\\IN";
const std::string device_name = "C:\\WORK\\TTY";
// Kept as a string of its own because a hex escape in a C++ literal swallows each hex digit behind
// it: "\x1Ab" would be one escape, while mark + "b" is two bytes.
const std::string mark = "\x1A"; // the end-of-file mark of a disk file

// One run's world: the scripted services and the run-time library over them.
struct Reader {
    // Opens C:\WORK\IN (or the name given) for input as file number 1.
    void open_input(const std::string& content, const std::string& qualified = input_name,
                    const char* name = "IN") {
        // The content must be in place before the open. A caller that passes another `name` must
        // pass the matching `qualified` name as well.
        services.files[qualified] = content;
        runtime.open(name, Mode::input, runtime::record_length_absent, 1);
    }

    // Registers the name as a character device before the open, so that the library meets a device
    // and not a disk file. The bytes to deliver still come from the files map, under the device's
    // name.
    void open_device_input(const std::string& content) {
        services.character_devices.insert(device_name);
        open_input(content, device_name, "TTY");
    }

    // Reads one line into a cell of `width` bytes that is prefilled with 0xEE and guarded on
    // both sides; the guards must survive.
    std::string read_line(std::size_t width) {
        // The guard differs from the prefill, so a stray write and an unwritten cell byte show up
        // separately. For width 3 the memory has 5 bytes: guards at 0 and 4, the cell at 1 to 3.
        constexpr std::uint8_t guard = 0xC7;
        std::vector<std::uint8_t> memory(width + 2, 0xEE);
        memory.front() = guard;
        memory.back() = guard;
        runtime.read_line_into_cell(1, memory.data() + 1, width);
        EXPECT_EQ(memory.front(), guard);
        EXPECT_EQ(memory.back(), guard);
        // Returns the full `width` bytes, padding included. A byte the library left unwritten
        // comes back as 0xEE and fails the caller's comparison.
        return std::string(memory.begin() + 1, memory.end() - 1);
    }

    // The reads asked of the system for one file so far.
    int reads_of(const std::string& qualified) const {
        // Counts events of the form "read <name> <bytes asked>". The blank behind the name in the
        // prefix keeps a longer name that begins alike from being counted.
        int count = 0;
        for (const std::string& event : services.events)
            if (event.starts_with("read " + qualified + " ")) ++count;
        return count;
    }

    // Must stay declared before `runtime`, which is built over it: members are constructed in
    // order of declaration and destroyed in reverse, so the services outlive the library that uses
    // them.
    platform::ScriptedServices services;
    runtime::Runtime runtime{services};
};

// --- the byte reader, seen through the End-of-file test and one-byte reads ---

enum class Op { end_of_file_true, end_of_file_false, byte, past_end };

// One action on the open file with its expected result. `byte` has a meaning only for Op::byte;
// the other operations leave it 0.
struct Step {
    Op op;
    int byte = 0;
};

// The steps run in order on one open file, so each step meets the state the previous ones left
// behind.
struct ByteCase {
    const char* title;
    std::string content;
    std::vector<Step> steps;
};

const Step at_end{Op::end_of_file_true};
const Step more{Op::end_of_file_false};
const Step past_end{Op::past_end};
// Takes an int, so that high bytes are expected as positive values: 0x80 means 128, as read_byte
// returns it, and not a negative char.
Step byte(int value) {
    return {Op::byte, value};
}

// In "41 1A 42" the first test finds more and 0x41 is read. Then the 1A ends the file: three tests
// in a row say so, a read raises the error, and a further test still reports the end. The 0x42
// behind the mark is not delivered. The "test repeated" case shows that the test itself uses up no
// byte.
const ByteCase byte_cases[] = {
    {"empty file", "", {at_end, at_end, past_end, at_end}},
    {"41 1A 42", "\x41\x1A\x42", {more, byte(0x41), at_end, at_end, at_end, past_end, at_end}},
    {"1A first", mark + "A", {at_end, past_end}},
    {"0D 0A 1A", "\r\n\x1A", {more, byte(0x0D), more, byte(0x0A), at_end, at_end}},
    {"reads without a test", "AB", {byte('A'), byte('B'), past_end, at_end}},
    {"test repeated", "A", {more, more, more, byte('A'), at_end}},
    {"control and high bytes",
     "\r\n\0\t\x80\xFF"s,
     {byte(0x0D), byte(0x0A), more, byte(0x00), byte(0x09), byte(0x80), byte(0xFF), at_end}},
};

// Each case gets a fresh Reader, so no file position or remembered end is carried over. The two
// traces name the case and the step, since one case may run the same operation several times.
TEST(Reading, ByteReaderEndsAtThePhysicalEndOrTheFirst1A) {
    for (const ByteCase& c : byte_cases) {
        SCOPED_TRACE(c.title);
        Reader r;
        r.open_input(c.content);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            switch (step.op) {
            case Op::end_of_file_true: EXPECT_TRUE(r.runtime.end_of_file(1)); break;
            case Op::end_of_file_false: EXPECT_FALSE(r.runtime.end_of_file(1)); break;
            case Op::byte: EXPECT_EQ(r.runtime.read_byte(1), step.byte); break;
            case Op::past_end:
                EXPECT_EQ(error_of([&] { r.runtime.read_byte(1); }), error::input_past_end);
                break;
            }
        }
    }
}

// The s suffix matters: without it the string would stop at the zero byte and hold two bytes
// instead of three. Unlike the line reader, this call keeps the CR, the LF and the zero.
TEST(Reading, ReadBytesDeliversLineEndsAndZeroBytesAsData) {
    Reader r;
    r.open_input("\r\n\0"s);
    EXPECT_EQ(r.runtime.read_bytes(3, 1), "\r\n\0"s);
    EXPECT_TRUE(r.runtime.end_of_file(1));
}

// With blocks of 512 the 1300 bytes fill two blocks and 276 bytes of a third. The first call stops
// at 1000, inside the second block, so the second call must start with the 24 bytes left there
// before it takes the third block.
TEST(Reading, ReadBytesAcrossBlocksKeepsEveryByte) {
    Reader r;
    std::string content;
    for (int i = 0; i < 1300; ++i) {
        // As 7 and 256 have no common factor, the values run through all 256 bytes. 0x1A is
        // replaced by 0 because it would end the file early: i = 150 gives 1050, and 1050 % 256 is
        // 26, which is 0x1A.
        const int value = i * 7 % 256;
        content.push_back(static_cast<char>(value == 0x1A ? 0 : value));
    }
    r.open_input(content);
    EXPECT_EQ(r.runtime.read_bytes(1000, 1), content.substr(0, 1000));
    EXPECT_EQ(r.runtime.read_bytes(300, 1), content.substr(1000));
    EXPECT_TRUE(r.runtime.end_of_file(1));
}

struct ShortReadCase {
    const char* title;
    std::string content;
    int count;
};

// Fewer bytes than asked before the end: the read fails and the bytes taken are gone.
const ShortReadCase short_read_cases[] = {
    {"physical end", "abc", 4},
    {"1A before the count", "ab" + mark + "cd", 3},
};

TEST(Reading, ReadBytesPastTheEndRaises62) {
    for (const ShortReadCase& c : short_read_cases) {
        SCOPED_TRACE(c.title);
        Reader r;
        r.open_input(c.content);
        EXPECT_EQ(error_of([&] { r.runtime.read_bytes(c.count, 1); }), error::input_past_end);
        // The bytes taken before the failure are not put back. After asking for 4 of "abc" the
        // file stands at its end and not at the "a".
        EXPECT_TRUE(r.runtime.end_of_file(1));
    }
}

// --- lines ---

struct LineCase {
    const char* title;
    std::string content;
    // The file's lines in order, without the blanks that pad the cell; the test adds those. The
    // list must be complete, since the test expects the end of the file behind the last entry.
    std::vector<std::string> lines;
};

// A CR ends a line unless it comes straight after an LF, where it is data. In "\n\r\r" the LF is
// data, the first CR follows it and is data too, and the second CR ends the line, giving "\n\r". A
// dropped zero byte between LF and CR cancels this, so "a\n\0\rb" gives "a\n" and "b". In
// "a\r\r\n" the byte behind the first CR is no LF, so it is put back and begins an empty line.
const LineCase line_cases[] = {
    {"CR LF", "ab\r\nc", {"ab", "c"}},
    {"CR alone, next byte put back", "a\rc", {"a", "c"}},
    {"LF alone does not end a line", "a\nb\r", {"a\nb"}},
    {"CR after LF is data", "a\n\rb\r", {"a\n\rb"}},
    {"CR CR LF", "a\r\r\n", {"a", ""}},
    {"zero byte dropped", "a\0b\r"s, {"ab"}},
    {"no CR at the end", "abc", {"abc"}},
    {"last line then 1A", "ab\r\n\x1A", {"ab"}},
    {"nothing after 1A", "ab\r\n" + mark + "cd\r\n", {"ab"}},
    {"1A inside a line", "a" + mark + "b\r", {"a"}},
    {"LF-only lines read as one", "a\nb\nc\n", {"a\nb\nc\n"}},
    {"LF line then CR line", "a\nb\rc\nd", {"a\nb", "c\nd"}},
    {"LF LF", "a\n\nb\r", {"a\n\nb"}},
    {"zero byte after LF returns to normal", "a\n\0\rb"s, {"a\n", "b"}},
    {"LF CR CR", "\n\r\r", {"\n\r"}},
    {"lone CR", "\r", {""}},
    {"two empty lines", "\r\n\r\n", {"", ""}},
    {"CR then 1A", "a\r\x1A", {"a"}},
    {"zero bytes only", "\0\0\r"s, {""}},
    {"zero byte, then the end", "\0"s, {""}},
};

TEST(Reading, ReadLineEndsAtCrAndConsumesTheLfBehindIt) {
    // Must be at least as long as the longest expected line, now the 6 bytes of "a\nb\nc\n". With
    // a longer line the unsigned subtraction for the padding would wrap to a huge count.
    constexpr std::size_t width = 8;
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(c.title);
        Reader r;
        r.open_input(c.content);
        for (const std::string& line : c.lines) {
            // An assertion and not an expectation, because reading a line at the end raises an
            // error and the comparisons behind it would mean nothing.
            ASSERT_FALSE(r.runtime.end_of_file(1));
            std::uint8_t cell[width];
            r.runtime.read_line_into_cell(1, cell, width);
            EXPECT_EQ(std::string(cell, cell + width),
                      line + std::string(width - line.size(), ' '));
        }
        // Checks both views of the end: the test reports it, and one more line read raises the
        // error instead of returning an empty line.
        EXPECT_TRUE(r.runtime.end_of_file(1));
        std::uint8_t cell[width];
        EXPECT_EQ(error_of([&] { r.runtime.read_line_into_cell(1, cell, width); }),
                  error::input_past_end);
    }
}

// The cell is filled by bytes and not by characters: the four-byte sequence F0 9F 98 80 loses its
// last byte. That byte is not kept for the next read either, since the next line comes back as
// "abc".
TEST(Reading, CellOfThreeIsPaddedWithBlanksOrCut) {
    Reader r;
    struct CellCase {
        std::string line;
        std::string cell;
    };
    const CellCase cells[] = {
        {"\xE4\xB8\x80", "\xE4\xB8\x80"},     {"A", "A  "},          {"", "   "},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98"}, {"abcdefghij", "abc"},
    };
    std::string content;
    // The same table builds the file and drives the reads, so its order is the order of the lines
    // in the file.
    for (const CellCase& c : cells) content += c.line + "\r\n";
    r.open_input(content);
    for (const CellCase& c : cells) EXPECT_EQ(r.read_line(3), c.cell);
    EXPECT_TRUE(r.runtime.end_of_file(1));
}

// The line is built from the counts rather than stored, because its length runs up to 100000
// bytes.
struct LongLineCase {
    const char* title;
    int data_bytes;
    int zero_bytes; // spread among the data
    std::string terminator;
    int error;
};

// The limit counts only the bytes kept as data. With 32766 data bytes and 1000 zero bytes the file
// holds 33766 bytes before the CR, and the line still passes. One data byte more fails, whether a
// CR or the end of the file closes the line.
const LongLineCase long_line_cases[] = {
    {"32766 bytes and CR", 32766, 0, "\r\n", no_error},
    {"32766 bytes at the end", 32766, 0, "", no_error},
    {"32766 bytes and zero bytes", 32766, 1000, "\r\n", no_error},
    {"32767 bytes and CR", 32767, 0, "\r\n", error::illegal_function_call},
    {"32767 bytes at the end", 32767, 0, "", error::illegal_function_call},
    {"100000 bytes", 100000, 0, "\r", error::illegal_function_call},
};

TEST(Reading, LineOfMoreThan32766BytesRaises5) {
    for (const LongLineCase& c : long_line_cases) {
        SCOPED_TRACE(c.title);
        Reader r;
        // The three known letters come first, so the cell has a value to check; they are part of
        // data_bytes, hence the subtraction.
        std::string line = "xyz" + std::string(static_cast<std::size_t>(c.data_bytes - 3), 'q');
        // The zeros go in at 1, 31, 61 and so on up to 29971, which lies inside the line. The
        // first one falls between "x" and "y", so the cell shows "xyz" only if zeros are dropped
        // before the cell is filled.
        for (int i = 0; i < c.zero_bytes; ++i)
            line.insert(static_cast<std::size_t>(i) * 30 + 1, 1, '\0');
        const bool last = c.terminator.empty();
        // The second line is added only behind a terminator. Without one its bytes would join the
        // first line and push 32766 bytes over the limit.
        r.open_input(line + c.terminator + (last ? "" : "next\r\n"));
        std::uint8_t cell[3] = {0, 0, 0};
        EXPECT_EQ(error_of([&] { r.runtime.read_line_into_cell(1, cell, 3); }), c.error);
        // After an error neither the cell nor the file position is checked, so these cases promise
        // nothing about them.
        if (c.error != no_error) continue;
        EXPECT_EQ(std::string(cell, cell + 3), "xyz");
        if (last) {
            EXPECT_TRUE(r.runtime.end_of_file(1));
        } else {
            // The first read filled only three bytes of the cell, yet this one starts at "next":
            // the rest of the long line was consumed with it.
            r.runtime.read_line_into_cell(1, cell, 3);
            EXPECT_EQ(std::string(cell, cell + 3), "nex");
        }
    }
}

struct BoundaryCase {
    const char* title;
    std::string content;
    // The expected cells of three bytes each, padding included. Only the beginning of a line is
    // compared; that its tail was consumed shows in the next cell or in the end of the file.
    std::vector<std::string> cells;
};

// The block size is 512: a line end may be split between two blocks.
const BoundaryCase boundary_cases[] = {
    {"CR last in a block, LF first in the next",
     std::string(511, 'a') + "\r\nb\r\n",
     {"aaa", "b  "}},
    {"CR last in a block, other byte put back", std::string(511, 'a') + "\rbc", {"aaa", "bc "}},
    {"CR first in a block", std::string(512, 'a') + "\r\nb", {"aaa", "b  "}},
    {"CR LF last in a block", std::string(510, 'a') + "\r\nb", {"aaa", "b  "}},
    {"CR last in the file at a block end", std::string(511, 'a') + "\r", {"aaa"}},
    {"line over three blocks", "xyz" + std::string(1200, 'a') + "\r\nb", {"xyz", "b  "}},
    {"1A first in a block", std::string(512, 'a') + mark + "b\r\n", {"aaa"}},
};

// With 511 letters the CR is byte 511, the last of the first block, and the LF is byte 512, the
// first of the next. The reader must fetch the second block to decide about the LF. If it forgot
// the CR at the block change, the LF would turn up in front of the "b" and the second cell would
// differ.
TEST(Reading, LinesAcrossBlockBoundaries) {
    for (const BoundaryCase& c : boundary_cases) {
        SCOPED_TRACE(c.title);
        Reader r;
        r.open_input(c.content);
        for (const std::string& expected : c.cells) {
            ASSERT_FALSE(r.runtime.end_of_file(1));
            std::uint8_t cell[3];
            r.runtime.read_line_into_cell(1, cell, 3);
            EXPECT_EQ(std::string(cell, cell + 3), expected);
        }
        EXPECT_TRUE(r.runtime.end_of_file(1));
    }
}

// After 512 bytes the first block is used up, so the end-of-file test has to fetch the second one
// to look at a byte. That byte must then still be there for read_byte, even though it came from a
// new block.
TEST(Reading, EndOfFileTestPutsBackAcrossABlockBoundary) {
    Reader r;
    r.open_input(std::string(512, 'a') + "b");
    EXPECT_EQ(r.runtime.read_bytes(512, 1), std::string(512, 'a'));
    EXPECT_FALSE(r.runtime.end_of_file(1));
    EXPECT_EQ(r.reads_of(input_name), 2);
    EXPECT_EQ(r.runtime.read_byte(1), 'b');
    EXPECT_TRUE(r.runtime.end_of_file(1));
}

// The 1030 bytes make two full blocks and one of 6 bytes. The short third block is not taken as
// the end; a fourth read, which brings nothing, settles it.
TEST(Reading, OneSystemReadPerBlock) {
    Reader r;
    std::string content;
    // Letters only, so that no 1A ends the file before its physical end.
    for (int i = 0; i < 1030; ++i) content.push_back(static_cast<char>('a' + i % 26));
    r.open_input(content);
    for (std::size_t position = 0; position < content.size(); ++position) {
        ASSERT_FALSE(r.runtime.end_of_file(1));
        ASSERT_EQ(r.runtime.read_byte(1), static_cast<std::uint8_t>(content[position]));
        // The division gives the number of the block that holds the position: 511 / 512 + 1 is 1,
        // 512 / 512 + 1 is 2, and the last position, 1029, gives 3. A read ahead of need would
        // make the count too high.
        ASSERT_EQ(r.reads_of(input_name), static_cast<int>(position / 512 + 1)) << position;
    }
    // Three blocks and the read that finds the end; the end is then known without asking.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.runtime.end_of_file(1));
    EXPECT_EQ(r.reads_of(input_name), 4);
    for (const std::string& event : r.services.events) {
        if (event.starts_with("read ")) {
            EXPECT_EQ(event, "read " + input_name + " 512");
        }
    }
}

// The 1A counts as data here, and so do the bytes behind it. The device's end is found only by a
// read that brings nothing.
TEST(Reading, CharacterDeviceIsReadByteByByteAndKeeps1A) {
    Reader r;
    const std::string content = "A" + mark + "B\r\nC";
    r.open_device_input(content);
    EXPECT_FALSE(r.runtime.end_of_file(1));
    EXPECT_EQ(r.runtime.read_bytes(static_cast<int>(content.size()), 1), content);
    EXPECT_TRUE(r.runtime.end_of_file(1));
    int reads = 0;
    for (const std::string& event : r.services.events) {
        if (!event.starts_with("read ")) continue;
        EXPECT_EQ(event, "read " + device_name + " 1");
        ++reads;
    }
    // There are 6 bytes and 7 reads. The first test fetches "A" and puts it back, so read_bytes
    // asks for only 5 more, and the last test makes the read that finds the end.
    EXPECT_EQ(reads, static_cast<int>(content.size()) + 1);
}

// From a disk file the same bytes would give "cd" as the second line, because there the LF behind
// the CR is consumed. The first line shows that the keyboard line ends at the CR without looking
// further.
TEST(Reading, KeyboardTakesNoByteAfterTheCr) {
    Reader r;
    r.services.device_input = "ab\r\ncd";
    r.runtime.open("kybd:", Mode::input, runtime::record_length_absent, 1);
    EXPECT_EQ(r.read_line(3), "ab ");
    // The LF behind the CR was left for the next line.
    EXPECT_EQ(r.read_line(3), "\ncd");
}

// --- failures ---

enum class Target { nothing, input, output, keyboard };
// The refused-read test prints these as numbers in its trace: 0, 1 and 2 in this order.
enum class Operation { end_of_file, read_bytes, read_line };

// The file is opened as number 1 in each case that opens one, while `file_number` is the number
// handed to the operation. The two differ where a wrong number is the point of the case.
struct MisuseCase {
    const char* title;
    Target target; // opened as file number 1
    std::string content;
    Operation operation;
    int file_number;
    int count; // for Read bytes
    int error;
};

// Some cases fix the order of the checks. A count of -1 on an output file raises input_past_end,
// so the mode is judged before the count. At the end of an input file it raises
// illegal_function_call, so the count is judged before the end. Number 257 must fail although its
// low byte is 1, the number of the open file.
const MisuseCase misuse_cases[] = {
    {"test, not open", Target::nothing, "", Operation::end_of_file, 1, 0, error::bad_file_number},
    {"bytes, not open", Target::nothing, "", Operation::read_bytes, 1, 1, error::bad_file_number},
    {"line, not open", Target::nothing, "", Operation::read_line, 1, 0, error::bad_file_number},
    {"test, other number", Target::input, "a", Operation::end_of_file, 2, 0,
     error::bad_file_number},
    {"bytes, other number", Target::input, "a", Operation::read_bytes, 2, 1,
     error::bad_file_number},
    {"line, other number", Target::input, "a", Operation::read_line, 2, 0, error::bad_file_number},
    {"test, number 0", Target::input, "a", Operation::end_of_file, 0, 0, error::bad_file_number},
    {"bytes, number 0", Target::input, "a", Operation::read_bytes, 0, 1, error::bad_file_number},
    {"line, number 0", Target::input, "a", Operation::read_line, 0, 0, error::bad_file_number},
    {"line, number 256", Target::input, "a", Operation::read_line, 256, 0, error::bad_file_number},
    {"line, number 257", Target::input, "a", Operation::read_line, 257, 0, error::bad_file_number},
    {"line, number -1", Target::input, "a", Operation::read_line, -1, 0, error::bad_file_number},
    {"test, number 256", Target::input, "a", Operation::end_of_file, 256, 0,
     error::bad_file_number},
    {"test on output", Target::output, "", Operation::end_of_file, 1, 0, error::bad_file_mode},
    {"bytes on output", Target::output, "", Operation::read_bytes, 1, 1, error::input_past_end},
    {"line on output", Target::output, "", Operation::read_line, 1, 0, error::input_past_end},
    {"negative count on output", Target::output, "", Operation::read_bytes, 1, -1,
     error::input_past_end},
    {"negative count", Target::input, "abc", Operation::read_bytes, 1, -1,
     error::illegal_function_call},
    {"most negative count", Target::input, "abc", Operation::read_bytes, 1, -32768,
     error::illegal_function_call},
    {"negative count at the end", Target::input, "", Operation::read_bytes, 1, -1,
     error::illegal_function_call},
    {"count 0 at the end", Target::input, "", Operation::read_bytes, 1, 0, no_error},
    {"bytes at the end", Target::input, "", Operation::read_bytes, 1, 1, error::input_past_end},
    {"line at the end", Target::input, "", Operation::read_line, 1, 0, error::input_past_end},
    {"line at a 1A", Target::input, mark + "a\r", Operation::read_line, 1, 0,
     error::input_past_end},
    {"test on the keyboard", Target::keyboard, "ab", Operation::end_of_file, 1, 0,
     error::illegal_function_call},
    {"bytes from the keyboard", Target::keyboard, "ab", Operation::read_bytes, 1, 2, no_error},
};

// Opens file number 1 as the case asks and runs the operation once.
void run_operation(runtime::Runtime& reader, platform::ScriptedServices& world, Target target,
                   const std::string& content, Operation operation, int file_number, int count) {
    // The content goes to the place the target reads from: the files map for the disk file,
    // device_input for the keyboard. It must be there before the open.
    switch (target) {
    case Target::nothing: break;
    case Target::input:
        world.files[input_name] = content;
        reader.open("IN", Mode::input, runtime::record_length_absent, 1);
        break;
    case Target::output: reader.open("OUT", Mode::output, runtime::record_length_absent, 1); break;
    case Target::keyboard:
        world.device_input = content;
        reader.open("KYBD:", Mode::input, runtime::record_length_absent, 1);
        break;
    }
    std::uint8_t cell[3];
    switch (operation) {
    case Operation::end_of_file: reader.end_of_file(file_number); break;
    case Operation::read_bytes:
        // A negative count is raised to 0 before the conversion, which would otherwise make a huge
        // length of it. The comparison matters only where the read succeeds: 2 bytes of "ab" give
        // "ab", and count 0 gives an empty string.
        EXPECT_EQ(reader.read_bytes(count, file_number),
                  content.substr(0, static_cast<std::size_t>(std::max(count, 0))));
        break;
    case Operation::read_line: reader.read_line_into_cell(file_number, cell, 3); break;
    }
}

TEST(Reading, MisuseRaisesItsError) {
    for (const MisuseCase& c : misuse_cases) {
        SCOPED_TRACE(c.title);
        Reader r;
        // The open runs inside the guarded call too, so an unexpected failure to open appears as a
        // wrong error number under the case's title.
        EXPECT_EQ(error_of([&] {
                      run_operation(r.runtime, r.services, c.target, c.content, c.operation,
                                    c.file_number, c.count);
                  }),
                  c.error);
    }
}

enum class Source { disk, character_device, keyboard };

// `extended` is the finer code that goes with the fault. The same fault may give different errors,
// depending on this code and on the source.
struct RefusedReadCase {
    const char* title;
    Source source;
    Fault fault;
    std::uint8_t extended;
    int error;
};

// For a disk file, access denied becomes permission_denied only with a sharing or lock violation;
// otherwise it is path_file_access_error. On a character device even a sharing violation gives
// device_io_error. A fault that has its own number, such as `locked`, gives that number for disk
// and device alike.
const RefusedReadCase refused_read_cases[] = {
    {"sharing violation", Source::disk, Fault::access_denied, platform::sharing_violation,
     error::permission_denied},
    {"lock violation", Source::disk, Fault::access_denied, platform::lock_violation,
     error::permission_denied},
    {"access denied", Source::disk, Fault::access_denied, 0, error::path_file_access_error},
    {"access denied, no entry", Source::disk, Fault::access_denied, platform::no_directory_entry,
     error::path_file_access_error},
    {"other", Source::disk, Fault::other, 0, error::path_file_access_error},
    {"file not found", Source::disk, Fault::file_not_found, 0, error::path_file_access_error},
    {"device, sharing violation", Source::character_device, Fault::access_denied,
     platform::sharing_violation, error::device_io_error},
    {"device, other", Source::character_device, Fault::other, 0, error::device_io_error},
    {"keyboard, other", Source::keyboard, Fault::other, 0, error::device_io_error},
    // Device failures give their own numbers, whatever the file.
    {"locked", Source::disk, Fault::locked, 0, error::permission_denied},
    {"write protected", Source::disk, Fault::write_protected, 0, error::permission_denied},
    {"no such unit", Source::disk, Fault::no_such_unit, 0, error::device_unavailable},
    {"out of paper", Source::disk, Fault::out_of_paper, 0, error::out_of_paper},
    {"write fault", Source::disk, Fault::write_fault, 0, error::device_fault},
    {"drive not ready", Source::disk, Fault::drive_not_ready, 0, error::disk_not_ready},
    {"device not ready", Source::disk, Fault::device_not_ready, 0, error::device_timeout},
    {"unknown medium", Source::disk, Fault::unknown_medium, 0, error::disk_media_error},
    {"device failure", Source::disk, Fault::device_failure, 0, error::device_io_error},
    {"device, locked", Source::character_device, Fault::locked, 0, error::permission_denied},
    {"device, no such unit", Source::character_device, Fault::no_such_unit, 0,
     error::device_unavailable},
    {"device, out of paper", Source::character_device, Fault::out_of_paper, 0, error::out_of_paper},
    {"device, write fault", Source::character_device, Fault::write_fault, 0, error::device_fault},
    {"device, not ready", Source::character_device, Fault::device_not_ready, 0,
     error::device_timeout},
    {"keyboard, device not ready", Source::keyboard, Fault::device_not_ready, 0,
     error::device_timeout},
    {"keyboard, drive not ready", Source::keyboard, Fault::drive_not_ready, 0,
     error::disk_not_ready},
};

// Every operation takes its bytes through the reader that asks the system, so each fails alike;
// the file stays open.
TEST(Reading, RefusedReadRaisesItsError) {
    const Operation operations[] = {Operation::end_of_file, Operation::read_bytes,
                                    Operation::read_line};
    for (const RefusedReadCase& c : refused_read_cases) {
        for (const Operation operation : operations) {
            // On the keyboard the end-of-file test raises illegal_function_call, as the misuse
            // cases show, so the error of a refused read could not be seen there.
            if (c.source == Source::keyboard && operation == Operation::end_of_file) continue;
            SCOPED_TRACE(std::string(c.title) + ", operation " +
                         std::to_string(static_cast<int>(operation)));
            Reader r;
            platform::ScriptedServices& local = r.services;
            switch (c.source) {
            case Source::disk: local.files[input_name] = "abc\r\n"; break;
            case Source::character_device:
                // The device takes the disk file's name, so the open of "IN" below serves both
                // sources.
                local.character_devices.insert(input_name);
                local.files[input_name] = "abc\r\n";
                break;
            case Source::keyboard: local.device_input = "abc\r\n"; break;
            }
            r.runtime.open(c.source == Source::keyboard ? "KYBD:" : "IN", Mode::input,
                           runtime::record_length_absent, 1);
            // Set once the open has succeeded, so the error can only come from the operation under
            // test.
            local.fail(Call::read, c.fault, c.extended);
            std::uint8_t cell[3];
            EXPECT_EQ(error_of([&] {
                          switch (operation) {
                          case Operation::end_of_file: r.runtime.end_of_file(1); break;
                          case Operation::read_bytes: r.runtime.read_bytes(1, 1); break;
                          case Operation::read_line:
                              r.runtime.read_line_into_cell(1, cell, 3);
                              break;
                          }
                      }),
                      c.error);
            // File number 1 can still be found, so the failed read did not close it.
            EXPECT_NE(std::as_const(r.runtime).find(1), nullptr);
        }
    }
}

// The 600 bytes make one full block and 88 bytes more. The last argument of `fail` picks the
// second read: the first 512 bytes arrive without error, and the failure shows only when the next
// byte is wanted.
TEST(Reading, RefusedReadOfALaterBlock) {
    Reader r;
    r.open_input(std::string(600, 'a'));
    r.services.fail(Call::read, Fault::other, 0, 2);
    EXPECT_EQ(r.runtime.read_bytes(512, 1), std::string(512, 'a'));
    EXPECT_EQ(error_of([&] { r.runtime.read_byte(1); }), error::path_file_access_error);
    EXPECT_NE(std::as_const(r.runtime).find(1), nullptr);
}

// The 511 letters and the CR fill the first block. The line is complete by then, but the reader
// must fetch the second block to see whether an LF follows. A refusal there fails the whole line
// read with the error of the refused read.
TEST(Reading, RefusedReadWhileLookingForTheLfBehindACr) {
    Reader r;
    r.open_input(std::string(511, 'a') + "\r\nb");
    r.services.fail(Call::read, Fault::access_denied, platform::lock_violation, 2);
    std::uint8_t cell[3];
    EXPECT_EQ(error_of([&] { r.runtime.read_line_into_cell(1, cell, 3); }),
              error::permission_denied);
}

} // namespace
