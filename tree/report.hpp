// --report: a JSON line for every file, in the order the files are done.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tree/file_conversion.hpp"
#include "tree/host.hpp"
#include "tree/tree_walk.hpp"

namespace tree {

const char* status_name(Status status);

bool valid_utf8(const std::string& text);

// A name's bytes as a script can find the file again: the bytes that are no UTF-8 as \xNN, a
// backslash as \\.
std::string escaped_bytes(const std::string& name);

// The JSON lines of --report, one a file, in the order the files are done.
class Report {
  public:
    bool open(const std::string& path) {
        file_ = open_report(path);
        return file_ != nullptr;
    }
    void add(const Job& job, const FileResult& result) {
        if (file_ == nullptr) return;
        const FileStats& stats = result.stats;
        nlohmann::ordered_json line;
        line["path"] = job.source;
        line["target"] = job.target;
        // Names that are no UTF-8: also their bytes.
        if (!valid_utf8(job.source)) line["path_bytes"] = escaped_bytes(job.source);
        if (!valid_utf8(job.target)) line["target_bytes"] = escaped_bytes(job.target);
        line["status"] = status_name(result.status);
        line["bytes_in"] = stats.bytes_in;
        line["bytes_out"] = stats.bytes_out;
        line["markers"] = stats.markers;
        line["dropped_leads"] = stats.dropped_leads;
        line["ctrl_z_at"] = stats.ctrl_z_at ? nlohmann::ordered_json(*stats.ctrl_z_at) : nullptr;
        line["first_markers"] = stats.first_markers;
        if (result.status == Status::other_encoding) line["guess"] = result.guess;
        if (result.status == Status::failed) line["error"] = result.error;
        write(line);
    }
    // A link that could not be read: a line of its own.
    void add_unreadable(const std::string& path, const std::string& error) {
        if (file_ == nullptr) return;
        nlohmann::ordered_json line;
        line["path"] = path;
        if (!valid_utf8(path)) line["path_bytes"] = escaped_bytes(path);
        line["status"] = "failed";
        line["error"] = error;
        write(line);
    }
    bool close() {
        if (file_ == nullptr) return true;
        const bool written = std::ferror(file_) == 0;
        return std::fclose(std::exchange(file_, nullptr)) == 0 && written;
    }

  private:
    void write(const nlohmann::ordered_json& line) {
        // Names that are no UTF-8 get U+FFFD for their stray bytes (their bytes are beside).
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        const std::lock_guard lock(mutex_);
        (void)std::fputs(text.c_str(), file_); // a failed write shows at the close (ferror)
    }

    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

} // namespace tree
