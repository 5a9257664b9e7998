// The lookup of qualified names on the host: what it finds, and why it finds nothing when a
// directory on the way cannot be read; probing the case forms of a name finds what reading
// its directory finds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/local_drive.hpp"
#include "platform/short_names.hpp"

namespace {

using platform::CaseSearch;
using platform::Fault;
using platform::HostName;

// The errno with which every directory fails to open in a test; 0 lets them open.
int planned_error = 0;
int openings = 0;

DIR* failing_open_directory(const char* path) {
    ++openings;
    if (planned_error == 0) return ::opendir(path);
    errno = planned_error;
    return nullptr;
}

// A scratch directory made the current one, holding d/e/x (lower case, so that finding any
// of them takes a search in another case) and D2/E/X (found by the exact spelling alone).
// Each test makes its drives after changing the directory: a drive asks for it once.
class LocalDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lookupXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        before_ = std::filesystem::current_path();
        std::filesystem::create_directories(scratch_ / "d" / "e");
        std::filesystem::create_directories(scratch_ / "D2" / "E");
        std::ofstream(scratch_ / "d" / "e" / "x") << "x";
        std::ofstream(scratch_ / "D2" / "E" / "X") << "x";
        std::filesystem::current_path(scratch_);
        const auto current = platform::LocalDrive().dos_current_directory();
        ASSERT_TRUE(current.ok());
        here_ = "C:\\" + current.value + "\\";
        planned_error = 0;
        openings = 0;
    }
    void TearDown() override {
        std::filesystem::current_path(before_);
        std::filesystem::remove_all(scratch_);
    }

    // A lookup on a drive that reads directories to find other cases, through
    // failing_open_directory; `drive` keeps its listings from one lookup to the next.
    HostName look_up(const std::string& below) { return listing_drive_.host_name(here_ + below); }
    HostName probe(const std::string& below) {
        return platform::LocalDrive(failing_open_directory, CaseSearch::probing)
            .host_name(here_ + below);
    }

    platform::LocalDrive listing_drive_{failing_open_directory, CaseSearch::listing};

    std::filesystem::path scratch_;
    std::filesystem::path before_;
    std::string here_; // the qualified current directory, with its backslash
};

TEST_F(LocalDrive, FindsEntriesWhateverTheirCase) {
    const HostName lower = look_up("D\\E\\X");
    EXPECT_EQ(lower.fault, Fault::none);
    EXPECT_EQ(lower.path, (scratch_ / "d" / "e" / "x").string());
    EXPECT_EQ(openings, 3);

    openings = 0;
    const HostName exact = look_up("D2\\E\\X");
    EXPECT_EQ(exact.fault, Fault::none);
    EXPECT_EQ(exact.path, (scratch_ / "D2" / "E" / "X").string());
    EXPECT_EQ(openings, 0) << "the exact spelling needs no directory read";

    const HostName probed = probe("D\\E\\X");
    EXPECT_EQ(probed.fault, Fault::none);
    EXPECT_EQ(probed.path, lower.path);
    EXPECT_EQ(openings, 0) << "the case forms probed, no directory read";
}

