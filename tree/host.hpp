// What a run asks of the system beside its files and folders: one implementation for POSIX
// (tree/posix_host.cpp) and one for Windows (tree/win32_host.cpp), each with the program's
// entry, which hands the command line in UTF-8 to run().
#pragma once

#include <cstdio>
#include <string>

#include "tree/folder.hpp"

namespace tree {

int run(int argc, char** argv);

unsigned available_cpus();
bool stderr_is_terminal();

// --names in place: `name` in `folder` given `new_name`, never over another name. False with
// the reason in `error`.
bool rename_in_folder(int folder, const std::string& name, const std::string& new_name,
                      FileError& error);

// The character table's file, open for reading: -1 with errno set where it cannot be.
int open_table(const std::string& path);

// The report's file, created or emptied for writing (a name in UTF-8 on every host): null with
// errno set where it cannot be.
std::FILE* open_report(const std::string& path);

} // namespace tree
