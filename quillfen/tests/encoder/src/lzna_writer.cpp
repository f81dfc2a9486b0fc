#include <quillfen/test_encoder/lzna_writer.hpp>

namespace quillfen::test_encoder {

LznaModel LznaModel::fresh() {
    return LznaModel{};
}

std::optional<std::vector<std::uint8_t>> encode_lzna_quantum(LznaModel&, MatchFinder&, std::size_t,
                                                             std::size_t, const LzOptions&) {
    return std::nullopt;
}

}  // namespace quillfen::test_encoder
