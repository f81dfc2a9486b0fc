// decode_properties over arbitrary bytes against a fixed small schema of every kind, including
// a struct that nests itself; what decodes is encoded, decoded again and encoded again, which
// must give the same bytes. The same bytes also go through the data-table row decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ue_asset/datatable.hpp"
#include "ue_asset/props.hpp"
#include "usmap_writer.hpp"

namespace {

using ue_asset::PropertyKind;
using ue_asset::PropertyType;

PropertyType T(PropertyKind k) {
    return PropertyType::of(k);
}

// The first call builds the schema and later calls return that same object, so every input in a
// process is decoded against identical types without a rebuild.
const ue_asset::Usmap& schema() {
    static const ue_asset::Usmap usmap = [] {
        // Each property row starts with its first slot and the number of slots it takes: in Root,
        // Pair takes slots 1 and 2, so F starts at 3. Slot 22 has no property, and the closing 24
        // covers slots 0 to 23.
        ue_asset::tools::UsmapWriter w(4);
        // Inner reaches itself through an array, so an empty Next ends the nesting.
        w.add_struct("Inner", std::nullopt,
                     {{0, 1, "X", T(PropertyKind::Int)},
                      {1, 1, "Y", T(PropertyKind::Str)},
                      {2, 1, "Next", PropertyType::array_of(PropertyType::struct_of("Inner"))}});
        w.add_struct("MaterialOverrideNanite", std::nullopt, {{0, 1, "On", T(PropertyKind::Bool)}});
        // Root names Base as its parent, which puts an inherited property beside its own.
        w.add_struct("Base", std::nullopt, {{0, 1, "Id", T(PropertyKind::UInt64)}});
        w.add_struct(
            "Root", std::string("Base"),
            {{0, 1, "B", T(PropertyKind::Bool)},
             {1, 2, "Pair", T(PropertyKind::Int16)},
             {3, 1, "F", T(PropertyKind::Float)},
             {4, 1, "D", T(PropertyKind::Double)},
             {5, 1, "N", T(PropertyKind::Name)},
             {6, 1, "O", T(PropertyKind::Object)},
             {7, 1, "S", T(PropertyKind::Str)},
             {8, 1, "T", T(PropertyKind::Text)},
             {9, 1, "Soft", T(PropertyKind::SoftObject)},
             {10, 1, "Lazy", T(PropertyKind::LazyObject)},
             {11, 1, "List", PropertyType::array_of(T(PropertyKind::Byte))},
             {12, 1, "Bag", PropertyType::set_of(T(PropertyKind::Name))},
             {13, 1, "Map", PropertyType::map_of(T(PropertyKind::Int8), T(PropertyKind::Str))},
             {14, 1, "E", PropertyType::enum_of(T(PropertyKind::Byte), "E")},
             {15, 1, "Guid", PropertyType::struct_of("Guid")},
             {16, 1, "Path", PropertyType::struct_of("SoftObjectPath")},
             {17, 1, "Tags", PropertyType::struct_of("GameplayTagContainer")},
             {18, 1, "Nanite", PropertyType::struct_of("MaterialOverrideNanite")},
             {19, 1, "Inner", PropertyType::struct_of("Inner")},
             {20, 1, "Del", T(PropertyKind::Delegate)},
             {21, 1, "U", T(PropertyKind::UInt32)},
             {23, 1, "Odd", PropertyType::from_code(77)}},
            24);
        return *ue_asset::load_usmap(w.bytes());
    }();
    return usmap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const ue_asset::Usmap& usmap = schema();
    std::size_t pos = 0;
    auto block = ue_asset::decode_properties(usmap, "Root", bytes, pos);
    if (block) {
        (void)ue_asset::to_string(*block);
        // The input is not compared with this encoding, and pos is not checked against its size,
        // so bytes after the block are accepted. The encoding becomes the reference for the second
        // round.
        auto first = ue_asset::encode_properties(block->values, usmap, "Root");
        if (!first) std::abort();  // what decodes always encodes
        // The second decode must use up the whole encoding: if first holds 40 bytes and again_pos
        // stops at 38, the run aborts.
        std::size_t again_pos = 0;
        auto again = ue_asset::decode_properties(usmap, "Root", *first, again_pos);
        if (!again || again_pos != first->size()) std::abort();
        // Comparing bytes instead of values also works for a NaN in F or D, which would not
        // compare equal to itself.
        auto second = ue_asset::encode_properties(again->values, usmap, "Root");
        if (!second || *second != *first) std::abort();
    }
    (void)ue_asset::decode_data_table(usmap, "Inner", bytes);
    return 0;
}
