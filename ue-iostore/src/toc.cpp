/*
 * Converts a table of contents between its binary form and the Toc structure. parse_toc reads the
 * fixed header, then walks the sections in file order with ClampedSections, whose position depends
 * on every size before it; serialize_toc writes the same sections in the same order, so a change
 * to one needs its counterpart in the other. Names and fixed-size records are decoded, while hash
 * data, signatures, directory index and metas stay raw bytes.
 */
#include "ue_iostore/toc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace ue_iostore {

using talvorn::bytes::load_be;
using talvorn::bytes::load_le;
using talvorn::bytes::load_u32_le;
using talvorn::bytes::load_u64_le;
using talvorn::bytes::patch_be;
using talvorn::bytes::patch_le;
using talvorn::bytes::put_be;
using talvorn::bytes::put_bytes;
using talvorn::bytes::put_le;

// The byte orders are mixed: the id is little-endian, the index big-endian. Id 1, index 2, padding
// 0 and type 3 give 01, seven zeros, 00 02 00 03. The perfect hash runs over these bytes, so the
// layout also decides where a chunk is found.
std::array<std::uint8_t, 12> ChunkId::bytes() const {
    std::array<std::uint8_t, 12> out{};
    patch_le(out, 0, id, 8);
    patch_be(out, 8, index, 2);
    out[10] = padding;
    out[11] = chunk_type;
    return out;
}

// Inverse of bytes(); p must point to at least 12 readable bytes.
ChunkId ChunkId::from_bytes(const std::uint8_t* p) {
    ChunkId c;
    c.id = load_u64_le(p);
    c.index = static_cast<std::uint16_t>(load_be(p + 8, 2));
    c.padding = p[10];
    c.chunk_type = p[11];
    return c;
}

namespace {

constexpr std::size_t kMinTocBytes = 144;
// End of the last fixed field, the overflow count at 96 to 99. What follows, up to header_size, is
// the header tail.
constexpr std::size_t kFixedHeader = 100;

// Walks the sections one after another, cutting each at the end of the input.
class ClampedSections {
  public:
    // start must not exceed the input size, or the subtractions below would wrap; parse_toc checks
    // header_size first.
    ClampedSections(std::span<const std::uint8_t> bytes, std::size_t start)
        : bytes_(bytes), pos_(start) {}

