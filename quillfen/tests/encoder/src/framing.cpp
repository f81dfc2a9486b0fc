/*
 * Appends the block and quantum headers that go in front of encoded data, as big-endian fields at
 * the end of a byte vector. The caller sets the layout by its order of calls, since the writers
 * keep no state. Sizes are stored minus one, while memset, uncompressed and whole-match quanta use
 * fixed words in place of a size. An out-of-range size or a zero distance throws
 * std::invalid_argument.
 */
#include <quillfen/test_encoder/framing.hpp>

#include <stdexcept>

namespace quillfen::test_encoder {

std::size_t quantum_length(Codec codec) {
    return is_lzna_family(codec) ? 0x4000 : 0x40000;
}

bool is_lzna_family(Codec codec) {
    return codec == Codec::Lzna || codec == Codec::Bitknit;
}

void put_block_header(std::vector<std::uint8_t>& out, const BlockHeaderFields& header) {
    std::uint8_t b0 = 0x0C;
    if (header.restart) b0 |= 0x80;
    if (header.uncompressed) b0 |= 0x40;
    // The codec number must stay below 0x80, because bit 7 of this byte is the checksum flag.
    std::uint8_t b1 = static_cast<std::uint8_t>(header.codec);
    if (header.use_checksums) b1 |= 0x80;
    out.push_back(b0);
    out.push_back(b1);
}

namespace {

void put_u16_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u24_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

void put_lzna_compressed_header(std::vector<std::uint8_t>& out, std::size_t compressed_size,
                                bool stray_bits) {
    if (compressed_size < 1 || compressed_size > max_lzna_compressed)
        throw std::invalid_argument("LZNA-family compressed size out of range");
    std::uint32_t v = static_cast<std::uint32_t>(compressed_size - 1);
    // The size sits in the low 14 bits. The special headers below set all 14 and differ in the two
    // bits above, which are the ones set here.
    if (stray_bits) v |= 0xC000;
    put_u16_be(out, v);
}

void put_lzna_memset_header(std::vector<std::uint8_t>& out, std::uint8_t value) {
    put_u16_be(out, 0x7FFF);
    out.push_back(value);
}

void put_lzna_uncompressed_header(std::vector<std::uint8_t>& out) {
    put_u16_be(out, 0xBFFF);
}

void put_lzna_whole_match_header(std::vector<std::uint8_t>& out, std::uint64_t distance) {
    put_u16_be(out, 0x3FFF);
    put_whole_match_distance(out, distance);
}

void put_whole_match_distance(std::vector<std::uint8_t>& out, std::uint64_t distance) {
    if (distance == 0) throw std::invalid_argument("whole-match distance 0");
    // Distances 1 to 0x8000 become 0x8000 to 0xFFFF, so a set top bit marks this one-word form.
    // The long form's first word stays below 0x8000.
    if (distance <= 0x8000) {
        put_u16_be(out, static_cast<std::uint32_t>(distance + 0x7FFF));
        return;
    }
    // distance = x * 0x8000 + w + 0x8001 with w below 0x8000; x follows as a list of bytes in
    // which every byte but the last adds (c + 0x80) << s and the last adds (c - 0x80) << s.
    std::uint64_t rest = distance - 0x8001;
    put_u16_be(out, static_cast<std::uint32_t>(rest & 0x7FFF));
    std::uint64_t x = rest >> 15;
    // With x = 0x100, lead is 0 and x becomes 1, giving bytes 00 81; reading back, 0x80 + (1 << 7)
    // = 0x100. Bit 7 is set on the last byte alone and so ends the list.
    while (x >= 0x80) {
        std::uint64_t lead = (x - 0x80) & 0x7F;
        out.push_back(static_cast<std::uint8_t>(lead));
        x = (x - 0x80 - lead) >> 7;
    }
    out.push_back(static_cast<std::uint8_t>(x + 0x80));
}

void put_kraken_compressed_header(std::vector<std::uint8_t>& out, std::size_t compressed_size,
                                  bool stray_bits) {
    if (compressed_size < 1 || compressed_size > max_kraken_compressed)
        throw std::invalid_argument("Kraken-family compressed size out of range");
    std::uint32_t v = static_cast<std::uint32_t>(compressed_size - 1);
    // These are the six bits above the 18-bit size field.
    if (stray_bits) v |= 0xFC0000;
    put_u24_be(out, v);
}

void put_kraken_memset_header(std::vector<std::uint8_t>& out, std::uint8_t value) {
    put_u24_be(out, 0x07FFFF);
    out.push_back(value);
}

}  // namespace quillfen::test_encoder
