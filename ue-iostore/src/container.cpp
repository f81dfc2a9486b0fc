#include "ue_iostore/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "block_codec.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/files/random_access_file.hpp"
#include "ue_iostore/directory_index.hpp"

namespace ue_iostore {

namespace fs = std::filesystem;
using talvorn::bytes::load_be;
using talvorn::bytes::load_le;
using talvorn::bytes::load_u32_le;
using talvorn::bytes::load_u64_le;
using talvorn::files::RandomAccessFile;

namespace {

constexpr std::size_t kFixedHeader = 100;
constexpr std::uint64_t kMaxReservation = 64 << 20;
// The most bytes one read of neighbouring blocks takes, before the file has shown it holds them.
constexpr std::size_t kRunBytes = 4 << 20;

IoStoreError io_from(const std::error_code& ec) {
    return IoStoreError::io(talvorn::os_error_text(ec));
}

// The bytes [pos, pos + len) of the file, which must lie inside it.
tl::expected<std::span<const std::uint8_t>, IoStoreError> section(
    std::span<const std::uint8_t> file, std::uint64_t pos, std::uint64_t len) {
    const std::uint64_t left = pos >= file.size() ? 0 : file.size() - pos;
    if (len > left) return tl::unexpected(IoStoreError::unexpected_end(len, left));
    return file.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(len));
}

TocHeader read_header(const std::uint8_t* h) {
    TocHeader t;
    t.version = h[16];
    t.header_size = load_u32_le(h + 20);
    t.entry_count = load_u32_le(h + 24);
    t.block_count = load_u32_le(h + 28);
    t.block_entry_size = load_u32_le(h + 32);
    t.method_name_count = load_u32_le(h + 36);
    t.method_name_length = load_u32_le(h + 40);
    t.block_size = load_u32_le(h + 44);
    t.directory_index_size = load_u32_le(h + 48);
    t.partition_count = load_u32_le(h + 52);
    t.container_id = load_u64_le(h + 56);
    t.flags = h[80];
    t.seed_count = load_u32_le(h + 84);
    t.partition_size = load_u64_le(h + 88);
    t.overflow_count = load_u32_le(h + 96);
    return t;
}

}  // namespace

