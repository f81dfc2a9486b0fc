#include <quillfen/test_encoder/bitknit_writer.hpp>

namespace quillfen::test_encoder {

void BitknitFrequencyModel::update(std::size_t) {}

BitknitModel BitknitModel::fresh() {
    return BitknitModel{};
}

std::optional<std::vector<std::uint8_t>> encode_bitknit_quantum(BitknitModel&, MatchFinder&,
                                                                std::size_t, std::size_t,
                                                                const LzOptions&) {
    return std::nullopt;
}

}  // namespace quillfen::test_encoder
