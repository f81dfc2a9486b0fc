/*
 * Decodes one action of the script: a 7-bit type picks which operands follow, and the switch in
 * read_action reads them in stored order into the matching alternative of the operands variant.
 * The helpers above it handle the groups with their own checks or many fields, and lean on the
 * shared operand readers. No field carries its length, so a read of the wrong width would shift
 * everything after it. The first failure ends the decode and goes up unchanged, dropping the
 * half-filled action.
 */
#include "rizu_megalo/action.hpp"

#include "read_support.hpp"

namespace rizu_megalo {

using detail::refuse;

namespace {

// The 2-bit kind says whether a team (0) or a player (1) operand comes next. Kinds 2 and 3 are
// refused before any operand bits are read, unlike in read_player_or_team, which accepts them with
// no operand.
Result<ScoreTarget> read_score_target(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 2));
    ScoreTarget target{static_cast<std::uint8_t>(kind), TeamOperand{}};
    if (kind == 0) {
        MEGALO_ASSIGN_OR_RETURN(target.target, read_team_operand(stream));
    } else if (kind == 1) {
        MEGALO_ASSIGN_OR_RETURN(target.target, read_player_operand(stream));
    } else {
        return refuse("score target {}", kind);
    }
    return target;
}

// The icon is stored plus one in 5 bits, so it runs from -1 to 30 and fits the signed byte. The
// check looks at the decoded value: a stored 12 becomes 11 and is refused, a stored 11 becomes 10
// and passes.
Result<WaypointIcon> read_waypoint_icon(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto icon, read_index_plus_one(stream, 5));
    // The simulation has no territory markers.
    if (icon == 11) {
        return refuse("territory waypoint icon");
    }
    return WaypointIcon{static_cast<std::int8_t>(icon)};
}

// An operator field: 4 bits read whole, then judged.
Result<Operator> read_operator_field(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 4));
    return read_operator(value);
}

// Two object operands stand between two optional fields, then come a mode, a run of bytes and an
// index. Each optional field opens with an absence bit: 1 means nothing follows and the member
// keeps its default, 0 means its 11 or 4 bits follow.
Result<ObjectPairSetup> read_object_pair_setup(BitStream& stream) {
    ObjectPairSetup setup;
    MEGALO_ASSIGN_OR_RETURN(const auto first_option, read_optional(stream, 11));
    if (first_option) {
        setup.first_option = static_cast<std::uint16_t>(*first_option);
    }
    MEGALO_ASSIGN_OR_RETURN(setup.first, read_object_operand(stream));
    MEGALO_ASSIGN_OR_RETURN(setup.second, read_object_operand(stream));
    MEGALO_ASSIGN_OR_RETURN(const auto second_option, read_optional(stream, 4));
    if (second_option) {
        setup.second_option = static_cast<std::uint8_t>(*second_option);
    }
    MEGALO_ASSIGN_OR_RETURN(const auto mode, read_bits(stream, 3));
    setup.mode = static_cast<std::uint8_t>(mode);
    // The size of `values` sets how many bytes are read, so resizing that member changes the bit
    // layout.
    for (auto& value : setup.values) {
        MEGALO_ASSIGN_OR_RETURN(const auto read, read_bits(stream, 8));
        value = static_cast<std::uint8_t>(read);
    }
    MEGALO_ASSIGN_OR_RETURN(setup.index, read_index_plus_one(stream, 8));
    return setup;
}

// Type 76 ends with a number operand and type 75 does not, which is what `with_number` tells
// apart; without it `number` is left at its default.
Result<PlayerOrTeamPair> read_player_or_team_pair(BitStream& stream, bool with_number) {
    PlayerOrTeamPair pair;
    MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 10));
    pair.value = static_cast<std::uint16_t>(value);
    MEGALO_ASSIGN_OR_RETURN(pair.first, read_player_or_team(stream));
    MEGALO_ASSIGN_OR_RETURN(pair.second, read_player_or_team(stream));
    if (with_number) {
        MEGALO_ASSIGN_OR_RETURN(pair.number, read_number_operand(stream));
    }
    return pair;
}

}  // namespace