tl::expected<Container, IoStoreError> decode_container(const fs::path& utoc_path,
                                                       std::span<const std::uint8_t> utoc) {
    if (utoc.size() < kFixedHeader ||
        std::memcmp(utoc.data(), TOC_MAGIC.data(), TOC_MAGIC.size()) != 0) {
        return tl::unexpected(IoStoreError::bad_magic());
    }
    const TocHeader h = read_header(utoc.data());
    if (h.version < 2) return tl::unexpected(IoStoreError::toc_version(h.version));

    // Every count below is checked against the bytes its section takes in the file before
    // anything is allocated for it; the header fields are 32-bit, so the products fit 64 bits.
    std::uint64_t pos = h.header_size;
    auto ids = section(utoc, pos, h.entry_count * 12);
    if (!ids) return tl::unexpected(ids.error());
    pos += h.entry_count * 12;
    auto locations = section(utoc, pos, h.entry_count * 10);
    if (!locations) return tl::unexpected(locations.error());
    pos += h.entry_count * 10;
    if (h.version >= 4) pos += std::uint64_t{h.seed_count} * 4;
    if (h.version >= 5) pos += std::uint64_t{h.overflow_count} * 4;

    // Each block entry must own its 12 bytes, or a small file could claim any number of blocks.
    if (h.block_entry_size < 12) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("compression block entry size {} is below 12", h.block_entry_size)));
    }
    auto block_table = section(utoc, pos, h.block_count * h.block_entry_size);
    if (!block_table) return tl::unexpected(block_table.error());
    pos += h.block_count * h.block_entry_size;

    // Names of width 0 take no bytes, so their count would be bounded by nothing in the file.
    if (h.method_name_length == 0 && h.method_name_count > 0) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("{} compression method names in slots of 0 bytes", h.method_name_count)));
    }
    auto names = section(utoc, pos, h.method_name_count * h.method_name_length);
    if (!names) return tl::unexpected(names.error());
    pos += h.method_name_count * h.method_name_length;

    if (h.flags & TOC_FLAG_SIGNED) {
        auto size_field = section(utoc, pos, 4);
        if (!size_field) return tl::unexpected(size_field.error());
        const auto sig_size = static_cast<std::int32_t>(load_u32_le(size_field->data()));
        if (sig_size < 0) {
            return tl::unexpected(
                IoStoreError::invalid(fmt::format("negative signature size {}", sig_size)));
        }
        pos += 4 + static_cast<std::uint64_t>(sig_size) * (h.block_count + 2);
    }

    Container c;
    if (h.directory_index_size != 0 && (h.flags & TOC_FLAG_INDEXED)) {
        if (h.flags & TOC_FLAG_ENCRYPTED) {
            return tl::unexpected(IoStoreError::directory_index_encrypted());
        }
        auto index_bytes = section(utoc, pos, h.directory_index_size);
        if (!index_bytes) return tl::unexpected(index_bytes.error());
        auto index = read_directory_index(*index_bytes);
        if (!index) return tl::unexpected(index.error());
        c.mount_point = std::move(index->mount_point);
        c.files = std::move(index->files);
    }

    c.utoc_path = utoc_path;
    c.method_names.reserve(h.method_name_count + 1);
    c.method_names.emplace_back("None");
    for (std::uint64_t k = 0; k < h.method_name_count; ++k) {
        c.method_names.push_back(talvorn::text::zero_terminated_lossy(
            names->subspan(k * h.method_name_length, h.method_name_length)));
    }
    c.blocks.reserve(h.block_count);
    for (std::uint64_t i = 0; i < h.block_count; ++i) {
        const std::uint8_t* b = block_table->data() + i * h.block_entry_size;
        c.blocks.push_back({load_le(b, 5), static_cast<std::uint32_t>(load_le(b + 5, 3)),
                            static_cast<std::uint32_t>(load_le(b + 8, 3)), b[11]});
    }
    c.chunks.reserve(h.entry_count);
    for (std::uint64_t k = 0; k < h.entry_count; ++k) {
        const ChunkId id = ChunkId::from_bytes(ids->data() + k * 12);
        const std::uint8_t* loc = locations->data() + k * 10;
        c.chunks.push_back(
            {k, id.id, load_be(loc, 5), load_be(loc + 5, 5), id.index, id.chunk_type});
    }
    c.container_id = h.container_id;
    c.block_size = h.block_size;
    c.partition_size = h.partition_size;
    c.partition_count = h.partition_count;
    c.version = h.version;
    c.flags = h.flags;
    return c;
}

namespace {

// The partition files of one `read_chunk` call, each opened on first use and closed with it.
class FilePartitions final : public PartitionSource {
  public:
    explicit FilePartitions(const fs::path& utoc_path) : utoc_path_(utoc_path) {}

    tl::expected<void, IoStoreError> read(std::uint64_t partition, std::uint64_t position,
                                          std::span<std::uint8_t> out) override {
        const RandomAccessFile* file = nullptr;
        for (const auto& [index, opened] : open_) {
            if (index == partition) file = &opened;
        }
        if (file == nullptr) {
            auto opened = RandomAccessFile::open(partition_path(utoc_path_, partition));
            if (!opened) return tl::unexpected(IoStoreError::io(std::move(opened.error())));
            open_.emplace_back(partition, std::move(*opened));
            file = &open_.back().second;
        }
        if (out.empty()) return {};
        auto read = file->read_exact_at(position, out);
        if (!read) return tl::unexpected(IoStoreError::io(std::move(read.error())));
        return {};
    }

  private:
    fs::path utoc_path_;
    std::vector<std::pair<std::uint64_t, RandomAccessFile>> open_;
};

}  // namespace

tl::expected<Container, IoStoreError> open_container(const fs::path& utoc_path) {
    auto bytes = talvorn::files::read_bytes(utoc_path);
    if (!bytes) return tl::unexpected(IoStoreError::io(std::move(bytes.error().text)));
    return decode_container(utoc_path, talvorn::bytes::as_bytes(*bytes));
}

