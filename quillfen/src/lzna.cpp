#include "quillfen/lzna.hpp"

namespace quillfen {

// Stand-in: the LZNA codec is delivered separately and replaces this file.
LznaModel::LznaModel() = default;

tl::expected<std::size_t, QuillfenError> decode_lzna_quantum(std::span<const std::uint8_t>,
                                                             std::span<std::uint8_t>, std::size_t,
                                                             LznaModel&) {
    return tl::unexpected(QuillfenError{});
}

}  // namespace quillfen
