#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"

namespace quillfen {

// Stand-in: the BitKnit codec is delivered separately and replaces this file.
struct BitKnitModel {
    BitKnitModel();
};

tl::expected<std::size_t, QuillfenError> decode_bitknit_quantum(BitKnitModel& model,
                                                                std::span<const std::uint8_t> input,
                                                                std::span<std::uint8_t> output,
                                                                std::size_t start);

}  // namespace quillfen
