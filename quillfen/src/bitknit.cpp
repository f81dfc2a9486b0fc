#include "quillfen/bitknit.hpp"

namespace quillfen {

// Stand-in: the BitKnit codec is delivered separately and replaces this file.
BitKnitModel::BitKnitModel() = default;

tl::expected<std::size_t, QuillfenError> decode_bitknit_quantum(BitKnitModel&,
                                                                std::span<const std::uint8_t>,
                                                                std::span<std::uint8_t>,
                                                                std::size_t) {
    return tl::unexpected(QuillfenError{});
}

}  // namespace quillfen
