#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ue_asset/package.hpp"
#include "ue_asset/property_value.hpp"
#include "ue_asset/usmap.hpp"
#include "ue_asset/zen.hpp"

namespace ue_asset {

// One export of a package opened for editing: its decoded property block (by the mappings
// schema of its class) and the bytes after the block, kept verbatim.
struct EditableExport {
    std::string class_name;
    Block properties;
    std::vector<std::uint8_t> tail;
    std::size_t export_index = 0;
};

// Opens export `index`: names its class through the script objects, decodes its property
// block with that class's schema and keeps the rest as the tail. The package is not changed.
// Errors: "export {} has a Blueprint class, which the usmap does not describe" (also for an
// index past the exports), "export {} out of range", or a property error's text.
tl::expected<EditableExport, std::string> load_export_for_edit(
    const ZenPackage& package, const Usmap& usmap, const ScriptObjectMap& script_objects,
    std::size_t index);

// Encodes the export's properties, appends its tail and puts the result in place of the
// export's bytes. The caller then rebuilds the package. Nothing is changed when it fails.
tl::expected<void, std::string> store_edited_export(ZenPackage& package, const Usmap& usmap,
                                                    const EditableExport& edited);

}  // namespace ue_asset
