/*
 * Turns a package image into a ZenPackage, applies edits to it and writes it out again. Parsing
 * goes straight through the header with one reader and refuses an image whose parts do not meet
 * exactly where the summary says, so no bytes between them go unnoticed. Values without a known
 * use are kept as read. Writing recomputes every size and offset in the summary, which lets the
 * editing functions change names and export bytes without touching header offsets.
 */
#include "ue_asset/package.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "name_batch.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"
#include "ue_iostore/city.hpp"

namespace ue_asset {
namespace {

using talvorn::bytes::Reader;

constexpr std::uint8_t kTag[4] = {0xC1, 0x83, 0x2A, 0x9E};
// Thirteen u32 words: the versioning flag, the header size, four words kept as read and seven
// section offsets.
constexpr std::size_t kSummarySize = 52;

PackageError ends_early(std::size_t offset) {
    PackageError e;
    e.kind = PackageErrorKind::EndsEarly;
    e.offset = offset;
    return e;
}

PackageError invalid(std::string message) {
    PackageError e;
    e.kind = PackageErrorKind::Invalid;
    e.message = std::move(message);
    return e;
}

PackageError section_size(std::string section, std::uint64_t size, std::uint64_t entry_size) {
    PackageError e;
    e.kind = PackageErrorKind::SectionSize;
    e.section = std::move(section);
    e.size = size;
    e.entry_size = entry_size;
    return e;
}

// Field-by-field reads that fail with EndsEarly at the offset of the field that does not fit.
class Fields {
  public:
    explicit Fields(Reader& r) : r_(r) {}
    bool u32(std::uint32_t& v) { return read(r_.u32(), v); }
    bool u64(std::uint64_t& v) { return read(r_.u64(), v); }
    // Meaningful only after a read has returned false; until then the stored offset is just its
    // initial 0.
    PackageError error() const { return ends_early(failed_at_); }

