/*
 * Turns input bytes into a framed stream: encode_stream runs a Writer on a copy of the caller's
 * EncoderState and hands it back only when the run succeeds. Writer::run cuts the data into blocks
 * and writes one quantum per block for the Kraken family or a row of smaller quanta for the LZNA
 * family. A plan can fix a quantum's kind; under Auto the writer picks one from the data. The
 * LZNA-family models live in the state and advance only with compressed quanta that are actually
 * written.
 */
#include <quillfen/test_encoder/stream_writer.hpp>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include <quillfen/test_encoder/framing.hpp>
#include <quillfen/test_encoder/kraken_family.hpp>
#include <quillfen/test_encoder/match_finder.hpp>

namespace quillfen::test_encoder {

namespace {

// An empty span counts as equal and s[0] is not read; callers do read q[0] afterwards, which works
// because run never makes an empty quantum.
bool all_equal(std::span<const std::uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [&](auto b) { return b == s[0]; });
}

// Whether a whole match of `distance` at `pos` reproduces data[pos, pos + step): the source is
// read as it stood before the copy, so its part at or after `pos` is the caller's zero fill.
bool whole_match_fits(std::span<const std::uint8_t> data, std::size_t pos, std::size_t step,
                      std::uint64_t distance) {
    if (distance == 0 || distance > pos) return false;
    std::size_t src = pos - static_cast<std::size_t>(distance);
    for (std::size_t i = 0; i < step; ++i) {
        // With pos 0x4000, step 0x4000 and distance 0x2000, the first 0x2000 bytes are compared
        // with the source and the rest must be zero.
        std::uint8_t expect = src + i < pos ? data[src + i] : 0;
        if (data[pos + i] != expect) return false;
    }
    return true;
}

std::optional<std::uint64_t> find_whole_match(MatchFinder& mf, std::size_t pos, std::size_t step) {
    auto data = mf.data();
    // Tries up to 16 quantum-sized steps back first, which need no index.
    for (std::size_t k = 1; k <= 16 && k * step <= pos; ++k)
        if (whole_match_fits(data, pos, step, k * step)) return k * step;
    // Positions before pos must be indexed before candidates can list them; the hits are then
    // checked in full, since a hash covers just a few bytes.
    mf.insert_until(pos);
    std::vector<std::size_t> cands;
    mf.candidates(pos, 64, cands);
    for (std::size_t c : cands)
        if (whole_match_fits(data, pos, step, pos - c)) return pos - c;
    return std::nullopt;
}

bool restart_at(RestartMode mode, std::size_t pos) {
    switch (mode) {
        case RestartMode::FirstBlock:
            return pos == 0;
        case RestartMode::EveryBlock:
            return true;
        case RestartMode::Never:
            return false;
    }
    return false;
}

class Writer {
  public:
    // The hash width sets the shortest match the index can reliably offer, so the length-2 pattern
    // needs 2 bytes. The state, the options and the bytes behind data are not copied and must
    // outlive the Writer.
    Writer(EncoderState& state, std::span<const std::uint8_t> data, const StreamOptions& options)
        : state_(state),
          data_(data),
          o_(options),
          mf_(data, options.lz.pattern == Pattern::Length2Matches ? 2
                    : is_lzna_family(options.codec)               ? 3
                                                                  : 4) {}

    std::vector<std::uint8_t> run() {
        const std::size_t qlen = quantum_length(o_.codec);
        // Counts quanta over the whole stream, because plan is indexed that way and not per block.
        std::size_t qi = 0;
        for (std::size_t pos = 0; pos < data_.size(); pos += block_length) {
            std::size_t block_end = std::min(data_.size(), pos + block_length);
            BlockHeaderFields h{o_.codec, restart_at(o_.restart, pos), o_.uncompressed_blocks,
                                o_.use_checksums};
            if (!is_lzna_family(o_.codec)) {
                kraken_block(h, pos, block_end - pos, qi++);
                continue;
            }
            put_block_header(out_, h);
            if (h.uncompressed) {
                raw(pos, block_end - pos);
                // Rounds up so later plan entries stay aligned: 0x10001 bytes in 0x4000-byte
                // quanta count as 5.
                qi += (block_end - pos + qlen - 1) / qlen;
                continue;
            }
            restart_pending_ = h.restart;
            for (std::size_t q = pos; q < block_end; q += qlen)
                lzna_family_quantum(q, std::min(qlen, block_end - q), qi++);
        }
        // Moves the buffer out, so run is good for one call per Writer.
        return std::move(out_);
    }

  private:
    QuantumPlan plan(std::size_t qi) const {
        return qi < o_.quanta.size() ? o_.quanta[qi] : QuantumPlan{};
    }

