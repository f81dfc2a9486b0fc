/*
 * Builds a container from chunks held in memory: one data buffer of uncompressed, 16-byte aligned
 * blocks and the serialized table of contents describing it. After the template check, one pass
 * splits, copies and hashes the chunks; build_perfect_hash then picks a slot for each chunk, and a
 * second pass reorders ids, locations and metas to match. Blocks stay in input order, since
 * locations refer to them by logical offset. The directory index is built after the reordering
 * because its file entries need final slots.
 */
#include "ue_iostore/pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "talvorn/encoding/bytes.hpp"
#include "ue_iostore/blake3.hpp"
#include "ue_iostore/directory_index.hpp"
#include "ue_iostore/perfect_hash.hpp"

namespace ue_iostore {

namespace {

constexpr std::uint64_t kMaxBlockSize = 0xFFFFFF;  // the 24-bit size fields of a block entry
// A meta record holds the first 20 bytes of the chunk's hash; the other 4 stay zero from the
// vector's initial fill.
constexpr std::size_t kMetaSize = 24;
constexpr std::size_t kHashedInMeta = 20;
// Chunk bytes are hashed in spans of this size, right after they were copied, while still hot.
constexpr std::size_t kHashSpan = 512 * 1024;

// Adds 15 and clears the low four bits: 0 stays 0, 16 stays 16, 17 becomes 32.
std::size_t round16(std::size_t n) {
    return (n + 15) & ~std::size_t{15};
}

// Rejects templates whose copied settings would break later steps: a block size of 0 would divide
// by zero, one above 24 bits would not fit a block entry, an entry under 12 bytes cannot hold its
// fields, and parse_toc reads no seeds below version 4.
tl::expected<void, IoStoreError> check_template(const Toc& t) {
    if (t.block_size == 0 || t.block_size > kMaxBlockSize) {
        return tl::unexpected(IoStoreError::invalid(fmt::format(
            "template block size {} must lie between 1 and {}", t.block_size, kMaxBlockSize)));
    }
    if (t.block_entry_size < 12) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("template block entry size {} is below 12", t.block_entry_size)));
    }
    if (t.version < 4) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("template TOC version {} has no perfect-hash seeds", t.version)));
    }
    return {};
}

}  // namespace

tl::expected<PackedContainer, IoStoreError> pack_container(const Toc& template_toc,
                                                           std::uint64_t container_id,
                                                           const std::vector<PackChunk>& chunks) {
    return pack_container_with(template_toc, container_id, chunks, std::nullopt);
}