TEST_F(LocalDrive, AnUnreadableDirectoryGivesTheCauseOfItsFailure) {
    const struct {
        int error;
        Fault on_the_way; // looking up D\E\X fails at D
        Fault last;       // looking up NEW, missing from a directory that can be searched
    } cases[] = {
        {EIO, Fault::device_failure, Fault::device_failure},
        {ENOMEM, Fault::out_of_memory, Fault::out_of_memory},
        // A directory that may be searched but not read: the case forms are probed instead.
        {EACCES, Fault::none, Fault::none},
        {EPERM, Fault::none, Fault::none},
        {EMFILE, Fault::too_many_open_files, Fault::too_many_open_files},
        {ENFILE, Fault::too_many_open_files, Fault::too_many_open_files},
        {ENOENT, Fault::path_not_found, Fault::none},
        {ENOTDIR, Fault::path_not_found, Fault::path_not_found},
        {EINVAL, Fault::other, Fault::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        planned_error = c.error;
        listing_drive_ = platform::LocalDrive(failing_open_directory, CaseSearch::listing);
        EXPECT_EQ(look_up("D\\E\\X").fault, c.on_the_way);
        const HostName last = look_up("NEW");
        EXPECT_EQ(last.fault, c.last);
        // A last component that is just absent stands as typed, for a create to use.
        if (c.last == Fault::none) {
            EXPECT_EQ(last.path, (scratch_ / "NEW").string());
        }
    }
}

TEST_F(LocalDrive, AComponentThatIsNotThereIsAbsent) {
    // The directory reads succeed and find nothing: path not found on the way, and a last
    // component kept as typed.
    const HostName on_the_way = look_up("D\\NOPE\\X");
    EXPECT_EQ(on_the_way.fault, Fault::path_not_found);
    const HostName last = look_up("D\\E\\NOPE");
    EXPECT_EQ(last.fault, Fault::none);
    EXPECT_EQ(last.path, (scratch_ / "d" / "e" / "NOPE").string());
}

// Several entries that match a component regardless of case: the first in byte order, read
// or probed; an abbreviation of a long name matches none. Each directory is read once, and an
// entry the run creates is found afterwards.
TEST_F(LocalDrive, OfSeveralMatchesTheFirstInByteOrderIsFoundAndListingsAreKept) {
    std::filesystem::create_directories(scratch_ / "m");
    for (const char* name : {"abc.txt", "Abc.TXT", "ABC.txt", "abcdefghij", "ABCDEFGHIJ"})
        std::ofstream(scratch_ / "m" / name) << name;
    const struct {
        const char* component;
        const char* found; // nullptr: absent, standing in its 8.3 form
    } cases[] = {
        {"ABC.TXT", "ABC.txt"},
        {"Abcdefghij", "ABCDEFGHIJ"},
        {"ABCDEFGH.IJ", nullptr},
        {"ABC.TXT", "ABC.txt"}, // again, from the kept listing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        for (const HostName& host :
             {look_up(std::string("M\\") + c.component), probe(std::string("M\\") + c.component)}) {
            EXPECT_EQ(host.fault, Fault::none);
            EXPECT_EQ(host.absent, c.found == nullptr);
            EXPECT_EQ(host.path, (scratch_ / "m" / (c.found ? c.found : c.component)).string());
        }
    }
    EXPECT_EQ(openings, 2) << "the scratch directory and m, each read once";

    const std::string created = (scratch_ / "m" / "new.txt").string();
    std::ofstream(created) << "new";
    listing_drive_.note_created(created);
    const HostName host = look_up("M\\NEW.TXT");
    EXPECT_EQ(host.path, created);
    EXPECT_EQ(openings, 2);
}

