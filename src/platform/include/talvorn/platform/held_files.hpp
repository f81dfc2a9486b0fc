#pragma once

// Files that the running game holds.
//
// Windows keeps the files a program has open under share modes: while the game runs, its
// containers can be neither deleted nor replaced, and the launcher's changes to the pak folder
// fail instead of pulling files from under the game. A Windows program under Wine keeps those
// modes inside wineserver, where Linux cannot see them; Linux would delete and rewrite the
// containers of a running game, which goes on reading the deleted ones while its next start sees
// another set. So here a file of the game's folder counts as held exactly while a game process
// runs. The held test is passed in by the caller: the game layer knows the game's process names.
// Advisory locks (flock) are the launcher's own locks only; the game never takes them.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/platform/process.hpp"

namespace talvorn::platform {

// Answers whether the game holds its files now (whether a game process runs).
using HeldTest = std::function<bool()>;

// The error text of an operation on a held file: "Device or resource busy (os error 16)".
std::string held_file_text();

// Deletes a folder entry unless the game holds it: while `held` answers true nothing is deleted
// and the held-file text is answered. A link is deleted itself, never followed. Other errors: the
// I/O error text of the failed deletion (a folder at the path, a missing entry).
tl::expected<void, std::string> remove_unless_held(const std::filesystem::path& path,
                                                   const HeldTest& held);

// Whether a file may be replaced: the held-file text while `held` answers true; otherwise the file
// is opened for writing without creating or truncating it and closed again, its content
// untouched. Errors: the I/O error text of that open (a missing file, a folder at the path).
tl::expected<void, std::string> check_not_held(const std::filesystem::path& path,
                                               const HeldTest& held);

using ProcessList = std::function<std::vector<ProcessEntry>()>;

// The process list that the launcher's held test reads: the machine's (`list_processes`) unless
// another has been set.
std::vector<ProcessEntry> held_test_processes();

// Sets the list that `held_test_processes` reads, for the whole process, and answers the one set
// before (an empty function stands for the machine's list). For tests, which start processes
// under the game's names: those of a test running beside another must not count as its game.
ProcessList set_held_test_processes(ProcessList list);

}  // namespace talvorn::platform
