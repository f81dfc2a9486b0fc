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

#include "quillfen/quantum_context.hpp"

namespace quillfen::test {

// A raw array (type 0): the 2-byte header up to 4095 bytes, else (or on request) the 3-byte one.
inline Bytes raw_array(const Bytes& data, bool long_form = false) {
    const std::size_t n = data.size();
    Bytes out;
    if (!long_form && n <= 4095) {
        out = {std::uint8_t(0x80 | (n >> 8)), std::uint8_t(n)};
    } else {
        out = {std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    }
    append(out, data);
    return out;
}

// A coded array header (types 1-7) for the payload, in the short (3-byte) or long (5-byte) form.
inline Bytes coded_array(unsigned type, std::size_t decoded, const Bytes& payload,
                         bool short_form = true) {
    const std::size_t stored = payload.size();
    Bytes out;
    if (short_form) {
        const std::uint32_t v = (1u << 23) | (type << 20) |
                                (std::uint32_t(decoded - stored - 1) << 10) | std::uint32_t(stored);
        out = {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    } else {
        const std::uint32_t d = std::uint32_t(decoded - 1);
        const std::uint32_t w = ((d & 0x3FFF) << 18) | std::uint32_t(stored);
        out = {std::uint8_t((type << 4) | ((d >> 14) & 0x0F)), std::uint8_t(w >> 24),
               std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w)};
    }
    append(out, payload);
    return out;
}

// Buffers for calling the array readers directly.
struct Buffers {
    Bytes input;
    Bytes output;
    Bytes scratch = Bytes(kWorkBufferSize, 0);
    Bytes temp = Bytes(kWorkBufferSize, 0);

    explicit Buffers(Bytes in, std::size_t output_size = 0x1000)
        : input(std::move(in)), output(output_size, 0) {}

    QuantumContext context() {
        QuantumContext c;
        c.input = input;
        c.output = output;
        c.scratch = scratch;
        c.temp = temp;
        return c;
    }
    Bytes& buffer(BufferKind kind) {
        return kind == BufferKind::Output ? output : kind == BufferKind::Scratch ? scratch : temp;
    }
};

}  // namespace quillfen::test