    // The size is compared in 64 bits before it is narrowed, so an oversized count simply yields
    // what is left. The result is a view into the input, not a copy.
    std::span<const std::uint8_t> next(std::uint64_t size) {
        const std::size_t left = bytes_.size() - pos_;
        const std::size_t n = size > left ? left : static_cast<std::size_t>(size);
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    std::span<const std::uint8_t> rest() { return next(bytes_.size() - pos_); }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    // Does not advance; the caller must check remaining() before reading through it.
    const std::uint8_t* here() const { return bytes_.data() + pos_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_;
};

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace

// Fails on a bad header, a block entry size below 12 or an unreadable signature size. A section
// that runs past the end is no error: it is cut, and the sections after it come out empty. The
// vectors may therefore hold fewer items than the header announced.
tl::expected<Toc, IoStoreError> parse_toc(std::span<const std::uint8_t> bytes) {
    // Input under 144 bytes is reported as bad magic too, which also keeps the fixed reads below
    // in bounds.
    if (bytes.size() < kMinTocBytes ||
        std::memcmp(bytes.data(), TOC_MAGIC.data(), TOC_MAGIC.size()) != 0) {
        return tl::unexpected(IoStoreError::bad_magic());
    }
    const std::uint8_t* h = bytes.data();
    Toc toc;
    toc.version = h[16];
    std::copy_n(h + 17, 3, toc.reserved_after_version.begin());
    toc.header_size = load_u32_le(h + 20);
    // The entry, block and name counts and the directory index size are not kept in Toc;
    // serialize_toc takes them from the containers.
    const std::uint32_t entry_count = load_u32_le(h + 24);
    const std::uint32_t block_count = load_u32_le(h + 28);
    toc.block_entry_size = load_u32_le(h + 32);
    const std::uint32_t method_name_count = load_u32_le(h + 36);
    toc.method_name_length = load_u32_le(h + 40);
    toc.block_size = load_u32_le(h + 44);
    const std::uint32_t directory_index_size = load_u32_le(h + 48);
    toc.partition_count = load_u32_le(h + 52);
    toc.container_id = load_u64_le(h + 56);
    std::copy_n(h + 64, 16, toc.encryption_key_id.begin());
    toc.flags = h[80];
    std::copy_n(h + 81, 3, toc.reserved_after_flags.begin());
    toc.seed_count = load_u32_le(h + 84);
    toc.partition_size = load_u64_le(h + 88);
    toc.overflow_count = load_u32_le(h + 96);

    // A smaller value would wrap the subtraction that sizes the header tail.
    if (toc.header_size < kFixedHeader) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("TOC header size {} is below {}", toc.header_size, kFixedHeader)));
    }
    if (toc.header_size > bytes.size()) {
        return tl::unexpected(IoStoreError::unexpected_end(toc.header_size, bytes.size()));
    }
    // The block loop reads 12 bytes from each entry and advances by this size, so 0 would never
    // end.
    if (toc.block_entry_size < 12) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("compression block entry size {} is below 12", toc.block_entry_size)));
    }
    toc.header_tail = to_vector(bytes.subspan(kFixedHeader, toc.header_size - kFixedHeader));

    ClampedSections sections(bytes, toc.header_size);

    const auto ids = sections.next(std::uint64_t{entry_count} * 12);
    // Reserves by the bytes present rather than by the header's count, so a huge count in a short
    // file allocates little.
    toc.chunk_ids.reserve(ids.size() / 12);
    // A partial id at the end of a cut section is dropped.
    for (std::size_t off = 0; off + 12 <= ids.size(); off += 12) {
        toc.chunk_ids.push_back(ChunkId::from_bytes(ids.data() + off));
    }

    const auto locs = sections.next(std::uint64_t{entry_count} * 10);
    toc.locations.reserve(locs.size() / 10);
    for (std::size_t off = 0; off + 10 <= locs.size(); off += 10) {
        // Offset and length are 5-byte big-endian numbers, unlike the little-endian block entries.
        toc.locations.push_back({load_be(locs.data() + off, 5), load_be(locs.data() + off + 5, 5)});
    }

    // Seeds and overflow indices are adjacent sections, kept as one raw range.
    std::uint64_t hash_bytes = 0;
    // Seeds exist from version 4 and the overflow list from version 5; a count in an older header
    // claims no bytes.
    if (toc.version >= 4) hash_bytes += std::uint64_t{toc.seed_count} * 4;
    if (toc.version >= 5) hash_bytes += std::uint64_t{toc.overflow_count} * 4;
    toc.perfect_hash_section = to_vector(sections.next(hash_bytes));

    const std::size_t stride = toc.block_entry_size;
    const auto blocks = sections.next(std::uint64_t{block_count} * stride);
    toc.blocks.reserve(blocks.size() / stride);
    // Written as a subtraction because off stays within the section, so nothing can wrap. Bytes of
    // an entry beyond the first 12 are skipped.
    for (std::size_t off = 0; blocks.size() - off >= stride; off += stride) {
        const std::uint8_t* b = blocks.data() + off;
        toc.blocks.push_back({load_le(b, 5), static_cast<std::uint32_t>(load_le(b + 5, 3)),
                              static_cast<std::uint32_t>(load_le(b + 8, 3)), b[11]});
    }

    // A slot width of 0 holds no names, whatever the count says.
    const std::size_t slot = toc.method_name_length;
    const auto names = sections.next(std::uint64_t{method_name_count} * slot);
    if (slot > 0) {
        toc.method_names.reserve(names.size() / slot);
        for (std::size_t off = 0; names.size() - off >= slot; off += slot) {
            toc.method_names.push_back(
                talvorn::text::zero_terminated_lossy(names.subspan(off, slot)));
        }
    }

    if (toc.flags & TOC_FLAG_SIGNED) {
        if (sections.remaining() < 4) {
            return tl::unexpected(IoStoreError::unexpected_end(4, sections.remaining()));
        }
        // The size is only peeked at: the position stays put, and the range taken below includes
        // these 4 bytes.
        const auto sig_size = static_cast<std::int32_t>(load_u32_le(sections.here()));
        if (sig_size < 0) {
            return tl::unexpected(
                IoStoreError::invalid(fmt::format("negative signature size {}", sig_size)));
        }
        // At most 2^31 * (2^32 + 1) + 4, which fits 64 bits.
        const std::uint64_t total =
            4 + static_cast<std::uint64_t>(sig_size) * (std::uint64_t{block_count} + 2);
        toc.signatures = to_vector(sections.next(total));
    }

    toc.directory_index = to_vector(sections.next(directory_index_size));
    toc.metas = to_vector(sections.next(std::uint64_t{entry_count} * 24));
    // Whatever no section claimed is kept, so that serialize_toc can write it back at the end.
    toc.trailing = to_vector(sections.rest());
    return toc;
}

