#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ue_iostore {

inline constexpr std::size_t COMPANION_PAK_SIZE = 339;

// The 339 bytes of the companion `.pak` of a container: an empty pak of version 11 whose path-hash
// seed is the low 32 bits of BLAKE3 of the base name (the file name without extension). Never
// fails.
std::vector<std::uint8_t> write_companion_pak(std::string_view base_name);

// The empty pak for a given path-hash seed.
std::vector<std::uint8_t> build_empty_pak(std::uint64_t seed);

}  // namespace ue_iostore
