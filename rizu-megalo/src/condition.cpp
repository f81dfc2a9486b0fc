/*
 * Decodes one condition of the script: a fixed 25-bit head, then operands whose layout the 5-bit
 * type chooses. They are read straight into the matching variant alternative, and the first failed
 * read or refused value ends the decode with that error.
 */
#include "rizu_megalo/condition.hpp"

#include "read_support.hpp"

namespace rizu_megalo {

Result<Condition> read_condition(BitStream& stream) {
    MEGALO_ASSIGN_OR_RETURN(const auto type, read_bits(stream, 5));
    MEGALO_ASSIGN_OR_RETURN(const bool flag, read_bool(stream));
    MEGALO_ASSIGN_OR_RETURN(const auto group, read_bits(stream, 9));
    MEGALO_ASSIGN_OR_RETURN(const auto anchor, read_bits(stream, 10));
    // CompareObjects is just a starting value for the variant; each accepted type emplaces its own
    // alternative, type 2 included.
    Condition condition{static_cast<std::uint8_t>(type), flag, static_cast<std::uint16_t>(group),
                        static_cast<std::uint16_t>(anchor), CompareObjects{}};
    switch (type) {
        case 1: {
            auto& operands = condition.operands.emplace<CompareVariables>();
            MEGALO_ASSIGN_OR_RETURN(operands.left, read_variable_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.right, read_variable_operand(stream));
            // The 3 bits are taken first and judged afterwards: 0 to 5 pass, 6 and 7 are refused.
            MEGALO_ASSIGN_OR_RETURN(const auto comparison, read_bits(stream, 3));
            MEGALO_ASSIGN_OR_RETURN(operands.comparison, read_comparison(comparison));
            break;
        }
        case 2: {
            auto& operands = condition.operands.emplace<CompareObjects>();
            MEGALO_ASSIGN_OR_RETURN(operands.first, read_object_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(operands.second, read_object_operand(stream));
            break;
        }
        case 3: {
            auto& operands = condition.operands.emplace<PlayerAndValue>();
            MEGALO_ASSIGN_OR_RETURN(operands.player, read_player_operand(stream));
            MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 5));
            operands.value = static_cast<std::uint8_t>(value);
            break;
        }
        case 5: {
            auto& operands = condition.operands.emplace<TimerTest>();
            MEGALO_ASSIGN_OR_RETURN(operands.timer, read_timer_operand(stream));
            break;
        }
        // The whole head has been read by now, so data that ends inside it fails with `Eof` even
        // when the type would be refused here.
        default:
            return detail::refuse("condition type {}", type);
    }
    return condition;
}

}  // namespace rizu_megalo
