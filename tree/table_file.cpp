#include "tree/table_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "core/end_marks.hpp"
#include "core/retry.hpp"
#include "core/table_lines.hpp"
#include "tree/host.hpp"

namespace tree {

namespace {

// The table file's bytes a piece at a time, up to its end or its first 0x1A, for the core's
// loading loop; a read error ends it and is kept.
class TableSource {
  public:
    explicit TableSource(int fd) : fd_(fd), buffer_(piece + core::table_lines_margin) {}
    bool end_of_file() {
        if (at_ != limit_) return false;
        if (ended_) return true;
        const ssize_t got =
            core::again_if_interrupted([&] { return ::read(fd_, buffer_.data(), piece); });
        if (got <= 0) {
            if (got < 0) error_ = errno;
            ended_ = true;
            return true;
        }
        const auto length = static_cast<std::size_t>(got);
        at_ = 0;
        limit_ = core::find_end_mark(buffer_.data(), length);
        ended_ = limit_ != length;
        return at_ == limit_;
    }
    std::span<const std::uint8_t> ahead() const { return {buffer_.data() + at_, limit_ - at_}; }
    void skip(std::size_t count) { at_ += count; }
    int error() const { return error_; }

  private:
    static constexpr std::size_t piece = 64 * 1024;
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
    std::size_t limit_ = 0;
    bool ended_ = false;
    int error_ = 0;
};

} // namespace

bool load_table(const std::string& path, std::uint8_t* cells, Console& console) {
    const int fd = open_table(path);
    if (fd < 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the table is loaded before any worker starts
        console.message(path + ": cannot open the character table: " + std::strerror(errno));
        return false;
    }
    TableSource source(fd);
    const core::TableLoad loaded = core::load_table(source, cells);
    ::close(fd);
    if (source.error() != 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the table is loaded before any worker starts
        const std::string reason = std::strerror(source.error());
        console.message(path + ": cannot read the character table: " + reason);
        return false;
    }
    if (loaded.too_long) {
        console.message(path + ": line " + std::to_string(loaded.lines + 1) +
                        " of the character table is longer than " +
                        std::to_string(core::longest_table_line) + " bytes");
        return false;
    }
    // A table for the tree fills the whole square: a short one would turn characters into NULs.
    constexpr int square = core::row_length * core::row_length;
    if (loaded.lines < square) {
        console.message(path + ": the character table holds " + std::to_string(loaded.lines) +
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
