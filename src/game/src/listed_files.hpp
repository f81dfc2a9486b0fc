#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvorn::game {

// One regular file found below a folder: its path relative to that folder (names joined with
// "/", non-UTF-8 bytes as U+FFFD) and its size as the listing reports it.
struct ListedFile {
    std::string path;
    std::uint64_t size = 0;
};

// Which files to list, by their relative path; the others are passed over before their size is
// asked for.
using FileFilter = bool (*)(std::string_view relative_path);

// Appends every regular file below `folder` that the filter accepts (all when it is null), depth
// first in the order the system lists each folder, each path prefixed with `prefix`. Subfolders
// are entered; symbolic links are neither followed nor listed; a folder or entry that cannot be
// read is skipped. Opens no file.
void list_files_recursive(const std::filesystem::path& folder, const std::string& prefix,
                          std::vector<ListedFile>& out, FileFilter filter = nullptr);

// The folder's path with the root's components removed from its start (the whole path when it
// does not start with the root), as text with every "\" turned into "/":
// "Duvivorar/Content/Paks" for the pak folder.
std::string relative_display_path(const std::filesystem::path& root,
                                  const std::filesystem::path& folder);

}  // namespace talvorn::game
