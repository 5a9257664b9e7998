// Qualification of disk file names: what the system receives and what the table of open files
// compares.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::error_of;

using platform::Call;
using platform::Fault;
using platform::ScriptedServices;
using runtime::ErrorNumber;

constexpr ErrorNumber ok = 0;
constexpr ErrorNumber bad_name = runtime::error::bad_file_name;
constexpr ErrorNumber unavailable = runtime::error::device_unavailable;

// "\ABCDEFGH\...\ABCDEFGH\" and a last component, chosen so that behind "C:" the qualified
// name is exactly `length` characters long.
std::string rooted_name_of_length(std::size_t length) {
    const std::size_t levels = (length - 4) / 9;
    std::string name = "\\";
    for (std::size_t i = 0; i < levels; ++i) name += "ABCDEFGH\\";
    const std::size_t last = length - 3 - 9 * levels; // 1 .. 9
    return name + (last <= 8 ? std::string(last, 'Z') : std::string("ZZZZZ.XYZ"));
}

struct QualifyCase {
    std::string_view name;
    std::string_view qualified; // when no error
    ErrorNumber error = ok;
};

// C: is the current drive, WORK its current directory, and C: the only drive.
const QualifyCase plain_cases[] = {
    // the worked examples
    {"AllChar.txt", "C:\\WORK\\ALLCHAR.TXT"},
    {"abcdefghij", "C:\\WORK\\ABCDEFGH.IJ"},
    // upper case for a to z only; bytes 0x80..0xFF and other printable bytes unchanged
    {"in.txt", "C:\\WORK\\IN.TXT"},
    {"\xB0\xA1.txt", "C:\\WORK\\\xB0\xA1.TXT"},
    {"\x80\xE9\xFF", "C:\\WORK\\\x80\xE9\xFF"},
    {"a-b_c{d}~!", "C:\\WORK\\A-B_C{D}.~!"},
    {"a b", "C:\\WORK\\A B"},
    // the eleven forbidden characters and control bytes
    {"a\"b", "", bad_name},
    {"a+b", "", bad_name},
    {"a,b", "", bad_name},
    {"ab:c", "", bad_name},
    {"c:a:b", "", bad_name},
    {"a;b", "", bad_name},
    {"a<b", "", bad_name},
    {"a=b", "", bad_name},
    {"a>b", "", bad_name},
    {"a[b", "", bad_name},
    {"a]b", "", bad_name},
    {"a|b", "", bad_name},
    {"a\x01", "", bad_name},
    {"a\tb", "", bad_name},
    {"\x1F", "", bad_name},
    {"a|b\\c", "", bad_name},        // in an earlier component too
    {"abcdefgh.ijk+", "", bad_name}, // also among the characters cut from the extension
    // blanks
    {" x", "", bad_name},
    {"a\\ b", "", bad_name},
    {"x   ", "C:\\WORK\\X"},
    {"a b  ", "C:\\WORK\\A B"},
    {std::string_view("x \0 \0", 5), "C:\\WORK\\X"},
    // 8.3 shortening
    {"abcdefgh", "C:\\WORK\\ABCDEFGH"},
    {"abcdefghijklm", "C:\\WORK\\ABCDEFGH.IJK"},
    {"a.bcdef", "C:\\WORK\\A.BCD"},
    {"abcdefghijkl\\longdirectory\\x", "C:\\WORK\\ABCDEFGH.IJK\\LONGDIRE.CTO\\X"},
    {"abcdefgh.ijk", "C:\\WORK\\ABCDEFGH.IJK"},
    {"a.b.c", "", bad_name},
    {"abcdefghi.j", "", bad_name}, // the ninth character already began the extension
    // dots
    {".\\x", "C:\\WORK\\X"},
    {"a\\.\\b", "C:\\WORK\\A\\B"},
    {"a\\..\\b", "C:\\WORK\\B"},
    {"..\\x", "C:\\X"},
    {"a\\b\\..\\..\\..\\x", "C:\\X"},
    {"..\\..\\x", "", bad_name},
    {"\\..\\x", "", bad_name},
    {"c:\\..", "", bad_name},
    {".x", "", bad_name},
    {"..x", "", bad_name},
    {"...", "", bad_name},
    {"a\\...\\b", "", bad_name},
    {"a\\.x\\b", "", bad_name},
    // wildcards: refused in the last component only
    {"*.txt", "", bad_name},
    {"a?", "", bad_name},
    {"a\\b*", "", bad_name},
    {"a*\\b", "C:\\WORK\\A*\\B"},
    {"d?r\\sub\\x", "C:\\WORK\\D?R\\SUB\\X"},
    // separators: "/" separates like "\" and is kept as typed
    {"a/b", "C:\\WORK\\A/B"},
    {"c:/x/y", "C:/X/Y"},
    {"a/../b", "C:\\WORK\\B"},
    {"a\\b/..\\c", "C:\\WORK\\A\\C"},
    // a leading separator: no current directory
    {"\\x", "C:\\X"},
    {"\\dir\\file.txt", "C:\\DIR\\FILE.TXT"},
    {"c:x", "C:\\WORK\\X"},
    {"C:\\WORK\\A.TXT", "C:\\WORK\\A.TXT"},
    // network names: no drive, no current directory, every component by the same rules
    {"\\\\server\\x", "\\\\SERVER\\X"},
    {"//server/x", "//SERVER/X"},
    {"\\\\longservername\\x", "\\\\LONGSERV.ERN\\X"},
    {"\\\\server\\..\\x", "\\\\X"},
    {"\\\\..", "", bad_name},
    {"\\\\server\\*", "", bad_name},
    {"\\/x", "C:\\/X"}, // a backslash and a slash are not a network name
};

