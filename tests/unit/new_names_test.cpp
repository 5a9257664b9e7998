// Names that the 8.3 shortening would cut inside a UTF-8 character: Open never creates a file
// under such a name, while existing files keep being found by it and names that are not UTF-8
// keep the plain byte rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::error_of;
using test_support::hex;

using platform::Call;
using platform::Fault;
using platform::ScriptedServices;
using runtime::ErrorNumber;
using runtime::Mode;
namespace error = runtime::error;

constexpr ErrorNumber ok = 0;

// 中文输出 is E4B8AD E69687 E8BE93 E587BA: its first eight bytes end inside 输.
constexpr std::string_view chinese_output = "中文输出";
const std::string chinese_output_short = "C:\\WORK\\\xE4\xB8\xAD\xE6\x96\x87\xE8\xBE.\x93\xE5\x87";

struct NameCase {
    const char* what;
    std::string_view typed;
    Mode mode;
    bool exists;           // a file of the qualified name is there before the open
    ErrorNumber error;     // of the open
    std::string qualified; // the file opened (and, when it was missing, created)
    std::optional<Fault> open_fault = std::nullopt; // of the first open call
};

const NameCase name_cases[] = {
    // cut inside a character: refused as a new name, found as an existing one
    {"new name cut in the base", chinese_output, Mode::output, false, error::bad_file_name,
     chinese_output_short},
    {"the same name, present", chinese_output, Mode::output, true, ok, chinese_output_short},
    {"the same name as input", chinese_output, Mode::input, true, ok, chinese_output_short},
    {"the same name as missing input", chinese_output, Mode::input, false, error::file_not_found,
     chinese_output_short},
    {"a directory on the way decides first", chinese_output, Mode::output, false,
     error::path_not_found, chinese_output_short, Fault::path_not_found},
    {"cut by the dot put in after the eighth byte", "abcdefg中", Mode::output, false,
     error::bad_file_name, "C:\\WORK\\ABCDEFG\xE4.\xB8\xAD"},
    {"cut at the end of the extension", "ab.x中", Mode::output, false, error::bad_file_name,
     "C:\\WORK\\AB.X\xE4\xB8"},
    {"a four-byte character cut", "abcdef😀", Mode::output, false, error::bad_file_name,
     "C:\\WORK\\ABCDEF\xF0\x9F.\x98\x80"},
    // whole characters: created as shortened
    {"short Chinese name with an extension", "中文.txt", Mode::output, false, ok,
     "C:\\WORK\\中文.TXT"},
    {"short Chinese name, a to z upper-cased", "中文ab", Mode::output, false, ok,
     "C:\\WORK\\中文AB"},
    {"shortened between two characters", "中文ab中文", Mode::output, false, ok,
     "C:\\WORK\\中文AB.中"},
    {"extension ending on a character", "abcdefgh中文", Mode::output, false, ok,
     "C:\\WORK\\ABCDEFGH.中"},
    {"only the last component is created", "中文输出\\x", Mode::output, false, ok,
     chinese_output_short + "\\X"},
    // not UTF-8: the byte rule, as for any bytes
    {"GB2312 name", "\xD6\xD0\xCE\xC4\xCA\xE4\xB3\xF6\xCE\xC4\xBC\xFE", Mode::output, false, ok,
     "C:\\WORK\\\xD6\xD0\xCE\xC4\xCA\xE4\xB3\xF6.\xCE\xC4\xBC"},
    {"UTF-8 with a stray byte", "中文输出\xFF", Mode::output, false, ok, chinese_output_short},
    {"an encoded surrogate is not UTF-8", "abcdefg\xED\xA0\x80", Mode::output, false, ok,
     "C:\\WORK\\ABCDEFG\xED.\xA0\x80"},
    {"an overlong form is not UTF-8", "abcdefg\xE0\x80\xAF", Mode::output, false, ok,
     "C:\\WORK\\ABCDEFG\xE0.\x80\xAF"},
};

TEST(NewNames, AreNeverCreatedWithACharacterCutInTwo) {
    for (const NameCase& c : name_cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.typed));
        ScriptedServices world;
        if (c.exists) world.files[c.qualified] = "old";
        if (c.open_fault)
            world.fail(c.mode == Mode::input ? Call::open_read : Call::open_write, *c.open_fault);
        runtime::Runtime runtime(world);
        const runtime::Runtime& files = runtime;
        const auto open = [&] { runtime.open(c.typed, c.mode, runtime::record_length_absent, 2); };
        EXPECT_EQ(error_of(open), c.error);
        const bool created =
            std::any_of(world.events.begin(), world.events.end(),
                        [](const std::string& event) { return event.starts_with("create"); });
        EXPECT_EQ(created, c.error == ok && !c.exists);
        EXPECT_EQ(world.files.size(), c.error == ok || c.exists ? 1u : 0u);
        if (c.error != ok) {
            EXPECT_EQ(files.find(2), nullptr);
            EXPECT_EQ(world.open_handles(), 0);
            continue;
        }
        const runtime::OpenFileRecord* record = files.find(2);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(hex(record->qualified_name()), hex(c.qualified));
        EXPECT_TRUE(world.exists(c.qualified));
    }
}

} // namespace
