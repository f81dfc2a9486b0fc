#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"
#include "ue_iostore/toc.hpp"

namespace ue_iostore {

// The header values that opening reads from the first 100 bytes of a `.utoc`.
struct TocHeader {
    std::uint64_t header_size = 0;
    std::uint64_t entry_count = 0;
    std::uint64_t block_count = 0;
    std::uint64_t block_entry_size = 0;
    std::uint64_t method_name_count = 0;
    std::uint64_t method_name_length = 0;
    std::uint64_t block_size = 0;
    std::uint64_t directory_index_size = 0;
    std::uint64_t container_id = 0;
    std::uint32_t seed_count = 0;
    std::uint64_t partition_size = 0;
    std::uint32_t overflow_count = 0;
    std::uint32_t partition_count = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
};

// One TOC entry as the reader keeps it; `chunks[k].toc_index` is k.
struct ChunkEntry {
    std::uint64_t toc_index = 0;
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint16_t index = 0;
    std::uint8_t chunk_type = 0;
    friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// An opened container. Never changed after opening and holds no open file, so several threads
// may read chunks from one `Container` at once.
struct Container {
    std::filesystem::path utoc_path;
    std::vector<std::string> method_names;  // "None" first, then the stored names
    std::vector<ChunkEntry> chunks;
    std::vector<CompressionBlock> blocks;
    std::string mount_point;
    std::unordered_map<std::string, std::uint32_t> files;  // path to TOC entry index
    std::uint64_t container_id = 0;
    std::uint64_t block_size = 0;
    std::uint64_t partition_size = 0;
    std::uint32_t partition_count = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
};

// Reads the whole `.utoc` at `utoc_path` and decodes it (see `decode_container`); a file that
// cannot be read is Io.
tl::expected<Container, IoStoreError> open_container(const std::filesystem::path& utoc_path);

// Decodes `.utoc` bytes already in memory as `open_container` does; `utoc_path` only names where
// the partitions lie. Fails with BadMagic, TocVersion, DirectoryIndexEncrypted, UnexpectedEnd
// when a section it reads lies past the end, or Invalid for a layout that cannot be read.
tl::expected<Container, IoStoreError> decode_container(const std::filesystem::path& utoc_path,
                                                       std::span<const std::uint8_t> utoc);

// Opens every `.utoc` directly in `folder` (extension exactly "utoc"), sorted by path; one that
// fails to open is left out. Fails with Io only when the folder cannot be listed.
tl::expected<std::vector<Container>, IoStoreError> open_containers_in_dir(
    const std::filesystem::path& folder);

// "{stem}.ucas" for partition 0 and "{stem}_s{N}.ucas" for partition N, the stem being the
// `.utoc` path without its extension.
std::filesystem::path partition_path(const std::filesystem::path& utoc_path,
                                     std::uint64_t partition);

// Where `read_chunk_from` finds the bytes of a container's partitions.
class PartitionSource {
  public:
    virtual ~PartitionSource() = default;
    // Fills `out` entirely from partition `partition` at `position`; Io when it cannot.
    virtual tl::expected<void, IoStoreError> read(std::uint64_t partition, std::uint64_t position,
                                                  std::span<std::uint8_t> out) = 0;
};

// Reads a chunk's bytes (its first `limit` bytes when a smaller limit is given) from the
// container's partition files, each opened at most once and closed before the call returns.
tl::expected<std::vector<std::uint8_t>, IoStoreError> read_chunk(
    const Container& container, const ChunkEntry& entry, std::optional<std::uint64_t> limit,
    std::span<const std::filesystem::path> oodle_hints);

// `read_chunk` with the partitions' bytes taken from `source`.
tl::expected<std::vector<std::uint8_t>, IoStoreError> read_chunk_from(
    PartitionSource& source, const Container& container, const ChunkEntry& entry,
    std::optional<std::uint64_t> limit, std::span<const std::filesystem::path> oodle_hints);

}  // namespace ue_iostore
