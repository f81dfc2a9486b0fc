#pragma once

// The folders of map-pack registration, derived from the game's pak folder. Map-pack
// registration owns them; the runtime removal uses `maps_dir` alone.
#include <rizu_pack/layout.hpp>

namespace talvorn::game {

using rizu_pack::map_pack_layout;
using rizu_pack::MapPackLayout;

}  // namespace talvorn::game
