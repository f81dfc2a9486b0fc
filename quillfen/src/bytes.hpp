#pragma once

// Byte loads and stores and the error helper shared by every decoder source. Callers check
// bounds first.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "talvorn/encoding/bytes.hpp"

namespace quillfen::detail {

static_assert(std::endian::native == std::endian::little, "the decoder loads little-endian words");

inline tl::unexpected<QuillfenError> fail() {
    return tl::unexpected(QuillfenError{});
}

// The loads are the base library's, under the names the decoder sources use; at -O2 each is one
// load instruction (a byte swap for the big-endian ones).
inline std::uint32_t load_le16(const std::uint8_t* p) {
    return talvorn::bytes::load_u16_le(p);
}
inline std::uint32_t load_le24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(talvorn::bytes::load_le(p, 3));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return talvorn::bytes::load_u32_le(p);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return talvorn::bytes::load_u64_le(p);
}
inline std::uint32_t load_be16(const std::uint8_t* p) {
    return talvorn::bytes::load_u16_be(p);
}
inline std::uint32_t load_be24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(talvorn::bytes::load_be(p, 3));
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return talvorn::bytes::load_u32_be(p);
}
inline void store_le16(std::uint8_t* p, std::uint32_t v) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
}

// Floor division and modulo by a power of two for values that may be negative.
inline std::int32_t floor_div8(std::int32_t v) {
    return v >= 0 ? v / 8 : -((-v + 7) / 8);
}
inline std::int32_t floor_mod8(std::int32_t v) {
    return v - 8 * floor_div8(v);
}

}  // namespace quillfen::detail
