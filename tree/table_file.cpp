#include "tree/table_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/retry.hpp"
#include "core/table_lines.hpp"
#include "tree/host.hpp"

namespace tree {

bool load_table(const std::string& path, std::uint8_t* cells, Console& console) {
    const int fd = open_table(path);
    if (fd < 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the table is loaded before any worker starts
        console.message(path + ": cannot open the character table: " + std::strerror(errno));
        return false;
    }
    constexpr std::size_t piece = 64 * 1024;
    std::vector<std::uint8_t> buffer(piece + core::table_lines_margin);
    core::TableLines lines(cells);
    bool ended = false;
    while (!ended && !lines.full()) {
        const ssize_t got =
            core::again_if_interrupted([&] { return ::read(fd, buffer.data(), piece); });
        if (got < 0) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the table is loaded before any worker starts
            console.message(path + ": cannot read the character table: " + std::strerror(errno));
            ::close(fd);
            return false;
        }
        std::size_t length = static_cast<std::size_t>(got);
        if (const void* mark = std::memchr(buffer.data(), 0x1A, length); mark != nullptr) {
            length =
                static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - buffer.data());
            ended = true;
        }
        ended = ended || got == 0;
        lines.read({buffer.data(), length});
        if (lines.too_long()) {
            console.message(path + ": line " + std::to_string(lines.line_count() + 1) +
                            " of the character table is longer than " +
                            std::to_string(core::longest_table_line) + " bytes");
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    lines.finish();
    // A table for the tree fills the whole square: a short one would turn characters into NULs.
    constexpr int square = core::row_length * core::row_length;
    if (lines.line_count() < square) {
        console.message(path + ": the character table holds " + std::to_string(lines.line_count()) +
                        " lines, fewer than the " + std::to_string(square) +
                        " of the whole square");
        return false;
    }
    for (int cell = 0; cell < square; ++cell) {
        const std::uint8_t* bytes = cells + cell * core::cell_width;
        if (std::all_of(bytes, bytes + core::cell_width,
                        [](std::uint8_t byte) { return byte == ' ' || byte == 0; })) {
            console.message(path + ": line " + std::to_string(cell + 1) +
                            " of the character table is empty");
            return false;
        }
    }
    return true;
}

} // namespace tree
