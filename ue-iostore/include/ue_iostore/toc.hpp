#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"

namespace ue_iostore {

// The first 16 bytes of every `.utoc`.
inline constexpr std::string_view TOC_MAGIC = "-==--==--==--==-";

// Container flag bits of the TOC header.
inline constexpr std::uint8_t TOC_FLAG_ENCRYPTED = 2;
inline constexpr std::uint8_t TOC_FLAG_SIGNED = 4;
inline constexpr std::uint8_t TOC_FLAG_INDEXED = 8;

// The 12-byte chunk identifier: `id` little-endian, `index` stored big-endian, one padding byte,
// the chunk type. Equal when all 12 bytes are equal.
struct ChunkId {
    std::uint64_t id = 0;
    std::uint16_t index = 0;
    std::uint8_t padding = 0;
    std::uint8_t chunk_type = 0;

    // The 12 bytes in the order the TOC stores them.
    std::array<std::uint8_t, 12> bytes() const;
    static ChunkId from_bytes(const std::uint8_t* twelve);

    friend bool operator==(const ChunkId&, const ChunkId&) = default;
};

// A chunk's place in the container's uncompressed address space (two 40-bit numbers on disk).
struct ChunkLocation {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

// One compression block entry: where its bytes lie across the partitions, its sizes and the
// index of its method (0: stored; k: the k-th stored method name).
struct CompressionBlock {
    std::uint64_t offset = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint8_t method = 0;
    friend bool operator==(const CompressionBlock&, const CompressionBlock&) = default;
};

// A parsed `.utoc`, kept whole so that an unchanged record serializes to the same bytes.
// `entry_count`, `block_count`, `method_name_count` and `directory_index_size` are not fields:
// the writer takes them from the lengths of the lists. `seed_count` and `overflow_count` are
// written as they stand.
struct Toc {
    std::vector<std::uint8_t> header_tail;
    std::vector<ChunkId> chunk_ids;
    std::vector<ChunkLocation> locations;
    std::vector<std::uint8_t> perfect_hash_section;  // seeds, then overflow indices, raw
    std::vector<CompressionBlock> blocks;
    std::vector<std::string> method_names;
    std::vector<std::uint8_t> signatures;  // whole section including its size field
    std::vector<std::uint8_t> directory_index;
    std::vector<std::uint8_t> metas;
    std::vector<std::uint8_t> trailing;
    std::uint64_t container_id = 0;
    std::uint64_t partition_size = 0;
    std::array<std::uint8_t, 16> encryption_key_id{};
    std::uint32_t header_size = 0;
    std::uint32_t block_entry_size = 0;
    std::uint32_t method_name_length = 0;
    std::uint32_t block_size = 0;
    std::uint32_t partition_count = 0;
    std::uint32_t seed_count = 0;
    std::uint32_t overflow_count = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 3> reserved_after_version{};
    std::array<std::uint8_t, 3> reserved_after_flags{};

    friend bool operator==(const Toc&, const Toc&) = default;
};

// Parses `.utoc` bytes. Fewer than 144 bytes or a wrong magic is BadMagic. Sections that run past
// the end of the input are cut there (the lists keep the whole records present). A header that
// breaks the layout (header size below 100 or past the input, block entry size below 12, a
// signature section without room for its size or with a negative size) is refused.
tl::expected<Toc, IoStoreError> parse_toc(std::span<const std::uint8_t> bytes);

// Writes a `Toc` back as `.utoc` bytes. Never fails.
std::vector<std::uint8_t> serialize_toc(const Toc& toc);

// The first `seed_count` seeds of `perfect_hash_section`; empty when the section is shorter.
std::vector<std::int32_t> toc_seeds(const Toc& toc);

}  // namespace ue_iostore
