/*
 * Decodes the operands that conditions and actions are built from. Most readers take a small kind
 * field first and let it decide which payload follows, so the number of bits used depends on the
 * data. A kind or value outside the accepted set is refused by name and number, and the caller
 * must then give up, since the stream stands partway through the operand. read_variable_operand
 * sits on top of the number, player, object and team readers.
 */
#include "rizu_megalo/operands.hpp"

#include "read_support.hpp"

namespace rizu_megalo {

using detail::refuse;

namespace {

// Keeps the low 8 bits; the fields passed in are at most 6 bits wide or already checked, so
// nothing is lost.
std::uint8_t narrow(std::uint64_t value) {
    return static_cast<std::uint8_t>(value);
}

// A 5-bit payload stored plus one: -1 to 30.
std::int8_t minus_one(std::uint64_t value) {
    return static_cast<std::int8_t>(static_cast<int>(value) - 1);
}

}  // namespace

// The kind sets the total length: 22 bits for kind 0, 14 for 2, 10 for 4, 11 for 7 and 8, and just
// the 6 kind bits for 16 and 19, whose other members keep their defaults.
Result<NumberOperand> read_number_operand(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 6));
    NumberOperand operand{narrow(kind)};
    switch (kind) {
        case 0: {
            MEGALO_ASSIGN_OR_RETURN(const auto literal, read_bits(stream, 16));
            // The literal is not sign-extended: 0xFFFF becomes 65535, not -1.
            operand.value = static_cast<std::int32_t>(literal);
            break;
        }
        case 2: {
            MEGALO_ASSIGN_OR_RETURN(const auto first, read_bits(stream, 5));
            MEGALO_ASSIGN_OR_RETURN(const auto second, read_bits(stream, 3));
            operand.value = static_cast<std::int32_t>(first);
            operand.extra = narrow(second);
            break;
        }
        case 4: {
            MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 4));
            operand.value = static_cast<std::int32_t>(value);
            break;
        }
        case 7: {
            MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 5));
            // Kind 7 is stored plus one, so 0 decodes to -1; kind 8 has the same width but is kept
            // as read.
            operand.value = minus_one(value);
            break;
        }
        case 8: {
            MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 5));
            operand.value = static_cast<std::int32_t>(value);
            break;
        }
        case 16:
        case 19:
            break;
        default:
            return refuse("number operand kind {}", kind);
    }
    return operand;
}

// Kinds 0 and 4 take 8 bits in all; kinds 1 and 2 take 10, with 2 extra bits after the index.
Result<ObjectOperand> read_object_operand(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 3));
    ObjectOperand operand{narrow(kind)};
    switch (kind) {
        case 0:
        case 4: {
            MEGALO_ASSIGN_OR_RETURN(const auto index, read_bits(stream, 5));
            operand.index = narrow(index);
            break;
        }
        case 1:
        case 2: {
            MEGALO_ASSIGN_OR_RETURN(const auto index, read_bits(stream, 5));
            MEGALO_ASSIGN_OR_RETURN(const auto extra, read_bits(stream, 2));
            operand.index = narrow(index);
            operand.extra = narrow(extra);
            break;
        }
        default:
            return refuse("object operand kind {}", kind);
    }
    return operand;
}

Result<PlayerOperand> read_player_operand(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 2));
    // Refused before the 5-bit index is read, so the stream stops right after the kind.
    if (kind != 0) {
        return refuse("player operand kind {}", kind);
    }
    MEGALO_ASSIGN_OR_RETURN(const auto index, read_bits(stream, 5));
    return PlayerOperand{0, narrow(index)};
}

Result<TeamOperand> read_team_operand(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 3));
    if (kind != 0 && kind != 4 && kind != 5) {
        return refuse("team operand kind {}", kind);
    }
    MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 5));
    // Kind 0 is stored plus one and gives -1 to 30, while kinds 4 and 5 keep the raw 0 to 31. A
    // stored 3 is therefore 2 under kind 0 but 3 under kind 4.
    const auto decoded = kind == 0 ? minus_one(value) : static_cast<std::int8_t>(value);
    return TeamOperand{narrow(kind), decoded};
}

// This 3-bit kind comes on top of the inner operand's own kind, so a literal number costs 3 + 6 +
// 16 = 25 bits.
Result<VariableOperand> read_variable_operand(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 3));
    switch (kind) {
        case 0: {
            MEGALO_ASSIGN_OR_RETURN(auto number, read_number_operand(stream));
            return VariableOperand{number};
        }
        case 1: {
            MEGALO_ASSIGN_OR_RETURN(auto player, read_player_operand(stream));
            return VariableOperand{player};
        }
        case 2: {
            MEGALO_ASSIGN_OR_RETURN(auto object, read_object_operand(stream));
            return VariableOperand{object};
        }
        case 3: {
            MEGALO_ASSIGN_OR_RETURN(auto team, read_team_operand(stream));
            return VariableOperand{team};
        }
        default:
            return refuse("variable operand kind {}", kind);
    }
}

// Kind 4 is the one kind accepted, and it has no payload: the operand is 3 bits long.
Result<TimerOperand> read_timer_operand(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 3));
    if (kind != 4) {
        return refuse("timer operand kind {}", kind);
    }
    return TimerOperand{4};
}

Result<PlayerOrTeam> read_player_or_team(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto kind, read_bits(stream, 2));
    // Kinds 2 and 3 are accepted and leave the monostate in place, with no further bits read.
    PlayerOrTeam operand{narrow(kind), std::monostate{}};
    if (kind == 0) {
        MEGALO_ASSIGN_OR_RETURN(operand.target, read_team_operand(stream));
    } else if (kind == 1) {
        MEGALO_ASSIGN_OR_RETURN(operand.target, read_player_operand(stream));
    }
    return operand;
}

// Accepts 0, 1, 2, 3 and 5.
Result<PlayerSet> read_player_set(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 3));
    if (value == 4 || value > 5) {
        return refuse("player set {}", value);
    }
    return PlayerSet{narrow(value)};
}

// The leading bit is an absence flag, so 1 means no value and 0 means `width` bits follow.
// Inverting it would misplace every later field.
Result<std::optional<std::uint64_t>> read_optional(BitStream& stream, std::uint32_t width) {
    MEGALO_ASSIGN_OR_RETURN(const bool absent, read_bool(stream));
    if (absent) {
        return std::optional<std::uint64_t>{};
    }
    MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, width));
    return std::optional<std::uint64_t>{value};
}

// A stored 0 gives -1, and 8 bits give -1 to 254. Widths up to 15 are sure to fit the signed
// 16-bit result.
Result<std::int16_t> read_index_plus_one(BitStream& stream, std::uint32_t width) {
    MEGALO_ASSIGN_OR_RETURN(const auto stored, read_bits(stream, width));
    return static_cast<std::int16_t>(static_cast<int>(stored) - 1);
}

// Takes a value already read from the stream, so a refusal here leaves the stream past the field;
// read_operator works the same way.
Result<Comparison> read_comparison(std::uint64_t value) {
    if (value > 5) {
        return refuse("comparison {}", value);
    }
    return Comparison{narrow(value)};
}

Result<Operator> read_operator(std::uint64_t value) {
    if (value != 0 && value != 1 && value != 4) {
        return refuse("operator {}", value);
    }
    return Operator{narrow(value)};
}

}  // namespace rizu_megalo