TEST(Qualification, FollowsThePerCharacterRules) {
    for (const QualifyCase& c : plain_cases) {
        SCOPED_TRACE(std::string(c.name));
        ScriptedServices services;
        runtime::Runtime runtime(services);
        std::string qualified;
        EXPECT_EQ(error_of([&] { qualified = runtime.qualify(c.name); }), c.error);
        if (c.error == ok) {
            EXPECT_EQ(qualified, c.qualified);
        }
    }
}

TEST(Qualification, AllowsAtMost129Characters) {
    const struct {
        std::string directory;
        std::string name;
        ErrorNumber error;
    } cases[] = {
        {"WORK", rooted_name_of_length(128), ok},
        {"WORK", rooted_name_of_length(129), ok},
        {"WORK", rooted_name_of_length(130), bad_name},
        {"WORK", rooted_name_of_length(140), bad_name},
        // the current directory counts as well: C:\ + directory + \X
        {std::string(124, 'D'), "x", ok},
        {std::string(125, 'D'), "x", bad_name},
        {std::string(126, 'D'), "x", bad_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory + " " + c.name);
        ScriptedServices services;
        services.directory = c.directory;
        runtime::Runtime runtime(services);
        std::string qualified;
        EXPECT_EQ(error_of([&] { qualified = runtime.qualify(c.name); }), c.error);
        if (c.error != ok) continue;
        const std::string expected =
            c.name.front() == '\\' ? "C:" + c.name : "C:\\" + c.directory + "\\X";
        EXPECT_EQ(qualified, expected);
        EXPECT_LE(qualified.size(), runtime::max_qualified_name);
    }
    EXPECT_EQ(rooted_name_of_length(129).size() + 2, 129u);
}

struct WorldCase {
    const char* what;
    void (*arrange)(ScriptedServices&);
    std::string_view name;
    std::string_view qualified;
    ErrorNumber error = ok;
};

