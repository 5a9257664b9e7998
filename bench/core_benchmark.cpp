// Throughput of the conversion, in bytes of input per second, on the seeded corpora:
//   Core/<kind>         the conversion loop over in-memory input and output: table lookup,
//                       markers, writing into a 512-byte output buffer;
//   CoreFromCells/<kind>, CorePairTableOnly/hanzi
//                       the same loop finding every cell one way all along: in the cells
//                       themselves, or in the pair table alone;
//   RuntimePath/<kind>  the same loop through the run-time library's numbered files (End-of-file
//                       test, one-byte read, output statements), over in-memory services, so
//                       the per-byte path is timed without the system's read and write calls;
//   Walk/<kind>         the steps of the loop alone (end test, read, the choice between a copied
//                       byte, a cell and a marker) with no table and no output: a floor under
//                       the cost of any loop that takes the input one byte per step;
//   Start/...           loading AllChar.txt and deriving the fast path's tables, in
//                       microseconds per run.
// The Core and RuntimePath loops derive their tables as the program does: the pair table after
// 128 KiB, the turn table after a megabyte.
// The table is the real AllChar.txt (copied beside this program by the build), loaded by the
// converter's own loader. The corpus size comes from BENCH_MB (megabytes of 1,000,000 bytes;
// default 100); the corpora are those of make-corpus with the same seed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/corpus.hpp"
#include "bench/memory_adapters.hpp"
#include "converter/character_table.hpp"
#include "converter/run_conversion.hpp"
#include "runtime/runtime.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Files in memory: names ending in a known last component are served from their strings;
// output is counted, and kept only when asked.
class MemoryServices final : public platform::Services {
  public:
    std::map<std::string, const std::string*> sources; // last component -> content
    std::vector<std::uint8_t>* kept = nullptr;
    std::uint64_t written = 0;

    std::string command_tail() override { return {}; }
    bool stdout_is_console() override { return false; }
    bool stdin_is_console() override { return false; }
    void ignore_keyboard_interrupts() override {}
    void restore_break_checking() override {}
    void write_console(std::span<const std::uint8_t> bytes) override {
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    }
    void pause() override {}
    void discard_keyboard_input() override {}
    void wait_for_key() override {}
    void* allocate(std::size_t bytes) override { return std::malloc(bytes); }
    void release(void* block) override { std::free(block); }
    std::uint8_t current_drive() override { return 3; }
    platform::Result<platform::Done> free_space(std::uint8_t) override { return {}; }
    platform::Result<std::string> current_directory(std::uint8_t) override {
        return {std::string{"BENCH"}};
    }
    platform::Result<platform::Handle> open(std::string_view qualified,
                                            platform::Access access) override {
        if (access == platform::Access::write) return {output_handle};
        const auto found = sources.find(std::string(qualified.substr(qualified.rfind('\\') + 1)));
        if (found == sources.end())
            return platform::failure<platform::Handle>(platform::Fault::file_not_found);
        const platform::Handle handle = next_handle_++;
        readers_[handle] = Reader{found->second, 0};
        return {handle};
    }
    platform::Result<platform::Handle> create(std::string_view) override { return {output_handle}; }
    platform::Result<platform::Handle> open_device(platform::NamedDevice,
                                                   platform::Access) override {
        return platform::failure<platform::Handle>(platform::Fault::no_such_unit);
    }
    platform::Result<platform::Done> close(platform::Handle handle) override {
        readers_.erase(handle);
        return {};
    }
    platform::Result<std::size_t> serve_read(platform::Handle handle,
                                             std::span<std::uint8_t> into) override {
        Reader& reader = readers_.at(handle);
        const std::size_t count = std::min(into.size(), reader.content->size() - reader.position);
        std::memcpy(into.data(), reader.content->data() + reader.position, count);
        reader.position += count;
        return {count};
    }
    platform::Result<std::size_t> serve_write(platform::Handle,
                                              std::span<const std::uint8_t> bytes) override {
        if (kept != nullptr) kept->insert(kept->end(), bytes.begin(), bytes.end());
        written += bytes.size();
        benchmark::DoNotOptimize(bytes.data());
        return {bytes.size()};
    }
    platform::Result<platform::DeviceInfo> device_info(platform::Handle) override {
        return {platform::DeviceInfo{}};
    }
    platform::Result<platform::Done> set_raw(platform::Handle) override { return {}; }
    platform::Result<platform::Done> lock(platform::Handle, platform::Access) override {
        return {};
    }
    platform::FileIdentity identity(std::string_view) override { return {}; }
    platform::FileIdentity identity(platform::Handle) override { return {}; }

