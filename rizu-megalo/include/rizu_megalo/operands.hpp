#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "rizu_megalo/bits.hpp"
#include "rizu_megalo/error.hpp"

namespace rizu_megalo {

// Script operands: a kind field first, then the payload fields that kind carries. Only the kinds
// the simulation models are accepted; any other kind is refused before its payload is read. Payload
// values are stored as read and never judged.

// Kind field of 6 bits. `value` holds the 16-bit literal (kind 0), the first payload field
// (kinds 2, 4 and 8) or the payload minus one (kind 7, -1 to 30); `extra` holds the second payload
// field of kind 2. Kinds 16 and 19 carry nothing.
struct NumberOperand {
    std::uint8_t kind = 0;
    std::int32_t value = 0;
    std::uint8_t extra = 0;
    bool operator==(const NumberOperand&) const = default;
};

// Kind field of 3 bits: kinds 0 and 4 carry `index`; kinds 1 and 2 carry `index` and `extra`.
struct ObjectOperand {
    std::uint8_t kind = 0;
    std::uint8_t index = 0;
    std::uint8_t extra = 0;
    bool operator==(const ObjectOperand&) const = default;
};

// Kind field of 2 bits: only kind 0, carrying a 5-bit `index`.
struct PlayerOperand {
    std::uint8_t kind = 0;
    std::uint8_t index = 0;
    bool operator==(const PlayerOperand&) const = default;
};

// Kind field of 3 bits: kind 0 carries its payload minus one (-1 to 30), kinds 4 and 5 their
// payload unchanged (0 to 31).
struct TeamOperand {
    std::uint8_t kind = 0;
    std::int8_t value = 0;
    bool operator==(const TeamOperand&) const = default;
};

// Kind field of 3 bits choosing the family, in this order: 0 number, 1 player, 2 object, 3 team.
using VariableOperand = std::variant<NumberOperand, PlayerOperand, ObjectOperand, TeamOperand>;

// Kind field of 3 bits: only kind 4, carrying nothing.
struct TimerOperand {
    std::uint8_t kind = 0;
    bool operator==(const TimerOperand&) const = default;
};

// Kind field of 2 bits: 0 is followed by a team operand, 1 by a player operand; 2 and 3 carry
// nothing. No kind is refused.
struct PlayerOrTeam {
    std::uint8_t kind = 0;
    std::variant<std::monostate, TeamOperand, PlayerOperand> target;
    bool operator==(const PlayerOrTeam&) const = default;
};

// One 3-bit value: 0, 1, 2, 3 and 5 are modelled.
struct PlayerSet {
    std::uint8_t value = 0;
    bool operator==(const PlayerSet&) const = default;
};

// One 3-bit value: 0 to 5 are modelled.
struct Comparison {
    std::uint8_t value = 0;
    bool operator==(const Comparison&) const = default;
};

// One 4-bit value: 0, 1 and 4 are modelled.
struct Operator {
    std::uint8_t value = 0;
    bool operator==(const Operator&) const = default;
};

// Each reader takes the stream at the operand, leaves it past exactly the bits consumed, and
// returns the first error met: `Eof` for a field that does not fit, `NotModelled` with the
// family's reason ("number operand kind 17") for a refused kind.
Result<NumberOperand> read_number_operand(BitStream& stream);
Result<ObjectOperand> read_object_operand(BitStream& stream);
Result<PlayerOperand> read_player_operand(BitStream& stream);
Result<TeamOperand> read_team_operand(BitStream& stream);
Result<VariableOperand> read_variable_operand(BitStream& stream);
Result<TimerOperand> read_timer_operand(BitStream& stream);
Result<PlayerOrTeam> read_player_or_team(BitStream& stream);
Result<PlayerSet> read_player_set(BitStream& stream);

// A 1-bit absence flag, then `width` bits only when the flag is 0.
Result<std::optional<std::uint64_t>> read_optional(BitStream& stream, std::uint32_t width);

// A field of `width` bits (4 to 8) stored plus one: 0 reads as -1 (no index).
Result<std::int16_t> read_index_plus_one(BitStream& stream, std::uint32_t width);

// Map a value the caller has already read (3 bits and 4 bits), so that a short stream fails with
// `Eof` before the value is judged.
Result<Comparison> read_comparison(std::uint64_t value);
Result<Operator> read_operator(std::uint64_t value);

}  // namespace rizu_megalo
