#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rizu_megalo/error.hpp"

namespace rizu_megalo {

// The largest variant file the simulation reads, in bytes (0x5000).
inline constexpr std::size_t variant_byte_limit = 20480;

// The simulation's fixed stores, as inclusive maxima.
inline constexpr std::size_t condition_store_limit = 2133;
inline constexpr std::size_t action_store_limit = 1297;
inline constexpr std::size_t trigger_store_limit = 3165;
inline constexpr std::size_t object_filter_store_limit = 16;

// The hub installer's check of one game-variant file (the whole archive member). Succeeds when
// the file is at most 20480 bytes, parses with only modelled features, and its conditions,
// actions, triggers and object filters fit the simulation's stores; otherwise returns the first
// error (a parse error before any store limit). Pure: keeps nothing and touches no file.
Result<void> validate_game_variant(std::span<const std::uint8_t> bytes);

}  // namespace rizu_megalo
