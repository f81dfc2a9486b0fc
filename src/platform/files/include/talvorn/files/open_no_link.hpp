#pragma once

// The open of an entry that a link must never redirect, shared by the platform layer's file code
// (new files, lock files, held folders). Its flags are the operating system's, so only
// src/platform calls it.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace talvorn::files {

// Opens the entry at `path` with the open(2) flags `flags`, to which O_NOFOLLOW and O_CLOEXEC
// are added: a symbolic link at the path is refused, never followed ("Too many levels of symbolic
// links (os error 40)"; with O_DIRECTORY, "Not a directory (os error 20)"), and the descriptor is
// not inherited by a started program. `mode` is the permissions of a file that the flags create
// (before the umask). Answers the descriptor, which the caller closes, or the I/O error text.
tl::expected<int, std::string> open_no_link(
    const std::filesystem::path& path, int flags,
    std::filesystem::perms mode = std::filesystem::perms::none);

}  // namespace talvorn::files
