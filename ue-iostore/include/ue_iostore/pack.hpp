#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"
#include "ue_iostore/toc.hpp"

namespace ue_iostore {

// One chunk handed to the packer; `label` is the caller's and is not read.
struct PackChunk {
    std::vector<std::uint8_t> data;
    std::string label;
    ChunkId chunk_id;
};

// The directory index of a packed container: (path, position in the chunk list) pairs.
struct DirectoryIndexSpec {
    std::string mount_point;
    std::vector<std::pair<std::string, std::size_t>> files;
};

struct PackedContainer {
    std::vector<std::uint8_t> utoc;
    std::vector<std::uint8_t> ucas;
};

// Packs the chunks into a container with stored blocks, taking the header values it does not
// compute from `template_toc`; the fixed directory index with mount point "/" and no files.
tl::expected<PackedContainer, IoStoreError> pack_container(const Toc& template_toc,
                                                           std::uint64_t container_id,
                                                           const std::vector<PackChunk>& chunks);

// `pack_container` with an optional directory index. Fails with Invalid, before any work, when
// the template's block size is 0 or does not fit a block entry's 24-bit size fields, its block
// entry size is below 12, or its version has no seed table (below 4) or no overflow section
// (below 5) when the index needs one; and when a directory index position names no chunk.
tl::expected<PackedContainer, IoStoreError> pack_container_with(
    const Toc& template_toc, std::uint64_t container_id, const std::vector<PackChunk>& chunks,
    const std::optional<DirectoryIndexSpec>& directory);

}  // namespace ue_iostore
