// What the outputs are on both hosts alike: the temporaries' names, the batch's bounds, the
// folder's handle. The files themselves are made, flushed and renamed by each host's unit.
#include <algorithm>

#include "tree/output_file.hpp"

namespace tree {

namespace {

// A batch is full at whichever bound it reaches first, 128 files or 64 MiB (67108864 bytes).
constexpr std::size_t batch_files = 128;
constexpr std::uint64_t batch_bytes = std::uint64_t{64} << 20;

bool is_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

bool is_temporary_name(std::string_view name) {
    // The length, 14 + 6 + 4 = 24, is checked first, so prefix and suffix cannot overlap and the
    // tag is exactly the six characters between. Cleanup deletes by this test, so loosening it
    // would put users' files at risk.
    if (name.size() != temporary_prefix.size() + temporary_tag_length + temporary_suffix.size() ||
        !name.starts_with(temporary_prefix) || !name.ends_with(temporary_suffix))
        return false;
    const std::string_view tag = name.substr(temporary_prefix.size(), temporary_tag_length);
    return std::all_of(tag.begin(), tag.end(), is_letter_or_digit);
}

std::string temporary_name(const std::array<unsigned char, temporary_tag_length>& tag) {
    constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name(temporary_prefix);
    // Byte 65 gives 65 % 62 = 3, a D. The letters must stay within what is_letter_or_digit
    // accepts, or leftovers would not be recognised.
    for (const unsigned char byte : tag) name += letters[byte % letters.size()];
    name += temporary_suffix;
    return name;
}

int folder_handle(const std::shared_ptr<Folder>& folder, const std::string& path) {
    try {
        return folder->handle();
    } catch (const FileError& error) {
        throw FileError{path, "not written: " + message_of(error)};
    }
}

ReplacementBatch::~ReplacementBatch() {
    discard();
}

void ReplacementBatch::set_result(const FileResult& result) {
    // Needs an output added before it: back() on an empty batch is undefined.
    pending_.back().result = result;
    pending_.back().has_result = true;
}

bool ReplacementBatch::full() const {
    // Checked after adding, so one large file may overshoot the byte bound.
    return pending_.size() >= batch_files || bytes_ >= batch_bytes;
}

} // namespace tree
