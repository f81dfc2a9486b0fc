/*
 * Decides whether an encoded variant fits the simulation by checking its byte size, parsing it in
 * full and comparing four list lengths with their store limits, then drops the parsed variant and
 * returns success or the first refusal.
 */
#include "rizu_megalo/validation.hpp"

#include <iterator>

#include "read_support.hpp"
#include "rizu_megalo/variant.hpp"

namespace rizu_megalo {

namespace {

struct StoreLimit {
    const char* name;
    std::size_t limit;
};

}  // namespace

Result<void> validate_game_variant(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > variant_byte_limit) {
        return detail::refuse("{} bytes; the simulation reads at most {:#x}", bytes.size(),
                              variant_byte_limit);
    }
    // A parse failure ends validation here, so the limits are compared only for a variant that was
    // read to its end.
    MEGALO_ASSIGN_OR_RETURN(const auto variant, parse_game_variant(bytes));

    // Must keep the order of `limits`, because the loop pairs the two arrays by index.
    const std::size_t lengths[] = {variant.conditions.size(), variant.actions.size(),
                                   variant.triggers.size(), variant.object_filters.size()};
    constexpr StoreLimit limits[] = {{"conditions", condition_store_limit},
                                     {"actions", action_store_limit},
                                     {"triggers", trigger_store_limit},
                                     {"object filters", object_filter_store_limit}};
    for (std::size_t i = 0; i < std::size(limits); ++i) {
        if (lengths[i] > limits[i].limit) {
            return detail::refuse("{} {}; the simulation's store holds at most {}", lengths[i],
                                  limits[i].name, limits[i].limit);
        }
    }
    return {};
}

}  // namespace rizu_megalo
