/*
 * Builds byte buffers for tests, either by writing fields at chosen offsets or by appending. Each
 * write first grows the buffer through grow and then stores its bytes, so writing inside the
 * existing range overwrites in place. The put_* forms are the offset forms called with the current
 * size, and the writers return the builder so that calls can be chained.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace ue_asset::testing {

using Bytes = std::vector<std::uint8_t>;

// Lays test inputs out by offset: writes grow the buffer with zeros as needed, so a test can
// place every field of a layout at its offset. The put_* forms append at the end.
class ByteBuilder {
  public:
    ByteBuilder() = default;
    ByteBuilder(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}

    ByteBuilder& u8(std::size_t at, std::uint8_t v) { return le(at, v, 1); }
    ByteBuilder& u16(std::size_t at, std::uint16_t v) { return le(at, v, 2); }
    ByteBuilder& u32(std::size_t at, std::uint32_t v) { return le(at, v, 4); }
    ByteBuilder& i32(std::size_t at, std::int32_t v) {
        return le(at, static_cast<std::uint32_t>(v), 4);
    }
    ByteBuilder& u64(std::size_t at, std::uint64_t v) { return le(at, v, 8); }
    ByteBuilder& be16(std::size_t at, std::uint16_t v) {
        grow(at + 2);
        bytes_[at] = static_cast<std::uint8_t>(v >> 8);
        bytes_[at + 1] = static_cast<std::uint8_t>(v);
        return *this;
    }
    ByteBuilder& bytes(std::size_t at, std::span<const std::uint8_t> b) {
        // Growing comes first because it may move the storage that begin() points into. For the
        // same reason b must not view this builder's own bytes.
        grow(at + b.size());
        std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }
    // Writes the characters alone, with no length before them and no NUL after; tests add those
    // themselves.
    ByteBuilder& text(std::size_t at, std::string_view s) {
        return bytes(at, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // Only ever lengthens: a size below the current one changes nothing.
    ByteBuilder& pad_to(std::size_t n) {
        grow(n);
        return *this;
    }

    ByteBuilder& put_u8(std::uint8_t v) { return u8(size(), v); }
    ByteBuilder& put_u16(std::uint16_t v) { return u16(size(), v); }
    ByteBuilder& put_be16(std::uint16_t v) { return be16(size(), v); }
    ByteBuilder& put_u32(std::uint32_t v) { return u32(size(), v); }
    ByteBuilder& put_i32(std::int32_t v) { return i32(size(), v); }
    ByteBuilder& put_u64(std::uint64_t v) { return u64(size(), v); }
    ByteBuilder& put_text(std::string_view s) { return text(size(), s); }
    ByteBuilder& put_bytes(std::span<const std::uint8_t> b) { return bytes(size(), b); }
    ByteBuilder& put(std::initializer_list<std::uint8_t> b) {
        return bytes(size(), std::span(b.begin(), b.size()));
    }

    std::size_t size() const { return bytes_.size(); }
    const Bytes& data() const { return bytes_; }
    // Moves the buffer out, so it should be the last call on a builder.
    Bytes take() { return std::move(bytes_); }
    // Gives a reference into the builder, which must outlive its use.
    operator const Bytes&() const { return bytes_; }

  private:
    // Stores the low width bytes of v, lowest first: 0x1234 with width 2 becomes 34 12.
    ByteBuilder& le(std::size_t at, std::uint64_t v, int width) {
        grow(at + static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i)
            bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    void grow(std::size_t n) {
        // Gaps are filled with zeros: u8(3, 7) on an empty builder gives 00 00 00 07.
        if (bytes_.size() < n) bytes_.resize(n, 0);
    }
    Bytes bytes_;
};

}  // namespace ue_asset::testing
