#pragma once

#include <cstdint>
#include <variant>

#include "rizu_megalo/bits.hpp"
#include "rizu_megalo/error.hpp"
#include "rizu_megalo/operands.hpp"

namespace rizu_megalo {

// Operands of condition type 1: two variables and how they compare.
struct CompareVariables {
    VariableOperand left;
    VariableOperand right;
    Comparison comparison;
    bool operator==(const CompareVariables&) const = default;
};

// Operands of condition type 2.
struct CompareObjects {
    ObjectOperand first;
    ObjectOperand second;
    bool operator==(const CompareObjects&) const = default;
};

// Operands of condition type 3: a player and a 5-bit value.
struct PlayerAndValue {
    PlayerOperand player;
    std::uint8_t value = 0;
    bool operator==(const PlayerAndValue&) const = default;
};

// Operands of condition type 5.
struct TimerTest {
    TimerOperand timer;
    bool operator==(const TimerTest&) const = default;
};

// One test of the script. `flag`, `group` and `anchor` are kept as read; nothing compares them
// with the other script lists.
struct Condition {
    std::uint8_t type = 0;
    bool flag = false;
    std::uint16_t group = 0;
    std::uint16_t anchor = 0;
    std::variant<CompareVariables, CompareObjects, PlayerAndValue, TimerTest> operands;
    bool operator==(const Condition&) const = default;
};

// Reads one condition: a 25-bit header (5-bit type, flag, 9-bit group, 10-bit anchor), then the
// operands of its type. Only types 1, 2, 3 and 5 are modelled; another type is refused with
// "condition type {}" once the whole header has been read, so a header cut short fails with `Eof`.
Result<Condition> read_condition(BitStream& stream);

}  // namespace rizu_megalo
