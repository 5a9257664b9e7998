// The output side of a file's conversion: its source opened through its folder's handle and
// checked to be the file the walk found, the output written where nobody sees it half done and
// put in the target's place once whole, with the source's dates (and, in place, its owner and
// mode). The rules both hosts share are in output_rules.cpp; each host's calls in
// output_file.cpp and win32_output_file.cpp.
//
// A new output is an unnamed file (O_TMPFILE) linked in when whole. Where the target exists,
// or the file system has no unnamed files, the output is a temporary file beside the target,
// .gb2utf8-tree-XXXXXX.tmp (six letters and digits at random), held with a lock for as long as
// the run writes it and renamed over the target. A run removes from the folders it writes to
// only the regular files of exactly that pattern that no run holds.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tree/file_conversion.hpp"
#include "tree/tree_walk.hpp"

namespace tree {

inline constexpr std::string_view temporary_prefix = ".gb2utf8-tree-";
inline constexpr std::string_view temporary_suffix = ".tmp";
inline constexpr std::size_t temporary_tag_length = 6;
bool is_temporary_name(std::string_view name);
// The temporary name of `tag`, random bytes from the host, each made a letter or a digit.
std::string temporary_name(const std::array<unsigned char, temporary_tag_length>& tag);

// The handle of the folder an output (or a source, `path`) is in, the folder made where it is
// missing; its failure is the file's: "not written: ...". Throws FileError.
int folder_handle(const std::shared_ptr<Folder>& folder, const std::string& path);

// Removes, of `names` in the folder, the temporaries that a killed run left behind.
void remove_leftover_temporaries(int folder_fd, const std::vector<std::string>& names);

// The job's source, opened without following a link and checked to be the file the walk
// found; `status` is filled in. Throws FileError.
int open_source(const Job& job, struct stat& status);

using Finished = std::function<void(const Job&, const FileResult&)>;

// With --in-place, outputs whole but not in place yet: the batch is flushed to the disk with
// one call (syncfs, or fdatasync for a file alone) before any of them replaces its file, so
// that a power cut leaves each file old or new, never empty. A syncfs that another worker began
// after the batch was whole serves for it too.
class ReplacementBatch {
  public:
    ReplacementBatch() = default;
    ~ReplacementBatch(); // what was not put in place is removed
    ReplacementBatch(const ReplacementBatch&) = delete;
    ReplacementBatch& operator=(const ReplacementBatch&) = delete;

    void add(int fd, std::string temporary, int folder_fd, const Job& job);
    // The result of the output added last, while it waits.
    void set_result(const FileResult& result);
    bool waiting_for_result() const { return !pending_.empty() && !pending_.back().has_result; }
    bool full() const;
    // Flushes the outputs, puts each in its file's place, and tells `finished` of each.
    void finish(const Finished& finished);
    // Removes the outputs without putting them in place (the run was interrupted).
    void discard();

  private:
    struct Pending {
        int fd;
        std::string temporary;
        int folder_fd;
        const Job* job;
        std::uint64_t whole_at; // the syncfs calls begun (by any worker) when it was whole
        FileResult result;
        bool has_result = false;
    };
    std::vector<Pending> pending_;
    std::uint64_t bytes_ = 0;
};

class OutputFile {
  public:
    // The output of `job`, whose source's status is `source`. With a batch (--in-place), commit()
    // hands the output to it; else commit() puts it in place at once. Throws FileError.
    OutputFile(const Job& job, const struct stat& source, ReplacementBatch* batch);
    ~OutputFile(); // an output not committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    void commit();

  private:
    void put_in_place();

    const Job& job_;
    struct stat source_;
    ReplacementBatch* batch_;
    int folder_fd_ = -1;
    int fd_ = -1;
    std::string temporary_; // empty for an unnamed file
};

// A symbolic link of SOURCE, made again in DEST as the same link with the same dates.
FileResult make_link(const Job& job);

} // namespace tree