tl::expected<std::vector<Container>, IoStoreError> open_containers_in_dir(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return tl::unexpected(io_from(ec));
    std::vector<fs::path> paths;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".utoc") paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Container> containers;
    for (const fs::path& p : paths) {
        auto c = open_container(p);
        if (c) containers.push_back(std::move(*c));
    }
    return containers;
}

fs::path partition_path(const fs::path& utoc_path, std::uint64_t partition) {
    fs::path stem = utoc_path;
    stem.replace_extension();
    std::string name = stem.native();
    name += partition == 0 ? std::string(".ucas") : fmt::format("_s{}.ucas", partition);
    return fs::path(std::move(name));
}

tl::expected<std::vector<std::uint8_t>, IoStoreError> read_chunk(
    const Container& container, const ChunkEntry& entry, std::optional<std::uint64_t> limit,
    std::span<const fs::path> oodle_hints) {
    FilePartitions files(container.utoc_path);
    return read_chunk_from(files, container, entry, limit, oodle_hints);
}

tl::expected<std::vector<std::uint8_t>, IoStoreError> read_chunk_from(
    PartitionSource& source, const Container& container, const ChunkEntry& entry,
    std::optional<std::uint64_t> limit, std::span<const fs::path> oodle_hints) {
    const std::uint64_t length = limit ? std::min(*limit, entry.length) : entry.length;
    if (length == 0) return std::vector<std::uint8_t>();
    const std::uint64_t block_size = container.block_size;
    if (block_size == 0)
        return tl::unexpected(IoStoreError::invalid("compression block size is 0"));

    // Offsets and lengths are 40-bit numbers, so the sum cannot wrap.
    const std::uint64_t first = entry.offset / block_size;
    const std::uint64_t last = (entry.offset + length - 1) / block_size;
    const std::uint64_t skip = entry.offset % block_size;
    if (last >= container.blocks.size()) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("chunk needs compression block {}, the container has {}", last,
                        container.blocks.size())));
    }

    // A block never yields more than one block size of the address space; capping what each
    // decoder may produce keeps every allocation within the block size and the 24-bit field.
    std::vector<std::optional<detail::MethodInfo>> methods(container.method_names.size());
    std::uint64_t expected_total = 0;
    for (std::uint64_t i = first; i <= last; ++i) {
        const CompressionBlock& b = container.blocks[i];
        if (b.method >= container.method_names.size()) {
            return tl::unexpected(IoStoreError::invalid(fmt::format(
                "compression method index {} has no name", static_cast<unsigned>(b.method))));
        }
        if (!methods[b.method])
            methods[b.method] = detail::classify_method(container.method_names[b.method]);
        expected_total += std::min<std::uint64_t>(b.uncompressed_size, block_size);
    }

    // What the blocks may decode to is known, but each entry of 12 bytes may claim 16 MiB: only a
    // bounded part is reserved up front, and the rest grows with the bytes actually decoded.
    // `out` holds the decoded bytes from `skip` on. Stored blocks that start at or after `skip`
    // are read straight into it and zlib blocks inflated straight into it; the others go
    // through `raw` and `scratch` and are copied.
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(
        std::min({length + block_size + 16, expected_total + 16, kMaxReservation})));
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> scratch;
    detail::Inflater inflater;
    const std::uint64_t want_end = skip + length;
    std::uint64_t produced = 0;  // bytes the blocks decoded so far, from the first one's start

    struct Place {
        std::uint64_t partition, position;
        std::size_t compressed;
        std::size_t padded;      // the block's bytes in the file: padded to 16, all present
        std::uint32_t expected;  // the most it may decode to
        const detail::MethodInfo* method;
        bool stored() const { return method->method == detail::BlockMethod::Stored; }
        // What a stored block yields: its first min(stored, expected) bytes.
        std::size_t kept() const { return std::min<std::size_t>(compressed, expected); }
    };
    const auto place = [&](std::uint64_t i) {
        const CompressionBlock& b = container.blocks[i];
        const std::uint64_t p = container.partition_size;
        return Place{
            p == 0 ? 0 : b.offset / p,
            p == 0 ? b.offset : b.offset % p,
            b.compressed_size,
            (std::size_t{b.compressed_size} + 15) & ~std::size_t{15},
            static_cast<std::uint32_t>(std::min<std::uint64_t>(b.uncompressed_size, block_size)),
            &*methods[b.method]};
    };
    // Blocks that follow each other in one partition file are read together, up to kRunBytes,
    // so that a chunk costs one read rather than one per block. Once such a read fails, the
    // call goes on block by block, so the first fault in block order is the one reported.
    bool coalesce = true;
    // The last block of the run from block i whose neighbours all satisfy `joins`, and the
    // run's bytes in the file.
    const auto run_from = [&](std::uint64_t i, auto joins) {
        Place prev = place(i);
        std::uint64_t j = i;
        std::size_t bytes = prev.padded;
        while (coalesce && j < last) {
            const Place next = place(j + 1);
            if (next.partition != prev.partition || next.position != prev.position + prev.padded ||
                next.padded > kRunBytes - bytes || !joins(prev, next)) {
                break;
            }
            bytes += next.padded;
            prev = next;
            ++j;
        }
        return std::pair(j, bytes);
    };

    for (std::uint64_t i = first; i <= last;) {
        const Place head = place(i);
        if (produced >= skip && head.stored()) {
            // Every block starts below want_end (see `last`), so `out` ends exactly at
            // `produced` here. Stored blocks are read side by side into it; a block that
            // yields less than its padded bytes can only end a run.
            const auto [j, bytes] = run_from(i, [](const Place& prev, const Place& next) {
                return next.stored() && prev.kept() == prev.padded;
            });
            const std::size_t at = static_cast<std::size_t>(produced - skip);
            out.resize(at + bytes);
            auto got = source.read(head.partition, head.position, std::span(out).subspan(at));
            if (!got) {
                if (j == i) return tl::unexpected(got.error());
                coalesce = false;
                out.resize(at);
                continue;
            }
            // The run's blocks but the last yield their padded bytes whole.
            produced += bytes - place(j).padded + place(j).kept();
            out.resize(static_cast<std::size_t>(std::min(produced, want_end) - skip));
            i = j + 1;
            continue;
        }
        // The compressed bytes of a run of blocks that are not stored (or of this one block)
        // go to `raw`, and each block is decoded from there.
        const auto [j, bytes] =
            run_from(i, [](const Place&, const Place& next) { return !next.stored(); });
        raw.resize(bytes);
        auto got = source.read(head.partition, head.position, raw);
        if (!got) {
            if (j == i) return tl::unexpected(got.error());
            coalesce = false;
            continue;
        }
        std::size_t from = 0;
        for (std::uint64_t k = i; k <= j; ++k) {
            const Place pl = place(k);
            const auto compressed = std::span(raw).subspan(from, pl.compressed);
            from += pl.padded;
            if (produced >= skip && pl.method->method == detail::BlockMethod::Zlib) {
                const std::size_t at = static_cast<std::size_t>(produced - skip);
                out.resize(at + pl.expected);
                auto inflated =
                    inflater.inflate(compressed, std::span(out).subspan(at, pl.expected));
                if (!inflated) return tl::unexpected(inflated.error());
                produced += *inflated;
                out.resize(static_cast<std::size_t>(std::min(produced, want_end) - skip));
                continue;
            }
            auto decoded = detail::decode_block(*pl.method, compressed, pl.expected, oodle_hints,
                                                inflater, scratch);
            if (!decoded) return tl::unexpected(decoded.error());
            const std::uint64_t lo = std::max(produced, skip);
            const std::uint64_t hi = std::min(produced + decoded->size(), want_end);
            if (lo < hi) {
                const auto part = decoded->begin() + static_cast<std::ptrdiff_t>(lo - produced);
                out.insert(out.end(), part, part + static_cast<std::ptrdiff_t>(hi - lo));
            }
            produced += decoded->size();
        }
        i = j + 1;
    }
    // The chunk starts `skip` bytes into its first block; the blocks must reach that far.
    if (produced < skip) return tl::unexpected(IoStoreError::unexpected_end(skip, produced));
    return out;
}

}  // namespace ue_iostore
