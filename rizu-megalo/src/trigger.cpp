/*
 * Decodes one trigger in a fixed field order: type, attribute, a label for type 5, then the
 * condition range and the action range. Values are gathered in locals and narrowed into the
 * struct, whose members are wide enough for their fields.
 */
#include "rizu_megalo/trigger.hpp"

#include "read_support.hpp"

namespace rizu_megalo {

Result<Trigger> read_trigger(BitStream& stream) {
    Trigger trigger;
    MEGALO_ASSIGN_OR_RETURN(const auto type, read_bits(stream, 3));
    MEGALO_ASSIGN_OR_RETURN(const auto attribute, read_bits(stream, 3));
    // Judged after the attribute is read, so data that ends inside the attribute gives `Eof`
    // whatever the type.
    if (type != 0 && type != 1 && type != 3 && type != 5) {
        return detail::refuse("trigger type {}", type);
    }
    trigger.type = static_cast<std::uint8_t>(type);
    trigger.attribute = static_cast<std::uint8_t>(attribute);
    if (type == 5) {
        // A set bit means the label is absent. Flag and label add 1 + 4 bits to the 46 of the
        // other types.
        MEGALO_ASSIGN_OR_RETURN(const bool no_label, read_bool(stream));
        if (no_label) {
            return detail::refuse("a label loop with no label");
        }
        MEGALO_ASSIGN_OR_RETURN(const auto label, read_bits(stream, 4));
        trigger.label = static_cast<std::uint8_t>(label);
    }
    MEGALO_ASSIGN_OR_RETURN(const auto condition_start, read_bits(stream, 9));
    MEGALO_ASSIGN_OR_RETURN(const auto condition_count, read_bits(stream, 10));
    MEGALO_ASSIGN_OR_RETURN(const auto action_start, read_bits(stream, 10));
    MEGALO_ASSIGN_OR_RETURN(const auto action_count, read_bits(stream, 11));
    trigger.condition_start = static_cast<std::uint16_t>(condition_start);
    trigger.condition_count = static_cast<std::uint16_t>(condition_count);
    trigger.action_start = static_cast<std::uint16_t>(action_start);
    trigger.action_count = static_cast<std::uint16_t>(action_count);
    return trigger;
}

}  // namespace rizu_megalo
