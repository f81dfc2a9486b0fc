/*
 * Turns the tail of a ZIP archive into a checked list of member records, and finds where one
 * member's data begins. The end record is searched for backwards from the last bytes, its ZIP64
 * form may then replace the values taken from it, and only the final values locate the directory,
 * which is parsed in one forward pass. Offsets and lengths are tested before bytes are requested,
 * since the byte source leaves that check to its caller. A view from the source lasts until its
 * next read, so needed values are copied out first.
 */
#include "zip_central_directory.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "talvorn/encoding/bytes.hpp"

namespace talvorn::zip::detail {

namespace {

// The signatures are compared after a little-endian load, so the bytes 50 4b 05 06 in the archive
// read as 0x06054b50.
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
// The comment length is a 16-bit field, so an end record starts at most 65535 bytes before the
// last position where one fits.
constexpr std::size_t max_comment = 0xffff;

using bytes::load_u16_le;
using bytes::load_u32_le;
using bytes::load_u64_le;

// The fields are 64 bits wide so that ZIP64 values can replace the 16-bit and 32-bit ones. The
// record starts at offset `at`, and the directory has to finish at or before it.
struct EndRecord {
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t at = 0;
};

tl::unexpected<std::string> fail(std::string text) {
    return tl::make_unexpected(std::move(text));
}

// The last end record whose comment reaches no further than the end of the archive.
tl::expected<EndRecord, std::string> find_end(ByteSource& archive) {
    const std::uint64_t size = archive.size();
    if (size < end_size) return fail("not a ZIP archive: too short");
    const std::uint64_t last = size - end_size;
    // For an archive of 100000 bytes, last is 99978 and first is 34443, so the tail holds 65557
    // bytes: the longest comment plus the 22-byte record. An archive no longer than that is read
    // whole.
    const std::uint64_t first = last > max_comment ? last - max_comment : 0;
    auto tail = archive.bytes_at(first, std::size_t(size - first));
    if (!tail) return fail(tail.error());
    // The test compares before it decrements, so the body sees last down to first, and the loop
    // still ends when first is 0 although the counter is unsigned.
    for (std::uint64_t at = last + 1; at-- > first;) {
        const std::uint8_t* p = tail->data() + std::size_t(at - first);
        if (load_u32_le(p) != end_signature) continue;
        const std::uint16_t disk = load_u16_le(p + 4), directory_disk = load_u16_le(p + 6),
                            disk_entries = load_u16_le(p + 8), entries = load_u16_le(p + 10),
                            comment_length = load_u16_le(p + 20);
        const std::uint32_t directory_size = load_u32_le(p + 12),
                            directory_offset = load_u32_le(p + 16);
        // The signature can also turn up by chance inside a comment. A candidate whose comment
        // would overrun the archive is passed over and the search goes on; bytes left after the
        // comment are accepted. The subtraction cannot wrap because at is no greater than size -
        // end_size.
        if (comment_length > size - at - end_size) continue;
        if (disk != 0 || directory_disk != 0 || disk_entries != entries) {
            return fail("split ZIP archives are not supported");
        }
        return EndRecord{entries, directory_size, directory_offset, at};
    }
    return fail("not a ZIP archive, or a truncated one: no end of central directory record");
}

// Applies the ZIP64 end record when a locator stands right before the end record.
tl::expected<void, std::string> apply_zip64_end(ByteSource& archive, EndRecord& end) {
    if (end.at < zip64_locator_size) return {};
    const std::uint64_t locator_at = end.at - zip64_locator_size;
    auto locator_bytes = archive.bytes_at(locator_at, zip64_locator_size);
    if (!locator_bytes) return fail(locator_bytes.error());
    const std::uint8_t* locator = locator_bytes->data();
    if (load_u32_le(locator) != zip64_locator_signature) return {};
    // These values are taken out before the next read, which ends the locator's view.
    const std::uint32_t disk = load_u32_le(locator + 4), disks = load_u32_le(locator + 16);
    const std::uint64_t record_at = load_u64_le(locator + 8);
    // A disk count of 0 passes as well as 1.
    if (disk != 0 || disks > 1) return fail("split ZIP archives are not supported");
    // The ZIP64 end record must lie wholly before its locator.
    if (locator_at < zip64_end_size || record_at > locator_at - zip64_end_size) {
        return fail("corrupt ZIP archive: ZIP64 end record out of bounds");
    }
    // The fixed part of the record lies before the locator, as just checked.
    auto record_bytes = archive.bytes_at(record_at, zip64_end_size);
    if (!record_bytes) return fail(record_bytes.error());
    const std::uint8_t* record = record_bytes->data();
    const std::uint32_t signature = load_u32_le(record), record_disk = load_u32_le(record + 16),
                        directory_disk = load_u32_le(record + 20);
    const std::uint64_t disk_entries = load_u64_le(record + 24), entries = load_u64_le(record + 32),
                        size = load_u64_le(record + 40), offset = load_u64_le(record + 48);
    if (signature != zip64_end_signature) return fail("corrupt ZIP archive: bad ZIP64 end record");
    if (record_disk != 0 || directory_disk != 0 || disk_entries != entries) {
        return fail("split ZIP archives are not supported");
    }
    end.entries = entries;
    end.directory_size = size;
    end.directory_offset = offset;
    // Moving the bound back to the ZIP64 record makes the caller's check keep the directory ahead
    // of that record too.
    end.at = record_at;
    return {};
}

// Replaces the 32-bit fields that hold their all-ones marker with the values of the ZIP64
// extra field, which lists only those fields, in this order.
bool apply_zip64_extra(std::span<const std::uint8_t> extra, CentralRecord& record,
                       bool size_in_extra, bool compressed_in_extra, bool offset_in_extra) {
    bytes::Reader reader(extra);
    // A block starts with a 2-byte id and a 2-byte length, so with 4 bytes left both reads below
    // succeed. One to three stray bytes at the end are ignored.
    while (reader.remaining() >= 4) {
        const std::uint16_t id = *reader.u16(), length = *reader.u16();
        auto body = reader.take(length);
        if (!body) return false;
        // The body has already been taken from the reader, so continuing moves on to the next
        // block.
        if (id != 0x0001) continue;
        bytes::Reader fields(*body);
        // Each successful call uses up 8 bytes of the shared reader. With size and offset marked
        // but not the compressed size, the size comes from bytes 0 to 7 and the offset from bytes
        // 8 to 15.
        const auto take = [&fields](std::uint64_t& out) {
            auto v = fields.u64();
            if (v) out = *v;
            return v.has_value();
        };
        if (size_in_extra && !take(record.size)) return false;
        if (compressed_in_extra && !take(record.compressed_size)) return false;
        if (offset_in_extra && !take(record.local_header_offset)) return false;
        return true;
    }
    // Without a ZIP64 block the record is accepted only if no field held the marker; otherwise
    // 0xffffffff would pass for a real value.
    return !(size_in_extra || compressed_in_extra || offset_in_extra);
}

}  // namespace

tl::expected<std::vector<CentralRecord>, std::string> read_central_directory(ByteSource& archive) {
    auto end = find_end(archive);
    if (!end) return fail(end.error());
    if (auto applied = apply_zip64_end(archive, *end); !applied) return fail(applied.error());

    // The directory must lie wholly before the end record.
    if (end->directory_size > end->at || end->directory_offset > end->at - end->directory_size) {
        // Testing the size first keeps the subtraction from wrapping. With the end record at 1000
        // and a directory of 200 bytes, an offset up to 800 passes.
        return fail("truncated ZIP archive: central directory out of bounds");
    }
    // Each record takes at least its fixed part, so the count is bounded by the room.
    if (end->entries > end->directory_size / central_fixed_size) {
        // A directory of 460 bytes holds at most 10 records, so an inflated count fails here and
        // does not reach the reserve below.
        return fail("corrupt ZIP archive: more entries than the central directory can hold");
    }
    // This one view serves the whole loop, which makes no further read from the archive.
    auto directory = archive.bytes_at(end->directory_offset, std::size_t(end->directory_size));
    if (!directory) return fail(directory.error());
    bytes::Reader reader(*directory);
    std::vector<CentralRecord> records;
    records.reserve(std::size_t(end->entries));
    for (std::uint64_t i = 0; i < end->entries; ++i) {
        auto fixed = reader.take(central_fixed_size);
        if (!fixed || load_u32_le(fixed->data()) != central_signature) {
            return fail(fmt::format("corrupt ZIP central directory at entry {}", i));
        }
        const std::uint8_t* p = fixed->data();
        CentralRecord record;
        record.version_made_by = load_u16_le(p + 4);
        record.flags = load_u16_le(p + 8);
        record.method = load_u16_le(p + 10);
        record.crc32 = load_u32_le(p + 16);
        const std::uint32_t compressed32 = load_u32_le(p + 20), size32 = load_u32_le(p + 24);
        const std::uint16_t name_length = load_u16_le(p + 28), extra_length = load_u16_le(p + 30),
                            comment_length = load_u16_le(p + 32);
        record.external_attributes = load_u32_le(p + 38);
        const std::uint32_t offset32 = load_u32_le(p + 42);
        auto name = reader.take(name_length);
        // A failed name is passed on as a failed extra field, so nothing more is taken from the
        // reader after it.
        auto extra = name ? reader.take(extra_length) : name;
        if (!name || !extra || !reader.skip(comment_length)) {
            return fail(fmt::format("truncated ZIP central directory at entry {}", i));
        }
        record.name.assign(name->begin(), name->end());
        record.compressed_size = compressed32;
        record.size = size32;
        record.local_header_offset = offset32;
        if (!apply_zip64_extra(*extra, record, size32 == 0xffffffff, compressed32 == 0xffffffff,
                               offset32 == 0xffffffff)) {
            return fail(fmt::format("corrupt ZIP64 extra field at entry {}", i));
        }
        // The member's local header must lie before the central directory.
        if (end->directory_offset < local_fixed_size ||
            record.local_header_offset > end->directory_offset - local_fixed_size) {
            // With the directory at 500, the highest offset that passes is 470, which leaves room
            // for the fixed header. The check follows the ZIP64 step because that step may replace
            // the offset.
            return fail(fmt::format("corrupt ZIP archive: entry {} lies out of bounds", i));
        }
        records.push_back(std::move(record));
    }

    // Sorting puts equal offsets next to each other, so the comparison of neighbours below finds
    // duplicates in one pass.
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

// The data's start is worked out from the local header's own name and extra lengths, because these
// can differ from the lengths in the central record.
tl::expected<std::span<const std::uint8_t>, std::string> member_data_prefix(
    ByteSource& archive, const CentralRecord& record, std::size_t count) {
    const std::uint64_t size = archive.size();
    if (record.local_header_offset > size) {
        return fail("corrupt ZIP archive: local header out of bounds");
    }
    const std::uint64_t at = record.local_header_offset;
    if (size - at < local_fixed_size) return fail("corrupt ZIP archive: bad local header");
    auto fixed = archive.bytes_at(at, local_fixed_size);
    if (!fixed) return fail(fixed.error());
    if (load_u32_le(fixed->data()) != local_signature) {
        return fail("corrupt ZIP archive: bad local header");
    }
    // A header at 100 with a 5-byte name and a 28-byte extra field puts the data at 100 + 30 + 5 +
    // 28 = 163. The sum is finished before the next read ends the header's view.
    const std::uint64_t data_at =
        at + local_fixed_size + load_u16_le(fixed->data() + 26) + load_u16_le(fixed->data() + 28);
    if (data_at > size || size - data_at < count) {
        return fail("corrupt ZIP archive: bad local header");
    }
    return archive.bytes_at(data_at, count);
}

}  // namespace talvorn::zip::detail
