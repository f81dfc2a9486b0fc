#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "talvorn/encoding/bytes.hpp"

namespace talvorn::minidump::detail {

// Fixed-offset fields of records held in memory, read through the byte reader. The first failed
// read sticks and later reads give 0, so a list of records is checked once, after its last field.
class RecordFields {
  public:
    explicit RecordFields(std::span<const std::uint8_t> bytes) : reader_(bytes) {}

    std::uint32_t u32_at(std::size_t pos) { return read(pos, &bytes::Reader::u32); }
    std::uint64_t u64_at(std::size_t pos) { return read(pos, &bytes::Reader::u64); }

    // The first failed read, if any.
    const std::optional<bytes::ShortRead>& failure() const { return failure_; }

  private:
    template <typename T>
    T read(std::size_t pos, bytes::Read<T> (bytes::Reader::*field)()) {
        if (failure_) return 0;
        reader_.set_pos(pos);
        auto value = (reader_.*field)();
        if (value) return *value;
        failure_ = value.error();
        return 0;
    }

    bytes::Reader reader_;
    std::optional<bytes::ShortRead> failure_;
};

}  // namespace talvorn::minidump::detail
