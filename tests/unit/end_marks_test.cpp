// The scan for a disk file's first 0x1A, held to its portable definition: every length up to a
// few blocks, the mark at every place in it, a second mark behind the first, and bytes that
// differ from 0x1A by one bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/end_marks.hpp"

namespace {

TEST(EndMarks, TheScanFindsTheFirstMarkAsTheDefinitionDoes) {
    std::vector<std::uint8_t> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x1A ^ (1u << (i % 8))); // never 0x1A itself
    for (std::size_t count = 0; count <= bytes.size(); ++count) {
        // Scans from every offset within a block, so that loads start at every alignment.
        for (std::size_t start : {0u, 1u, 7u, 15u}) {
            if (start > count) continue;
            const std::uint8_t* from = bytes.data() + start;
            EXPECT_EQ(core::find_end_mark(from, count - start), count - start);
            for (std::size_t mark = start; mark < count; ++mark) {
                bytes[mark] = core::end_mark;
                if (mark + 3 < count) bytes[mark + 3] = core::end_mark;
                const std::size_t expected = core::find_end_mark_portable(from, count - start);
                ASSERT_EQ(expected, mark - start);
                ASSERT_EQ(core::find_end_mark(from, count - start), expected)
                    << "count " << count << ", start " << start << ", mark " << mark;
                bytes[mark] = static_cast<std::uint8_t>(0x1A ^ (1u << (mark % 8)));
                if (mark + 3 < count)
                    bytes[mark + 3] = static_cast<std::uint8_t>(0x1A ^ (1u << ((mark + 3) % 8)));
            }
        }
    }
}

} // namespace