// Counts come from the containers, but header_size, seed_count, overflow_count and flags are
// written as given. The caller must keep them in step with header_tail, perfect_hash_section and
// signatures, or a reader will cut the sections in the wrong places.
std::vector<std::uint8_t> serialize_toc(const Toc& toc) {
    std::vector<std::uint8_t> out;
    // 46 bytes per chunk are 12 for the id, 10 for the location and 24 for the meta.
    out.reserve(std::size_t{toc.header_size} + toc.chunk_ids.size() * 46 +
                toc.perfect_hash_section.size() + toc.blocks.size() * toc.block_entry_size +
                toc.method_names.size() * toc.method_name_length + toc.signatures.size() +
                toc.directory_index.size() + toc.trailing.size());
    // The fixed part of the header, then its tail.
    std::array<std::uint8_t, kFixedHeader> head{};
    std::memcpy(head.data(), TOC_MAGIC.data(), TOC_MAGIC.size());
    auto at = [&head](std::size_t offset, std::uint64_t v, std::size_t width) {
        patch_le(head, offset, v, width);
    };
    head[16] = toc.version;
    std::copy(toc.reserved_after_version.begin(), toc.reserved_after_version.end(),
              head.begin() + 17);
    at(20, toc.header_size, 4);
    at(24, toc.chunk_ids.size(), 4);
    at(28, toc.blocks.size(), 4);
    at(32, toc.block_entry_size, 4);
    at(36, toc.method_names.size(), 4);
    at(40, toc.method_name_length, 4);
    at(44, toc.block_size, 4);
    at(48, toc.directory_index.size(), 4);
    at(52, toc.partition_count, 4);
    at(56, toc.container_id, 8);
    std::copy(toc.encryption_key_id.begin(), toc.encryption_key_id.end(), head.begin() + 64);
    head[80] = toc.flags;
    std::copy(toc.reserved_after_flags.begin(), toc.reserved_after_flags.end(), head.begin() + 81);
    at(84, toc.seed_count, 4);
    at(88, toc.partition_size, 8);
    at(96, toc.overflow_count, 4);
    put_bytes(out, head);
    put_bytes(out, toc.header_tail);

    for (const ChunkId& id : toc.chunk_ids)
        put_bytes(out, id.bytes());
    for (const ChunkLocation& loc : toc.locations) {
        // Five bytes hold values up to 2^40 - 1.
        put_be(out, loc.offset, 5);
        put_be(out, loc.length, 5);
    }
    put_bytes(out, toc.perfect_hash_section);
    for (const CompressionBlock& b : toc.blocks) {
        put_le(out, b.offset, 5);
        put_le(out, b.compressed_size, 3);
        put_le(out, b.uncompressed_size, 3);
        out.push_back(b.method);
        // Wider entries are filled up with zeros, since parse_toc does not keep their extra bytes.
        if (toc.block_entry_size > 12) out.resize(out.size() + (toc.block_entry_size - 12), 0);
    }
    for (const std::string& name : toc.method_names) {
        // Each name fills exactly one slot: a 4-byte name in a 32-byte slot is followed by 28
        // zeros, and a longer one is cut at the slot width.
        const std::size_t keep = std::min<std::size_t>(name.size(), toc.method_name_length);
        out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(keep));
        out.resize(out.size() + (toc.method_name_length - keep), 0);
    }
    put_bytes(out, toc.signatures);
    put_bytes(out, toc.directory_index);
    put_bytes(out, toc.metas);
    put_bytes(out, toc.trailing);
    return out;
}

// Decodes the seeds from the front of the raw section. A section too short for seed_count gives an
// empty list, not a partial one.
std::vector<std::int32_t> toc_seeds(const Toc& toc) {
    std::vector<std::int32_t> seeds;
    const std::uint64_t need = std::uint64_t{toc.seed_count} * 4;
    if (toc.perfect_hash_section.size() < need) return seeds;
    seeds.reserve(toc.seed_count);
    for (std::uint32_t i = 0; i < toc.seed_count; ++i) {
        seeds.push_back(
            static_cast<std::int32_t>(load_u32_le(toc.perfect_hash_section.data() + 4 * i)));
    }
    return seeds;
}

}  // namespace ue_iostore
