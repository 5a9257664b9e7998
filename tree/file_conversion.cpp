#include "tree/file_conversion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "core/conversion.hpp"
#include "tree/output_file.hpp"
#include "tree/tree_walk.hpp"

namespace tree {

namespace {

// The loop reads and stores a little past the ends of the buffers it is shown.
constexpr std::size_t buffer_margin = 256;
static_assert(buffer_margin >= core::conversion_margin,
              "the conversion loop reads and stores behind ahead() and room()");
// Below this much room, the output is written out before the loop goes on.
constexpr std::size_t least_room = 64 * 1024;
constexpr std::uint8_t end_mark_byte = 0x1A;

struct Interrupted {};

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Whether a file is valid UTF-8, and whether it holds anything but ASCII, from its bytes given
// in pieces: no overlong forms, no surrogates, nothing past U+10FFFF, no sequence cut at the end.
class Utf8Check {
  public:
    void scan(const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count && valid_; ++i) {
            if (needed_ == 0 && i + 8 <= count) { // ASCII eight bytes at a time
                std::uint64_t word;
                std::memcpy(&word, bytes + i, sizeof word);
                if ((word & 0x8080808080808080u) == 0) {
                    i += 7;
                    continue;
                }
            }
            take(bytes[i]);
        }
    }
    bool valid() const { return valid_; }
    bool valid_to_end() const { return valid_ && needed_ == 0; }
    bool non_ascii() const { return non_ascii_; }

  private:
    void take(std::uint8_t byte) {
        if (needed_ != 0) {
            if (byte < low_ || byte > high_) valid_ = false;
            --needed_;
            low_ = 0x80;
            high_ = 0xBF;
            return;
        }
        if (byte < 0x80) return;
        non_ascii_ = true;
        low_ = 0x80;
        high_ = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed_ = 2;
            if (byte == 0xE0) low_ = 0xA0;
            if (byte == 0xED) high_ = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed_ = 3;
            if (byte == 0xF0) low_ = 0x90;
            if (byte == 0xF4) high_ = 0x8F;
        } else {
            valid_ = false;
        }
    }

    bool valid_ = true;
    bool non_ascii_ = false;
    int needed_ = 0; // continuation bytes still to come
    std::uint8_t low_ = 0x80;
    std::uint8_t high_ = 0xBF;
};

// The pairs of a file as the conversion takes them (by position alone, from its first byte):
// the markers it writes and the lead bytes it drops. Bytes given in pieces.
class PairScan {
  public:
    explicit PairScan(FileStats* stats) : stats_(stats) {}
    void scan(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!pending_ && i + 8 <= count) { // ASCII eight bytes at a time
                std::uint64_t word;
                std::memcpy(&word, bytes + i, sizeof word);
                if ((word & 0x8080808080808080u) == 0) {
                    i += 7;
                    continue;
                }
            }
            const std::uint8_t byte = bytes[i];
            if (!pending_) {
                if (byte >= 0x80) {
                    pending_ = true;
                    lead_ = byte;
                    lead_at_ = offset + i;
                }
                continue;
            }
            pending_ = false;
            if (byte < 0x80) {
                ++stats_->dropped_leads;
            } else if (!core::in_code_range(lead_) || !core::in_code_range(byte)) {
                ++stats_->markers;
                if (stats_->first_markers.size() < FileStats::markers_listed)
                    stats_->first_markers.push_back(lead_at_);
            }
        }
    }
    // The end of the input drops a lead byte that waits for its trail byte.
    void finish() {
        if (pending_) ++stats_->dropped_leads;
        pending_ = false;
    }

  private:
    FileStats* stats_;
    bool pending_ = false;
    std::uint8_t lead_ = 0;
    std::uint64_t lead_at_ = 0;
};

void check_interrupted(const ConversionSettings& settings) {
    if (settings.interrupted->load(std::memory_order_relaxed)) throw Interrupted{};
}

