#pragma once

// Test-only writer of bitstreams in the variant's bit order (most significant bit first), which
// records where each field it writes starts, so tests can predict where a reader must fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rizu_megalo::test {

struct FieldRecord {
    std::uint64_t start = 0;
    std::uint32_t width = 0;
    std::string name;
};

class BitWriter {
  public:
    // Appends `value` as one field of `width` bits (1 to 64).
    void put(std::uint64_t value, std::uint32_t width, std::string name = {});

    // Appends fields written as groups of '0' and '1' separated by spaces, one field per group,
    // for instance "00001 1 111111111". The first group gets `name`.
    void put_text(std::string_view groups, std::string name = {});

    // Replaces the bits of an already written field.
    void overwrite(std::uint64_t start, std::uint32_t width, std::uint64_t value);

    std::uint64_t size_bits() const { return size_; }
    // The bits written, with the last byte padded with zero bits.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const std::vector<FieldRecord>& fields() const { return fields_; }

  private:
    void set_bit(std::uint64_t position, bool bit);

    std::vector<std::uint8_t> bytes_;
    std::uint64_t size_ = 0;
    std::vector<FieldRecord> fields_;
};

// The bytes of a bit text (see `BitWriter::put_text`) and its length in bits.
struct BitText {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size_bits = 0;
};
BitText bit_text(std::string_view groups);

}  // namespace rizu_megalo::test
