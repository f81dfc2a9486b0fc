#pragma once

#include <cstddef>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "quillfen/quantum_context.hpp"

namespace quillfen {

// Decodes one Mermaid LZ chunk (see ChunkDecoder in kraken.hpp). Its arrays are read into the
// context's temp buffer; modes 0 (delta literals) and 1 (raw literals) are accepted.
tl::expected<void, QuillfenError> mermaid_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                       std::size_t src, std::size_t src_size,
                                                       std::size_t output_start, std::size_t dst,
                                                       std::size_t dst_size);

}  // namespace quillfen
