#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"

namespace ue_iostore {

// The directory index of a container: its mount point and every file path (directory names from
// the root down, each followed by "/", then the file name) with the TOC entry index of its chunk.
struct DirectoryIndex {
    std::string mount_point;
    std::unordered_map<std::string, std::uint32_t> files;
};

// Reads a directory index. Running out of bytes is UnexpectedEnd (wanted: the size of the next
// item); a negative count, an index out of range, or links that do not form a tree with
// cycle-free file chains are Invalid. Bytes after the string table are ignored.
tl::expected<DirectoryIndex, IoStoreError> read_directory_index(
    std::span<const std::uint8_t> bytes);

// Builds the bytes of a directory index from (path, TOC entry index) pairs, in pair order. Paths
// are split at "/" with empty parts dropped; a path with no parts is skipped.
std::vector<std::uint8_t> build_directory_index(
    const std::string& mount_point,
    const std::vector<std::pair<std::string, std::uint32_t>>& files);

}  // namespace ue_iostore
