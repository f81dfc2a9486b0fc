#include <cstddef>
#include <cstdint>
#include <span>

#include "rizu_megalo/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = rizu_megalo::validate_game_variant(std::span(data, size));
    if (!result) {
        // The display text is what reaches the player; build it for every refusal.
        static_cast<void>(rizu_megalo::to_string(result.error()));
    }
    return 0;
}
