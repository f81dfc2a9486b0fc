/*
 * Builds bitstreams for tests: `put` appends a field and records where it starts, `put_text`
 * splits a bit text into `put` calls, and the bits themselves are written by `overwrite`.
 */
#include "bit_writer.hpp"

#include <stdexcept>

namespace rizu_megalo::test {

void BitWriter::set_bit(std::uint64_t position, bool bit) {
    // Position 0 is the top bit of byte 0; position 10 is mask 0x20 of byte 1.
    const auto mask = static_cast<std::uint8_t>(0x80u >> (position % 8));
    if (bit) {
        bytes_[position / 8] |= mask;
    } else {
        bytes_[position / 8] &= static_cast<std::uint8_t>(~mask);
    }
}

void BitWriter::put(std::uint64_t value, std::uint32_t width, std::string name) {
    // Width 64 must not reach the shift, since shifting a 64-bit value by 64 is undefined.
    if (width == 0 || width > 64 || (width < 64 && (value >> width) != 0)) {
        throw std::invalid_argument("value " + std::to_string(value) + " does not fit " +
                                    std::to_string(width) + " bits (" + name + ")");
    }
    fields_.push_back({size_, width, std::move(name)});
    // Rounds up to whole bytes, so 5 bits plus 9 need 2 bytes. It must precede `overwrite`, which
    // does not grow the buffer.
    bytes_.resize((size_ + width + 7) / 8, 0);
    const std::uint64_t start = size_;
    size_ += width;
    overwrite(start, width, value);
}

void BitWriter::put_text(std::string_view groups, std::string name) {
    std::size_t i = 0;
    bool first = true;
    while (i < groups.size()) {
        if (groups[i] == ' ') {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        std::uint32_t width = 0;
        for (; i < groups.size() && groups[i] != ' '; ++i) {
            if (groups[i] != '0' && groups[i] != '1') {
                throw std::invalid_argument("not a bit text: " + std::string(groups));
            }
            value = (value << 1) | static_cast<std::uint64_t>(groups[i] == '1');
            ++width;
        }
        put(value, width, first ? name : std::string());
        first = false;
    }
}

void BitWriter::overwrite(std::uint64_t start, std::uint32_t width, std::uint64_t value) {
    for (std::uint32_t i = 0; i < width; ++i) {
        // The highest bit goes first: value 6 in 3 bits is written as 1, 1, 0.
        set_bit(start + i, ((value >> (width - 1 - i)) & 1) != 0);
    }
}

BitText bit_text(std::string_view groups) {
    BitWriter writer;
    writer.put_text(groups);
    return {writer.bytes(), writer.size_bits()};
}

}  // namespace rizu_megalo::test
