#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"

namespace quillfen {

// Stand-in: the LZNA codec is delivered separately and replaces this file.
struct LznaModel {
    LznaModel();
};

tl::expected<std::size_t, QuillfenError> decode_lzna_quantum(std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output,
                                                             std::size_t start, LznaModel& model);

}  // namespace quillfen