// The spelling typed, then the 8.3 form, are looked for before any directory is read; an
// abbreviation never reaches a long name, in any case, on the way or at the end.
TEST_F(LocalDrive, TheSpellingTypedWinsAndAnAbbreviationIsNoName) {
    std::filesystem::create_directories(scratch_ / "Documents");
    for (const char* name : {"AllChar.txt", "INDEX.HTM", "index.html", "Documents/in"})
        std::ofstream(scratch_ / name) << name;
    const struct {
        const char* typed;
        const char* found; // nullptr: absent
        int openings;
    } cases[] = {
        {"AllChar.txt", "AllChar.txt", 0}, // as typed
        {"allchar.txt", "AllChar.txt", 1}, // another case: the directory is read
        {"index.html", "index.html", 0},
        {"INDEX.HTML", "INDEX.HTM", 0},  // exactly as qualified comes before a listing
        {"index.htm", "INDEX.HTM", 0},   // as qualified
        {"Index.Htmlx", "INDEX.HTM", 0}, // shortened, then as qualified
        {"documents/in", "Documents/in", 1},
        {"DOCUMENT.S/in", nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        openings = 0;
        listing_drive_ = platform::LocalDrive(failing_open_directory, CaseSearch::listing);
        const HostName host = look_up(c.typed);
        EXPECT_EQ(host.fault, c.found ? Fault::none : Fault::path_not_found);
        if (c.found) {
            EXPECT_EQ(host.path, (scratch_ / c.found).string());
        }
        EXPECT_EQ(openings, c.openings);
    }
    std::filesystem::remove(scratch_ / "INDEX.HTM");
    listing_drive_ = platform::LocalDrive(failing_open_directory, CaseSearch::listing);
    const HostName abbreviated = look_up("index.htm");
    EXPECT_TRUE(abbreviated.absent) << "index.html is no INDEX.HTM";
    EXPECT_EQ(abbreviated.path, (scratch_ / "INDEX.HTM").string());
    const HostName whole = look_up("INDEX.HTML");
    EXPECT_FALSE(whole.absent);
    EXPECT_EQ(whole.path, (scratch_ / "index.html").string());
}

// The way to the current directory and above it is the host's own, whatever else the names
// on it would match in another case, and a backslash in a host directory's name is no
// separator there.
TEST_F(LocalDrive, TheCurrentDirectoryAndTheWayAboveItAreTheHostsOwn) {
    for (const char* folder : {"Docs/sub", "DOCS", "a\\b/sub", "A"}) {
        SCOPED_TRACE(folder);
        std::filesystem::create_directories(scratch_ / folder);
        std::filesystem::current_path(scratch_ / folder);
        platform::LocalDrive drive(failing_open_directory);
        const auto current = drive.dos_current_directory();
        ASSERT_TRUE(current.ok());
        const std::string here = "C:\\" + current.value;
        if (std::string_view(folder).ends_with("sub")) {
            // ..\NOTES.TXT, as qualification gives it
            const std::string above = here.substr(0, here.rfind('\\') + 1) + "NOTES.TXT";
            const HostName host = drive.host_name(above);
            EXPECT_EQ(host.fault, Fault::none);
            EXPECT_EQ(
                host.path,
                (scratch_ / std::filesystem::path(folder).parent_path() / "NOTES.TXT").string());
        }
        const HostName here_host = drive.host_name(here + "\\X");
        EXPECT_EQ(here_host.path, (scratch_ / folder / "X").string());
    }
}

// What the lookup must find, as a model over the entries of one directory: the component as
// typed, else its 8.3 form, else the first in byte order of the entries equal to one of the
// two when a to z are taken as A to Z; with none, its 8.3 form, absent.
struct Expected {
    std::string name;
    bool absent = false;
};

std::string folded(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

Expected expected_entry(const std::vector<std::string>& entries, const std::string& typed) {
    const platform::ShortComponent form = platform::short_component(typed);
    const std::string qualified = form.kind == platform::ComponentKind::name ? form.text : typed;
    const auto has = [&](const std::string& name) {
        return std::find(entries.begin(), entries.end(), name) != entries.end();
    };
    if (has(typed)) return {typed};
    if (has(qualified)) return {qualified};
    const std::string* first = nullptr;
    for (const std::string& entry : entries)
        if ((folded(entry) == folded(typed) || folded(entry) == folded(qualified)) &&
            (first == nullptr || entry < *first))
            first = &entry;
    if (first != nullptr) return {*first};
    return {qualified, true};
}

// Random folders of several case variants of a few names (short, long with their 8.3 forms,
// Chinese in UTF-8 and in GB2312 bytes, one of many letters), with few or many other entries:
// every way of searching other cases finds what the model does, for names typed in any case,
// in their 8.3 forms and abbreviated.
TEST_F(LocalDrive, ProbingAndReadingFindWhatTheRuleFinds) {
    const std::vector<std::string> stems = {
        "in.txt",
        "a.b",
        "Makefile",
        "index.html",
        "abcdefghij",
        "read me.txt",
        "\xe4\xb8\xad\xe6\x96\x87.txt",
        "\xd6\xd0\xce\xc4" // NOLINT(bugprone-suspicious-missing-comma): ends the escape
        "a.txt",
        "x1",
        "longername.text",
        "abcdefghijklmnopqrstuvwxy",
    };
    std::mt19937 random(20261231);
    const auto variant = [&](const std::string& stem) {
        std::string text = stem;
        for (char& c : text)
            if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && random() % 2 != 0)
                c = static_cast<char>(c ^ 0x20);
        return text;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::filesystem::path folder = scratch_ / ("r" + std::to_string(round));
        std::filesystem::create_directory(folder);
        std::vector<std::string> entries;
        const auto add = [&](const std::string& name) {
            if (std::find(entries.begin(), entries.end(), name) != entries.end()) return;
            entries.push_back(name);
            std::ofstream(folder / name) << name;
        };
        for (const std::string& stem : stems) {
            const int variants = static_cast<int>(random() % 4); // 0 to 3 of them
            for (int i = 0; i < variants; ++i) add(variant(stem));
            // now and then its 8.3 form, in some case
            const platform::ShortComponent form = platform::short_component(stem);
            if (random() % 4 == 0) add(variant(form.text));
        }
        // A large folder in every other round, so that reading it costs more than probing.
        if (round % 2 != 0)
            for (int i = 0; i < 600; ++i) add("filler-entry-number-" + std::to_string(i));
        std::vector<std::string> typed;
        for (const std::string& stem : stems) {
            typed.push_back(folded(stem)); // as the command line gives it
            typed.push_back(variant(stem));
            typed.push_back(platform::short_component(stem).text);
            typed.push_back(variant(platform::short_component(stem).text));
            typed.push_back(variant(stem) + "x"); // another name, or abbreviated the same way
        }
        const std::string folder_name = "R" + std::to_string(round) + "\\";
        for (const CaseSearch search :
             {CaseSearch::by_cost, CaseSearch::probing, CaseSearch::listing}) {
            platform::LocalDrive drive(::opendir, search);
            for (const std::string& name : typed) {
                SCOPED_TRACE(name);
                SCOPED_TRACE(static_cast<int>(search));
                const Expected expected = expected_entry(entries, name);
                const HostName host = drive.host_name(here_ + folder_name + name);
                EXPECT_EQ(host.fault, Fault::none);
                EXPECT_EQ(host.absent, expected.absent);
                EXPECT_EQ(host.path, (folder / expected.name).string());
            }
        }
    }
}

} // namespace
