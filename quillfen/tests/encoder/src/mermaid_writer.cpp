#include <quillfen/test_encoder/kraken_family.hpp>

namespace quillfen::test_encoder {

std::optional<std::vector<std::uint8_t>> mermaid_lz_chunk(MatchFinder&, std::size_t, std::size_t,
                                                          const KrakenFamilyOptions&,
                                                          const LzOptions&) {
    return std::nullopt;
}

}  // namespace quillfen::test_encoder
