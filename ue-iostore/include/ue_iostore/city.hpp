#pragma once

#include <cstdint>
#include <span>

namespace ue_iostore {

// CityHash64 of CityHash version 1.1 (64-bit result, no seed) over the bytes.
std::uint64_t city_hash64(std::span<const std::uint8_t> bytes);

}  // namespace ue_iostore
