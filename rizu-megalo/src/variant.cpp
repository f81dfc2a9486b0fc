/*
 * Turns the bit-packed bytes of a game variant into a GameVariant or returns the first error.
 * parse_game_variant runs six section readers over one BitStream, and its position is what links
 * them: each reader must consume exactly its own bits for the next one to start in the right
 * place. Fields that are not kept are therefore still read past. Some values read early decide
 * later steps, such as the encoding version, which adds fields at the end of read_tail. Lists and
 * constraints that the model does not cover are refused.
 */
#include "rizu_megalo/variant.hpp"

#include <algorithm>

#include "read_support.hpp"
#include "rizu_megalo/operands.hpp"
#include "rizu_megalo/string_table.hpp"

namespace rizu_megalo {

using detail::refuse;

namespace {

// One row of a trait table: the member to fill and the width of its field. A width must not exceed
// 8, since u8 would drop the higher bits of the value.
struct TraitRow {
    std::uint8_t PlayerTraits::*field;
    std::uint32_t width;
};

// The trait rows in stream order, split where the optional value stands.
constexpr std::array<TraitRow, 26> traits_before_extension{{
    {&PlayerTraits::damage_resistance, 4},
    {&PlayerTraits::health, 3},
    {&PlayerTraits::health_regen, 4},
    {&PlayerTraits::shields, 3},
    {&PlayerTraits::shield_regen, 4},
    {&PlayerTraits::overshield_regen, 4},
    {&PlayerTraits::headshot_immunity, 2},
    {&PlayerTraits::vampirism, 3},
    {&PlayerTraits::assassination_immunity, 2},
    {&PlayerTraits::cannot_die, 2},
    {&PlayerTraits::damage, 4},
    {&PlayerTraits::melee_damage, 4},
    {&PlayerTraits::primary_weapon, 8},
    {&PlayerTraits::secondary_weapon, 8},
    {&PlayerTraits::grenades, 4},
    {&PlayerTraits::infinite_ammo, 2},
    {&PlayerTraits::grenade_regen, 2},
    {&PlayerTraits::weapon_pickup, 2},
    {&PlayerTraits::ability_usage, 2},
    {&PlayerTraits::abilities_drop, 2},
    {&PlayerTraits::infinite_ability, 2},
    {&PlayerTraits::ability, 8},
    {&PlayerTraits::speed, 5},
    {&PlayerTraits::gravity, 4},
    {&PlayerTraits::vehicle_use, 4},
    {&PlayerTraits::double_jump, 2},
}};

// With the 94 bits of the first table and the flag bit, these 22 bits make a trait set 117 bits
// long, or 126 when the 9-bit optional value is present.
constexpr std::array<TraitRow, 8> traits_after_extension{{
    {&PlayerTraits::camo, 3},
    {&PlayerTraits::waypoint, 2},
    {&PlayerTraits::name_visible, 2},
    {&PlayerTraits::aura, 3},
    {&PlayerTraits::forced_color, 4},
    {&PlayerTraits::radar, 3},
    {&PlayerTraits::radar_range, 3},
    {&PlayerTraits::directional_damage, 2},
}};

// Smallest sizes in bits of the elements of the counted lists. Reservations are bounded by the
// bits left divided by these, so a count from the input never allocates beyond what the input
// could hold.
constexpr std::uint64_t smallest_condition_bits = 28;
// An action can consist of its 7-bit type alone, as type 21 does.
constexpr std::uint64_t smallest_action_bits = 7;
constexpr std::uint64_t smallest_trigger_bits = 46;
// 7 bits of index, 3 of constraint and 7 of the last field; a constraint index adds 4 more.
constexpr std::uint64_t object_filter_bits = 17;

// The count field has 3 bits and can say up to 7, so read_tail has to check this limit itself.
constexpr std::uint64_t hud_widget_limit = 4;

template <class T>
void reserve_for(std::vector<T>& list, std::uint64_t count, const BitStream& stream,
                 std::uint64_t smallest_bits) {
    // The count is still only a claim at this point. With 70 bits left and 7 bits per action, a
    // count of 2047 reserves 10 entries, and the element reads then fail where the input ends.
    list.reserve(std::min(count, stream.remaining() / smallest_bits));
}

// Keeps the low 8 bits, so it suits fields of at most 8 bits; wider ones are cast to 16 or 32 bits
// where they are read.
std::uint8_t u8(std::uint64_t value) {
    return static_cast<std::uint8_t>(value);
}

// A text of `unit_bits` units that ends at a 0 unit (consumed) or after `max_units` units.
Result<void> skip_text(BitStream& stream, std::uint32_t unit_bits, int max_units) {
    // The limit counts the 0 unit too: with 16 units, a text of 15 is followed by its 0, while a
    // text of 16 has no terminator and the next field starts right after it.
    for (int i = 0; i < max_units; ++i) {
        MEGALO_ASSIGN_OR_RETURN(const auto unit, read_bits(stream, unit_bits));
        if (unit == 0) {
            break;
        }
    }
    return {};
}

// Reads one field at a time, so a stream that ends early fails at the start of the field that did
// not fit, not at the start of the run. A count of 0 reads nothing.
Result<void> skip_repeated(BitStream& stream, int count, std::uint32_t width) {
    for (int i = 0; i < count; ++i) {
        MEGALO_RETURN_IF_ERROR(read_bits(stream, width));
    }
    return {};
}

// `kind` and `selector` stand before the texts but choose which extra fields follow them, so both
// values are held until the end of the header.
Result<void> read_header(BitStream& stream, GameVariant& variant) {
    MEGALO_ASSIGN_OR_RETURN(const auto version, read_bits(stream, 32));
    // Clearing bit 0 lets exactly 106 and 107 through: 107 becomes 106, while 105 becomes 104 and
    // 108 stays 108.
    if ((version & ~std::uint64_t{1}) != 106) {
        return refuse("encoding version {:#x}", version);
    }
    variant.encoding_version = static_cast<std::uint32_t>(version);
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 32));
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 4));
    variant.header_kind = u8(kind);
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 32));
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {64, 64, 64, 64}));
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 3));
    MEGALO_ASSIGN_OR_RETURN(const auto selector, read_bits(stream, 3));
    variant.header_selector = u8(selector);
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {3, 32, 8}));

    for (int author = 0; author < 2; ++author) {
        MEGALO_RETURN_IF_ERROR(skip_fields(stream, {64, 64}));
        MEGALO_RETURN_IF_ERROR(skip_text(stream, 8, 16));
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 1));
    }
    MEGALO_RETURN_IF_ERROR(skip_text(stream, 16, 128));  // name
    MEGALO_RETURN_IF_ERROR(skip_text(stream, 16, 128));  // description

    // Other kinds add no bits here. Skipping the wrong amount would shift the later fields, as
    // nothing in the layout marks where the options start.
    if (kind == 4 || kind == 5) {
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 32));
    } else if (kind == 7) {
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 8));
    }
    // Selector 1 adds 52 bits and selector 2 adds 34; other values add none.
    if (selector == 1) {
        MEGALO_RETURN_IF_ERROR(skip_fields(stream, {8, 2, 2, 8, 32}));
    } else if (selector == 2) {
        MEGALO_RETURN_IF_ERROR(skip_fields(stream, {2, 32}));
    }
    return {};
}

