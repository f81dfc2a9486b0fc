#pragma once

// A bounds-checked little-endian reader over bytes in memory. Every read checks the bytes left
// (subtracting, never adding) and fails, instead of clamping, with where it stood and how many
// bytes it wanted.

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

namespace talvorn::minidump::detail {

struct ReadFailure {
    std::size_t offset = 0;  // where the failed read began
    std::size_t wanted = 0;  // how many bytes it wanted
};

class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // Moves to `pos`; a position past the end fails.
    tl::expected<void, ReadFailure> seek(std::size_t pos) {
        if (pos > bytes_.size()) return tl::unexpected(ReadFailure{pos, 0});
        pos_ = pos;
        return {};
    }

    tl::expected<std::uint16_t, ReadFailure> u16() { return little<std::uint16_t>(); }
    tl::expected<std::uint32_t, ReadFailure> u32() { return little<std::uint32_t>(); }
    tl::expected<std::uint64_t, ReadFailure> u64() { return little<std::uint64_t>(); }

  private:
    template <typename T>
    tl::expected<T, ReadFailure> little() {
        if (sizeof(T) > remaining()) return tl::unexpected(ReadFailure{pos_, sizeof(T)});
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<T>(static_cast<T>(bytes_[pos_ + i]) << (8 * i));
        }
        pos_ += sizeof(T);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace talvorn::minidump::detail
