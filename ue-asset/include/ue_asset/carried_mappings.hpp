#pragma once

#include <cstdint>
#include <span>

namespace ue_asset {

// The mappings image built into the program, for `load_usmap`. It is the file named by the
// build setting TALVORN_USMAP_IMAGE, or, when that is empty, a stand-in image generated from
// ue-asset/mappings/standin.schema that describes only the structs the launcher edits.
std::span<const std::uint8_t> carried_mappings();

}  // namespace ue_asset
