// make-allchar: writes the character table file AllChar.txt that gb2utf8 loads at start-up.
//
// Line k (k = 0 .. 8835) of the table holds the UTF-8 bytes of the character at the two-byte
// code with lead byte 0xA1 + k / 94 and trail byte 0xA1 + k % 94, followed by CR LF. The
// characters come from iconv(3), decoding each pair from a charset (GB18030 by default).
//
// usage: make-allchar [-o PATH] [CHARSET]
//
// Exit status: 0 when the table was written, 1 on any error (unknown charset, a character that
// does not fit a table line, a failed write), 2 on bad arguments.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr std::string_view program_name = "make-allchar";
constexpr std::string_view default_charset = "GB18030";

constexpr int first_byte = 0xA1;
constexpr int last_byte = 0xFE;
constexpr int row_length = last_byte - first_byte + 1;
constexpr int position_count = row_length * row_length;
// The converter keeps the first 3 bytes of a line and strips trailing blanks on output.
constexpr std::size_t cell_width = 3;
constexpr std::string_view line_end = "\r\n";
// How many positions that do not fit a line are named before the count of the rest.
constexpr int max_positions_reported = 10;

constexpr int exit_ok = 0;
constexpr int exit_error = 1;
constexpr int exit_usage = 2;

// A message that cannot be written has nowhere else to go: what fprintf gives is not looked at.
void print_usage(std::FILE* to) {
    (void)std::fprintf(to,
                 "usage: %s [-o PATH] [CHARSET]\n"
                 "\n"
                 "Writes the gb2utf8 character table (AllChar.txt) to standard output, or to\n"
                 "PATH with -o (through a temporary file in the same directory, renamed into\n"
                 "place only when complete).\n"
                 "\n"
                 "Line k (k = 0..8835) holds the UTF-8 form of the two bytes 0xA1 + k/94,\n"
                 "0xA1 + k%%94 decoded from CHARSET (default %s), then CR LF. A pair\n"
                 "that CHARSET does not decode gives an empty line; a character longer than\n"
                 "3 bytes of UTF-8 is an error.\n"
                 "\n"
                 "Exit status: 0 done, 1 error, 2 bad arguments.\n",
                 program_name.data(), default_charset.data());
}

void report(const std::string& message) {
    (void)std::fprintf(stderr, "%s: %s\n", program_name.data(), message.c_str());
}

std::string errno_text(int error) {
    return std::strerror(error);
}

std::string hex_pair(int lead, int trail) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "%02X%02X", static_cast<unsigned>(lead), // fits
                  static_cast<unsigned>(trail));
    return text;
}

struct Options {
    std::string charset{default_charset};
    std::optional<std::string> output;
    bool help = false;
};

// Returns nothing when the arguments are bad (after reporting why).
std::optional<Options> parse_arguments(int argc, char** argv) {
    Options options;
    bool have_charset = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            options.help = true;
        } else if (!options_done && arg == "-o") {
            if (options.output) {
                report("-o given twice");
                return std::nullopt;
            }
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                report("-o needs a path");
                return std::nullopt;
            }
            options.output = argv[++i];
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            report("unknown option '" + std::string(arg) + "'");
            return std::nullopt;
        } else {
            if (have_charset) {
                report("more than one charset given");
                return std::nullopt;
            }
            if (arg.empty()) {
                report("empty charset name");
                return std::nullopt;
            }
            options.charset = arg;
            have_charset = true;
        }
    }
    return options;
}

