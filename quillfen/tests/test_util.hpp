#pragma once

// Small helpers for hand-assembling decoder input in tests.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace quillfen::test {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, std::span<const std::uint8_t> more) {
    out.insert(out.end(), more.begin(), more.end());
}
inline void append(Bytes& out, std::initializer_list<std::uint8_t> more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        append(out, p);
    return out;
}

inline Bytes repeat(std::uint8_t value, std::size_t n) {
    return Bytes(n, value);
}

// Writes bit fields most significant bit first (the order the table descriptions use).
class MsbBitWriter {
  public:
    void put(std::uint32_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;)
            put_bit((value >> i) & 1);
    }
    void put_bit(unsigned bit) {
        if (used_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= std::uint8_t(0x80 >> (used_ % 8));
        ++used_;
    }
    std::size_t bit_count() const { return used_; }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

// Writes bits least significant bit first (the order the Huffman and tANS data streams use).
class LsbBitWriter {
  public:
    void put(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            put_bit((value >> i) & 1);
    }
    void put_bit(unsigned bit) {
        if (used_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= std::uint8_t(1u << (used_ % 8));
        ++used_;
    }
    std::size_t bit_count() const { return used_; }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

}  // namespace quillfen::test
