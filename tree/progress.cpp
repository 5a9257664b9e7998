/*
 * Turns the counters of a run into the short texts shown to the user: sizes, grouped numbers,
 * durations and the closing summary. The functions keep no state. summary_line loads the atomics
 * one by one, so its numbers agree with each other only once nothing adds to the tally any more.
 */
#include "tree/progress.hpp"

#include <cmath>

#include <cstdio>

namespace tree {

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6); // fits
    return text;
}

std::string grouped(std::uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits is left: 2310 has three left at i = 1,
        // which gives "2,310".
        if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string summary_line(const Tally& tally, bool dry_run) {
    const auto count = [&tally](Status status) {
        return tally.by_status[static_cast<std::size_t>(status)].load();
    };
    const std::size_t with_errors = count(Status::converted_with_errors);
    std::string text =
        grouped(count(Status::converted) + with_errors) + (dry_run ? " to convert" : " converted");
    if (with_errors != 0) text += " (" + grouped(with_errors) + " with errors)";
    text += ", " + grouped(count(Status::utf8)) + " UTF-8, " + grouped(count(Status::binary)) +
            " binary, " + grouped(count(Status::other_encoding)) + " other encoding, ";
    if (count(Status::linked) != 0) text += grouped(count(Status::linked)) + " linked, ";
    text += grouped(count(Status::failed)) + " failed; " + megabytes(tally.bytes_in.load()) +
            " read, " + megabytes(tally.bytes_out.load()) + (dry_run ? " to write" : " written");
    return text;
}

std::string duration(double seconds) {
    char text[32];
    // The unit is chosen from the rounded value, so 59.7 gives "1m00s" and not "59.7s"; 59.4
    // rounds to 59 and prints as "59.4s".
    const long whole = std::lround(seconds);
    if (whole >= 3600)
        (void)std::snprintf(text, sizeof text, "%ldh%02ldm", whole / 3600, whole / 60 % 60);
    else if (whole >= 60)
        (void)std::snprintf(text, sizeof text, "%ldm%02lds", whole / 60, whole % 60);
    else
        (void)std::snprintf(text, sizeof text, "%.1fs", seconds);
    return text;
}

} // namespace tree