    void raw(std::size_t pos, std::size_t n) {
        out_.insert(out_.end(), data_.begin() + static_cast<std::ptrdiff_t>(pos),
                    data_.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }

    // h is a copy because the raw fallback changes it. The block header goes out only once the
    // outcome is known, since it carries the uncompressed flag.
    void kraken_block(BlockHeaderFields h, std::size_t pos, std::size_t step, std::size_t qi) {
        QuantumPlan p = plan(qi);
        auto q = data_.subspan(pos, step);
        if (h.uncompressed) {
            put_block_header(out_, h);
            raw(pos, step);
            return;
        }
        if (p.kind == QuantumKind::Uncompressed || p.kind == QuantumKind::WholeMatch)
            throw std::invalid_argument("Kraken-family quanta are compressed or memset only");
        if (p.kind == QuantumKind::Memset ||
            (p.kind == QuantumKind::Auto && o_.memset_quanta && all_equal(q))) {
            if (!all_equal(q))
                throw std::invalid_argument(fmt::format("quantum {} is no memset", qi));
            put_block_header(out_, h);
            put_kraken_memset_header(out_, q[0]);
            return;
        }
        auto bytes = encode_kraken_family_quantum(o_.codec, mf_, pos, step, o_);
        if (!bytes) {
            // Too large for a compressed quantum: the block goes raw.
            h.uncompressed = true;
            put_block_header(out_, h);
            raw(pos, step);
            return;
        }
        put_block_header(out_, h);
        put_kraken_compressed_header(out_, bytes->size(), o_.stray_header_bits);
        out_.insert(out_.end(), bytes->begin(), bytes->end());
    }

    void lzna_family_quantum(std::size_t pos, std::size_t step, std::size_t qi) {
        QuantumPlan p = plan(qi);
        auto q = data_.subspan(pos, step);
        switch (p.kind) {
            case QuantumKind::Memset:
                if (!all_equal(q))
                    throw std::invalid_argument(fmt::format("quantum {} is no memset", qi));
                put_lzna_memset_header(out_, q[0]);
                return;
            case QuantumKind::Uncompressed:
                put_lzna_uncompressed_header(out_);
                raw(pos, step);
                return;
            case QuantumKind::WholeMatch:
                // A planned distance is checked against the data, so a wrong plan fails instead of
                // writing a stream that decodes differently.
                if (!whole_match_fits(data_, pos, step, p.distance))
                    throw std::invalid_argument(fmt::format("quantum {} is no whole match", qi));
                put_lzna_whole_match_header(out_, p.distance);
                return;
            case QuantumKind::Auto:
                if (o_.memset_quanta && all_equal(q)) {
                    put_lzna_memset_header(out_, q[0]);
                    return;
                }
                if (o_.whole_match_quanta) {
                    if (auto d = find_whole_match(mf_, pos, step)) {
                        put_lzna_whole_match_header(out_, *d);
                        return;
                    }
                }
                break;
            case QuantumKind::Compressed:
                break;
        }
        // The model advances only if the compressed quantum is written.
        LzCounts counts;
        std::optional<std::vector<std::uint8_t>> bytes;
        std::optional<LznaModel> lzna;
        std::optional<BitknitModel> bitknit;
        if (o_.codec == Codec::Lzna) {
            // Encodes on a copy, or on a fresh model after a restart or when none exists yet, so a
            // discarded attempt leaves state_ as it was.
            lzna = (restart_pending_ || !state_.lzna) ? LznaModel::fresh() : *state_.lzna;
            bytes = encode_lzna_quantum(*lzna, mf_, pos, step, o_.lz, &counts);
        } else {
            bitknit =
                (restart_pending_ || !state_.bitknit) ? BitknitModel::fresh() : *state_.bitknit;
            bytes = encode_bitknit_quantum(*bitknit, mf_, pos, step, o_.lz, &counts);
        }
        // Auto drops a result that is not smaller than the input; a planned Compressed quantum is
        // kept at any size and goes raw only if the encoder returns nothing.
        if (!bytes || (p.kind == QuantumKind::Auto && bytes->size() >= step)) {
            // Only a compressed quantum consumes a pending restart; a raw one leaves it set.
            put_lzna_uncompressed_header(out_);
            raw(pos, step);
            return;
        }
        if (o_.lz.counts) {
            o_.lz.counts->commands += counts.commands;
            o_.lz.counts->literals += counts.literals;
            o_.lz.counts->match_bytes += counts.match_bytes;
        }
        // Just one of the two optionals is set, by codec, so the other codec's model is left
        // alone.
        if (lzna) state_.lzna = std::move(lzna);
        if (bitknit) state_.bitknit = std::move(bitknit);
        restart_pending_ = false;
        put_lzna_compressed_header(out_, bytes->size(), o_.stray_header_bits);
        out_.insert(out_.end(), bytes->begin(), bytes->end());
    }

    EncoderState& state_;
    std::span<const std::uint8_t> data_;
    const StreamOptions& o_;
    MatchFinder mf_;
    std::vector<std::uint8_t> out_;
    bool restart_pending_ = false;
};

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> encode_stream(
    EncoderState& state, std::span<const std::uint8_t> data, const StreamOptions& options) {
    try {
        // A throw from run leaves state untouched, as work is committed only after it returns.
        // Only invalid_argument becomes an error value; other exceptions pass through.
        EncoderState work = state;
        Writer w(work, data, options);
        auto out = w.run();
        state = std::move(work);
        return out;
    } catch (const std::invalid_argument& e) {
        return tl::make_unexpected(std::string(e.what()));
    }
}

}  // namespace quillfen::test_encoder
