/*
 * Opens one export of a package for editing and puts the edited form back. Loading finds the class
 * through the script objects, decodes the property block at the front of the export and keeps the
 * remaining bytes as a tail. Storing encodes the properties again, appends that tail and has the
 * package replace the export. Slots are numbered by the mappings, so both steps need the same
 * ones.
 */
#include "ue_asset/edit.hpp"

#include <fmt/format.h>

#include "ue_asset/props.hpp"

namespace ue_asset {

tl::expected<EditableExport, std::string> load_export_for_edit(
    const ZenPackage& package, const Usmap& usmap, const ScriptObjectMap& script_objects,
    std::size_t index) {
    const auto blueprint = [&] {
        return fmt::format("export {} has a Blueprint class, which the usmap does not describe",
                           index);
    };
    if (index >= package.export_map.size()) return tl::unexpected(blueprint());
    const ExportMapEntry& entry = package.export_map[index];
    const auto class_name = script_object_name(script_objects, entry.class_index);
    if (!class_name) return tl::unexpected(blueprint());

    const std::size_t data_size = package.export_data.size();
    // Compares by subtraction because `offset + size` could wrap; with 100 bytes of data, offset
    // 90 and size 20 fail since 20 exceeds the 10 left.
    if (entry.offset > data_size || entry.size > data_size - entry.offset)
        return tl::unexpected(fmt::format("export {} out of range", index));
    const auto bytes =
        std::span(package.export_data)
            .subspan(static_cast<std::size_t>(entry.offset), static_cast<std::size_t>(entry.size));

    std::size_t pos = 0;
    auto properties = decode_properties(usmap, *class_name, bytes, pos);
    if (!properties) return tl::unexpected(to_string(properties.error()));

    EditableExport out;
    out.class_name = std::string(*class_name);
    out.properties = std::move(*properties);
    out.tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
    out.export_index = index;
    return out;
}

tl::expected<void, std::string> store_edited_export(ZenPackage& package, const Usmap& usmap,
                                                    const EditableExport& edited) {
    // Encoding comes first, so an error here leaves the package untouched.
    auto bytes = encode_properties(edited.properties.values, usmap, edited.class_name);
    if (!bytes) return tl::unexpected(to_string(bytes.error()));
    bytes->insert(bytes->end(), edited.tail.begin(), edited.tail.end());
    if (auto ok = replace_export_bytes(package, edited.export_index, std::move(*bytes)); !ok)
        return tl::unexpected(to_string(ok.error()));
    return {};
}

}  // namespace ue_asset
