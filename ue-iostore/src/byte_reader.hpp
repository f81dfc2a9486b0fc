#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"

namespace ue_iostore::detail {

inline std::uint32_t load_u32_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline std::uint64_t load_u64_le(const std::uint8_t* p) {
    return std::uint64_t{load_u32_le(p)} | std::uint64_t{load_u32_le(p + 4)} << 32;
}

inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

inline std::uint64_t load_be(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// Sequential bounds-checked reader. Every read checks the wanted size against what is left
// (subtracting, never adding) and fails with UnexpectedEnd without moving on a short input.
class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }

    tl::expected<std::span<const std::uint8_t>, IoStoreError> take(std::uint64_t n) {
        if (n > remaining()) return tl::unexpected(IoStoreError::unexpected_end(n, remaining()));
        auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }

    tl::expected<std::uint32_t, IoStoreError> u32() {
        auto bytes = take(4);
        if (!bytes) return tl::unexpected(bytes.error());
        return load_u32_le(bytes->data());
    }

    tl::expected<std::int32_t, IoStoreError> i32() {
        auto v = u32();
        if (!v) return tl::unexpected(v.error());
        return static_cast<std::int32_t>(*v);
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace ue_iostore::detail
