// One file of a tree: read in blocks, converted by the converter's loop (or copied when it is
// UTF-8 already) into its output (tree/output_file.hpp), put in the target's place once whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tree {

// The input is read, and the output written, in blocks of this size: a worker's memory.
inline constexpr std::size_t block_size = std::size_t{1} << 20;

// What the conversion met in a file, up to its end or its first 0x1A.
struct FileStats {
    static constexpr std::size_t markers_listed = 10;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t markers = 0;
    std::uint64_t dropped_leads = 0;
    std::optional<std::uint64_t> ctrl_z_at;
    std::vector<std::uint64_t> first_markers; // offsets of the first markers' lead bytes
};

// unchanged: with --in-place, a file whose conversion is the file itself (ASCII without 0x1A),
// left as it is. linked: a symbolic link, made again in DEST.
enum class Outcome : std::uint8_t { converted, skipped, unchanged, linked, failed, interrupted };

struct FileResult {
    Outcome outcome = Outcome::failed;
    FileStats stats;
    std::string error; // for a failure: what failed, and the system's reason
};

struct ConversionSettings {
    const std::uint8_t* cells = nullptr;
    bool convert_all = false; // also files that are UTF-8 already
    bool count = false;       // fill in the markers and the lead bytes dropped
    bool in_place = false;    // a file UTF-8 already is left as it is
    const std::atomic<bool>* interrupted = nullptr;
    std::atomic<std::uint64_t>* bytes_done = nullptr; // input read, for the progress line
};

struct Job;
class ReplacementBatch;
using Finished = std::function<void(const Job&, const FileResult&)>;

// The buffers of one worker, used for one file after another.
class FileConverter {
  public:
    explicit FileConverter(const ConversionSettings& settings);
    ~FileConverter();
    FileConverter(const FileConverter&) = delete;
    FileConverter& operator=(const FileConverter&) = delete;

    // Converts the job's file (or makes its link again), and tells `finished` of it: at once,
    // or with --in-place once its batch of outputs has replaced their files.
    void take(const Job& job, const Finished& finished);
    // Tells `finished` of the files of the last batch (none are put in place once the run is
    // interrupted).
    void finish(const Finished& finished);

  private:
    // Converts the job's source into its target (the same file for --in-place).
    FileResult convert(const Job& job);

    struct Buffers;
    ConversionSettings settings_;
    std::unique_ptr<Buffers> buffers_;
    std::unique_ptr<ReplacementBatch> batch_; // for --in-place
};

} // namespace tree
