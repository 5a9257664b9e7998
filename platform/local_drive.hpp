// Drive C: over the host's file system. Names ("C:\DIR\Name.ext", each component as typed)
// are found on the host under the spelling typed, the 8.3 form, or an entry whose whole name
// is one of the two in any case; a long host name is never reached by its 8.3 abbreviation.
// The POSIX services map qualified names onto host paths here alone (the Win32 services
// have a mapping of their own).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services.hpp"

namespace platform {

inline constexpr std::uint8_t host_drive = 3; // C:

// What a qualified name reaches on the host.
struct HostName {
    enum class Kind { file, null_device, console } kind = Kind::file;
    std::string path;          // for a file: where it is, or where a new one goes
    Fault fault = Fault::none; // the name cannot be reached
    // What finding a file's last component told of it, so that it need not be asked again: no
    // entry of any spelling is there (`absent`), or the status of the entry of that exact
    // spelling, not followed if it is a symbolic link (`entry_known`).
    bool absent = false;
    bool entry_known = false;
    struct stat entry {};
};

// How the lookup opens a host directory to read its entries; tests put in one that fails.
using OpenDirectory = DIR* (*)(const char* path);

// How a component missing under both its spellings is looked for in any case: by asking the
// host for each of its case forms (only a to z fold, so there are 2 to the power of its
// letters), by reading its directory, or by whichever costs less for that component in that
// directory. All three find the same entry.
enum class CaseSearch : std::uint8_t { by_cost, probing, listing };

// What probing the case forms of a component found: the first existing form in byte order,
// or none; `complete` is false where the host refused a probe for another reason than
// absence, and only a listing can tell.
struct ProbedForms {
    bool complete = true;
    std::string found;
    struct stat status {};
};

// Drive C: of one run. It keeps what the run has asked the host: the current directory (the
// program never changes it; a test that does makes a new drive), the directories it has read,
// and the last lookup.
class LocalDrive {
  public:
    explicit LocalDrive(OpenDirectory open_directory = ::opendir,
                        CaseSearch search = CaseSearch::by_cost)
        : open_directory_(open_directory), search_(search) {}

    // The current directory as MS-DOS reports it: "HOME\USER", empty at the root.
    Result<std::string> dos_current_directory();

    // The way to the current directory and above it is the host's own path. Below it each
    // component is looked up in turn: by its spelling as typed, then by its 8.3 form, else in
    // any case. One that is absent gives path not found on the way; a last one is kept in its
    // 8.3 form, for the open or create to decide. A directory that cannot be searched or read
    // gives the class of that failure, except that where it can be searched a last component
    // missing in every case is taken as absent.
    HostName host_name(std::string_view qualified);

    // A directory read stays as read for the rest of the run, on the grounds that only the run
    // itself adds entries meanwhile: it tells the drive of each file it creates.
    void note_created(const std::string& path);

    // The lookup of a name, taking the answer kept for the name looked up just before. The
    // run-time library asks about one name several times in a row (its identity, then its
    // open, and for a new file its create); the kept answer is taken again then, instead of
    // asking the host the same questions. Only another program could change the answer in
    // between, and what the calls give then is what they would give had it done so a moment
    // later. The services forget it at every read and write, and a lookup takes it only once.
    HostName look_up(std::string_view qualified);
    // A lookup that ran out of memory is not kept: the next one may find some.
    void keep(std::string_view qualified, HostName&& host);
    void forget_last_lookup() { kept_length_ = 0; }

  private:
    struct Listing {
        std::string directory;
        std::vector<std::string> names;
    };

    const std::string& host_current_directory();
    std::string current_part(std::string_view& rest);
    void look_up_below(std::string_view rest, HostName& result);
    std::string find_entry(const std::string& directory, std::string_view typed,
                           const std::string& qualified, bool last, HostName& result);
    Listing* listing_of(const std::string& directory, int& error);
    bool listed(const std::string& directory) const;
    std::optional<ProbedForms> probe(const std::string& directory, std::string_view typed,
                                     const std::string& qualified, bool wanted);

    OpenDirectory open_directory_;
    CaseSearch search_;
    std::string current_directory_; // the host's spelling; empty before it has been asked for
    std::vector<Listing> listings_;
    char kept_name_[256];
    std::size_t kept_length_ = 0; // 0: no lookup kept
    HostName kept_;
};

} // namespace platform