  private:
    static constexpr platform::Handle output_handle = 100;
    struct Reader {
        const std::string* content;
        std::size_t position;
    };
    std::map<platform::Handle, Reader> readers_;
    platform::Handle next_handle_ = 5;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 8838 cells as the converter loads them from AllChar.txt.
const std::vector<std::uint8_t>& table_cells() {
    static const std::vector<std::uint8_t> cells = [] {
        const std::string file =
            read_file(std::filesystem::canonical("/proc/self/exe").parent_path() / "AllChar.txt");
        MemoryServices services;
        services.sources["AllChar.txt"] = &file;
        runtime::Runtime runtime(services);
        converter::CharacterTable table(runtime);
        table.load();
        return std::vector<std::uint8_t>(table.cell(0),
                                         table.cell(0) + core::cell_count * core::cell_width);
    }();
    return cells;
}

double corpus_megabytes() {
    const char* text = std::getenv("BENCH_MB");
    const double megabytes = text != nullptr ? std::strtod(text, nullptr) : 100.0;
    return megabytes > 0 ? megabytes : 100.0;
}

const std::string& corpus(bench::CorpusKind kind) {
    static std::map<bench::CorpusKind, std::string> corpora;
    auto found = corpora.find(kind);
    if (found == corpora.end()) {
        const auto size = static_cast<std::uint64_t>(corpus_megabytes() * 1e6);
        found = corpora.emplace(kind, bench::corpus_text(kind, bench::default_seed, size)).first;
    }
    return found->second;
}

// Flattened as the converter's own loop is, so the adapters' fields stay in registers.
// `after`: the tables derived as the converter has them, or at other points, for the speed of
// each way of finding a cell.
template <std::size_t room = 512>
[[gnu::flatten]] std::uint64_t convert_in_memory(Bytes input, std::vector<std::uint8_t>* kept,
                                                 core::TablesAfter after = {}) {
    bench::MemoryInput in(input);
    bench::MemoryOutput<room> out(kept);
    core::convert_stream(in, out, table_cells().data(), after);
    out.finish();
    return out.written();
}

std::uint64_t convert_through_runtime(const std::string& input, std::vector<std::uint8_t>* kept) {
    MemoryServices services;
    services.sources["INPUT"] = &input;
    services.kept = kept;
    runtime::Runtime runtime(services);
    runtime.open("INPUT", runtime::Mode::input, runtime::record_length_absent, 1);
    runtime.open("OUTPUT", runtime::Mode::output, runtime::record_length_absent, 2);
    converter::CharacterTable table(runtime);
    std::memcpy(table.cells(), table_cells().data(), table_cells().size());
    converter::run_conversion(runtime, table);
    runtime.close_all();
    return services.written;
}

// The two ways must give the same bytes, or the in-memory figure means nothing.
bool same_output(const std::string& input) {
    const std::string head = input.substr(0, 1 << 20);
    std::vector<std::uint8_t> memory, numbered;
    convert_in_memory(bytes_of(head), &memory);
    convert_through_runtime(head, &numbered);
    return memory == numbered;
}

// The per-byte steps without their work: one branch on the kind of byte per step, as the loop
// makes it; the count of bytes that the items would hold is kept so nothing is optimized out.
[[gnu::flatten]] std::uint64_t walk(Bytes input) {
    std::uint64_t written = 0;
    bench::MemoryInput in(input);
    while (!in.end_of_file()) {
        const std::uint8_t lead = in.read_byte();
        if (lead < 0x80) {
            written += 1;
            continue;
        }
        if (in.end_of_file()) break;
        const std::uint8_t trail = in.read_byte();
        if (trail < 0x80)
            written += 1;
        else if (core::in_code_range(lead) && core::in_code_range(trail))
            written += 3;
        else
            written += 6;
    }
    return written;
}

void Core(benchmark::State& state, bench::CorpusKind kind) {
    const std::string& input = corpus(kind);
    if (!same_output(input)) {
        state.SkipWithError("the in-memory output differs from the run-time library's");
        return;
    }
    std::uint64_t written = 0;
    for (auto _ : state) written = convert_in_memory(bytes_of(input), nullptr);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    state.counters["out/in"] = static_cast<double>(written) / static_cast<double>(input.size());
}

// The same into a room of 256 KiB, as the program's loop writes into the services' gathered
// output of a disk file.
constexpr std::size_t gathered_room = 256 * 1024;
void CoreGathered(benchmark::State& state, bench::CorpusKind kind) {
    const std::string& input = corpus(kind);
    std::vector<std::uint8_t> gathered, buffered;
    convert_in_memory<gathered_room>(bytes_of(input.substr(0, 1 << 20)), &gathered);
    convert_in_memory(bytes_of(input.substr(0, 1 << 20)), &buffered);
    if (gathered != buffered) {
        state.SkipWithError("the output through the larger room differs");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(convert_in_memory<gathered_room>(bytes_of(input), nullptr));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// The fast path on one way of finding a cell all along: the cells themselves (the first
// 128 KiB of every conversion) or the pair table alone (up to a megabyte).
void CoreWith(benchmark::State& state, bench::CorpusKind kind, core::TablesAfter after) {
    const std::string& input = corpus(kind);
    std::vector<std::uint8_t> this_way, as_the_program;
    convert_in_memory(bytes_of(input.substr(0, 1 << 20)), &this_way, after);
    convert_in_memory(bytes_of(input.substr(0, 1 << 20)), &as_the_program);
    if (this_way != as_the_program) {
        state.SkipWithError("this way of finding a cell gives other bytes than the program's");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(convert_in_memory(bytes_of(input), nullptr, after));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
constexpr std::size_t never = ~std::size_t{0};
constexpr core::TablesAfter cells_only{never, never};
constexpr core::TablesAfter pair_table_only{0, never};

void RuntimePath(benchmark::State& state, bench::CorpusKind kind) {
    const std::string& input = corpus(kind);
    for (auto _ : state) benchmark::DoNotOptimize(convert_through_runtime(input, nullptr));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void Walk(benchmark::State& state, bench::CorpusKind kind) {
    const std::string& input = corpus(kind);
    for (auto _ : state) benchmark::DoNotOptimize(walk(bytes_of(input)));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// The start of a run: loading AllChar.txt (from memory, through the run-time library's reading
// of file number 1) and deriving the fast path's tables from the cells.
void StartLoadTable(benchmark::State& state) {
    static const std::string file =
        read_file(std::filesystem::canonical("/proc/self/exe").parent_path() / "AllChar.txt");
    for (auto _ : state) {
        MemoryServices services;
        services.sources["AllChar.txt"] = &file;
        runtime::Runtime runtime(services);
        converter::CharacterTable table(runtime);
        table.load();
        benchmark::DoNotOptimize(table.cell(0));
    }
}

void StartDerivePairTable(benchmark::State& state) {
    for (auto _ : state) {
        const auto pairs = core::PairTable::derive(table_cells().data());
        benchmark::DoNotOptimize(pairs.get());
    }
}

void StartDeriveTurnTable(benchmark::State& state) {
    for (auto _ : state) {
        const auto turns = core::TurnTable::derive(table_cells().data());
        benchmark::DoNotOptimize(turns.get());
    }
}

} // namespace

BENCHMARK(StartLoadTable)->Name("Start/load_table")->Unit(benchmark::kMicrosecond);
// Derived only once a conversion has taken a megabyte.
BENCHMARK(StartDerivePairTable)->Name("Start/derive_pair_table")->Unit(benchmark::kMicrosecond);
BENCHMARK(StartDeriveTurnTable)->Name("Start/derive_turn_table")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Core, hanzi, bench::CorpusKind::hanzi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Core, ascii, bench::CorpusKind::ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Core, mostly_ascii, bench::CorpusKind::mostly_ascii)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Core, bad_pairs, bench::CorpusKind::bad_pairs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CoreGathered, hanzi, bench::CorpusKind::hanzi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CoreGathered, ascii, bench::CorpusKind::ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CoreGathered, mostly_ascii, bench::CorpusKind::mostly_ascii)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CoreWith, cells / hanzi, bench::CorpusKind::hanzi, cells_only)
    ->Name("CoreFromCells/hanzi")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CoreWith, cells / mostly_ascii, bench::CorpusKind::mostly_ascii, cells_only)
    ->Name("CoreFromCells/mostly_ascii")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CoreWith, pairs / hanzi, bench::CorpusKind::hanzi, pair_table_only)
    ->Name("CorePairTableOnly/hanzi")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RuntimePath, hanzi, bench::CorpusKind::hanzi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RuntimePath, ascii, bench::CorpusKind::ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RuntimePath, mostly_ascii, bench::CorpusKind::mostly_ascii)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RuntimePath, bad_pairs, bench::CorpusKind::bad_pairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Walk, hanzi, bench::CorpusKind::hanzi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Walk, ascii, bench::CorpusKind::ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Walk, mostly_ascii, bench::CorpusKind::mostly_ascii)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Walk, bad_pairs, bench::CorpusKind::bad_pairs)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
