// make-corpus: writes a seeded benchmark corpus (see corpus.hpp).
//
// usage: make-corpus KIND OUTPUT [MEGABYTES [SEED]]
//   KIND       hanzi, ascii, mostly-ascii or bad-pairs
//   MEGABYTES  size in units of 1,000,000 bytes (default 100); a fraction is allowed
//   SEED       an unsigned number (default: the fixed seed of the benchmarks)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/corpus.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(
            stderr,
            "usage: make-corpus hanzi|ascii|mostly-ascii|bad-pairs OUTPUT [MEGABYTES [SEED]]\n");
        return 2;
    }
    const auto kind = bench::corpus_kind(argv[1]);
    if (!kind) {
        std::fprintf(stderr, "make-corpus: unknown kind '%s'\n", argv[1]);
        return 2;
    }
    const double megabytes = argc > 3 ? std::strtod(argv[3], nullptr) : 100.0;
    if (!(megabytes > 0)) {
        std::fprintf(stderr, "make-corpus: bad size '%s'\n", argv[3]);
        return 2;
    }
    const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 0) : bench::default_seed;
    const auto size = static_cast<std::uint64_t>(megabytes * 1e6);

    const std::string temporary = std::string(argv[2]) + ".part";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        std::perror(temporary.c_str());
        return 1;
    }
    bool ok = true;
    bench::generate_corpus(*kind, seed, size, [&](const char* bytes, std::size_t count) {
        ok = ok && std::fwrite(bytes, 1, count, out) == count;
    });
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), argv[2]) != 0) {
        std::perror(argv[2]);
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
