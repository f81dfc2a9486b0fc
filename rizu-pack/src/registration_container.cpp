/*
 * Builds a container holding replacement chunks for an existing one, and checks a container on
 * disk by reading it back. Building looks each payload up in the source's table of contents to
 * reuse its full chunk id, adds a patched package header when the payload's size differs from the
 * recorded one, and puts a container header in front when package descriptions are given. The
 * result carries each chunk's id and bytes beside the packed files, the same pairing the check
 * compares against the disk.
 */
#include "rizu_pack/registration_container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/files/files.hpp"
#include "ue_iostore/pack.hpp"
#include "ue_iostore/perfect_hash.hpp"

namespace rizu_pack {

namespace fs = std::filesystem;
using ue_iostore::ChunkEntry;
using ue_iostore::ChunkId;

namespace {

constexpr std::uint8_t kPackageChunkType = 1;
constexpr std::uint8_t kContainerHeaderChunkType = 6;

std::string chunk_text(const ChunkId& id) {
    // Shows only the 64-bit id, so chunks that differ just in index or type print alike in
    // messages.
    return fmt::format("0x{:016x}", id.id);
}

// The parsed TOC of a `.utoc` file; a read failure counts as a container I/O error.
tl::expected<ue_iostore::Toc, std::string> read_toc(const fs::path& utoc_path) {
    auto bytes = talvorn::files::read_bytes(utoc_path);
    if (!bytes) {
        return tl::unexpected(
            fmt::format("{}: {}", talvorn::text::path_text(utoc_path),
                        to_string(ue_iostore::IoStoreError::io(bytes.error().text))));
    }
    auto toc = ue_iostore::parse_toc(talvorn::bytes::as_bytes(*bytes));
    if (!toc)
        return tl::unexpected(
            fmt::format("{}: {}", talvorn::text::path_text(utoc_path), to_string(toc.error())));
    return std::move(*toc);
}

// The 4-byte little-endian copies of `value` in `bytes`, at every offset (overlapping and
// unaligned hits included).
std::vector<std::size_t> find_u32(std::span<const std::uint8_t> bytes, std::uint32_t value) {
    std::array<std::uint8_t, 4> pattern{};
    talvorn::bytes::patch_u32(pattern, 0, value);
    std::vector<std::size_t> hits;
    // Without this guard a span of 3 bytes would make size() - 4 wrap to a huge number and the
    // loop read past the end.
    if (bytes.size() < 4) return hits;
    // Steps by one byte, not four: searching for 0 in five zero bytes gives the hits 0 and 1.
    for (std::size_t at = 0; at <= bytes.size() - 4; ++at) {
        if (std::memcmp(bytes.data() + at, pattern.data(), 4) == 0) hits.push_back(at);
    }
    return hits;
}

// The header chunk of the payload's package with its blob-size record set to the payload's
// length, under the template's chunk id of that header chunk.
tl::expected<ue_iostore::PackChunk, std::string> patched_header(const ue_iostore::Container& source,
                                                                std::span<const fs::path> hints,
                                                                const ue_iostore::Toc& toc,
                                                                const ContainerPayload& payload) {
    const std::string& what = payload.object_path;
    // The record is a 32-bit field; larger sizes cannot be matched or written.
    constexpr std::uint64_t kMaxRecord = 0xFFFFFFFF;
    // Both sizes are narrowed to 32 bits below, one to search for and one to write, so both are
    // tested; 0xFFFFFFFF itself still passes.
    if (payload.recorded_size > kMaxRecord || payload.bytes.size() > kMaxRecord) {
        return tl::unexpected(fmt::format("{}: blob sizes of 4 GiB or more are not patched", what));
    }
    // The header chunk shares the payload's 64-bit id and is told apart by its type. It is looked
    // up twice: here for the full id to pack under, and below in the container's chunk list for
    // the entry needed to read it.
    const auto id = std::find_if(toc.chunk_ids.begin(), toc.chunk_ids.end(), [&](const ChunkId& c) {
        return c.id == payload.entry.id && c.chunk_type == kPackageChunkType;
    });
    if (id == toc.chunk_ids.end()) {
        return tl::unexpected(fmt::format("{}: no package chunk beside the payload", what));
    }
    const auto entry =
        std::find_if(source.chunks.begin(), source.chunks.end(), [&](const ChunkEntry& e) {
            return e.id == payload.entry.id && e.chunk_type == kPackageChunkType;
        });
    if (entry == source.chunks.end()) {
        return tl::unexpected(fmt::format("{}: package chunk missing from the container", what));
    }
    auto header = ue_iostore::read_chunk(source, *entry, std::nullopt, hints);
    if (!header) return tl::unexpected(fmt::format("{}: {}", what, to_string(header.error())));

    const auto hits = find_u32(*header, static_cast<std::uint32_t>(payload.recorded_size));
    // The header is not parsed; the field is located by its value alone. No hit leaves nothing to
    // patch, and with two or more there is no telling which one is the size, so changing one could
    // damage an unrelated value. A recorded size of 1000, for instance, is sought as the bytes E8
    // 03 00 00.
    if (hits.size() != 1) {
        return tl::unexpected(fmt::format(
            "{}: expected exactly one copy of the blob size in the package header, found {}", what,
            hits.size()));
    }
    // Overwrites four bytes in place, so the header keeps its length and the offsets inside it
    // stay valid.
    talvorn::bytes::patch_u32(*header, hits[0], static_cast<std::uint32_t>(payload.bytes.size()));
    return ue_iostore::PackChunk{std::move(*header), what, *id};
}

}  // namespace

tl::expected<RegistrationContainer, std::string> build_registration_container(
    const ue_iostore::Container& source, std::span<const fs::path> hints,
    std::span<const ContainerPayload> payloads,
    std::span<const ue_iostore::PackageDescription> packages) {
    if (payloads.empty()) return tl::unexpected(std::string("nothing to pack"));
    auto toc = read_toc(source.utoc_path);
    if (!toc) return tl::unexpected(toc.error());

    std::vector<ue_iostore::PackChunk> chunks;
    // The upper bound: a payload and a patched header for each entry, plus one container header.
    chunks.reserve(payloads.size() * 2 + 1);
    if (!packages.empty()) {
        const std::vector<ue_iostore::PackageDescription> list(packages.begin(), packages.end());
        chunks.push_back({ue_iostore::serialize_container_header(
                              ue_iostore::build_container_header(kRegistrationContainerId, list)),
                          "container header",
                          ChunkId{kRegistrationContainerId, 0, 0, kContainerHeaderChunkType}});
    }
    for (const ContainerPayload& payload : payloads) {
        const ChunkEntry& e = payload.entry;
        // The index is compared here as well, since the payload must take exactly the place of the
        // chunk it was read from.
        const auto id =
            std::find_if(toc->chunk_ids.begin(), toc->chunk_ids.end(), [&](const ChunkId& c) {
                return c.id == e.id && c.index == e.index && c.chunk_type == e.chunk_type;
            });
        if (id == toc->chunk_ids.end()) {
            return tl::unexpected(
                fmt::format("{}: chunk not found in its container index", payload.object_path));
        }
        chunks.push_back({payload.bytes, payload.object_path, *id});
        // A payload of 1200 bytes recorded as 1000 adds two chunks, itself and its header; one
        // still at 1000 bytes adds only itself.
        if (payload.bytes.size() != payload.recorded_size) {
            auto header = patched_header(source, hints, *toc, payload);
            if (!header) return tl::unexpected(header.error());
            chunks.push_back(std::move(*header));
        }
    }

    // The source's table of contents serves as the template, while the new container gets its own
    // id.
    auto packed = ue_iostore::pack_container(*toc, kRegistrationContainerId, chunks);
    if (!packed) return tl::unexpected(to_string(packed.error()));

    RegistrationContainer out;
    out.toc = std::move(packed->utoc);
    out.cas = std::move(packed->ucas);
    out.chunks.reserve(chunks.size());
    // The bytes are moved out only now, because packing reads them from the same list.
    for (ue_iostore::PackChunk& chunk : chunks)
        out.chunks.push_back({chunk.chunk_id, std::move(chunk.data)});
    return out;
}

// Expects the container files to be on disk already and writes nothing itself. The cheap index
// checks run before chunks are read, and the first mismatch ends the check.
tl::expected<void, std::string> write_and_verify_container(const fs::path& utoc_path,
                                                           std::span<const fs::path> hints,
                                                           std::span<const ExpectedChunk> chunks) {
    auto toc = read_toc(utoc_path);
    if (!toc) return tl::unexpected(toc.error());
    if (toc->overflow_count != 0) {
        return tl::unexpected(fmt::format(
            "{} chunk(s) landed in the overflow list; no shipped container uses it and the game "
            "does not read it",
            toc->overflow_count));
    }
    for (const ExpectedChunk& chunk : chunks) {
        // Separate from the search through the chunk list further down: a chunk can be listed and
        // still not be found through the hash.
        if (!ue_iostore::lookup_chunk_perfect_hash(*toc, chunk.id)) {
            return tl::unexpected(fmt::format("chunk {} does not resolve through the perfect hash",
                                              chunk_text(chunk.id)));
        }
    }

    auto container = ue_iostore::open_container(utoc_path);
    if (!container) {
        return tl::unexpected(fmt::format("{}: {}", talvorn::text::path_text(utoc_path),
                                          to_string(container.error())));
    }
    for (const ExpectedChunk& chunk : chunks) {
        const auto entry = std::find_if(
            container->chunks.begin(), container->chunks.end(), [&](const ChunkEntry& e) {
                // All three parts must match, since a package's header chunk and its data chunk
                // share the 64-bit id.
                return e.id == chunk.id.id && e.index == chunk.id.index &&
                       e.chunk_type == chunk.id.chunk_type;
            });
        if (entry == container->chunks.end()) {
            return tl::unexpected(
                fmt::format("chunk {} missing from the written container", chunk_text(chunk.id)));
        }
        auto read = ue_iostore::read_chunk(*container, *entry, std::nullopt, hints);
        if (!read) {
            return tl::unexpected(fmt::format("{}: {}", talvorn::text::path_text(utoc_path),
                                              to_string(read.error())));
        }
        if (*read != chunk.bytes) {
            // With equal lengths both numbers are the same: the content differs.
            return tl::unexpected(
                fmt::format("chunk {} read back {} bytes that do not match the {} packed",
                            chunk_text(chunk.id), read->size(), chunk.bytes.size()));
        }
    }
    return {};
}

// The marker counts anywhere in the path, so a folder name containing it marks the containers
// below it too.
bool skip_own_container(const ue_iostore::Container& container) {
    // Paths are bytes here; a marker of plain ASCII is found whatever the rest of the path holds.
    return container.utoc_path.native().find(kOwnContainerMarker) != std::string::npos;
}

}  // namespace rizu_pack
