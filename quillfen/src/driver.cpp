/*
 * Turns a compressed stream into exactly output.size() bytes, quantum by quantum, as the entry
 * point above the individual decoders. decompress_stream walks the output position, reads a block
 * header at each 0x40000 boundary and a quantum header before each quantum that is not stored raw,
 * then fills, copies or hands the quantum to decode_compressed. That function picks the decoder
 * from the block header kept in DecoderState. The LZNA and BitKnit models and the two work buffers
 * live in the same state, so they carry over between quanta and between calls, and streams must be
 * decoded in order.
 */
#include "quillfen/driver.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"
#include "quillfen/kraken.hpp"
#include "quillfen/leviathan.hpp"
#include "quillfen/mermaid.hpp"
#include "quillfen/quantum_context.hpp"

namespace quillfen {
namespace {

using detail::fail;

constexpr std::size_t kBlockSize = 0x40000;
// Has to divide kBlockSize: 16 of these quanta fill one block, so the output position lands on
// every block boundary, where the next header is read.
constexpr std::size_t kLznaQuantum = 0x4000;

bool is_lzna_family(DecoderType t) {
    return t == DecoderType::Lzna || t == DecoderType::Bitknit;
}

// The driver's view of the input: whole-byte reads that fail without effect when too few remain.
struct InputCursor {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    // Cannot wrap below zero, because each read checks the remaining count before it advances pos.
    std::size_t remaining() const { return bytes.size() - pos; }

    bool read_be(std::size_t n, std::uint64_t& value) {
        if (n > remaining()) return false;
        value = talvorn::bytes::load_be(bytes.data() + pos, n);
        pos += n;
        return true;
    }
    bool read_u8(std::uint8_t& value) {
        if (remaining() < 1) return false;
        value = bytes[pos++];
        return true;
    }
    // Hands out a view into the input, not a copy, so the input must outlive its use.
    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        if (n > remaining()) return false;
        out = bytes.subspan(pos, n);
        pos += n;
        return true;
    }
};

enum class QuantumKind { Compressed, WholeMatch, Memset, Uncompressed };

// Only the field that belongs to `kind` is set; the others keep their defaults. Uncompressed has
// no field, as its length is the quantum's output size.
struct QuantumHeader {
    QuantumKind kind = QuantumKind::Compressed;
    std::size_t compressed_size = 0;
    std::uint64_t whole_match_distance = 0;
    std::uint8_t value = 0;
};

// The distance of a whole-match quantum; all arithmetic wraps in 64 bits.
bool read_whole_match_distance(InputCursor& in, std::uint64_t& distance) {
    std::uint64_t w = 0;
    if (!in.read_be(2, w)) return false;
    // The short form covers distances 1 (w = 0x8000) to 0x8000 (w = 0xFFFF); the long form starts
    // right after it, at 0x8001.
    if (w >= 0x8000) {
        distance = w - 0x7FFF;
        return true;
    }
    std::uint64_t x = 0;
    std::uint64_t shift = 0;
    for (;;) {
        std::uint8_t c = 0;
        if (!in.read_u8(c)) return false;
        // The high bit marks the last byte, not a continuation. Earlier bytes add 0x80 to their
        // value, so longer codes begin where shorter ones stop: the single byte 0xFF gives x =
        // 127, and 0x00 0x80 gives 128. The shift is taken modulo 64 to stay defined however many
        // bytes come.
        if (c >= 0x80) {
            x += std::uint64_t(c - 0x80) << (shift % 64);
            break;
        }
        x += std::uint64_t(c + 0x80) << (shift % 64);
        shift += 7;
    }
    distance = x * 0x8000 + w + 0x8001;
    return true;
}

bool read_quantum_header(InputCursor& in, DecoderType type, QuantumHeader& q) {
    std::uint64_t v = 0;
    if (is_lzna_family(type)) {
        if (!in.read_be(2, v)) return false;
        // All ones in the low 14 bits is the escape to the special kinds, so a compressed size
        // runs from 1 to 0x3FFF. The top two bits matter only after the escape, where 0xFFFF is
        // the one value refused.
        if ((v & 0x3FFF) != 0x3FFF) {
            q.kind = QuantumKind::Compressed;
            q.compressed_size = std::size_t(v & 0x3FFF) + 1;
            return true;
        }
        switch (v) {
            case 0x3FFF:
                q.kind = QuantumKind::WholeMatch;
                return read_whole_match_distance(in, q.whole_match_distance);
            case 0x7FFF:
                q.kind = QuantumKind::Memset;
                return in.read_u8(q.value);
            case 0xBFFF:
                q.kind = QuantumKind::Uncompressed;
                return true;
            default:
                return false;
        }
    }
    if (!in.read_be(3, v)) return false;
    // Same scheme with 18 size bits, for sizes 1 to 0x3FFFF. Memset is the sole special kind here,
    // so a whole match can only occur in the LZNA family.
    if ((v & 0x3FFFF) != 0x3FFFF) {
        q.kind = QuantumKind::Compressed;
        q.compressed_size = std::size_t(v & 0x3FFFF) + 1;
        return true;
    }
    if (v != 0x7FFFF) return false;
    q.kind = QuantumKind::Memset;
    return in.read_u8(q.value);
}

tl::expected<std::size_t, QuillfenError> decode_compressed(DecoderState& state,
                                                           std::span<const std::uint8_t> quantum,
                                                           std::span<std::uint8_t> output,
                                                           std::size_t pos, std::size_t step) {
    BlockHeader& header = state.header;
    switch (header.decoder_type) {
        case DecoderType::Lzna:
            // The flag is cleared once the model is rebuilt; otherwise each later quantum of the
            // block would start over and lose what the model has learned. Without a restart, a
            // model from an earlier quantum or call must exist.
            if (header.restart_decoder) {
                state.lzna.emplace();
                header.restart_decoder = false;
            }
            if (!state.lzna) return fail();
            // The output is cut at the quantum's end because the decoder takes the span's size as
            // its stopping point, while the bytes before pos stay reachable for matches.
            return decode_lzna_quantum(quantum, output.first(pos + step), pos, *state.lzna);
        case DecoderType::Bitknit:
            if (header.restart_decoder) {
                state.bitknit.emplace();
                header.restart_decoder = false;
            }
            if (!state.bitknit) return fail();
            return decode_bitknit_quantum(*state.bitknit, quantum, output.first(pos + step), pos);
        case DecoderType::Kraken:
        case DecoderType::Mermaid:
        case DecoderType::Leviathan: {
            QuantumContext ctx;
            ctx.input = quantum;
            ctx.output = output;
            ctx.scratch = state.scratch;
            ctx.temp = state.temp;
            ctx.input_pos = 0;
            ctx.output_pos = pos;
            ctx.output_end = pos + step;
            ChunkDecoder chunk = header.decoder_type == DecoderType::Kraken ? kraken_decode_chunk
                                 : header.decoder_type == DecoderType::Mermaid
                                     ? mermaid_decode_chunk
                                     : leviathan_decode_chunk;
            return decode_quantum(ctx, chunk);
        }
    }
    return fail();
}

}  // namespace

