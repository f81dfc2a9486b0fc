#include "zip_central_directory.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace talvorn::zip::detail {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_fixed_size = 46;
constexpr std::size_t local_fixed_size = 30;
constexpr std::size_t max_comment = 0xffff;

// Little-endian reads over a span; every read checks the length against what is left.
class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - at_; }

    bool skip(std::size_t n) {
        if (n > remaining()) return false;
        at_ += n;
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (n > remaining()) return false;
        out = bytes_.subspan(at_, n);
        at_ += n;
        return true;
    }
    template <class T>
    bool le(T& out) {
        if (sizeof(T) > remaining()) return false;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        }
        out = T(value);
        at_ += sizeof(T);
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

struct EndRecord {
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    std::size_t at = 0;
};

tl::unexpected<std::string> fail(std::string text) {
    return tl::make_unexpected(std::move(text));
}

std::uint32_t peek32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// The last end record whose comment reaches no further than the end of the archive.
tl::expected<EndRecord, std::string> find_end(std::span<const std::uint8_t> archive) {
    if (archive.size() < end_size) return fail("not a ZIP archive: too short");
    const std::size_t last = archive.size() - end_size;
    const std::size_t first = last > max_comment ? last - max_comment : 0;
    for (std::size_t at = last + 1; at-- > first;) {
        if (peek32(archive, at) != end_signature) continue;
        ByteReader reader(archive.subspan(at + 4));
        std::uint16_t disk = 0, directory_disk = 0, disk_entries = 0, entries = 0,
                      comment_length = 0;
        std::uint32_t directory_size = 0, directory_offset = 0;
        reader.le(disk);
        reader.le(directory_disk);
        reader.le(disk_entries);
        reader.le(entries);
        reader.le(directory_size);
        reader.le(directory_offset);
        reader.le(comment_length);
        if (comment_length > reader.remaining()) continue;
        if (disk != 0 || directory_disk != 0 || disk_entries != entries) {
            return fail("split ZIP archives are not supported");
        }
        return EndRecord{entries, directory_size, directory_offset, at};
    }
    return fail("not a ZIP archive, or a truncated one: no end of central directory record");
}

// Applies the ZIP64 end record when a locator stands right before the end record.
tl::expected<void, std::string> apply_zip64_end(std::span<const std::uint8_t> archive,
                                                EndRecord& end) {
    if (end.at < zip64_locator_size) return {};
    const std::size_t locator_at = end.at - zip64_locator_size;
    if (peek32(archive, locator_at) != zip64_locator_signature) return {};
    ByteReader locator(archive.subspan(locator_at + 4, zip64_locator_size - 4));
    std::uint32_t disk = 0, disks = 0;
    std::uint64_t record_at = 0;
    locator.le(disk);
    locator.le(record_at);
    locator.le(disks);
    if (disk != 0 || disks > 1) return fail("split ZIP archives are not supported");
    // The ZIP64 end record must lie wholly before its locator.
    if (locator_at < zip64_end_size || record_at > locator_at - zip64_end_size) {
        return fail("corrupt ZIP archive: ZIP64 end record out of bounds");
    }
    ByteReader record(archive.subspan(std::size_t(record_at), locator_at - std::size_t(record_at)));
    std::uint32_t signature = 0, record_disk = 0, directory_disk = 0;
    std::uint64_t record_size = 0, disk_entries = 0, entries = 0, size = 0, offset = 0;
    std::uint16_t made_by = 0, needed = 0;
    record.le(signature);
    record.le(record_size);
    record.le(made_by);
    record.le(needed);
    record.le(record_disk);
    record.le(directory_disk);
    record.le(disk_entries);
    record.le(entries);
    record.le(size);
    if (!record.le(offset) || signature != zip64_end_signature) {
        return fail("corrupt ZIP archive: bad ZIP64 end record");
    }
    if (record_disk != 0 || directory_disk != 0 || disk_entries != entries) {
        return fail("split ZIP archives are not supported");
    }
    end.entries = entries;
    end.directory_size = size;
    end.directory_offset = offset;
    end.at = std::size_t(record_at);
    return {};
}

