/*
 * Takes fields of given bit widths off a byte sequence, most significant bit first, moving a
 * position kept in the stream. Each width is checked against the bits left before the position
 * moves, so a field that does not fit stays unread and is reported at its first bit.
 */
#include "rizu_megalo/bits.hpp"

#include <string>

namespace rizu_megalo {

Result<std::uint64_t> read_bits(BitStream& stream, std::uint32_t width) {
    if (width > stream.remaining()) {
        return tl::make_unexpected(eof_error(stream.position_, width));
    }
    // The field lies inside the data: take it a byte-sized piece at a time.
    std::uint64_t value = 0;
    std::uint64_t position = stream.position_;
    std::uint32_t left = width;
    // A 10-bit field at position 6 takes the low 2 bits of byte 0, then all 8 of byte 1, giving
    // (first << 8) | second. A width above 64 would push the earliest bits out of `value`.
    while (left > 0) {
        const std::uint32_t byte = stream.bytes_[position >> 3];
        const std::uint32_t available = 8 - static_cast<std::uint32_t>(position & 7);
        const std::uint32_t take = left < available ? left : available;
        const std::uint32_t piece = (byte >> (available - take)) & ((1u << take) - 1);
        value = (value << take) | piece;
        position += take;
        left -= take;
    }
    stream.position_ = position;
    return value;
}

Result<bool> read_bool(BitStream& stream) {
    auto bit = read_bits(stream, 1);
    if (!bit) {
        return tl::make_unexpected(std::move(bit.error()));
    }
    return *bit == 1;
}

Result<void> read_zero_count(BitStream& stream, std::uint32_t width, std::string_view reason) {
    auto count = read_bits(stream, width);
    if (!count) {
        return tl::make_unexpected(std::move(count.error()));
    }
    if (*count != 0) {
        return tl::make_unexpected(not_modelled(std::string(reason)));
    }
    return {};
}

// A failure partway leaves the stream past the widths already skipped.
Result<void> skip_fields(BitStream& stream, std::initializer_list<std::uint32_t> widths) {
    for (const std::uint32_t width : widths) {
        if (width > stream.remaining()) {
            return tl::make_unexpected(eof_error(stream.position_, width));
        }
        stream.position_ += width;
    }
    return {};
}

}  // namespace rizu_megalo