// Keeps one flag, the small option values and two of the five trait sets; the rest is read only to
// move the stream on.
Result<void> read_options(BitStream& stream, GameVariant& variant) {
    MEGALO_RETURN_IF_ERROR(read_bool(stream));
    MEGALO_ASSIGN_OR_RETURN(variant.option_flag, read_bool(stream));
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {1, 1, 1}));

    // The three kept values are not adjacent: a 4-bit field stands between the second and the
    // third, so they are not read in a loop as `option_block` is.
    constexpr std::array<std::uint32_t, 3> value_widths{8, 5, 7};
    MEGALO_ASSIGN_OR_RETURN(const auto first, read_bits(stream, value_widths[0]));
    MEGALO_ASSIGN_OR_RETURN(const auto second, read_bits(stream, value_widths[1]));
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 4));
    MEGALO_ASSIGN_OR_RETURN(const auto third, read_bits(stream, value_widths[2]));
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 5));
    variant.option_values = {u8(first), u8(second), u8(third)};
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {1, 1, 1, 1}));

    // Widths in stream order, 51 bits in all. None is above 8, so each value fits its byte.
    constexpr std::array<std::uint32_t, 8> block_widths{6, 7, 8, 8, 8, 4, 4, 6};
    for (std::size_t i = 0; i < block_widths.size(); ++i) {
        MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, block_widths[i]));
        variant.option_block[i] = u8(value);
    }

    MEGALO_ASSIGN_OR_RETURN(variant.first_traits, read_player_traits(stream));
    MEGALO_RETURN_IF_ERROR(read_bool(stream));
    constexpr std::array<std::uint32_t, 3> trait_option_widths{2, 5, 6};
    for (std::size_t i = 0; i < trait_option_widths.size(); ++i) {
        MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, trait_option_widths[i]));
        variant.trait_options[i] = u8(value);
    }
    MEGALO_ASSIGN_OR_RETURN(variant.second_traits, read_player_traits(stream));
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {8, 8}));
    // These sets are dropped, but they still have to be decoded, because the flag inside each one
    // decides whether it takes 117 or 126 bits.
    for (int set = 0; set < 3; ++set) {
        MEGALO_RETURN_IF_ERROR(read_player_traits(stream));
    }
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {7, 7, 7}));
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {3, 3, 2}));
    return {};
}