// The work buffers are zeroed once here and not between quanta, so a read of bytes that no quantum
// has written yet gives a fixed result.
DecoderState::DecoderState() : scratch(kWorkBufferSize, 0), temp(kWorkBufferSize, 0) {}

tl::expected<std::size_t, QuillfenError> decompress_stream(DecoderState& state,
                                                           std::span<const std::uint8_t> input,
                                                           std::span<std::uint8_t> output) {
    const std::size_t len = output.size();
    InputCursor in{input, 0};
    std::size_t pos = 0;
    while (pos < len) {
        // True at position 0, so each call sets the whole header before using it. For example,
        // bytes 0x8C 0x06 pass the 0x0C check and give type 6 with a restart, neither uncompressed
        // nor checksummed.
        if (pos % kBlockSize == 0) {
            std::uint64_t h = 0;
            if (!in.read_be(2, h)) return fail();
            const std::uint8_t b0 = std::uint8_t(h >> 8);
            const std::uint8_t b1 = std::uint8_t(h);
            if ((b0 & 0x3F) != 0x0C) return fail();
            const std::uint8_t type = b1 & 0x7F;
            if (type != 5 && type != 6 && type != 10 && type != 11 && type != 12) return fail();
            state.header.decoder_type = DecoderType(type);
            state.header.restart_decoder = (b0 & 0x80) != 0;
            state.header.uncompressed = (b0 & 0x40) != 0;
            state.header.use_checksums = (b1 & 0x80) != 0;
        }
        const bool lzna_family = is_lzna_family(state.header.decoder_type);
        // The last quantum may be short: with 0x45000 bytes of LZNA output, the second block holds
        // one quantum of 0x4000 and one of 0x1000.
        const std::size_t step = std::min(lzna_family ? kLznaQuantum : kBlockSize, len - pos);

        std::span<const std::uint8_t> raw;
        // An uncompressed block has no quantum headers; its bytes follow the block header
        // directly.
        if (state.header.uncompressed) {
            if (!in.take(step, raw)) return fail();
            std::memcpy(output.data() + pos, raw.data(), step);
            pos += step;
            continue;
        }

        QuantumHeader q;
        if (!read_quantum_header(in, state.header.decoder_type, q)) return fail();
        switch (q.kind) {
            case QuantumKind::Compressed: {
                std::span<const std::uint8_t> quantum;
                if (!in.take(q.compressed_size, quantum)) return fail();
                auto used = decode_compressed(state, quantum, output, pos, step);
                if (!used) return tl::unexpected(used.error());
                // The decoder must use up exactly the announced bytes, or the next header would be
                // read from the wrong place. A BitKnit quantum that reports 0 bytes used also
                // fails here, since the size is at least 1.
                if (*used != q.compressed_size) return fail();
                break;
            }
            case QuantumKind::WholeMatch:
                // The source must lie inside the bytes this call has already written.
                if (q.whole_match_distance > pos) return fail();
                std::memmove(output.data() + pos, output.data() + (pos - q.whole_match_distance),
                             step);
                break;
            case QuantumKind::Memset:
                std::memset(output.data() + pos, q.value, step);
                break;
            case QuantumKind::Uncompressed:
                if (!in.take(step, raw)) return fail();
                std::memcpy(output.data() + pos, raw.data(), step);
                break;
        }
        pos += step;
    }
    return len;
}

}  // namespace quillfen
