#include "quillfen/mermaid.hpp"

#include "bytes.hpp"

namespace quillfen {

tl::expected<void, QuillfenError> mermaid_decode_chunk(QuantumContext&, unsigned, std::size_t,
                                                       std::size_t, std::size_t, std::size_t,
                                                       std::size_t) {
    return detail::fail();
}

}  // namespace quillfen
