/*
 * Registers scenarios by editing two game packages in memory: a data table gains one cloned row
 * per registration, and a campaign asset gains one handle naming that row. Each package is
 * resolved from the containers, its export 0 is loaded, edited and written back, and the rebuilt
 * bytes go to the container builder. Both packages must come from the same container, because the
 * builder takes its chunk ids from a single source. Names are interned in each package separately,
 * so an index from one means nothing in the other. Log lines collect along the way and are
 * returned only on success.
 */
#include "rizu_pack/scenario.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/hex.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/encoding/text.hpp"
#include "ue_asset/datatable.hpp"
#include "ue_asset/edit.hpp"
#include "ue_asset/package.hpp"
#include "ue_asset/props.hpp"
#include "ue_asset/text_value.hpp"

namespace rizu_pack {

namespace fs = std::filesystem;
using ue_asset::Block;
using ue_asset::DataTableRow;
using ue_asset::PropertyValue;
using ue_asset::ValueKind;

namespace {

constexpr std::string_view kGamePrefix = "/Game/";
constexpr std::string_view kPackageSuffix = ".uasset";
constexpr std::string_view kTableClass = "DataTable";
constexpr std::string_view kScenarioListProperty = "ScenarioList";
constexpr std::string_view kHandleStruct = "DataTableRowHandle";
constexpr std::string_view kHandleRowName = "RowName";

// FNV-1a with a selectable start value, so that one text can give two different hashes. The
// multiplication wraps modulo 2^64, which the algorithm relies on.
std::uint64_t fnv1a64(std::string_view text, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (char c : text) {
        // The cast keeps bytes above 0x7F from being sign-extended, which would flip the upper
        // bits of the hash where char is signed.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// "Some({})" with a value's text form, or "None".
std::string maybe(const PropertyValue* value) {
    return value ? fmt::format("Some({})", ue_asset::to_string(*value)) : std::string("None");
}

// The package edited in memory, parsed from the bytes it was read as.
struct OpenedPackage {
    ue_asset::ZenPackage package;
    ue_asset::EditableExport export0;
};

tl::expected<OpenedPackage, std::string> open_package(const ResolvedPackage& resolved,
                                                      const ue_asset::Usmap& usmap,
                                                      const ue_asset::ScriptObjectMap& objects) {
    auto package = ue_asset::parse_zen_package(resolved.bytes);
    if (!package) return tl::unexpected(to_string(package.error()));
    auto opened = ue_asset::load_export_for_edit(*package, usmap, objects, 0);
    if (!opened) return tl::unexpected(opened.error());
    // The package and its export stay together, because edits to the export are later stored back
    // into this very package.
    return OpenedPackage{std::move(*package), std::move(*opened)};
}

// The row's name text; rows were checked to name entries of the name map.
const std::string& row_name(const ue_asset::ZenPackage& package, const DataTableRow& row) {
    // The reference points into the name map, so it must not be held across a call to intern,
    // which can add names.
    return package.name_map.names[row.name_index];
}

tl::expected<std::uint32_t, std::string> intern(ue_asset::ZenPackage& package,
                                                std::string_view name) {
    auto index = ue_asset::intern_name(package, name);
    if (!index) return tl::unexpected(to_string(index.error()));
    return *index;
}

tl::expected<std::vector<std::uint8_t>, std::string> rebuilt(const ue_asset::ZenPackage& package) {
    auto bytes = ue_asset::rebuild_package(package);
    if (!bytes) return tl::unexpected(to_string(bytes.error()));
    return std::move(*bytes);
}

// The table with one cloned row per registration: the rebuilt package bytes.
tl::expected<std::vector<std::uint8_t>, std::string> edit_table(
    OpenedPackage& table, std::size_t read_size, const ue_asset::Usmap& usmap,
    std::span<const Registration> registrations, std::vector<std::string>& log) {
    const std::string path(kScenarioTablePath);
    const ue_asset::EditableExport& exp = table.export0;
    if (exp.class_name != kTableClass) {
        return tl::unexpected(fmt::format("{} export 0 is a {}", path, exp.class_name));
    }
    auto decoded = ue_asset::decode_data_table(usmap, kScenarioRowStruct, exp.tail);
    if (!decoded) return tl::unexpected(decoded.error());
    // `end` cuts the tail in two: the encoded rows, and whatever follows them, which is carried
    // over byte for byte. A tail of 100 bytes with end 90 gives 90 bytes of rows and 10 to keep.
    // Both spans view the export's tail, so it must stay untouched until the new data is put
    // together.
    const auto tail = std::span(exp.tail);
    const auto stored_rows = tail.first(decoded->end);
    const auto after_rows = tail.subspan(decoded->end);

    // Nothing is changed unless the codec gives back exactly the rows it read.
    auto again = ue_asset::encode_data_table_rows(usmap, kScenarioRowStruct, decoded->rows);
    if (!again) return tl::unexpected(again.error());
    // Comparing with both end iterators also catches a difference in length. A mismatch would mean
    // that re-encoding changes rows nobody asked to edit.
    if (!std::equal(again->begin(), again->end(), stored_rows.begin(), stored_rows.end())) {
        return tl::unexpected(fmt::format("the row codec does not round-trip {}", path));
    }
    std::vector<DataTableRow> rows = std::move(decoded->rows);
    // Checks the rows read from the file before row_name indexes the name map with them. Rows
    // added later take their index from intern and need no such check.
    const std::size_t name_count = table.package.name_map.names.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name_index >= name_count) {
            return tl::unexpected(fmt::format("{}: row {} has name index {}; the name map holds {}",
                                              path, i, rows[i].name_index, name_count));
        }
    }

    // Donors are sought only among the rows the table came with. If "a" is cloned from "base" and
    // "b" asks for "a" in the same call, "b" fails with "has no row named a".
    const std::size_t original = rows.size();
    const auto slot = [&](std::string_view property) {
        return find_property_slot(usmap, kScenarioRowStruct, property);
    };
    // Names interned before a failure stay in the package, so an opened table must be dropped
    // after an error and not edited again.
    for (const Registration& r : registrations) {
        const auto named = [&](const std::string& text) {
            return [&table, &text](const DataTableRow& row) {
                return row_name(table.package, row) == text;
            };
        };
        // Searches the added rows too, so a code given twice in one call is refused just like one
        // already in the table.
        if (std::any_of(rows.begin(), rows.end(), named(r.code))) {
            return tl::unexpected(fmt::format("{} already has a row named {}", path, r.code));
        }
        const auto donor = std::find_if(
            rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(original), named(r.from));
        if (donor == rows.begin() + static_cast<std::ptrdiff_t>(original)) {
            return tl::unexpected(fmt::format("{} has no row named {}", path, r.from));
        }
        // A full copy, so the properties not set below keep the donor's values and the donor row
        // itself stays as it was.
        Block props = donor->properties;

        auto scenario_name = slot("ScenarioName");
        if (!scenario_name) return tl::unexpected(scenario_name.error());
        ue_asset::set_property(props, *scenario_name, r.code);

        auto map_guid = slot("MapGuid");
        if (!map_guid) return tl::unexpected(map_guid.error());
        const auto guid = derive_map_guid(r.code);
        // `old` points into `props`, so its text is taken for the log before the new GUID replaces
        // the value.
        const PropertyValue* old = ue_asset::find_property(props, *map_guid);
        std::string donor_text;
        // A property that is absent and one stored as zeroed are both logged as "zero".
        if (!old || old->kind() == ValueKind::Zeroed) {
            donor_text = "zero";
        } else if (const auto* native = std::get_if<ue_asset::NativeBytes>(old)) {
            donor_text = talvorn::hex_lower(native->bytes);
        } else {
            donor_text = ue_asset::to_string(*old);
        }
        log.push_back(fmt::format("row {}: MapGuid {} (donor {}: {})", r.code,
                                  talvorn::hex_lower(guid), r.from, donor_text));
        ue_asset::set_property(
            props, *map_guid,
            ue_asset::NativeBytes{std::vector<std::uint8_t>(guid.begin(), guid.end())});

        const std::pair<const std::optional<std::string>*, std::string_view> texts[] = {
            {&r.title, "MissionTitle"}, {&r.description, "MissionDescription"}};
        for (const auto& [text, property] : texts) {
            // A missing title or description leaves the donor's text in the cloned row; an empty
            // string that was given does replace it.
            if (!*text) continue;
            auto at = slot(property);
            if (!at) return tl::unexpected(at.error());
            ue_asset::set_property(props, *at,
                                   ue_asset::TextBytes{ue_asset::write_text_value(**text)});
        }

        if (r.world) {
            // Splits at the first dot: "/Game/Maps/Dune.Dune" becomes the package name
            // "/Game/Maps/Dune" and the asset name "Dune". Without a world, this block is skipped
            // and the clone keeps the donor's level.
            const auto dot = r.world->find('.');
            if (dot == std::string::npos) {
                return tl::unexpected(
                    fmt::format("world {} is not an object path (/Game/Path/Leaf.Leaf)", *r.world));
            }
            auto package = intern(table.package, std::string_view(*r.world).substr(0, dot));
            if (!package) return tl::unexpected(package.error());
            auto asset = intern(table.package, std::string_view(*r.world).substr(dot + 1));
            if (!asset) return tl::unexpected(asset.error());
            auto level = slot("UnrealLevel");
            if (!level) return tl::unexpected(level.error());
            ue_asset::set_property(props, *level,
                                   ue_asset::SoftObjectPath{{*package, 0}, {*asset, 0}, ""});
        }

        // The row is keyed by an index into the name map, so the code is needed there in addition
        // to the string stored in ScenarioName.
        auto name = intern(table.package, r.code);
        if (!name) return tl::unexpected(name.error());
        rows.push_back({*name, 0, std::move(props)});
        log.push_back(fmt::format("row {} cloned from {} in {}{}", r.code, r.from, path,
                                  r.world ? ", UnrealLevel = " + *r.world : std::string()));
    }

    // The export is put together again in three parts: its own properties, all rows with the new
    // ones last, and the bytes that followed the rows. The properties are encoded from their
    // decoded values, since the package takes the export as one block.
    auto block = ue_asset::encode_properties(exp.properties.values, usmap, kTableClass);
    if (!block) return tl::unexpected(to_string(block.error()));
    auto encoded_rows = ue_asset::encode_data_table_rows(usmap, kScenarioRowStruct, rows);
    if (!encoded_rows) return tl::unexpected(encoded_rows.error());
    std::vector<std::uint8_t> data = std::move(*block);
    data.reserve(data.size() + encoded_rows->size() + after_rows.size());
    data.insert(data.end(), encoded_rows->begin(), encoded_rows->end());
    data.insert(data.end(), after_rows.begin(), after_rows.end());
    if (auto ok = ue_asset::replace_export_bytes(table.package, 0, std::move(data)); !ok) {
        return tl::unexpected(to_string(ok.error()));
    }
    // The summary is logged only if the rebuild succeeds; its row count includes the added rows.
    return rebuilt(table.package).map([&](std::vector<std::uint8_t> bytes) {
        log.push_back(fmt::format("{}: {} rows ({} added; {} -> {} bytes)", path, rows.size(),
                                  registrations.size(), read_size, bytes.size()));
        return bytes;
    });
}

// The campaign asset with one row handle per registration appended to its ScenarioList: the
// rebuilt package bytes.
tl::expected<std::vector<std::uint8_t>, std::string> edit_campaign(
    OpenedPackage& campaign, const ue_asset::Usmap& usmap,
    std::span<const Registration> registrations, std::vector<std::string>& log) {
    ue_asset::EditableExport& exp = campaign.export0;
    auto list_slot = find_property_slot(usmap, exp.class_name, kScenarioListProperty);
    if (!list_slot) return tl::unexpected(list_slot.error());
    const PropertyValue* value = ue_asset::find_property(exp.properties, *list_slot);
    if (!value || value->kind() != ValueKind::Array) {
        return tl::unexpected(fmt::format("ScenarioList is {}", maybe(value)));
    }
    // Works on a copy, so the export's own list stays unchanged until every handle has been built.
    ue_asset::ArrayValue list = std::get<ue_asset::ArrayValue>(*value);
    // The last entry is the pattern for the new handles, so an empty list or an entry that is no
    // struct gives nothing to copy from.
    if (list.items.empty() || list.items.back().kind() != ValueKind::Struct) {
        return tl::unexpected(
            fmt::format("the last ScenarioList entry is {}",
                        maybe(list.items.empty() ? nullptr : &list.items.back())));
    }
    // Held by value, because appending can move the items and would leave a reference to the last
    // one dangling.
    const Block last = std::get<Block>(list.items.back());

    std::string codes;
    for (const Registration& r : registrations) {
        // Only RowName is changed; the other fields, among them the table the handle points at,
        // come from the last existing handle.
        Block handle = last;
        // The campaign package has its own name map, so the code is interned again here; the index
        // from the table cannot be reused.
        auto name = intern(campaign.package, r.code);
        if (!name) return tl::unexpected(name.error());
        auto row_name_slot = find_property_slot(usmap, kHandleStruct, kHandleRowName);
        if (!row_name_slot) return tl::unexpected(row_name_slot.error());
        ue_asset::set_property(handle, *row_name_slot, ue_asset::Name{*name, 0});
        list.items.emplace_back(std::move(handle));
        if (!codes.empty()) codes += ", ";
        codes += r.code;
    }
    // Counted before the list is moved into the export.
    const std::size_t entries = list.items.size();
    ue_asset::set_property(exp.properties, *list_slot, std::move(list));
    // The edited properties live in `exp` alone until this call puts them into the package, so it
    // has to come before the rebuild.
    if (auto ok = ue_asset::store_edited_export(campaign.package, usmap, exp); !ok) {
        return tl::unexpected(ok.error());
    }
    auto bytes = rebuilt(campaign.package);
    if (!bytes) return tl::unexpected(bytes.error());
    log.push_back(fmt::format("ScenarioList handles {{DT_Scenarios, {}}} on {} ({} entries)", codes,
                              kCampaignAssetPath, entries));
    return bytes;
}

}  // namespace

tl::expected<ResolvedPackage, std::string> resolve_package(
    std::span<const ue_iostore::Container> containers, std::span<const fs::path> hints,
    std::string_view object_path) {
    std::string_view leaf = object_path;
    // "/Game/Data/Foo" becomes the suffix "Data/Foo.uasset", which matches however the container
    // spells the part of the path before it.
    while (leaf.starts_with(kGamePrefix))
        leaf.remove_prefix(kGamePrefix.size());
    std::string suffix(leaf);
    suffix += kPackageSuffix;

    // Containers are tried in the order given and the first with a match decides. If its chunk
    // then cannot be read, that error is returned and later containers are not tried.
    for (std::size_t i = 0; i < containers.size(); ++i) {
        const ue_iostore::Container& c = containers[i];
        const std::pair<const std::string, std::uint32_t>* found = nullptr;
        for (const auto& file : c.files) {
            // When several paths end in the suffix, the smallest one in byte order is taken, so
            // the choice does not depend on the order of the directory.
            if (file.first.ends_with(suffix) && (!found || file.first < found->first))
                found = &file;
        }
        if (!found) continue;
        // The index comes from the container's own directory and must name one of its chunks.
        if (found->second >= c.chunks.size()) {
            return tl::unexpected(fmt::format("{}: {} names chunk {} of {}",
                                              talvorn::text::path_text(c.utoc_path), found->first,
                                              found->second, c.chunks.size()));
        }
        const ue_iostore::ChunkEntry& entry = c.chunks[found->second];
        auto bytes = ue_iostore::read_chunk(c, entry, std::nullopt, hints);
        if (!bytes) return tl::unexpected(to_string(bytes.error()));
        // The container's position goes along with the bytes, so that a caller can tell whether
        // two packages share a container.
        return ResolvedPackage{i, entry, std::move(*bytes)};
    }
    return tl::unexpected(fmt::format("{} is not in any container", object_path));
}

// Depends on nothing but the code, so each run gives a map the same GUID. The code is upper-cased
// first, which makes "dune" and "Dune" give the same result. Changing the prefix, the casing or
// either start value would change the GUIDs of all maps.
std::array<std::uint8_t, 16> derive_map_guid(std::string_view code) {
    std::string text = "TALVORN map ";
    text += talvorn::text::unicode_upper(code);
    const std::uint64_t h1 = fnv1a64(text, 0xcbf29ce484222325ULL);
    // The start value is the first one with its 32-bit halves swapped. The two hashes fill bytes 0
    // to 7 and 8 to 15, each in little-endian order.
    const std::uint64_t h2 = fnv1a64(text, 0x84222325cbf29ce4ULL);
    std::array<std::uint8_t, 16> out{};
    talvorn::bytes::patch_le(out, 0, h1, 8);
    talvorn::bytes::patch_le(out, 8, h2, 8);
    return out;
}

// Walks the slots from 0 and returns the first slot of the named property, or an error when the
// struct has none.
tl::expected<std::uint16_t, std::string> find_property_slot(const ue_asset::Usmap& usmap,
                                                            std::string_view struct_name,
                                                            std::string_view property_name) {
    const std::uint32_t count = ue_asset::schema_slot_count(usmap, struct_name);
    // Counted wide so that a property covering the last slots cannot wrap the walk around.
    for (std::uint32_t slot = 0; slot < count;) {
        const auto at = static_cast<std::uint16_t>(slot);
        const ue_asset::PropertySchema* p =
            ue_asset::schema_property_at_slot(usmap, struct_name, at);
        if (p && p->name == property_name) return at;
        // A fixed array takes one slot per element, so one of length 4 found at slot 2 moves the
        // walk on to slot 6. A slot without a property counts as one.
        slot += p && p->array_dim > 1 ? p->array_dim : 1;
    }
    return tl::unexpected(fmt::format("{} has no property {}", struct_name, property_name));
}

tl::expected<RegistrationBuild, std::string> register_scenarios(
    std::span<const ue_iostore::Container> containers, std::span<const fs::path> hints,
    const ue_asset::Usmap& usmap, const ue_asset::ScriptObjectMap& script_objects,
    std::span<const Registration> registrations) {
    if (registrations.empty()) return tl::unexpected(std::string("nothing to register"));
    std::vector<std::string> log;

    auto table_read = resolve_package(containers, hints, kScenarioTablePath);
    if (!table_read) return tl::unexpected(table_read.error());
    auto table = open_package(*table_read, usmap, script_objects);
    if (!table) return tl::unexpected(table.error());
    // The size as read serves only the log line that compares it with the rebuilt size.
    auto table_bytes = edit_table(*table, table_read->bytes.size(), usmap, registrations, log);
    if (!table_bytes) return tl::unexpected(table_bytes.error());

    auto campaign_read = resolve_package(containers, hints, kCampaignAssetPath);
    if (!campaign_read) return tl::unexpected(campaign_read.error());
    // The builder below gets one source container and looks both chunk ids up in it, so packages
    // from two containers cannot be packed together.
    if (campaign_read->container != table_read->container) {
        return tl::unexpected(
            std::string("the table and the campaign asset live in different containers"));
    }
    auto campaign = open_package(*campaign_read, usmap, script_objects);
    if (!campaign) return tl::unexpected(campaign.error());
    auto campaign_bytes = edit_campaign(*campaign, usmap, registrations, log);
    if (!campaign_bytes) return tl::unexpected(campaign_bytes.error());

    // Taken before the bytes are moved away. They are passed on as the recorded sizes, so each
    // payload agrees with its record and the builder adds no patched header for it.
    const std::uint64_t table_size = table_bytes->size();
    const std::uint64_t campaign_size = campaign_bytes->size();
    // Each payload keeps the chunk entry it was read through, which is how it ends up under the id
    // of the package it replaces.
    const ContainerPayload payloads[] = {
        {std::string(kScenarioTablePath), std::move(*table_bytes), table_read->entry, table_size},
        {std::string(kCampaignAssetPath), std::move(*campaign_bytes), campaign_read->entry,
         campaign_size}};
    // The empty package list leaves out the container header, so the container holds exactly two
    // chunks, the table and the campaign asset.
    auto container =
        build_registration_container(containers[table_read->container], hints, payloads, {});
    if (!container) return tl::unexpected(container.error());
    return RegistrationBuild{std::move(*container), std::string(kRegistrationContainerName),
                             std::move(log)};
}

}  // namespace rizu_pack
