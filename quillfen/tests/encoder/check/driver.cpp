#include <cstring>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

CheckState::CheckState() : scratch(0x40000), temp(0x40000) {}

std::map<std::string, std::uint64_t>& coverage() {
    thread_local std::map<std::string, std::uint64_t> counts;
    return counts;
}

namespace {

struct Cursor {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    std::uint64_t be(int n) {
        require(static_cast<std::size_t>(n) <= in.size() - pos);
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | in[pos + i];
        pos += static_cast<std::size_t>(n);
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        require(n <= in.size() - pos);
        auto s = in.subspan(pos, n);
        pos += n;
        return s;
    }
};

void run_stream(CheckState& st, std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    Cursor cur{input};
    std::size_t pos = 0, len = out.size();
    while (pos < len) {
        if (pos % 0x40000 == 0) {
            std::uint64_t h = cur.be(2);
            std::uint8_t b0 = static_cast<std::uint8_t>(h >> 8), b1 = static_cast<std::uint8_t>(h);
            require((b0 & 0x3F) == 0x0C);
            int type = b1 & 0x7F;
            require(type == 5 || type == 6 || type == 10 || type == 11 || type == 12);
            st.restart = b0 & 0x80;
            st.uncompressed = b0 & 0x40;
            st.use_checksums = b1 & 0x80;
            st.decoder_type = type;
        }
        bool lzna_family = st.decoder_type == 5 || st.decoder_type == 11;
        std::size_t qlen = lzna_family ? 0x4000 : 0x40000;
        std::size_t step = std::min(qlen, len - pos);
        if (st.uncompressed) {
            hit("block.uncompressed");
            auto raw = cur.take(step);
            std::memcpy(out.data() + pos, raw.data(), step);
            pos += step;
            continue;
        }
        enum { Compressed, WholeMatch, Memset, Uncompressed } kind;
        std::size_t csize = 0;
        std::uint64_t distance = 0;
        std::uint8_t value = 0;
        if (lzna_family) {
            std::uint32_t v = static_cast<std::uint32_t>(cur.be(2));
            if ((v & 0x3FFF) != 0x3FFF) {
                kind = Compressed;
                csize = (v & 0x3FFF) + 1;
            } else if (v == 0x3FFF) {
                kind = WholeMatch;
                std::uint64_t w = cur.be(2);
                if (w >= 0x8000) {
                    distance = w - 0x7FFF;
                } else {
                    hit("quantum.whole_match.long_distance");
                    std::uint64_t x = 0, s = 0;
                    for (;;) {
                        std::uint64_t c = cur.be(1);
                        if (c < 0x80) {
                            x += (c + 0x80) << (s % 64);
                            s += 7;
                        } else {
                            x += (c - 0x80) << (s % 64);
                            break;
                        }
                    }
                    distance = x * 0x8000 + w + 0x8001;
                }
            } else if (v == 0x7FFF) {
                kind = Memset;
                value = static_cast<std::uint8_t>(cur.be(1));
            } else if (v == 0xBFFF) {
                kind = Uncompressed;
            } else {
                throw Fail{};
            }
        } else {
            std::uint32_t v = static_cast<std::uint32_t>(cur.be(3));
            if ((v & 0x3FFFF) != 0x3FFFF) {
                kind = Compressed;
                csize = (v & 0x3FFFF) + 1;
            } else {
                require(v == 0x7FFFF);
                kind = Memset;
                value = static_cast<std::uint8_t>(cur.be(1));
            }
        }
        switch (kind) {
            case Compressed: {
                auto q = cur.take(csize);
                std::size_t used = 0;
                if (st.decoder_type == 5 || st.decoder_type == 11) {
                    bool lz = st.decoder_type == 5;
                    hit(lz ? "quantum.lzna" : "quantum.bitknit");
                    if (st.restart) {
                        hit("quantum.restart");
                        if (lz)
                            st.lzna = new_lzna_model();
                        else
                            st.bitknit = new_bitknit_model();
                        st.restart = false;
                    }
                    require(lz ? st.lzna != nullptr : st.bitknit != nullptr);
                    auto limited = out.first(pos + step);
                    used = lz ? decode_lzna_quantum(q, limited, pos, *st.lzna)
                              : decode_bitknit_quantum(*st.bitknit, q, limited, pos);
                } else {
                    hit("quantum.kraken_family");
                    Context c;
                    c.input = q;
                    c.output = out;
                    c.scratch = st.scratch;
                    c.temp = st.temp;
                    c.output_pos = pos;
                    c.output_end = pos + step;
                    ChunkDecoder d = st.decoder_type == 6    ? kraken_decode_chunk
                                     : st.decoder_type == 10 ? mermaid_decode_chunk
                                                             : leviathan_decode_chunk;
                    used = decode_quantum(c, d);
                }
                require(used == csize);
                break;
            }
            case WholeMatch:
                hit("quantum.whole_match");
                require(distance <= pos);
                std::memmove(out.data() + pos, out.data() + pos - distance, step);
                break;
            case Memset:
                hit(lzna_family ? "quantum.memset.lzna_family" : "quantum.memset.kraken_family");
                std::memset(out.data() + pos, value, step);
                break;
            case Uncompressed: {
                hit("quantum.uncompressed");
                auto raw = cur.take(step);
                std::memcpy(out.data() + pos, raw.data(), step);
                break;
            }
        }
        pos += step;
    }
}

}  // namespace

std::optional<std::size_t> decompress(CheckState& state, std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output) {
    if (output.empty()) return 0;
    try {
        run_stream(state, input, output);
        return output.size();
    } catch (const Fail&) {
        return std::nullopt;
    }
}

}  // namespace quillfen::test_encoder::check
