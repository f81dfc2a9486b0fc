// load_usmap over arbitrary bytes; what loads is walked slot by slot and its types shown.
#include <cstddef>
#include <cstdint>

#include "ue_asset/usmap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto usmap = ue_asset::load_usmap({data, size});
    if (!usmap) {
        (void)ue_asset::to_string(usmap.error());
        return 0;
    }
    // All structs share this budget, which bounds the walk however many slots they declare: with
    // two structs of 3000 slots, the first uses 3000 and the second stops after 1096.
    std::size_t budget = 4096;
    for (const auto& [name, schema] : usmap->structs) {
        const std::uint16_t count = ue_asset::schema_slot_count(*usmap, name);
        for (std::uint32_t slot = 0; slot < count && budget > 0; ++slot, --budget) {
            // A slot may have no property, hence the null test before its type is read.
            if (const auto* p = ue_asset::schema_property_at_slot(*usmap, name,
                                                                  static_cast<std::uint16_t>(slot)))
                (void)ue_asset::to_string(p->type);
        }
    }
    return 0;
}