// Keeps nothing, so it takes no variant. The 8 teams and 30 loadouts are fixed in number, with no
// count in the stream, yet the section varies in length through the string tables and the optional
// loadout field.
Result<void> read_teams_and_loadouts(BitStream& stream) {
    for (int team = 0; team < 8; ++team) {
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 4));
        MEGALO_RETURN_IF_ERROR(read_string_table(stream, 1, 5, 6));
        MEGALO_RETURN_IF_ERROR(skip_fields(stream, {4, 1, 32, 32, 32, 5}));
    }
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 2));
    for (int loadout = 0; loadout < 30; ++loadout) {
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 1));
        // The flag is inverted: 1 means that the 7-bit field is absent, so a loadout takes 30 bits
        // with the flag set and 37 without.
        MEGALO_ASSIGN_OR_RETURN(const bool without_field, read_bool(stream));
        if (!without_field) {
            MEGALO_RETURN_IF_ERROR(read_bits(stream, 7));
        }
        MEGALO_RETURN_IF_ERROR(skip_fields(stream, {8, 8, 8, 4}));
    }
    return {};
}

// Of the four string tables only the first is kept, along with the script value. The two lists at
// the front must be empty, since read_zero_count refuses any other count.
Result<void> read_tables(BitStream& stream, GameVariant& variant) {
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 5, "player traits or user options"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 5, "player traits or user options"));
    MEGALO_ASSIGN_OR_RETURN(variant.main_strings, read_string_table(stream, 7, 15, 15));
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 7));
    MEGALO_RETURN_IF_ERROR(read_string_table(stream, 1, 9, 9));
    MEGALO_RETURN_IF_ERROR(read_string_table(stream, 1, 12, 12));
    MEGALO_RETURN_IF_ERROR(read_string_table(stream, 1, 9, 9));
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {5, 5}));
    // A 6-bit count is at most 63, so the cast to int keeps its value.
    MEGALO_ASSIGN_OR_RETURN(const auto count, read_bits(stream, 6));
    MEGALO_RETURN_IF_ERROR(skip_repeated(stream, static_cast<int>(count), 16));

    MEGALO_RETURN_IF_ERROR(read_bool(stream));
    MEGALO_RETURN_IF_ERROR(skip_repeated(stream, 15, 32));
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 1));
    MEGALO_ASSIGN_OR_RETURN(const auto script_value, read_bits(stream, 16));
    variant.script_value = static_cast<std::uint16_t>(script_value);
    MEGALO_RETURN_IF_ERROR(skip_fields(stream, {1, 1}));
    MEGALO_RETURN_IF_ERROR(skip_repeated(stream, 82, 32));
    return {};
}

