#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "quillfen/bitknit.hpp"
#include "quillfen/error.hpp"
#include "quillfen/lzna.hpp"

namespace quillfen {

// The codec of a block, by its number in the stream.
enum class DecoderType : std::uint8_t {
    Lzna = 5,
    Kraken = 6,
    Mermaid = 10,
    Bitknit = 11,
    Leviathan = 12,
};

// The 2-byte header that starts every 0x40000 bytes of output.
struct BlockHeader {
    DecoderType decoder_type = DecoderType::Lzna;
    bool restart_decoder = false;
    bool uncompressed = false;
    bool use_checksums = false;  // recorded only; no checksum is read or verified
};

// Per-thread decoder state. The two work buffers are allocated once here and lent to the
// Kraken-family codecs; the LZNA and BitKnit models are built when a block asks for a restart
// and then carry over between calls on the same thread. Not shared between threads.
struct DecoderState {
    DecoderState();

    std::optional<LznaModel> lzna;
    std::optional<BitKnitModel> bitknit;
    std::vector<std::uint8_t> scratch;  // 0x40000 bytes, zero at creation
    std::vector<std::uint8_t> temp;     // 0x40000 bytes, zero at creation
    BlockHeader header;
};

// Decodes one Oodle-compressed stream into the whole of `output` and returns output.size().
// Input bytes after the last one needed are ignored. On failure `output` holds whatever was
// written so far and `state` keeps its last header and its models.
tl::expected<std::size_t, QuillfenError> decompress_stream(DecoderState& state,
                                                           std::span<const std::uint8_t> input,
                                                           std::span<std::uint8_t> output);

}  // namespace quillfen