// Fills `buffer` with up to block_size bytes; fewer only at the end of the file.
std::size_t read_block(int fd, std::uint8_t* buffer, const std::string& path,
                       const ConversionSettings& settings) {
    std::size_t filled = 0;
    while (filled < block_size) {
        check_interrupted(settings);
        const ssize_t got = ::read(fd, buffer + filled, block_size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError{path, "cannot read", errno};
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (settings.bytes_done != nullptr)
        settings.bytes_done->fetch_add(filled, std::memory_order_relaxed);
    return filled;
}

void write_all(int fd, const std::uint8_t* bytes, std::size_t count, const std::string& path,
               const ConversionSettings& settings) {
    while (count != 0) {
        check_interrupted(settings);
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw FileError{path, "cannot write", errno};
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

// The input of the loop: the file a block at a time, up to its end or its first 0x1A.
class BlockInput {
  public:
    BlockInput(int fd, std::uint8_t* buffer, const std::string& path,
               const ConversionSettings& settings, FileStats& stats)
        : fd_(fd), buffer_(buffer), path_(path), settings_(settings), stats_(stats),
          pairs_(&stats) {}

    // The first block, already in the buffer.
    void start(std::size_t length) { take_block(length); }
    bool end_of_file() { return position_ == limit_ && !next_block(); }
    std::uint8_t read_byte() { return *position_++; }
    std::span<const std::uint8_t> ahead() const {
        return {position_, static_cast<std::size_t>(limit_ - position_)};
    }
    void skip(std::size_t count) { position_ += count; }
    void finish() {
        if (settings_.count) pairs_.finish();
    }

  private:
    bool next_block() {
        if (ended_) return false;
        offset_ += length_;
        take_block(read_block(fd_, buffer_, path_, settings_));
        return position_ != limit_;
    }
    void take_block(std::size_t length) {
        length_ = length;
        position_ = buffer_;
        limit_ = buffer_ + length;
        if (length < block_size) ended_ = true;
        if (const void* mark = std::memchr(buffer_, end_mark_byte, length); mark != nullptr) {
            limit_ = static_cast<const std::uint8_t*>(mark);
            ended_ = true;
            stats_.ctrl_z_at = offset_ + static_cast<std::uint64_t>(limit_ - buffer_);
        }
        if (settings_.count)
            pairs_.scan(buffer_, static_cast<std::size_t>(limit_ - buffer_), offset_);
    }

    int fd_;
    std::uint8_t* buffer_;
    const std::string& path_;
    const ConversionSettings& settings_;
    FileStats& stats_;
    PairScan pairs_;
    const std::uint8_t* position_ = nullptr;
    const std::uint8_t* limit_ = nullptr; // the end of the block, or its first 0x1A
    std::size_t length_ = 0;
    std::uint64_t offset_ = 0; // of the block in the file
    bool ended_ = false;       // the block is the last one
};

// The output of the loop: a buffer written out when the room in it runs short.
class BlockOutput {
  public:
    BlockOutput(int fd, std::uint8_t* buffer, const std::string& path,
                const ConversionSettings& settings)
        : fd_(fd), buffer_(buffer), path_(path), settings_(settings) {}

    void statement(const std::uint8_t* bytes, std::size_t count) {
        if (count > block_size - fill_) write_out();
        std::memcpy(buffer_ + fill_, bytes, count);
        fill_ += count;
    }
    void marker(std::uint8_t lead, std::uint8_t trail) {
        std::uint8_t text[8];
        core::store_marker(text, lead, trail);
        statement(text, core::marker_length);
    }
    std::span<std::uint8_t> room() {
        if (block_size - fill_ < least_room) write_out();
        return {buffer_ + fill_, block_size - fill_};
    }
    void commit(std::size_t count) { fill_ += count; }
    void write_out() {
        write_all(fd_, buffer_, fill_, path_, settings_);
        written_ += fill_;
        fill_ = 0;
    }
    std::uint64_t written() const { return written_; }

  private:
    int fd_;
    std::uint8_t* buffer_;
    const std::string& path_;
    const ConversionSettings& settings_;
    std::size_t fill_ = 0;
    std::uint64_t written_ = 0;
};

// The loop is flattened into this one function, so that the buffers' positions stay in
// registers from byte to byte.
[[gnu::flatten]] void convert_blocks(BlockInput& input, BlockOutput& output,
                                     const std::uint8_t* cells) {
    core::convert_stream(input, output, cells);
}

} // namespace

// Left uninitialised but for the margins, so that a worker's memory is what its files took of it.
struct FileConverter::Buffers {
    static std::unique_ptr<std::uint8_t[]> block() {
        std::unique_ptr<std::uint8_t[]> memory(new std::uint8_t[block_size + buffer_margin]);
        std::memset(memory.get() + block_size, 0, buffer_margin);
        return memory;
    }
    std::unique_ptr<std::uint8_t[]> input = block();
    std::unique_ptr<std::uint8_t[]> output = block();
};

FileConverter::FileConverter(const ConversionSettings& settings)
    : settings_(settings), buffers_(std::make_unique<Buffers>()),
      batch_(std::make_unique<ReplacementBatch>()) {}

FileConverter::~FileConverter() = default;

void FileConverter::take(const Job& job, const Finished& finished) {
    const FileResult result = job.link ? make_link(job) : convert(job);
    if (!batch_->waiting_for_result()) {
        finished(job, result);
        return;
    }
    batch_->set_result(result);
    if (batch_->full()) finish(finished);
}

void FileConverter::finish(const Finished& finished) {
    if (settings_.interrupted->load())
        batch_->discard();
    else
        batch_->finish(finished);
}

FileResult FileConverter::convert(const Job& job) {
    const std::string& source = job.source;
    const std::string& target = job.target;
    FileResult result;
    std::uint8_t* const input = buffers_->input.get();
    try {
        check_interrupted(settings_);
        struct stat status {};
        const Descriptor in(open_source(job, status));
        result.stats.bytes_in = static_cast<std::uint64_t>(status.st_size);

        std::size_t first = read_block(in.get(), input, source, settings_);
        // UTF-8 already: valid UTF-8 with more than ASCII in it that the conversion would not
        // take as clean GB2312 (it would write a marker or drop a lead byte).
        bool utf8_already = false;
        if (!settings_.convert_all) {
            Utf8Check utf8;
            FileStats pair_stats;
            PairScan pairs(&pair_stats);
            std::size_t length = first;
            std::uint64_t offset = 0;
            bool read_on = false;
            bool end_mark = false;
            for (;;) {
                utf8.scan(input, length);
                pairs.scan(input, length, offset);
                end_mark = end_mark || std::memchr(input, end_mark_byte, length) != nullptr;
                if (!utf8.valid() || length < block_size) break;
                offset += length;
                length = read_block(in.get(), input, source, settings_);
                read_on = true;
            }
            pairs.finish();
            utf8_already = utf8.valid_to_end() && utf8.non_ascii() &&
                           (pair_stats.markers != 0 || pair_stats.dropped_leads != 0);
            if (settings_.in_place && utf8.valid_to_end() && !utf8.non_ascii() && !end_mark) {
                result.outcome = Outcome::unchanged;
                return result;
            }
            if (read_on) {
                if (::lseek(in.get(), 0, SEEK_SET) != 0)
                    throw FileError{source, "cannot read", errno};
                first = read_block(in.get(), input, source, settings_);
            }
        }
        if (utf8_already && settings_.in_place) {
            result.outcome = Outcome::skipped;
            return result;
        }

        OutputFile output(job, status, settings_.in_place ? batch_.get() : nullptr);
        if (utf8_already) { // copied as it is
            std::uint64_t copied = 0;
            for (std::size_t length = first; length != 0;
                 length = read_block(in.get(), input, source, settings_)) {
                write_all(output.fd(), input, length, target, settings_);
                copied += length;
                if (length < block_size) break;
            }
            result.stats.bytes_out = copied;
            result.outcome = Outcome::skipped;
        } else {
            BlockInput blocks_in(in.get(), input, source, settings_, result.stats);
            BlockOutput blocks_out(output.fd(), buffers_->output.get(), target, settings_);
            blocks_in.start(first);
            convert_blocks(blocks_in, blocks_out, settings_.cells);
            blocks_out.write_out();
            blocks_in.finish();
            result.stats.bytes_out = blocks_out.written();
            result.outcome = Outcome::converted;
        }
        output.commit();
    } catch (const FileError& error) {
        result.outcome = Outcome::failed;
        result.error = message_of(error);
    } catch (const Interrupted&) {
        result.outcome = Outcome::interrupted;
    } catch (const std::bad_alloc&) {
        result.outcome = Outcome::failed;
        result.error = source + ": out of memory";
    }
    return result;
}

} // namespace tree