// One iconv conversion descriptor, closed when it goes out of scope.
class Decoder {
  public:
    explicit Decoder(const std::string& charset)
        : cd_(iconv_open("UTF-8", charset.c_str())), open_error_(errno) {}
    ~Decoder() {
        if (is_open()) iconv_close(cd_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool is_open() const { return cd_ != invalid(); }
    int open_error() const { return open_error_; }

    enum class Status { decoded, undecodable, failed };
    struct Result {
        Status status;
        std::string bytes; // the UTF-8 bytes when decoded
        int error;         // errno when failed
    };

    // Decodes one two-byte code on its own, from the initial shift state.
    Result decode(int lead, int trail) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char input[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        char output[64];
        char* in = input;
        std::size_t in_left = sizeof input;
        char* out = output;
        std::size_t out_left = sizeof output;
        if (iconv(cd_, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) {
            const int error = errno;
            if (error == EILSEQ || error == EINVAL) return {Status::undecodable, {}, 0};
            return {Status::failed, {}, error};
        }
        // Return to the initial state, which may add bytes for a stateful charset.
        if (iconv(cd_, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1))
            return {Status::failed, {}, errno};
        return {Status::decoded, std::string(output, out), 0};
    }

  private:
    // iconv's own value for a failed open.
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); } // NOLINT(performance-no-int-to-ptr)
    iconv_t cd_;
    int open_error_;
};

// Why the converter could not reproduce these bytes from a table line, or nothing if it can.
std::optional<std::string> unstorable(std::string_view bytes) {
    if (bytes.size() > cell_width)
        return std::to_string(bytes.size()) + " bytes of UTF-8; a table line holds at most " +
               std::to_string(cell_width);
    // A CR would end the line early, 0x1A would end the file, zero bytes are dropped on
    // loading and trailing blanks are stripped on output.
    for (const char c : bytes) {
        if (c == '\r' || c == '\x1a' || c == '\0')
            return "a byte (CR, 0x1A or NUL) that a table line cannot hold";
    }
    if (!bytes.empty() && bytes.back() == ' ')
        return "a trailing blank, which the converter strips";
    return std::nullopt;
}

// Builds the whole table in memory; returns nothing after reporting an error.
std::optional<std::string> build_table(const std::string& charset) {
    Decoder decoder(charset);
    if (!decoder.is_open()) {
        const int error = decoder.open_error();
        if (error == EINVAL)
            report("conversion from charset '" + charset + "' to UTF-8 is not available");
        else
            report("cannot convert from '" + charset + "': " + errno_text(error));
        return std::nullopt;
    }
    std::string table;
    table.reserve(position_count * (cell_width + line_end.size()));
    int unstorable_count = 0;
    for (int k = 0; k < position_count; ++k) {
        const int lead = first_byte + k / row_length;
        const int trail = first_byte + k % row_length;
        const Decoder::Result result = decoder.decode(lead, trail);
        if (result.status == Decoder::Status::failed) {
            report(hex_pair(lead, trail) + ": iconv failed: " + errno_text(result.error));
            return std::nullopt;
        }
        if (const auto why = unstorable(result.bytes)) {
            if (++unstorable_count <= max_positions_reported)
                report(hex_pair(lead, trail) + " decodes from " + charset + " to " + *why);
            continue;
        }
        table += result.bytes;
        table += line_end;
    }
    if (unstorable_count > 0) {
        if (unstorable_count > max_positions_reported)
            report("... " + std::to_string(unstorable_count - max_positions_reported) +
                   " more such positions");
        report("no table written: " + std::to_string(unstorable_count) +
               " positions do not fit a table line");
        return std::nullopt;
    }
    return table;
}

bool write_all(std::FILE* file, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
           std::fflush(file) == 0;
}

bool write_to_stdout(std::string_view table) {
    errno = 0;
    const bool written = write_all(stdout, table);
    int error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (written && !closed) error = errno;
    if (written && closed) return true;
    report("cannot write standard output" + (error != 0 ? ": " + errno_text(error) : ""));
    return false;
}

// A path that is not a regular file (a device, a pipe) is written in place: there is nothing
// to rename over it.
bool write_in_place(const std::string& path, std::string_view table) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        report("cannot open " + path + ": " + errno_text(errno));
        return false;
    }
    errno = 0;
    const bool written = write_all(file, table);
    int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && !closed) error = errno;
    if (written && closed) return true;
    report("cannot write " + path + (error != 0 ? ": " + errno_text(error) : ""));
    return false;
}

// Writes a regular file through a temporary file beside it, so that PATH holds either its old
// content or the complete table, never a part.
bool write_replacing(std::string target, std::string_view table) {
    struct stat info {};
    // Replace the file a symbolic link points to, not the link.
    if (lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    mode_t mode;
    if (stat(target.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }

    std::string temp = target + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        report("cannot create a temporary file beside " + target + ": " + errno_text(errno));
        return false;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        report("cannot open " + temp + ": " + errno_text(errno));
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    errno = 0;
    bool ok = write_all(file, table) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temp.c_str(), target.c_str()) != 0) {
        report("cannot rename " + temp + " to " + target + ": " + errno_text(errno));
        unlink(temp.c_str());
        return false;
    }
    if (!ok) {
        report("cannot write " + temp + (error != 0 ? ": " + errno_text(error) : ""));
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool write_to_path(const std::string& path, std::string_view table) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return write_in_place(path, table);
    return write_replacing(path, table);
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse_arguments(argc, argv);
    if (!options) {
        print_usage(stderr);
        return exit_usage;
    }
    if (options->help) {
        print_usage(stdout);
        return std::fflush(stdout) == 0 ? exit_ok : exit_error;
    }
    const std::optional<std::string> table = build_table(options->charset);
    if (!table) return exit_error;
    const bool written =
        options->output ? write_to_path(*options->output, *table) : write_to_stdout(*table);
    return written ? exit_ok : exit_error;
}
