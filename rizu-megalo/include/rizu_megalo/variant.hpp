#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rizu_megalo/action.hpp"
#include "rizu_megalo/bits.hpp"
#include "rizu_megalo/condition.hpp"
#include "rizu_megalo/error.hpp"
#include "rizu_megalo/trigger.hpp"

namespace rizu_megalo {

// One player-trait set: 34 values, each read with its own width, and an optional 9-bit value that
// stands between `double_jump` and `camo`. No value is judged.
struct PlayerTraits {
    std::uint8_t damage_resistance = 0;
    std::uint8_t health = 0;
    std::uint8_t health_regen = 0;
    std::uint8_t shields = 0;
    std::uint8_t shield_regen = 0;
    std::uint8_t overshield_regen = 0;
    std::uint8_t headshot_immunity = 0;
    std::uint8_t vampirism = 0;
    std::uint8_t assassination_immunity = 0;
    std::uint8_t cannot_die = 0;
    std::uint8_t damage = 0;
    std::uint8_t melee_damage = 0;
    std::uint8_t primary_weapon = 0;
    std::uint8_t secondary_weapon = 0;
    std::uint8_t grenades = 0;
    std::uint8_t infinite_ammo = 0;
    std::uint8_t grenade_regen = 0;
    std::uint8_t weapon_pickup = 0;
    std::uint8_t ability_usage = 0;
    std::uint8_t abilities_drop = 0;
    std::uint8_t infinite_ability = 0;
    std::uint8_t ability = 0;
    std::uint8_t speed = 0;
    std::uint8_t gravity = 0;
    std::uint8_t vehicle_use = 0;
    std::uint8_t double_jump = 0;
    std::optional<std::uint16_t> extension;
    std::uint8_t camo = 0;
    std::uint8_t waypoint = 0;
    std::uint8_t name_visible = 0;
    std::uint8_t aura = 0;
    std::uint8_t forced_color = 0;
    std::uint8_t radar = 0;
    std::uint8_t radar_range = 0;
    std::uint8_t directional_damage = 0;
    bool operator==(const PlayerTraits&) const = default;
};

// A filter over the map's objects. Both indexes are stored plus one, so -1 means none; a
// constraint is present only when the filter names one.
struct ObjectFilter {
    std::int16_t first_index = -1;
    bool has_constraint = false;
    std::int16_t constraint_index = -1;
    bool operator==(const ObjectFilter&) const = default;
};

// The variable declarations the simulation allows to be nonzero.
struct DeclarationCounts {
    std::uint8_t global_numbers = 0;
    std::uint8_t global_players = 0;
    std::uint8_t global_objects = 0;
    std::uint8_t object_numbers = 0;
    std::uint8_t object_objects = 0;
    bool operator==(const DeclarationCounts&) const = default;
};

// The decoded parts of one game variant that are kept; everything else is only stepped over.
struct GameVariant {
    std::uint32_t encoding_version = 0;  // 106 or 107
    std::uint8_t header_kind = 0;
    std::uint8_t header_selector = 0;
    bool option_flag = false;
    std::array<std::uint8_t, 3> option_values{};  // fields of 8, 5 and 7 bits
    std::array<std::uint8_t, 8> option_block{};   // fields of 6, 7, 8, 8, 8, 4, 4 and 6 bits
    PlayerTraits first_traits;
    std::array<std::uint8_t, 3> trait_options{};  // fields of 2, 5 and 6 bits between the sets
    PlayerTraits second_traits;
    std::vector<std::string> main_strings;
    std::uint16_t script_value = 0;
    std::vector<Condition> conditions;
    std::vector<Action> actions;
    std::vector<Trigger> triggers;
    DeclarationCounts declarations;
    std::array<std::optional<std::uint16_t>, 7> indexes{};  // 9-bit fields stored plus one
    std::vector<std::uint16_t> set_bits;                    // bit numbers 0 to 2047, increasing
    std::vector<ObjectFilter> object_filters;
};

// Walks the whole bitstream of one variant file, from the encoding version at bit 0 to at most 7
// bits of padding, and returns the decoded variant or the first error met. Features outside the
// simulation's model are refused with `NotModelled`; a file cut short fails with `Eof` at the
// first field that does not fit. No container framing is looked for.
Result<GameVariant> parse_game_variant(std::span<const std::uint8_t> bytes);

// One player-trait set: 117 bits, or 126 with the optional value.
Result<PlayerTraits> read_player_traits(BitStream& stream);

// A 4-bit count k, then k number operands each followed by 2 bits; returns k.
Result<std::uint8_t> read_number_declarations(BitStream& stream);

// A count of `width` bits (3, 4 or 5), then that many 2-bit fields; returns the count.
Result<std::uint8_t> skip_pairs(BitStream& stream, std::uint32_t width);

}  // namespace rizu_megalo
