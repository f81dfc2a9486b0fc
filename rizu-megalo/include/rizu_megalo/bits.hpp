#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "rizu_megalo/error.hpp"

namespace rizu_megalo {

// The cursor through which every field of a game variant is read: a borrowed view of the bytes
// and a bit position that only grows. Bits are taken most significant first within each byte, and
// a value's first bit is its most significant bit; nothing is aligned. Every read checks its whole
// field against the bits that remain before it takes any, so a failed read leaves the position at
// the field's start. One stream belongs to one parse on one thread.
class BitStream {
  public:
    explicit BitStream(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t size_bits() const noexcept { return std::uint64_t{bytes_.size()} * 8; }
    std::uint64_t remaining() const noexcept { return size_bits() - position_; }

  private:
    friend Result<std::uint64_t> read_bits(BitStream& stream, std::uint32_t width);
    friend Result<void> skip_fields(BitStream& stream, std::initializer_list<std::uint32_t> widths);

    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

// Reads an unsigned value of `width` bits (1 to 64). Fails with `Eof` {position, width} when
// fewer bits remain.
Result<std::uint64_t> read_bits(BitStream& stream, std::uint32_t width);

// Reads one bit; 1 is true. Fails with `Eof` {end, 1} at the end of the data.
Result<bool> read_bool(BitStream& stream);

// Reads a count of `width` bits that the simulation only models as zero; any other value is
// refused with `NotModelled` carrying `reason`. The bits are consumed either way.
Result<void> read_zero_count(BitStream& stream, std::uint32_t width, std::string_view reason);

// Steps over consecutive fields whose values are never looked at. Fails with `Eof` at the start
// of the first field that does not fit, wanting its width; the fields before it stay consumed.
Result<void> skip_fields(BitStream& stream, std::initializer_list<std::uint32_t> widths);

}  // namespace rizu_megalo
