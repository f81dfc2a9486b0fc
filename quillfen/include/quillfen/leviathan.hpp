#pragma once

#include <cstddef>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "quillfen/quantum_context.hpp"

namespace quillfen {

// How a Leviathan chunk makes its literals (the chunk header's mode).
enum class LeviathanLiteralMode : unsigned {
    Delta = 0,
    Raw = 1,
    DeltaAfterMatch = 2,
    DeltaPosition4 = 3,
    ByPreviousNibble = 4,
    DeltaPosition16 = 5,
};

// Decodes one Leviathan LZ chunk (see ChunkDecoder in kraken.hpp). Its arrays are read into the
// context's temp buffer; modes 0 to 5 are accepted.
tl::expected<void, QuillfenError> leviathan_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                         std::size_t src, std::size_t src_size,
                                                         std::size_t output_start, std::size_t dst,
                                                         std::size_t dst_size);

}  // namespace quillfen
