#include "quillfen/kraken.hpp"

#include "bytes.hpp"

namespace quillfen {

tl::expected<std::size_t, QuillfenError> decode_quantum(QuantumContext&, ChunkDecoder) {
    return detail::fail();
}
tl::expected<void, QuillfenError> kraken_decode_chunk(QuantumContext&, unsigned, std::size_t,
                                                      std::size_t, std::size_t, std::size_t,
                                                      std::size_t) {
    return detail::fail();
}

}  // namespace quillfen
