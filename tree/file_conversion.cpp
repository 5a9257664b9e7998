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
#include "core/end_marks.hpp"
#include "core/retry.hpp"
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

void check_interrupted(const ConversionSettings& settings) {
    if (settings.interrupted->load(std::memory_order_relaxed)) throw Interrupted{};
}

// At most one block a host call, a count that every host's read and write take (Windows' take
// an unsigned int).
constexpr unsigned int one_call(std::size_t count) {
    return static_cast<unsigned int>(std::min(count, block_size));
}

// Fills `buffer` with up to block_size bytes; fewer only at the end of the file.
std::size_t read_block(int fd, std::uint8_t* buffer, const std::string& path,
                       const ConversionSettings& settings) {
    std::size_t filled = 0;
    while (filled < block_size) {
        check_interrupted(settings);
        const ssize_t got = core::again_if_interrupted(
            [&] { return ::read(fd, buffer + filled, one_call(block_size - filled)); },
            [&] { check_interrupted(settings); });
        if (got < 0) throw FileError{path, "cannot read", errno};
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
        const ssize_t put =
            core::again_if_interrupted([&] { return ::write(fd, bytes, one_call(count)); },
                                       [&] { check_interrupted(settings); });
        if (put < 0) throw FileError{path, "cannot write", errno};
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

// The input of the loop: the file a block at a time, up to its end or its first 0x1A.
class BlockInput {
  public:
    BlockInput(int fd, std::uint8_t* buffer, const std::string& path,
               const ConversionSettings& settings, FileStats& stats)
        : fd_(fd), buffer_(buffer), path_(path), settings_(settings), stats_(stats) {}

    // The first block, already in the buffer.
    void start(std::size_t length) { take_block(length); }
    // Each block read from now on is shown whole to `scan` too.
    void watch(FileScan* scan) { scan_ = scan; }
    // Reads the blocks past the end mark, for the scan alone.
    void scan_rest() {
        for (std::size_t length = length_; length == block_size;) {
            length = read_block(fd_, buffer_, path_, settings_);
            if (scan_ != nullptr) scan_->scan({buffer_, length});
        }
    }
    bool end_of_file() { return position_ == limit_ && !next_block(); }
    std::uint8_t read_byte() { return *position_++; }
    std::span<const std::uint8_t> ahead() const {
        return {position_, static_cast<std::size_t>(limit_ - position_)};
    }
    void skip(std::size_t count) { position_ += count; }

  private:
    bool next_block() {
        if (ended_) return false;
        offset_ += length_;
        take_block(read_block(fd_, buffer_, path_, settings_));
        return position_ != limit_;
    }
    void take_block(std::size_t length) {
        if (scan_ != nullptr) scan_->scan({buffer_, length});
        length_ = length;
        position_ = buffer_;
        limit_ = buffer_ + length;
        if (length < block_size) ended_ = true;
        if (const std::size_t mark = core::find_end_mark(buffer_, length); mark != length) {
            limit_ = buffer_ + mark;
            ended_ = true;
            stats_.ctrl_z_at = offset_ + mark;
        }
    }

    int fd_;
    std::uint8_t* buffer_;
    const std::string& path_;
    const ConversionSettings& settings_;
    FileStats& stats_;
    FileScan* scan_ = nullptr;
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
    void write_out() { // a dry run (no file) only counts
        if (fd_ >= 0) write_all(fd_, buffer_, fill_, path_, settings_);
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
// registers from byte to byte. Its markers and dropped lead bytes are counted into `stats`.
[[gnu::flatten]] void convert_blocks(BlockInput& input, BlockOutput& output,
                                     const std::uint8_t* cells, FileStats& stats) {
    core::convert_stream(input, output, cells, {}, StatsTally(stats));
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

namespace {

std::uint64_t copy_file(int in, int out, std::uint8_t* buffer, std::size_t first,
                        const std::string& source, const std::string& target,
                        const ConversionSettings& settings) {
    std::uint64_t copied = 0;
    for (std::size_t length = first; length != 0;
         length = read_block(in, buffer, source, settings)) {
        write_all(out, buffer, length, target, settings);
        copied += length;
        if (length < block_size) break;
    }
    return copied;
}

Status status_of(FileClass file_class) {
    switch (file_class) {
    case FileClass::utf8_text: return Status::utf8;
    case FileClass::binary: return Status::binary;
    case FileClass::other_encoding: return Status::other_encoding;
    case FileClass::gb2312_text: break;
    }
    return Status::converted;
}

// A link of SOURCE, as a dry run tells of it.
FileResult link_seen(const Job& job) {
    FileResult result;
    result.status = Status::linked;
    result.stats.bytes_in = job.size;
    result.stats.bytes_out = job.size;
    return result;
}

} // namespace

void FileConverter::take(const Job& job, const Finished& finished) {
    const FileResult result = !job.link           ? convert(job)
                              : settings_.dry_run ? link_seen(job)
                                                  : make_link(job);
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
    ReplacementBatch* const batch = settings_.in_place ? batch_.get() : nullptr;
    FileResult result;
    std::uint8_t* const input = buffers_->input.get();
    try {
        check_interrupted(settings_);
        struct stat status {};
        const Descriptor in(open_source(job, status));
        result.stats.bytes_in = static_cast<std::uint64_t>(status.st_size);

        std::size_t first = read_block(in.get(), input, source, settings_);
        const auto read_again = [&] {
            if (::lseek(in.get(), 0, SEEK_SET) != 0) throw FileError{source, "cannot read", errno};
            first = read_block(in.get(), input, source, settings_);
        };
        // The class, from the whole file: a block at a time, read again where the other
        // readings are wanted and the file is longer than a block.
        Classification classification;
        bool copy = false;
        if (!settings_.convert_all) {
            FileScan scan;
            scan.scan({input, first});
            bool read_on = false;
            std::optional<OutputFile> converted;
            std::uint64_t converted_bytes = 0;
            const bool speculated =
                first == block_size && settings_.extended == nullptr && scan.looks_gb2312();
            if (speculated) {
                // A long file that reads as GB2312 text so far is converted while the rest of it
                // is classified, so that it is read once; the output is put in place only once
                // the class is known.
                if (!settings_.dry_run) converted.emplace(job, status, batch);
                BlockInput blocks_in(in.get(), input, source, settings_, result.stats);
                BlockOutput blocks_out(converted ? converted->fd() : -1, buffers_->output.get(),
                                       target, settings_);
                blocks_in.start(first);
                blocks_in.watch(&scan);
                convert_blocks(blocks_in, blocks_out, settings_.cells, result.stats);
                blocks_out.write_out();
                blocks_in.scan_rest();
                converted_bytes = blocks_out.written();
                read_on = true;
            } else {
                for (std::size_t length = first; !scan.settled() && length == block_size;) {
                    length = read_block(in.get(), input, source, settings_);
                    scan.scan({input, length});
                    read_on = true;
                }
            }
            scan.finish();
            std::optional<OtherScan> others;
            if (scan.wants_other_readings()) {
                others.emplace();
                if (read_on) read_again();
                for (std::size_t length = first;;) {
                    others->scan({input, length});
                    if (length < block_size) break;
                    length = read_block(in.get(), input, source, settings_);
                    read_on = true;
                }
                others->finish();
            }
            classification = decide(scan, others ? &*others : nullptr);
            result.guess = classification.guess;
            if (classification.file_class == FileClass::gb2312_text && speculated) {
                result.stats.bytes_out = converted_bytes;
                result.status = result.stats.markers + result.stats.dropped_leads != 0
                                    ? Status::converted_with_errors
                                    : Status::converted;
                if (converted) converted->commit();
                return result;
            }
            converted.reset(); // another class after all: its conversion goes
            if (read_on) read_again();
            if (classification.file_class != FileClass::gb2312_text) {
                const std::uint64_t size = result.stats.bytes_in;
                result.stats = FileStats{};
                result.stats.bytes_in = size;
                result.stats.bytes_out = size;
                result.status = status_of(classification.file_class);
                if (settings_.in_place || settings_.dry_run) return result;
                copy = true;
            } else if (settings_.in_place && scan.ascii_only() && !scan.end_mark_seen()) {
                result.stats.bytes_out = result.stats.bytes_in; // its conversion is itself
                result.status = Status::converted;
                return result;
            }
        }

        std::optional<OutputFile> output;
        if (!settings_.dry_run) output.emplace(job, status, batch);
        const int out = output ? output->fd() : -1;
        if (copy) { // as it is
            result.stats.bytes_out =
                copy_file(in.get(), out, input, first, source, target, settings_);
        } else {
            BlockInput blocks_in(in.get(), input, source, settings_, result.stats);
            BlockOutput blocks_out(out, buffers_->output.get(), target, settings_);
            blocks_in.start(first);
            if (settings_.extended != nullptr) {
                StatsTally tally(result.stats);
                convert_extended(blocks_in, blocks_out, settings_.cells, *settings_.extended,
                                 tally);
            } else {
                convert_blocks(blocks_in, blocks_out, settings_.cells, result.stats);
            }
            blocks_out.write_out();
            result.stats.bytes_out = blocks_out.written();
            result.status = result.stats.markers + result.stats.dropped_leads != 0
                                ? Status::converted_with_errors
                                : Status::converted;
        }
        if (output) output->commit();
    } catch (const FileError& error) {
        result.status = Status::failed;
        result.error = message_of(error);
    } catch (const Interrupted&) {
        result.status = Status::interrupted;
    } catch (const std::bad_alloc&) {
        result.status = Status::failed;
        result.error = source + ": out of memory";
    }
    return result;
}

} // namespace tree