// Reads three lists, each led by its own count and followed directly by the next. The count widths
// allow up to 1023 conditions, 2047 actions and 511 triggers; the store limits are checked by
// validate_game_variant, not here.
Result<void> read_script(BitStream& stream, GameVariant& variant) {
    MEGALO_ASSIGN_OR_RETURN(const auto conditions, read_bits(stream, 10));
    reserve_for(variant.conditions, conditions, stream, smallest_condition_bits);
    for (std::uint64_t i = 0; i < conditions; ++i) {
        MEGALO_ASSIGN_OR_RETURN(auto condition, read_condition(stream));
        variant.conditions.push_back(std::move(condition));
    }
    MEGALO_ASSIGN_OR_RETURN(const auto actions, read_bits(stream, 11));
    reserve_for(variant.actions, actions, stream, smallest_action_bits);
    for (std::uint64_t i = 0; i < actions; ++i) {
        MEGALO_ASSIGN_OR_RETURN(auto action, read_action(stream));
        variant.actions.push_back(std::move(action));
    }
    MEGALO_ASSIGN_OR_RETURN(const auto triggers, read_bits(stream, 9));
    reserve_for(variant.triggers, triggers, stream, smallest_trigger_bits);
    for (std::uint64_t i = 0; i < triggers; ++i) {
        MEGALO_ASSIGN_OR_RETURN(const auto trigger, read_trigger(stream));
        variant.triggers.push_back(trigger);
    }
    return {};
}

// Walks four scopes in the order global, player, object, team, and in each one numbers, timers,
// teams, players and objects. Counts that must be zero are still read, as their bits are part of
// the layout, and another value is refused under the name given, such as "player timers".
Result<void> read_declarations(BitStream& stream, DeclarationCounts& counts) {
    MEGALO_ASSIGN_OR_RETURN(counts.global_numbers, read_number_declarations(stream));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 4, "global timers"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 4, "global teams"));
    MEGALO_ASSIGN_OR_RETURN(counts.global_players, skip_pairs(stream, 4));
    MEGALO_ASSIGN_OR_RETURN(counts.global_objects, skip_pairs(stream, 5));

    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 4, "player numbers"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "player timers"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "player teams"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "player players"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "player objects"));

    MEGALO_ASSIGN_OR_RETURN(counts.object_numbers, read_number_declarations(stream));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "object timers"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 2, "object teams"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "object players"));
    MEGALO_ASSIGN_OR_RETURN(counts.object_objects, skip_pairs(stream, 3));

    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 4, "team numbers"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "team timers"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "team teams"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "team players"));
    MEGALO_RETURN_IF_ERROR(read_zero_count(stream, 3, "team objects"));
    return {};
}

Result<ObjectFilter> read_object_filter(BitStream& stream) {
    ObjectFilter filter;
    MEGALO_ASSIGN_OR_RETURN(filter.first_index, read_index_plus_one(stream, 7));
    MEGALO_ASSIGN_OR_RETURN(const auto constraint, read_bits(stream, 3));
    // Only the constraint of value 2 is modelled; types and numbers are not.
    if ((constraint & ~std::uint64_t{2}) != 0) {
        return refuse("a filter with a type or number constraint");
    }
    // `constraint` is 0 or 2 by now; 3 was refused above, because clearing bit 1 leaves 1. The
    // 4-bit index is in the stream only for 2, so reading it for 0 would take bits of the next
    // field.
    if (constraint == 2) {
        filter.has_constraint = true;
        MEGALO_ASSIGN_OR_RETURN(filter.constraint_index, read_index_plus_one(stream, 4));
    }
    MEGALO_RETURN_IF_ERROR(read_bits(stream, 7));
    return filter;
}

