// The classification of gb2utf8-tree's files: the same class and the same guess whether a file
// comes whole or in pieces of any size, and the UTF-8 reading held to a plain check.
//
// Layout of the data:
//   byte 0      the size of the pieces (0: the whole file at once)
//   the rest    the file
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "tree/classify.hpp"

namespace {

using fuzz::expect;

struct Result {
    tree::Classification classification;
    bool valid_utf8 = false;
};

Result classify(std::span<const std::uint8_t> file, std::size_t piece) {
    if (piece == 0) piece = file.size() + 1;
    tree::FileScan scan;
    for (std::size_t at = 0; at < file.size(); at += piece)
        scan.scan(file.subspan(at, std::min(piece, file.size() - at)));
    scan.finish();
    std::optional<tree::OtherScan> others;
    if (scan.wants_other_readings()) {
        others.emplace();
        for (std::size_t at = 0; at < file.size(); at += piece)
            others->scan(file.subspan(at, std::min(piece, file.size() - at)));
        others->finish();
    }
    return {tree::decide(scan, others ? &*others : nullptr), scan.valid_utf8()};
}

bool reference_utf8(std::span<const std::uint8_t> file) {
    for (std::size_t i = 0; i < file.size();) {
        const std::uint8_t b = file[i];
        std::size_t length = 0;
        std::uint32_t c = 0;
        if (b < 0x80)
            length = 1, c = b;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2, c = b & 0x1Fu;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3, c = b & 0x0Fu;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4, c = b & 0x07u;
        else
            return false;
        if (i + length > file.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((file[i + k] & 0xC0) != 0x80) return false;
            c = c << 6 | (file[i + k] & 0x3Fu);
        }
        if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c < 0xE000))) ||
            (length == 4 && (c < 0x10000 || c > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    const Result whole = classify(file, 0);
    const Result pieces = classify(file, data[0]);
    const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
    expect(whole.classification.file_class == pieces.classification.file_class &&
               whole.classification.guess == pieces.classification.guess,
           "the class differs with the pieces", fuzz::hex(bytes));
    for (const Result* result : {&whole, &pieces}) {
        // A file found binary or wide early is not read to its end.
        if (result->classification.file_class == tree::FileClass::binary ||
            (result->classification.file_class == tree::FileClass::other_encoding &&
             result->classification.guess.starts_with("UTF-")))
            continue;
        expect(result->valid_utf8 == reference_utf8(file), "the UTF-8 reading is wrong",
               fuzz::hex(bytes));
    }
    return 0;
}