Result<Action> read_action(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto type, read_bits(stream, 7));
    // NoOperands stays in place for type 21; the other accepted types replace it below.
    Action action{static_cast<std::uint8_t>(type), NoOperands{}};
    switch (type) {
        case 1: {
            // emplace returns a reference into `action.operands`, so the reads below fill the
            // action directly.
            auto& operands = action.operands.emplace<ScoreChange>();
            MEGALO_ASSIGN_OR_RETURN(operands.target, read_score_target(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.op, read_operator_field(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.amount, read_number_operand(stream));
            break;
        }
        case 2: {
            MEGALO_ASSIGN_OR_RETURN(action.operands, read_object_pair_setup(stream));
            break;
        }
        case 3: {
            auto& operands = action.operands.emplace<ObjectOnly>();
            MEGALO_ASSIGN_OR_RETURN(operands.object, read_object_operand(stream));
            break;
        }
        // Types 4 and 12 share one layout, as do 54 and 55, and 64 and 65; `action.type` is what
        // tells them apart afterwards.
        case 4:
        case 12: {
            auto& operands = action.operands.emplace<ObjectAndPlayerSet>();
            MEGALO_ASSIGN_OR_RETURN(operands.object, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.players, read_player_set(stream));
            break;
        }
        case 5: {
            auto& operands = action.operands.emplace<ObjectAndWaypoint>();
            MEGALO_ASSIGN_OR_RETURN(operands.object, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.icon, read_waypoint_icon(stream));
            break;
        }
        case 9: {
            // Here the operator comes after both operands, whereas types 1, 64 and 65 have it
            // ahead of the number.
            auto& operands = action.operands.emplace<VariableOperation>();
            MEGALO_ASSIGN_OR_RETURN(operands.target, read_variable_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.source, read_variable_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.op, read_operator_field(stream));
            break;
        }
        case 19: {
            auto& operands = action.operands.emplace<ObjectAndPlayer>();
            MEGALO_ASSIGN_OR_RETURN(operands.object, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.player, read_player_operand(stream));
            break;
        }
        case 20: {
            MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 9));
            action.operands = PlainValue{static_cast<std::uint16_t>(value)};
            break;
        }
        case 21:
            break;
        case 29: {
            auto& operands = action.operands.emplace<PlayerPair>();
            MEGALO_ASSIGN_OR_RETURN(operands.first, read_player_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.second, read_player_operand(stream));
            break;
        }
        case 44: {
            auto& operands = action.operands.emplace<ObjectAndValue>();
            MEGALO_ASSIGN_OR_RETURN(operands.object, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 2));
            operands.value = static_cast<std::uint8_t>(value);
            break;
        }
        case 54:
        case 55: {
            auto& operands = action.operands.emplace<ObjectAndNumber>();
            MEGALO_ASSIGN_OR_RETURN(operands.object, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.number, read_number_operand(stream));
            break;
        }
        case 64:
        case 65: {
            auto& operands = action.operands.emplace<ObjectOperation>();
            MEGALO_ASSIGN_OR_RETURN(operands.object, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.op, read_operator_field(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.number, read_number_operand(stream));
            break;
        }
        case 66: {
            auto& operands = action.operands.emplace<ObjectPairAndNumber>();
            MEGALO_ASSIGN_OR_RETURN(operands.first, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.second, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.number, read_number_operand(stream));
            break;
        }
        case 75:
        case 76: {
            MEGALO_ASSIGN_OR_RETURN(action.operands, read_player_or_team_pair(stream, type == 76));
            break;
        }
        // An unlisted type, 0 included, has no known operand widths here, so it cannot be stepped
        // over to reach the next action and has to end the decode.
        default:
            return refuse("action type {}", type);
    }
    return action;
}

}  // namespace rizu_megalo
