#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ue_asset::detail {

inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline std::uint64_t load_u64(const std::uint8_t* p) {
    return std::uint64_t{load_u32(p)} | std::uint64_t{load_u32(p + 4)} << 32;
}

// Sequential bounds-checked reader over one byte range. Every read compares its size with the
// bytes left (subtracting, never adding); a read that does not fit returns nothing and leaves
// the position where that read would have begun, which is the offset callers report.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data, std::size_t pos = 0)
        : data_(data), pos_(pos) {}

    std::span<const std::uint8_t> data() const { return data_; }
    std::size_t pos() const { return pos_; }
    void set_pos(std::size_t pos) { pos_ = pos; }
    std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
    bool fits(std::uint64_t n) const { return n <= remaining(); }

    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (!fits(n)) return std::nullopt;
        auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }
    bool skip(std::uint64_t n) {
        if (!fits(n)) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    std::optional<std::uint8_t> u8() {
        if (!fits(1)) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<std::uint16_t> u16() {
        if (!fits(2)) return std::nullopt;
        const auto v = load_u16(data_.data() + pos_);
        pos_ += 2;
        return v;
    }
    // A 16-bit value stored most significant byte first.
    std::optional<std::uint16_t> u16_be() {
        if (!fits(2)) return std::nullopt;
        const auto v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<std::uint32_t> u32() {
        if (!fits(4)) return std::nullopt;
        const auto v = load_u32(data_.data() + pos_);
        pos_ += 4;
        return v;
    }
    std::optional<std::int32_t> i32() {
        auto v = u32();
        if (!v) return std::nullopt;
        return static_cast<std::int32_t>(*v);
    }
    std::optional<std::uint64_t> u64() {
        if (!fits(8)) return std::nullopt;
        const auto v = load_u64(data_.data() + pos_);
        pos_ += 8;
        return v;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace ue_asset::detail
