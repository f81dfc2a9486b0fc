#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "byte_reader.hpp"

namespace talvorn::minidump::detail {

// Fixed-offset fields of records held in memory, read through the byte reader. The first failed
// read sticks and later reads give 0, so a list of records is checked once, after its last field.
class RecordFields {
  public:
    explicit RecordFields(std::span<const std::uint8_t> bytes) : reader_(bytes) {}

    std::uint32_t u32_at(std::size_t pos) {
        if (!move_to(pos)) return 0;
        return keep(reader_.u32());
    }
    std::uint64_t u64_at(std::size_t pos) {
        if (!move_to(pos)) return 0;
        return keep(reader_.u64());
    }

    // The first failed read, if any.
    const std::optional<ReadFailure>& failure() const { return failure_; }

  private:
    bool move_to(std::size_t pos) {
        if (failure_) return false;
        auto at = reader_.seek(pos);
        if (!at) failure_ = at.error();
        return !failure_;
    }

    template <typename T>
    T keep(tl::expected<T, ReadFailure> value) {
        if (value) return *value;
        failure_ = value.error();
        return 0;
    }

    ByteReader reader_;
    std::optional<ReadFailure> failure_;
};

}  // namespace talvorn::minidump::detail
