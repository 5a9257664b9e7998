/*
 * Describes the command line to CLI11, which writes the values straight into the caller's Options,
 * so an option that is not given keeps the value it came with. Parsing ends in one of two ways: no
 * value means the run goes on with the filled Options, a number is the exit status to end with at
 * once. Help and version texts go to stdout with status 0, and a wrong command line goes to stderr
 * with status 2. How many paths were given is not judged here.
 */
#include "tree/options.hpp"

#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "tree/version.hpp"

namespace tree {

namespace {

const char* const description =
    "Converts GB2312 text files to UTF-8: SOURCE, a file or a folder, into DEST at the same\n"
    "relative paths, or each SOURCE in its own place. Every file comes out byte for byte as\n"
    "gb2utf8 converts it. Files that are UTF-8 text, binary or text in another encoding are\n"
    "copied unchanged (with --in-place, left alone).";

// The help begins with the usage lines, the two forms of the command, and the description under
// them; the paths get no line of their own, as the usage names them.
class HelpFormat : public CLI::Formatter {
  public:
    // Empty because make_usage already prints the description; otherwise the help would show it
    // twice.
    std::string make_description(const CLI::App*) const override { return ""; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        return "Usage: gb2utf8-tree [OPTION]... SOURCE DEST\n"
               "       gb2utf8-tree [OPTION]... --in-place SOURCE...\n\n" +
               app->get_description() + "\n";
    }
    std::string make_positionals(const CLI::App*) const override { return ""; }
};

} // namespace

std::optional<int> parse_options(int argc, char** argv, Options& options) {
    CLI::App app{description, std::string(program_name)};
    app.formatter(std::make_shared<HelpFormat>());
    app.set_version_flag("--version", std::string(program_name) + " " + std::string(version));
    // The range is checked only when the option is given, so the initial 0 survives as "not
    // given", while -j 0 is refused. The validator's empty description keeps the range out of the
    // help, which then shows just N.
    app.add_option("-j,--jobs", options.jobs, "files converted at once (default: the CPUs)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u).description(""));
    // A vector option would by default go on taking the arguments after it: in --include '*.txt'
    // texts, the folder would become a second glob. With allow_extra_args(false) each --include
    // takes one value, and take_all keeps the values of all repeats. --exclude works the same way.
    app.add_option("--include", options.includes,
                   "convert only files whose base name matches GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--exclude", options.excludes,
                   "leave out files and folders whose base name matches GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--report", options.report, "write a JSON line for every file to FILE")
        ->type_name("FILE");
    app.add_option("--table", options.table,
                   "the character table (default: the installed one, then ./AllChar.txt)")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", options.quiet, "no progress line");
    app.add_flag("--in-place", options.in_place, "replace each SOURCE file by its conversion");
    app.add_flag("--all", options.all, "convert every regular file as GB2312 text");
    app.add_flag("-n,--dry-run", options.dry_run,
                 "classify every file and write nothing: its status and path on stdout");
    app.add_flag("--strict", options.strict, "exit with 3 when a file was converted with errors");
    app.add_flag("--names", options.names,
                 "give names that are no UTF-8 in UTF-8, read in the\n"
                 "--from encoding (CP936 for gb2312)");
    // The transform runs before CLI11 converts the text to the enum, so it can replace a name by
    // its number. A string it returns is the error message, and an empty one means the value is
    // accepted.
    app.add_option("--from", options.from,
                   "gb2312 (the default, the table alone), gbk (also\n"
                   "CP936's pairs) or gb18030 (also its four-byte sequences)")
        ->type_name("ENCODING")
        ->transform(CLI::Validator(
            [](std::string& value) -> std::string {
                static const std::map<std::string, SourceEncoding> names{
                    {"gb2312", SourceEncoding::gb2312},
                    {"gbk", SourceEncoding::gbk},
                    {"gb18030", SourceEncoding::gb18030}};
                // Lowered in a copy, so that the error message can quote the value as it was
                // typed.
                std::string name = value;
                for (char& c : name)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                const auto found = names.find(name);
                if (found == names.end()) return "gb2312, gbk or gb18030, not " + value;
                // For example, GBK is lowered to gbk, found as the second enumerator and passed on
                // as "1".
                value = std::to_string(static_cast<int>(found->second)); // read as the enum
                return {};
            },
            ""));
    // How many paths the form takes is checked by the program, which names what is missing.
    app.add_option("PATHS", options.paths, "SOURCE DEST, or with --in-place SOURCE...");
    app.footer("Examples:\n"
               "  gb2utf8-tree old-texts new-texts    every file under old-texts, to the same\n"
               "                                      path under new-texts\n"
               "  gb2utf8-tree --in-place --include '*.txt' texts\n"
               "                                      every .txt file under texts replaced by\n"
               "                                      its conversion\n\n"
               "Exit status: 0 when every file was converted or left as it is, 1 when any file\n"
               "failed, 2 for a wrong command line, 3 with --strict when a file was converted\n"
               "with errors. See gb2utf8-tree(1).");
    // CLI11 reports help and version as exceptions derived from ParseError, so their handlers must
    // stand before the general one; after it, --help would end as a usage error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return status_success;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << "\n";
        return status_success;
    } catch (const CLI::ParseError& error) {
        std::cerr << program_name << ": " << error.what() << "\nTry '" << program_name
                  << " --help' for more information.\n";
        return status_usage;
    }

    return std::nullopt;
}

} // namespace tree
