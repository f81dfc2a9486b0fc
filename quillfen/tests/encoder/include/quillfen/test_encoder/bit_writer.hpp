#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfen::test_encoder {

// Appends bit fields most significant bit first: the first bit written is bit 7 of byte 0.
// The readers of the Kraken-family side information, the table descriptions and the spliced
// run lengths take their fields this way.
class MsbBitWriter {
  public:
    // Appends the low `count` bits of `value` (count 0 to 64), most significant first.
    void put(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;)
            put_bit((value >> i) & 1U);
    }
    void put_bit(unsigned bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80U >> (bits_ % 8));
        ++bits_;
    }
    void put_zeros(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            put_bit(0);
    }
    std::size_t bit_count() const { return bits_; }
    // The bytes written so far; the last one is padded with zero bits.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

// Appends bit fields least significant bit first: the first bit written is bit 0 of byte 0.
// The Huffman and tANS data streams are read this way.
class LsbBitWriter {
  public:
    // Appends the low `count` bits of `value` (count 0 to 64), least significant first.
    void put(std::uint64_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            put_bit((value >> i) & 1U);
    }
    void put_bit(unsigned bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<std::uint8_t>(1U << (bits_ % 8));
        ++bits_;
    }
    std::size_t bit_count() const { return bits_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

}  // namespace quillfen::test_encoder