// Reads from the statistics to the end of the input. It relies on read_header having set
// `encoding_version`, which tells whether the last fields exist.
Result<void> read_tail(BitStream& stream, GameVariant& variant) {
    MEGALO_ASSIGN_OR_RETURN(const auto statistics, read_bits(stream, 3));
    for (std::uint64_t i = 0; i < statistics; ++i) {
        MEGALO_RETURN_IF_ERROR(skip_fields(stream, {7, 2, 2, 1}));
    }
    MEGALO_RETURN_IF_ERROR(read_declarations(stream, variant.declarations));

    MEGALO_ASSIGN_OR_RETURN(const auto widgets, read_bits(stream, 3));
    if (widgets > hud_widget_limit) {
        return refuse("{} HUD widgets; the simulation holds at most {}", widgets, hud_widget_limit);
    }
    MEGALO_RETURN_IF_ERROR(skip_repeated(stream, static_cast<int>(widgets), 4));

    for (auto& index : variant.indexes) {
        MEGALO_ASSIGN_OR_RETURN(const auto stored, read_bits(stream, 9));
        // Indexes are stored plus one: 1 means index 0 and 511 means 510, while 0 leaves the entry
        // as it was initialised.
        if (stored != 0) {
            index = static_cast<std::uint16_t>(stored - 1);
        }
    }

    // Turns a map of 2048 bits into a list of positions in ascending order. Bit 0 is the lowest
    // bit of a word, which comes last in the stream: a value of 5 in word 2 adds 64 and 66.
    for (std::uint32_t word = 0; word < 64; ++word) {
        MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 32));
        for (std::uint32_t bit = 0; bit < 32; ++bit) {
            if ((value >> bit) & 1) {
                variant.set_bits.push_back(static_cast<std::uint16_t>(word * 32 + bit));
            }
        }
    }

    MEGALO_ASSIGN_OR_RETURN(const auto filters, read_bits(stream, 5));
    reserve_for(variant.object_filters, filters, stream, object_filter_bits);
    for (std::uint64_t i = 0; i < filters; ++i) {
        MEGALO_ASSIGN_OR_RETURN(const auto filter, read_object_filter(stream));
        variant.object_filters.push_back(filter);
    }

    // Version 107 has 88 more bits after the filters. For version 106 the stream must already be
    // at its end here, padding aside.
    if (variant.encoding_version == 107) {
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 32));
        MEGALO_RETURN_IF_ERROR(skip_repeated(stream, 7, 8));
    }
    // Only the padding of the last byte may follow the layout.
    if (stream.remaining() > 7) {
        // Eight or more bits would mean at least one whole unread byte. The value of the padding
        // bits is not checked.
        return refuse("{} bit(s) left after the variant", stream.remaining());
    }
    return {};
}

}  // namespace

// Fills the set from the two tables, with a flag and an optional 9-bit value between them. If a
// read fails, the partly filled set is dropped and the error returned.
Result<PlayerTraits> read_player_traits(BitStream& stream) {
    PlayerTraits traits;
    for (const auto& row : traits_before_extension) {
        MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, row.width));
        // `row.field` binds before `.*`, so this writes the member that the row points to.
        traits.*row.field = u8(value);
    }
    MEGALO_ASSIGN_OR_RETURN(const bool has_extension, read_bool(stream));
    if (has_extension) {
        MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 9));
        // Nine bits do not fit u8, hence the 16-bit cast. Without the flag the extension keeps its
        // initial value.
        traits.extension = static_cast<std::uint16_t>(value);
    }
    for (const auto& row : traits_after_extension) {
        MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, row.width));
        traits.*row.field = u8(value);
    }
    return traits;
}

// Returns the number of declarations and drops their contents. Each operand still has to be
// decoded, because its length depends on its kind, and a kind that read_number_operand refuses
// ends the parse.
Result<std::uint8_t> read_number_declarations(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto count, read_bits(stream, 4));
    for (std::uint64_t i = 0; i < count; ++i) {
        MEGALO_RETURN_IF_ERROR(read_number_operand(stream));
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 2));
    }
    return u8(count);
}

// Steps over a count and then 2 bits for each entry, and returns the count. The calls above use
// widths 3 to 5, so the count is at most 31 and fits the byte.
Result<std::uint8_t> skip_pairs(BitStream& stream, std::uint32_t width) {
    MEGALO_ASSIGN_OR_RETURN(const auto count, read_bits(stream, width));
    for (std::uint64_t i = 0; i < count; ++i) {
        MEGALO_RETURN_IF_ERROR(read_bits(stream, 2));
    }
    return u8(count);
}

// The calls follow the order of the stream and cannot be swapped. An error returns at once, so
// callers never get a half-filled variant.
Result<GameVariant> parse_game_variant(std::span<const std::uint8_t> bytes) {
    BitStream stream(bytes);
    GameVariant variant;
    MEGALO_RETURN_IF_ERROR(read_header(stream, variant));
    MEGALO_RETURN_IF_ERROR(read_options(stream, variant));
    MEGALO_RETURN_IF_ERROR(read_teams_and_loadouts(stream));
    MEGALO_RETURN_IF_ERROR(read_tables(stream, variant));
    MEGALO_RETURN_IF_ERROR(read_script(stream, variant));
    MEGALO_RETURN_IF_ERROR(read_tail(stream, variant));
    return variant;
}

}  // namespace rizu_megalo
