#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ue_asset {

// A decoded name batch: the names with their stored hashes, in the same order.
struct NameBatch {
    std::vector<std::string> names;
    std::vector<std::uint64_t> hashes;
    std::uint64_t hash_version = 0;  // 0 when the batch was empty
};

// One 32-byte bulk-data map entry: three u64 values, then two u32 values, all kept.
struct BulkDataEntry {
    std::array<std::uint64_t, 3> wide{};
    std::array<std::uint32_t, 2> narrow{};
};

// One 72-byte export map entry. `offset` counts from the start of the export data (not of the
// package); `class_index` is the global object index of the export's class. The other fields
// are kept as read and named by their offset in the entry.
struct ExportMapEntry {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::array<std::uint32_t, 2> kept_16{};
    std::uint64_t kept_24 = 0;
    std::uint64_t class_index = 0;
    std::uint64_t kept_40 = 0;
    std::uint64_t kept_48 = 0;
    std::uint64_t kept_56 = 0;
    std::uint32_t kept_64 = 0;
    std::uint32_t kept_68 = 0;
};

struct ExportBundleEntry {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

using DependencyBundleHeader = std::array<std::uint32_t, 5>;

// A cooked zen package with every table of its header kept, so that it can be written out
// again with nothing changed but the caller's edits. Section offsets and the header size are
// not stored: `rebuild_package` computes them.
struct ZenPackage {
    NameBatch name_map;
    std::vector<std::uint8_t> filler;
    std::vector<BulkDataEntry> bulk_data_map;
    std::vector<std::uint64_t> imported_public_export_hashes;
    std::vector<std::uint64_t> import_map;
    std::vector<ExportMapEntry> export_map;
    std::vector<ExportBundleEntry> export_bundle_entries;
    std::vector<DependencyBundleHeader> dependency_bundle_headers;
    std::vector<std::uint32_t> dependency_bundle_entries;
    NameBatch imported_package_names;
    std::vector<std::uint32_t> imported_package_name_numbers;
    std::vector<std::uint8_t> export_data;
    std::uint32_t versioning_flag = 0;
    std::array<std::uint32_t, 4> summary_words{};  // the words at 8, 12, 16 and 20
    bool has_trailing_tag = false;
};

enum class PackageErrorKind { EndsEarly, Invalid, SectionSize };

// Why a package could not be read or changed: `offset` (EndsEarly), `message` (Invalid),
// `section`, `size` and `entry_size` (SectionSize).
struct PackageError {
    PackageErrorKind kind = PackageErrorKind::Invalid;
    std::uint64_t offset = 0;
    std::string message;
    std::string section;
    std::uint64_t size = 0;
    std::uint64_t entry_size = 0;
    friend bool operator==(const PackageError&, const PackageError&) = default;
};

// The fixed display text, e.g. "package data ends early at 0x1c".
std::string to_string(const PackageError& error);

// Name batches hold at most this many names on reading.
inline constexpr std::uint32_t kMaxPackageNames = 1000000;

// A stored name is at most this many characters (bytes of an 8-bit name, 16-bit units of a
// UTF-16 name): its length field has 15 bits.
inline constexpr std::size_t kMaxNameLength = 32767;

// Reads a whole package (a chunk as read from a container) into a record that owns copies of
// everything it keeps. Only unversioned packages are handled.
tl::expected<ZenPackage, PackageError> parse_zen_package(std::span<const std::uint8_t> bytes);

// Writes the package out whole with freshly computed section offsets. Fails only when a name
// is longer than kMaxNameLength (which `intern_name` never adds): its length cannot be stored.
tl::expected<std::vector<std::uint8_t>, PackageError> rebuild_package(const ZenPackage& package);

// Replaces the bytes of export `index` by `bytes`; the exports that began at or after its old
// end move by the difference. Nothing is changed when it fails ("export index out of range",
// "export lies outside the export data").
tl::expected<void, PackageError> replace_export_bytes(ZenPackage& package, std::size_t index,
                                                      std::vector<std::uint8_t> bytes);

// The index of `name` in the name map (exact bytes), appending it with its `name_hash` when it
// is not there yet. A name longer than kMaxNameLength characters cannot be stored and is
// refused, leaving the package unchanged.
tl::expected<std::uint32_t, PackageError> intern_name(ZenPackage& package, std::string_view name);

// The hash stored for a new name: CityHash64 of the name lower-cased by the Unicode default
// mapping, over its bytes when the name is ASCII, else over its UTF-16LE form.
std::uint64_t name_hash(std::string_view name);

}  // namespace ue_asset
