#pragma once

#include <cstdint>
#include <optional>

#include "rizu_megalo/bits.hpp"
#include "rizu_megalo/error.hpp"

namespace rizu_megalo {

// One entry of the script, tying a stretch of the condition list to a stretch of the action list.
// The four range fields are kept as read; nothing compares them with the lists' lengths.
struct Trigger {
    std::uint8_t type = 0;              // 0, 1, 3 or 5 (a label loop)
    std::uint8_t attribute = 0;         // 3 bits, any value
    std::optional<std::uint8_t> label;  // 4 bits; present exactly for a label loop
    std::uint16_t condition_start = 0;  // 9 bits
    std::uint16_t condition_count = 0;  // 10 bits
    std::uint16_t action_start = 0;     // 10 bits
    std::uint16_t action_count = 0;     // 11 bits
    bool operator==(const Trigger&) const = default;
};

// Reads one trigger: 46 bits, or 51 for a label loop. Types 2, 4, 6 and 7 are refused with
// "trigger type {}" once the attribute has been read; a label loop whose absence flag says it has
// no label is refused with "a label loop with no label".
Result<Trigger> read_trigger(BitStream& stream);

}  // namespace rizu_megalo
