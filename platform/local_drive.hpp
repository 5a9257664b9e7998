// Drive C: over the host's file system. Names ("C:\DIR\Name.ext", each component as typed)
// are found on the host under the spelling typed, the 8.3 form, or an entry whose whole name
// is one of the two in any case; a long host name is never reached by its 8.3 abbreviation.
// This is the only place that knows how qualified names map onto host paths.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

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

// The class of a host call's failure by its errno: one rule for the lookup of a name and for
// the calls on what it reaches.
Fault fault_of_errno(int error);

// The current directory as MS-DOS reports it: "HOME\USER", empty at the root. The host is
// asked once and the answer kept, since the program never changes its directory; whoever does
// change it (a test) calls forget_current_directory() afterwards.
Result<std::string> dos_current_directory();
void forget_current_directory();

// How the lookup opens a host directory to read its entries; tests put in one that fails.
using OpenDirectory = DIR* (*)(const char* path);

// The way to the current directory and above it is the host's own path. Below it each
// component is looked up in turn: by its spelling as typed, then by its 8.3 form, else by
// reading its directory. One that is absent gives path not found on the way; a last one is
// kept in its 8.3 form, for the open or create to decide. A directory that cannot be searched
// or read gives the class of that failure, except that where it can be searched a last
// component missing under both spellings is taken as absent (a file can still be created in
// a directory it cannot read).
HostName host_name(std::string_view qualified, OpenDirectory open_directory = ::opendir);

// The lookup keeps what it read of each directory for the rest of the run, on the grounds that
// only the run itself adds entries meanwhile: it tells the lookup of each file it creates.
void note_created(const std::string& path);
void forget_listings(); // for tests that count the directory reads

// The lookup of a name, keeping the answer for the name looked up just before. The run-time
// library asks about one name several times in a row (its identity, then its open, and for a
// new file its create and its open again); the kept answer is taken again then, instead of
// asking the host the same questions. Only another program could change the answer in
// between, and what the calls give then is what they would give had it done so a moment
// later. The services forget it at every read and write, and a lookup takes it only once.
class LastLookup {
  public:
    HostName look_up(std::string_view qualified);
    // A lookup that ran out of memory is not kept: the next one may find some.
    void keep(std::string_view qualified, HostName&& host);
    void forget() { kept_length_ = 0; }

  private:
    char kept_name_[256];
    std::size_t kept_length_ = 0; // 0: no lookup kept
    HostName kept_;
};

} // namespace platform