// Drives, the current directory and the queries behind them.
const WorldCase world_cases[] = {
    {"drive A with its own directory",
     [](ScriptedServices& s) {
         s.drives = {1, 3};
         s.directory = "D\\E";
     },
     "a:..\\x", "A:\\D\\X"},
    {"drive letter in lower case",
     [](ScriptedServices& s) {
         s.drives = {2, 3};
     },
     "b:x", "B:\\WORK\\X"},
    {"a letter that is not a drive", [](ScriptedServices&) {}, "b:x", "", unavailable},
    {"not a drive even with a leading backslash", [](ScriptedServices&) {}, "d:\\x", "",
     unavailable},
    {"drive number 0",
     [](ScriptedServices& s) {
         s.drives = {0, 3};
     },
     "@:x", "", unavailable},
    {"current drive other than C",
     [](ScriptedServices& s) {
         s.drive = 4;
         s.drives = {4};
     },
     "x", "D:\\WORK\\X"},
    {"current drive that is not there", [](ScriptedServices& s) { s.drive = 5; }, "x", "",
     unavailable},
    {"failing free-space query",
     [](ScriptedServices& s) { s.fail(Call::free_space, Fault::other); }, "x", "", unavailable},
    {"failing free-space query on a named drive",
     [](ScriptedServices& s) { s.fail(Call::free_space, Fault::other); }, "c:\\x", "", unavailable},
    {"failing current-directory query",
     [](ScriptedServices& s) { s.fail(Call::current_directory, Fault::other); }, "x", "",
     unavailable},
    {"no current-directory query under a leading backslash",
     [](ScriptedServices& s) { s.fail(Call::current_directory, Fault::other); }, "\\x", "C:\\X"},
    {"no drive queries for a network name",
     [](ScriptedServices& s) {
         s.drives = {};
         s.fail(Call::free_space, Fault::other);
         s.fail(Call::current_directory, Fault::other);
     },
     "\\\\server\\share\\x", "\\\\SERVER\\SHARE\\X"},
    {"current directory at the root", [](ScriptedServices& s) { s.directory = ""; }, "x", "C:\\X"},
    {"nothing above the root", [](ScriptedServices& s) { s.directory = ""; }, "..\\x", "",
     bad_name},
    {"directory text ending in a backslash", [](ScriptedServices& s) { s.directory = "W\\"; }, "x",
     "C:\\W\\X"},
    {"deeper current directory", [](ScriptedServices& s) { s.directory = "A\\B\\C"; }, "..\\..\\x",
     "C:\\A\\X"},
};

TEST(Qualification, UsesTheDriveAndItsCurrentDirectory) {
    for (const WorldCase& c : world_cases) {
        SCOPED_TRACE(c.what);
        ScriptedServices services;
        c.arrange(services);
        runtime::Runtime runtime(services);
        std::string qualified;
        EXPECT_EQ(error_of([&] { qualified = runtime.qualify(c.name); }), c.error);
        if (c.error == ok) {
            EXPECT_EQ(qualified, c.qualified);
        }
    }
}

// In a double-byte code page a trail byte is no separator, no letter and never forbidden: "報告"
// in code page 950 is B3 F8 A7 69, "許" B3 5C (its trail byte is a backslash), "功" A5 5C,
// "兝" 81 5B and "乗" 81 7C (a '[' and a '|').
TEST(Qualification, TakesTheTrailBytesOfADoubleByteCodePageAsHalvesOfCharacters) {
    const struct {
        std::string_view directory, name, qualified;
    } cases[] = {
        {"\xB3\xF8\xA7\x69", "in.txt", "C:\\\xB3\xF8\xA7\x69\\IN.TXT"},
        {"WORK", "\xB3\x5C.txt", "C:\\WORK\\\xB3\x5C.TXT"},
        {"WORK", "\xB3\x5C\\\xA5\x5C.txt", "C:\\WORK\\\xB3\x5C\\\xA5\x5C.TXT"},
        {"A\xB3\x5C", "..\\x", "C:\\X"},
        {"A\xB3\x5C", "x", "C:\\A\xB3\x5C\\X"},
        {"W\\A\xB3\x5C", "..\\x", "C:\\W\\X"},
        {"WORK", "\xB3\x5C\\..\\y", "C:\\WORK\\Y"},
        {"WORK", "\x81\x5B\x81\x7C", "C:\\WORK\\\x81\x5B\x81\x7C"},
        {"WORK", "\x81\x61\x81\x7A.\x81\x61", "C:\\WORK\\\x81\x61\x81\x7A.\x81\x61"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ScriptedServices services;
        for (unsigned b = 0x81; b <= 0xFE; ++b) services.lead.add(static_cast<std::uint8_t>(b));
        services.directory = std::string(c.directory);
        runtime::Runtime runtime(services);
        std::string qualified;
        EXPECT_EQ(error_of([&] { qualified = runtime.qualify(c.name); }), ok);
        EXPECT_EQ(qualified, c.qualified);
    }
    // Without lead bytes the same bytes are letters, separators and forbidden characters.
    ScriptedServices services;
    runtime::Runtime runtime(services);
    std::string qualified;
    EXPECT_EQ(error_of([&] { qualified = runtime.qualify("\xB3\x5Cx.txt"); }), ok);
    EXPECT_EQ(qualified, "C:\\WORK\\\xB3\\X.TXT");
    EXPECT_EQ(error_of([&] { runtime.qualify("\x81\x7C"); }), bad_name);
}

} // namespace
