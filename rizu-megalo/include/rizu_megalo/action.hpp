#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "rizu_megalo/bits.hpp"
#include "rizu_megalo/error.hpp"
#include "rizu_megalo/operands.hpp"

namespace rizu_megalo {

// First operand of action type 1: a 2-bit kind, 0 followed by a team and 1 by a player. Unlike
// `PlayerOrTeam`, kinds 2 and 3 are refused ("score target {}").
struct ScoreTarget {
    std::uint8_t kind = 0;
    std::variant<TeamOperand, PlayerOperand> target;
    bool operator==(const ScoreTarget&) const = default;
};

// Second operand of action type 5: a 5-bit index stored plus one (-1 to 30). Icon 11 is refused
// ("territory waypoint icon").
struct WaypointIcon {
    std::int8_t icon = -1;
    bool operator==(const WaypointIcon&) const = default;
};

// The operand shapes of the modelled action types; the comment names the types of each shape.

struct ScoreChange {  // 1
    ScoreTarget target;
    Operator op;
    NumberOperand amount;
    bool operator==(const ScoreChange&) const = default;
};

struct ObjectPairSetup {                        // 2
    std::optional<std::uint16_t> first_option;  // 11 bits
    ObjectOperand first;
    ObjectOperand second;
    std::optional<std::uint8_t> second_option;  // 4 bits
    std::uint8_t mode = 0;                      // 3 bits
    std::array<std::uint8_t, 3> values{};       // 8 bits each
    std::int16_t index = -1;                    // 8 bits stored plus one
    bool operator==(const ObjectPairSetup&) const = default;
};

struct ObjectOnly {  // 3
    ObjectOperand object;
    bool operator==(const ObjectOnly&) const = default;
};

struct ObjectAndPlayerSet {  // 4, 12
    ObjectOperand object;
    PlayerSet players;
    bool operator==(const ObjectAndPlayerSet&) const = default;
};

struct ObjectAndWaypoint {  // 5
    ObjectOperand object;
    WaypointIcon icon;
    bool operator==(const ObjectAndWaypoint&) const = default;
};

struct VariableOperation {  // 9
    VariableOperand target;
    VariableOperand source;
    Operator op;
    bool operator==(const VariableOperation&) const = default;
};

struct ObjectAndPlayer {  // 19
    ObjectOperand object;
    PlayerOperand player;
    bool operator==(const ObjectAndPlayer&) const = default;
};

struct PlainValue {  // 20: 9 bits
    std::uint16_t value = 0;
    bool operator==(const PlainValue&) const = default;
};

struct NoOperands {  // 21
    bool operator==(const NoOperands&) const = default;
};

struct PlayerPair {  // 29
    PlayerOperand first;
    PlayerOperand second;
    bool operator==(const PlayerPair&) const = default;
};

struct ObjectAndValue {  // 44: the value has 2 bits
    ObjectOperand object;
    std::uint8_t value = 0;
    bool operator==(const ObjectAndValue&) const = default;
};

struct ObjectAndNumber {  // 54, 55
    ObjectOperand object;
    NumberOperand number;
    bool operator==(const ObjectAndNumber&) const = default;
};

struct ObjectOperation {  // 64, 65
    ObjectOperand object;
    Operator op;
    NumberOperand number;
    bool operator==(const ObjectOperation&) const = default;
};

struct ObjectPairAndNumber {  // 66
    ObjectOperand first;
    ObjectOperand second;
    NumberOperand number;
    bool operator==(const ObjectPairAndNumber&) const = default;
};

struct PlayerOrTeamPair {     // 75, 76; only 76 carries the trailing number
    std::uint16_t value = 0;  // 10 bits
    PlayerOrTeam first;
    PlayerOrTeam second;
    std::optional<NumberOperand> number;
    bool operator==(const PlayerOrTeamPair&) const = default;
};

// One step of the script: its 7-bit type and the operands of that type.
struct Action {
    std::uint8_t type = 0;
    std::variant<ScoreChange, ObjectPairSetup, ObjectOnly, ObjectAndPlayerSet, ObjectAndWaypoint,
                 VariableOperation, ObjectAndPlayer, PlainValue, NoOperands, PlayerPair,
                 ObjectAndValue, ObjectAndNumber, ObjectOperation, ObjectPairAndNumber,
                 PlayerOrTeamPair>
        operands;
    bool operator==(const Action&) const = default;
};

// Reads one action: the 7-bit type, then its operands. Of the 128 types the simulation models 1,
// 2, 3, 4, 5, 9, 12, 19, 20, 21, 29, 44, 54, 55, 64, 65, 66, 75 and 76; another type is refused
// with "action type {}" before anything after the type is read.
Result<Action> read_action(BitStream& stream);

}  // namespace rizu_megalo
