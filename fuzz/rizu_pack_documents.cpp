// A map pack's documents from arbitrary bytes: the registration reader (both forms, strict
// checks, positions), the level reader, and the maps.json text of what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rizu_pack/map_pack.hpp"
#include "rizu_pack/maps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rizu_pack::MapPack pack;
    if (auto registration = rizu_pack::parse_registration(text)) {
        pack.registration = std::move(*registration);
    }
    if (auto level = rizu_pack::parse_level_json(text)) pack.level = std::move(*level);
    const std::vector<rizu_pack::MapPack> packs = {pack};
    // Everything came through the strict reader, so the writer has nothing to refuse.
    if (!rizu_pack::maps_json_text(packs)) __builtin_trap();
    return 0;
}