  private:
    template <class T>
    bool read(talvorn::bytes::Read<T> got, T& v) {
        // On failure `v` keeps its old value and only the offset is recorded, ready for `error()`.
        if (!got) {
            failed_at_ = got.error().offset;
            return false;
        }
        v = *got;
        return true;
    }
    Reader& r_;
    std::size_t failed_at_ = 0;
};

// The offset of the first of `count` items of `width` bytes that does not fit in what is left.
std::size_t first_short_item(const Reader& r, std::size_t width) {
    // Rounds what is left down to whole items: at position 100 with 20 bytes left and a width of
    // 8, two items fit and the third would begin at 116.
    return r.pos() + r.remaining() / width * width;
}

// Layout: count, total string bytes, hash version, all hashes, all length headers, then all
// strings. A count of 0 stands alone with nothing after it, which is also how `write_name_batch`
// stores an empty batch.
tl::expected<void, PackageError> read_name_batch(Reader& r, NameBatch& batch) {
    std::size_t at = r.pos();
    auto count = r.u32();
    if (!count) return tl::unexpected(ends_early(at));
    const std::uint32_t n = *count;
    if (n == 0) return {};
    if (n > kMaxPackageNames) return tl::unexpected(invalid("implausible name count"));
    at = r.pos();
    if (!r.skip(4)) return tl::unexpected(ends_early(at));  // total string bytes, recomputed
    at = r.pos();
    auto version = r.u64();
    if (!version) return tl::unexpected(ends_early(at));
    batch.hash_version = *version;

    // Tested before the resize, so a large count in a short image fails instead of allocating. It
    // also guarantees that each unchecked u64 read in the loop below succeeds.
    if (!r.fits(std::uint64_t{n} * 8)) return tl::unexpected(ends_early(first_short_item(r, 8)));
    batch.hashes.resize(n);
    for (auto& h : batch.hashes)
        h = *r.u64();
    if (!r.fits(std::uint64_t{n} * 2)) return tl::unexpected(ends_early(first_short_item(r, 2)));
    // The headers are stepped over here and looked up by offset later, while the reader itself
    // stands at the strings they describe.
    const std::size_t headers_at = r.pos();
    r.skip(std::uint64_t{n} * 2);

    auto names = detail::read_name_strings(r, headers_at, n);
    if (!names) return tl::unexpected(ends_early(names.error().offset));
    batch.names = std::move(*names);
    return {};
}

// Writes a name batch; a name too long for its 15-bit length field is refused.
tl::expected<void, PackageError> write_name_batch(std::vector<std::uint8_t>& out,
                                                  const NameBatch& batch) {
    const std::size_t n = batch.names.size();
    talvorn::bytes::put_u32(out, static_cast<std::uint32_t>(n));
    if (n == 0) return {};
    // Headers and strings are collected separately because the total string size has to be written
    // before either of them.
    std::vector<std::uint16_t> headers;
    headers.reserve(n);
    std::vector<std::uint8_t> strings;
    for (const std::string& name : batch.names) {
        if (talvorn::text::is_ascii(name)) {
            if (name.size() > kMaxNameLength)
                return tl::unexpected(invalid(fmt::format(
                    "a name longer than {} characters cannot be stored", kMaxNameLength)));
            headers.push_back(static_cast<std::uint16_t>(name.size()));
            strings.insert(strings.end(), name.begin(), name.end());
        } else {
            // The limit and the stored length count UTF-16 units, not UTF-8 bytes. A name of one
            // "é" is two bytes in `name` but one unit, so its header is 0x8001 and its string
            // takes two bytes.
            const std::u16string units = talvorn::text::utf16_from_utf8(name);
            if (units.size() > kMaxNameLength)
                return tl::unexpected(invalid(fmt::format(
                    "a name longer than {} characters cannot be stored", kMaxNameLength)));
            headers.push_back(static_cast<std::uint16_t>(0x8000 | units.size()));
            for (const char16_t u : units)
                talvorn::bytes::put_u16(strings, u);
        }
    }
    talvorn::bytes::put_u32(out, static_cast<std::uint32_t>(strings.size()));
    talvorn::bytes::put_u64(out, batch.hash_version);
    // A hash that was read is written back as it stands; `name_hash` is used only for names past
    // the end of `hashes`.
    for (std::size_t i = 0; i < n; ++i)
        talvorn::bytes::put_u64(
            out, i < batch.hashes.size() ? batch.hashes[i] : name_hash(batch.names[i]));
    for (const std::uint16_t h : headers)
        talvorn::bytes::put_u16_be(out, h);
    talvorn::bytes::put_bytes(out, strings);
    return {};
}

struct SectionShape {
    const char* name;
    std::size_t entry_size;
};

// The position in this table is the section number that `read_section_entry` and `reserve_section`
// switch on, and also the order of the offsets in the summary. A change to one of them must be
// made in all, and each size must equal the bytes read per entry.
constexpr SectionShape kSections[6] = {
    {"imported public export hashes", 8},
    {"import map", 8},
    {"export map", 72},
    {"export bundle entries", 8},
    {"dependency bundle headers", 20},
    {"dependency bundle entries", 4},
};

// Appends an entry and fills it in place. When it returns false the last entry is only partly
// read, so the caller has to give up the package, as `parse_zen_package` does.
bool read_section_entry(Fields& f, ZenPackage& p, int section) {
    switch (section) {
        case 0:
            return f.u64(p.imported_public_export_hashes.emplace_back());
        case 1:
            return f.u64(p.import_map.emplace_back());
        case 2: {
            ExportMapEntry& e = p.export_map.emplace_back();
            // Reads in byte order, and `&&` stops at the first field that does not fit, so
            // `f.error()` reports that one. The widths add up to 72, the size in `kSections`; the
            // number in a `kept_` name is the field's byte offset in the entry.
            return f.u64(e.offset) && f.u64(e.size) && f.u32(e.kept_16[0]) && f.u32(e.kept_16[1]) &&
                   f.u64(e.kept_24) && f.u64(e.class_index) && f.u64(e.kept_40) &&
                   f.u64(e.kept_48) && f.u64(e.kept_56) && f.u32(e.kept_64) && f.u32(e.kept_68);
        }
        case 3: {
            ExportBundleEntry& e = p.export_bundle_entries.emplace_back();
            return f.u32(e.first) && f.u32(e.second);
        }
        case 4: {
            DependencyBundleHeader& h = p.dependency_bundle_headers.emplace_back();
            for (auto& w : h)
                if (!f.u32(w)) return false;
            return true;
        }
        default:
            return f.u32(p.dependency_bundle_entries.emplace_back());
    }
}

void reserve_section(ZenPackage& p, int section, std::size_t count) {
    switch (section) {
        case 0:
            p.imported_public_export_hashes.reserve(count);
            break;
        case 1:
            p.import_map.reserve(count);
            break;
        case 2:
            p.export_map.reserve(count);
            break;
        case 3:
            p.export_bundle_entries.reserve(count);
            break;
        case 4:
            p.dependency_bundle_headers.reserve(count);
            break;
        default:
            p.dependency_bundle_entries.reserve(count);
            break;
    }
}

}  // namespace

std::string to_string(const PackageError& e) {
    switch (e.kind) {
        case PackageErrorKind::EndsEarly:
            return fmt::format("package data ends early at 0x{:x}", e.offset);
        case PackageErrorKind::Invalid:
            return e.message;
        case PackageErrorKind::SectionSize:
            return fmt::format("{} has a size of {} bytes, not a whole number of {}-byte entries",
                               e.section, e.size, e.entry_size);
    }
    return "package error";
}

// Reads the parts in stored order without seeking: summary, names, filler, bulk data map, six
// sections, imported names with their numbers, then export data. Any failure discards the whole
// package.
tl::expected<ZenPackage, PackageError> parse_zen_package(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Fields f(r);
    std::uint32_t summary[13];
    for (auto& w : summary)
        if (!f.u32(w)) return tl::unexpected(f.error());
    if (summary[0] != 0)
        return tl::unexpected(invalid("packages with a versioning block are not modelled"));

    ZenPackage p;
    p.versioning_flag = summary[0];
    std::copy(summary + 2, summary + 6, p.summary_words.begin());
    const std::uint32_t header_size = summary[1];
    // Seven offsets bound six sections: section k runs from `offsets[k]` to `offsets[k + 1]`, and
    // the last one is where the imported names begin.
    const std::uint32_t* offsets = summary + 6;  // six sections, then the imported names

    if (auto ok = read_name_batch(r, p.name_map); !ok) return tl::unexpected(ok.error());

    std::uint64_t filler_size = 0;
    if (!f.u64(filler_size)) return tl::unexpected(f.error());
    const std::size_t filler_at = r.pos();
    auto filler = r.take(filler_size);
    if (!filler) return tl::unexpected(ends_early(filler_at));
    p.filler.assign(filler->begin(), filler->end());

    std::uint64_t bulk_size = 0;
    if (!f.u64(bulk_size)) return tl::unexpected(f.error());
    // The map is stored with its size in bytes, not a count; an entry is three u64 and two u32,
    // which makes 32 bytes.
    if (bulk_size % 32 != 0) return tl::unexpected(section_size("bulk data map", bulk_size, 32));
    const std::uint64_t bulk_count = bulk_size / 32;
    // The count comes from the image, so the reservation is capped by what the remaining bytes
    // could hold.
    p.bulk_data_map.reserve(std::min<std::uint64_t>(bulk_count, r.remaining() / 32));
    for (std::uint64_t i = 0; i < bulk_count; ++i) {
        BulkDataEntry& e = p.bulk_data_map.emplace_back();
        if (!f.u64(e.wide[0]) || !f.u64(e.wide[1]) || !f.u64(e.wide[2]) || !f.u32(e.narrow[0]) ||
            !f.u32(e.narrow[1]))
            return tl::unexpected(f.error());
    }
    // The sections below are read one after another from the current position, so this single
    // check, together with their exact sizes, ties all the later offsets to the reader.
    if (r.pos() != offsets[0])
        return tl::unexpected(invalid(
            "the bulk-data map does not end where the imported public export hashes begin"));

    for (int k = 0; k < 6; ++k) {
        // Must come before the subtraction, which is unsigned and would wrap to a huge size.
        if (offsets[k + 1] < offsets[k])
            return tl::unexpected(invalid("section offsets run backwards"));
        // For example, export map offsets of 400 and 544 give 144 bytes, a multiple of 72, and so
        // two entries.
        const std::uint64_t size = offsets[k + 1] - offsets[k];
        const std::size_t entry_size = kSections[k].entry_size;
        if (size % entry_size != 0)
            return tl::unexpected(section_size(kSections[k].name, size, entry_size));
        const std::uint64_t count = size / entry_size;
        reserve_section(
            p, k,
            static_cast<std::size_t>(std::min<std::uint64_t>(count, r.remaining() / entry_size)));
        for (std::uint64_t i = 0; i < count; ++i)
            if (!read_section_entry(f, p, k)) return tl::unexpected(f.error());
    }

    if (auto ok = read_name_batch(r, p.imported_package_names); !ok)
        return tl::unexpected(ok.error());
    // The numbers have no count of their own; there is one for each imported name, in the same
    // order.
    p.imported_package_name_numbers.reserve(p.imported_package_names.names.size());
    for (std::size_t i = 0; i < p.imported_package_names.names.size(); ++i)
        if (!f.u32(p.imported_package_name_numbers.emplace_back()))
            return tl::unexpected(f.error());
    if (r.pos() != header_size)
        return tl::unexpected(
            invalid("the imported package names do not end at the declared header size"));

    // The header size was just found equal to the reader's position, so it lies within `bytes`.
    auto data = bytes.subspan(header_size);
    // A closing tag is taken off the export data and remembered as a flag, so that growing or
    // shrinking an export cannot leave it in the middle; `rebuild_package` puts it back at the
    // end.
    if (data.size() >= 4 && std::equal(data.end() - 4, data.end(), kTag)) {
        data = data.first(data.size() - 4);
        p.has_trailing_tag = true;
    }
    p.export_data.assign(data.begin(), data.end());
    return p;
}

namespace {

// At least the size of a written name batch: a UTF-16 name takes at most two bytes per byte of
// its UTF-8 text.
std::size_t batch_size_bound(const NameBatch& batch) {
    // 16 covers the count, the total string size and the hash version; 10 per name covers its hash
    // and its length header.
    std::size_t size = 16 + 10 * batch.names.size();
    for (const std::string& n : batch.names)
        size += 2 * n.size();
    return size;
}

}  // namespace

// Writes the parts in the order in which `parse_zen_package` reads them. The reservation only
// saves reallocations; the sizes and offsets in the output come from what was actually written.
tl::expected<std::vector<std::uint8_t>, PackageError> rebuild_package(const ZenPackage& p) {
    std::vector<std::uint8_t> out;
    out.reserve(kSummarySize + batch_size_bound(p.name_map) + 8 + p.filler.size() + 8 +
                32 * p.bulk_data_map.size() + 8 * p.imported_public_export_hashes.size() +
                8 * p.import_map.size() + 72 * p.export_map.size() +
                8 * p.export_bundle_entries.size() + 20 * p.dependency_bundle_headers.size() +
                4 * p.dependency_bundle_entries.size() +
                batch_size_bound(p.imported_package_names) +
                4 * p.imported_package_name_numbers.size() + p.export_data.size() + 4);
    // Holds the place of the summary, whose values are known only once the rest of the header has
    // been written; the patches further down fill it in.
    out.resize(kSummarySize, 0);
    if (auto ok = write_name_batch(out, p.name_map); !ok) return tl::unexpected(ok.error());
    talvorn::bytes::put_u64(out, p.filler.size());
    talvorn::bytes::put_bytes(out, p.filler);
    talvorn::bytes::put_u64(out, 32 * std::uint64_t{p.bulk_data_map.size()});
    for (const BulkDataEntry& e : p.bulk_data_map) {
        for (const auto w : e.wide)
            talvorn::bytes::put_u64(out, w);
        for (const auto w : e.narrow)
            talvorn::bytes::put_u32(out, w);
    }
    std::uint32_t offsets[7];
    // Each offset is noted just before its section is written, so an empty section simply gets the
    // same offset as the next one.
    offsets[0] = static_cast<std::uint32_t>(out.size());
    for (const auto h : p.imported_public_export_hashes)
        talvorn::bytes::put_u64(out, h);
    offsets[1] = static_cast<std::uint32_t>(out.size());
    for (const auto i : p.import_map)
        talvorn::bytes::put_u64(out, i);
    offsets[2] = static_cast<std::uint32_t>(out.size());
    for (const ExportMapEntry& e : p.export_map) {
        talvorn::bytes::put_u64(out, e.offset);
        talvorn::bytes::put_u64(out, e.size);
        talvorn::bytes::put_u32(out, e.kept_16[0]);
        talvorn::bytes::put_u32(out, e.kept_16[1]);
        talvorn::bytes::put_u64(out, e.kept_24);
        talvorn::bytes::put_u64(out, e.class_index);
        talvorn::bytes::put_u64(out, e.kept_40);
        talvorn::bytes::put_u64(out, e.kept_48);
        talvorn::bytes::put_u64(out, e.kept_56);
        talvorn::bytes::put_u32(out, e.kept_64);
        talvorn::bytes::put_u32(out, e.kept_68);
    }
    offsets[3] = static_cast<std::uint32_t>(out.size());
    for (const ExportBundleEntry& e : p.export_bundle_entries) {
        talvorn::bytes::put_u32(out, e.first);
        talvorn::bytes::put_u32(out, e.second);
    }
    offsets[4] = static_cast<std::uint32_t>(out.size());
    for (const DependencyBundleHeader& h : p.dependency_bundle_headers)
        for (const auto w : h)
            talvorn::bytes::put_u32(out, w);
    offsets[5] = static_cast<std::uint32_t>(out.size());
    for (const auto e : p.dependency_bundle_entries)
        talvorn::bytes::put_u32(out, e);
    offsets[6] = static_cast<std::uint32_t>(out.size());
    if (auto ok = write_name_batch(out, p.imported_package_names); !ok)
        return tl::unexpected(ok.error());
    for (const auto n : p.imported_package_name_numbers)
        talvorn::bytes::put_u32(out, n);
    // Taken before the export data is appended, since the header ends with the imported name
    // numbers.
    const auto header_size = static_cast<std::uint32_t>(out.size());

    talvorn::bytes::patch_u32(out, 0, p.versioning_flag);
    talvorn::bytes::patch_u32(out, 4, header_size);
    for (std::size_t i = 0; i < 4; ++i)
        talvorn::bytes::patch_u32(out, 8 + 4 * i, p.summary_words[i]);
    // The seven offsets fill bytes 24 to 51, the last one at 24 + 4 * 6 = 48, which completes the
    // 52-byte summary.
    for (std::size_t i = 0; i < 7; ++i)
        talvorn::bytes::patch_u32(out, 24 + 4 * i, offsets[i]);

    talvorn::bytes::put_bytes(out, p.export_data);
    if (p.has_trailing_tag) out.insert(out.end(), kTag, kTag + 4);
    return out;
}

// Swaps the bytes of one export and keeps the export map in step. Both range checks run before
// anything is changed, so a refused call leaves the package as it was.
tl::expected<void, PackageError> replace_export_bytes(ZenPackage& p, std::size_t index,
                                                      std::vector<std::uint8_t> bytes) {
    if (index >= p.export_map.size()) return tl::unexpected(invalid("export index out of range"));
    ExportMapEntry& entry = p.export_map[index];
    // Copies of the old range, needed because the entry's size is overwritten before the other
    // offsets are adjusted.
    const std::uint64_t o = entry.offset, z = entry.size;
    if (o > p.export_data.size() || z > p.export_data.size() - o)
        return tl::unexpected(invalid("export lies outside the export data"));
    const std::uint64_t old_end = o + z;
    const std::uint64_t new_size = bytes.size();
    // Adding the wrapped value still gives the right offset: shrinking from 100 to 60 bytes makes
    // `delta` 2^64 - 40, and an export at 300 moves to 260.
    const std::uint64_t delta = new_size - z;  // wraps when shrinking

    auto first = p.export_data.begin() + static_cast<std::ptrdiff_t>(o);
    auto last = first + static_cast<std::ptrdiff_t>(z);
    // With an equal size the bytes are overwritten in place and `delta` is 0, so the loop at the
    // end changes no offset.
    if (bytes.size() == z) {
        std::copy(bytes.begin(), bytes.end(), first);
    } else if (o == 0) {
        // The new bytes become the start of the export data; only what followed is copied.
        bytes.insert(bytes.end(), last, p.export_data.end());
        p.export_data = std::move(bytes);
    } else {
        std::vector<std::uint8_t> data;
        data.reserve(p.export_data.size() - z + bytes.size());
        data.insert(data.end(), p.export_data.begin(), first);
        data.insert(data.end(), bytes.begin(), bytes.end());
        data.insert(data.end(), last, p.export_data.end());
        p.export_data = std::move(data);
    }
    entry.size = new_size;
    // Exports that start at or after the old end move by `delta`; earlier ones stay. The replaced
    // export is left out because, if it was empty, its own offset equals `old_end` and would move
    // too.
    for (std::size_t i = 0; i < p.export_map.size(); ++i)
        if (i != index && p.export_map[i].offset >= old_end) p.export_map[i].offset += delta;
    return {};
}

// Returns the index of `name`, adding it only when no name has exactly the same bytes. New names
// go at the end, so indices already stored in property values keep their meaning. The search is
// linear, and with duplicates the first one wins.
tl::expected<std::uint32_t, PackageError> intern_name(ZenPackage& p, std::string_view name) {
    auto& names = p.name_map.names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<std::uint32_t>(i);
    // Measured as `write_name_batch` measures it, so a name accepted here is not refused for its
    // length when the package is written.
    const std::size_t length =
        talvorn::text::is_ascii(name) ? name.size() : talvorn::text::utf16_from_utf8(name).size();
    if (length > kMaxNameLength)
        return tl::unexpected(invalid(
            fmt::format("a name longer than {} characters cannot be stored", kMaxNameLength)));
    // Hashes of names read stay paired with their names; a batch built by hand may lack some.
    p.name_map.hashes.resize(names.size());
    names.emplace_back(name);
    p.name_map.hashes.push_back(name_hash(name));
    return static_cast<std::uint32_t>(names.size() - 1);
}

// Hashes the lower-cased name, so "Engine" and "engine" give the same value. ASCII names are
// hashed as single bytes and others as two bytes per UTF-16 unit, the same split by which
// `write_name_batch` stores the strings.
std::uint64_t name_hash(std::string_view name) {
    if (talvorn::text::is_ascii(name)) {
        const std::string lower = talvorn::text::ascii_lower(name);
        return ue_iostore::city_hash64(talvorn::bytes::as_bytes(lower));
    }
    const std::u16string lower = talvorn::text::unicode_lower(talvorn::text::utf16_from_utf8(name));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * lower.size());
    for (const char16_t u : lower)
        talvorn::bytes::put_u16(bytes, u);
    return ue_iostore::city_hash64(bytes);
}

}  // namespace ue_asset