tl::expected<PackedContainer, IoStoreError> pack_container_with(
    const Toc& template_toc, std::uint64_t container_id, const std::vector<PackChunk>& chunks,
    const std::optional<DirectoryIndexSpec>& directory) {
    if (auto ok = check_template(template_toc); !ok) return tl::unexpected(ok.error());
    // Checked before any data is copied, as these positions later index toc_index_of without a
    // bounds check.
    if (directory) {
        for (const auto& [path, position] : directory->files) {
            if (position >= chunks.size()) {
                return tl::unexpected(IoStoreError::invalid(fmt::format(
                    "directory entry {} names chunk {} of {}", path, position, chunks.size())));
            }
        }
    }

    const std::size_t block_size = template_toc.block_size;
    const std::size_t n = chunks.size();

    // Mirrors the copy loop, so the buffer is reserved at its final size. With 65536-byte blocks,
    // a chunk of 65546 bytes counts 65536 + round16(10) = 65552 bytes and 2 blocks; an empty chunk
    // counts none.
    std::size_t ucas_size = 0;
    std::size_t block_count = 0;
    for (const PackChunk& chunk : chunks) {
        const std::size_t len = chunk.data.size();
        ucas_size += (len / block_size) * round16(block_size) + round16(len % block_size);
        block_count += (len + block_size - 1) / block_size;
    }

    PackedContainer packed;
    packed.ucas.reserve(ucas_size);
    std::vector<ChunkId> ids;
    std::vector<ChunkLocation> locations;
    std::vector<std::uint8_t> metas(n * kMetaSize, 0);
    std::vector<CompressionBlock> blocks;
    ids.reserve(n);
    locations.reserve(n);
    blocks.reserve(block_count);

    std::uint64_t logical = 0;
    for (std::size_t c = 0; c < n; ++c) {
        const std::vector<std::uint8_t>& data = chunks[c].data;
        ids.push_back(chunks[c].chunk_id);
        // Logical offsets advance by whole blocks, so offset / block_size is the chunk's first
        // block index. With 65536-byte blocks, a 70000-byte chunk at 0 fills two blocks and the
        // next chunk starts at 131072, block 2.
        locations.push_back({logical, data.size()});

        Blake3Hasher hasher;
        std::size_t hashed = 0;
        std::size_t pieces = 0;
        for (std::size_t off = 0; off < data.size(); off += block_size) {
            const std::size_t len = std::min(block_size, data.size() - off);
            // The offset is already a multiple of 16 because the buffer was padded after the
            // previous block. Both sizes leave the padding out.
            blocks.push_back({packed.ucas.size(), static_cast<std::uint32_t>(len),
                              static_cast<std::uint32_t>(len), 0});
            packed.ucas.insert(packed.ucas.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                               data.begin() + static_cast<std::ptrdiff_t>(off + len));
            packed.ucas.resize(round16(packed.ucas.size()), 0);
            ++pieces;
            const std::size_t copied = off + len;
            // The second condition flushes a shorter last span. Padding is not hashed, and an
            // empty chunk gets the digest of no input.
            if (copied - hashed >= kHashSpan || copied == data.size()) {
                hasher.update(std::span(data).subspan(hashed, copied - hashed));
                hashed = copied;
            }
        }
        const auto digest = hasher.finalize();
        std::memcpy(metas.data() + c * kMetaSize, digest.data(), kHashedInMeta);
        // An empty chunk takes no space: it shares its offset with the next chunk.
        logical += std::uint64_t{pieces} * block_size;
    }

    auto hash = build_perfect_hash(ids);
    if (!hash) return tl::unexpected(hash.error());
    // No seed can separate equal ids, so duplicates also land in the overflow: version 4 templates
    // fail here, later ones list them.
    if (!hash->overflow.empty() && template_toc.version < 5) {
        return tl::unexpected(IoStoreError::invalid(fmt::format(
            "template TOC version {} cannot hold the {} overflow entries of the chunk index",
            template_toc.version, hash->overflow.size())));
    }

    Toc toc;
    toc.chunk_ids.reserve(n);
    toc.locations.reserve(n);
    toc.metas.resize(n * kMetaSize);
    std::vector<std::uint32_t> toc_index_of(n);
    for (std::size_t k = 0; k < n; ++k) {
        // slot_map leads from slot to input position; toc_index_of is the inverse, needed because
        // the directory names chunks by input position.
        const std::size_t from = hash->slot_map[k];
        toc.chunk_ids.push_back(ids[from]);
        toc.locations.push_back(locations[from]);
        std::memcpy(toc.metas.data() + k * kMetaSize, metas.data() + from * kMetaSize, kMetaSize);
        toc_index_of[from] = static_cast<std::uint32_t>(k);
    }

    // Seeds go first because lookups read them from the start of the section.
    for (std::int32_t seed : hash->seeds)
        talvorn::bytes::put_i32(toc.perfect_hash_section, seed);
    for (std::uint32_t slot : hash->overflow)
        talvorn::bytes::put_u32(toc.perfect_hash_section, slot);

    std::vector<std::pair<std::string, std::uint32_t>> files;
    std::string mount_point = "/";
    if (directory) {
        mount_point = directory->mount_point;
        files.reserve(directory->files.size());
        for (const auto& [path, position] : directory->files) {
            files.emplace_back(path, toc_index_of[position]);
        }
    }
    toc.directory_index = build_directory_index(mount_point, files);

    // Must come from the same template as header_size: serialize_toc writes both as given, and a
    // reader looks for the first section at header_size.
    toc.header_tail = template_toc.header_tail;
    toc.blocks = std::move(blocks);
    toc.container_id = container_id;
    toc.partition_size = template_toc.partition_size;
    toc.header_size = template_toc.header_size;
    toc.block_entry_size = template_toc.block_entry_size;
    toc.method_name_length = template_toc.method_name_length;
    toc.block_size = template_toc.block_size;
    toc.partition_count = 1;
    toc.seed_count = static_cast<std::uint32_t>(hash->seeds.size());
    toc.overflow_count = static_cast<std::uint32_t>(hash->overflow.size());
    toc.version = template_toc.version;
    toc.reserved_after_version = template_toc.reserved_after_version;
    // The template's flags are not carried over. No signatures are filled in here, and parse_toc
    // would expect them under the signed flag.
    toc.flags = TOC_FLAG_INDEXED;
    toc.reserved_after_flags = template_toc.reserved_after_flags;
    packed.utoc = serialize_toc(toc);
    return packed;
}

}  // namespace ue_iostore