// Replaces the 32-bit fields that hold their all-ones marker with the values of the ZIP64
// extra field, which lists only those fields, in this order.
bool apply_zip64_extra(std::span<const std::uint8_t> extra, CentralRecord& record,
                       bool size_in_extra, bool compressed_in_extra, bool offset_in_extra) {
    ByteReader reader(extra);
    while (reader.remaining() >= 4) {
        std::uint16_t id = 0, length = 0;
        reader.le(id);
        reader.le(length);
        std::span<const std::uint8_t> body;
        if (!reader.bytes(length, body)) return false;
        if (id != 0x0001) continue;
        ByteReader fields(body);
        if (size_in_extra && !fields.le(record.size)) return false;
        if (compressed_in_extra && !fields.le(record.compressed_size)) return false;
        if (offset_in_extra && !fields.le(record.local_header_offset)) return false;
        return true;
    }
    return !(size_in_extra || compressed_in_extra || offset_in_extra);
}

}  // namespace

tl::expected<std::vector<CentralRecord>, std::string> read_central_directory(
    std::span<const std::uint8_t> archive) {
    auto end = find_end(archive);
    if (!end) return fail(end.error());
    if (auto applied = apply_zip64_end(archive, *end); !applied) return fail(applied.error());

    // The directory must lie wholly before the end record.
    if (end->directory_size > end->at || end->directory_offset > end->at - end->directory_size) {
        return fail("truncated ZIP archive: central directory out of bounds");
    }
    // Each record takes at least its fixed part, so the count is bounded by the room.
    if (end->entries > end->directory_size / central_fixed_size) {
        return fail("corrupt ZIP archive: more entries than the central directory can hold");
    }
    ByteReader reader(
        archive.subspan(std::size_t(end->directory_offset), std::size_t(end->directory_size)));
    std::vector<CentralRecord> records;
    records.reserve(std::size_t(end->entries));
    for (std::uint64_t i = 0; i < end->entries; ++i) {
        CentralRecord record;
        std::uint32_t signature = 0, compressed32 = 0, size32 = 0, offset32 = 0;
        std::uint16_t needed = 0, time = 0, date = 0, name_length = 0, extra_length = 0,
                      comment_length = 0, disk = 0, internal = 0;
        reader.le(signature);
        reader.le(record.version_made_by);
        reader.le(needed);
        reader.le(record.flags);
        reader.le(record.method);
        reader.le(time);
        reader.le(date);
        reader.le(record.crc32);
        reader.le(compressed32);
        reader.le(size32);
        reader.le(name_length);
        reader.le(extra_length);
        reader.le(comment_length);
        reader.le(disk);
        reader.le(internal);
        reader.le(record.external_attributes);
        if (!reader.le(offset32) || signature != central_signature) {
            return fail(fmt::format("corrupt ZIP central directory at entry {}", i));
        }
        std::span<const std::uint8_t> name, extra;
        if (!reader.bytes(name_length, name) || !reader.bytes(extra_length, extra) ||
            !reader.skip(comment_length)) {
            return fail(fmt::format("truncated ZIP central directory at entry {}", i));
        }
        record.name.assign(name.begin(), name.end());
        record.compressed_size = compressed32;
        record.size = size32;
        record.local_header_offset = offset32;
        if (!apply_zip64_extra(extra, record, size32 == 0xffffffff, compressed32 == 0xffffffff,
                               offset32 == 0xffffffff)) {
            return fail(fmt::format("corrupt ZIP64 extra field at entry {}", i));
        }
        // The member's local header must lie before the central directory.
        if (end->directory_offset < local_fixed_size ||
            record.local_header_offset > end->directory_offset - local_fixed_size) {
            return fail(fmt::format("corrupt ZIP archive: entry {} lies out of bounds", i));
        }
        records.push_back(std::move(record));
    }

    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.local_header_offset < b.local_header_offset;
    });
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (records[i].local_header_offset == records[i - 1].local_header_offset) {
            return fail("corrupt ZIP archive: two entries share one local header");
        }
    }
    return records;
}

tl::expected<std::span<const std::uint8_t>, std::string> member_data_prefix(
    std::span<const std::uint8_t> archive, const CentralRecord& record, std::size_t count) {
    if (record.local_header_offset > archive.size()) {
        return fail("corrupt ZIP archive: local header out of bounds");
    }
    ByteReader reader(archive.subspan(std::size_t(record.local_header_offset)));
    std::uint32_t signature = 0;
    std::uint16_t name_length = 0, extra_length = 0;
    std::span<const std::uint8_t> prefix;
    if (!reader.le(signature) || signature != local_signature || !reader.skip(22) ||
        !reader.le(name_length) || !reader.le(extra_length) ||
        !reader.skip(std::size_t{name_length} + extra_length) || !reader.bytes(count, prefix)) {
        return fail("corrupt ZIP archive: bad local header");
    }
    return prefix;
}

}  // namespace talvorn::zip::detail
