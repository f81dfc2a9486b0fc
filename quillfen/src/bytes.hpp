#pragma once

// Byte loads and stores and the error helper shared by every decoder source (the one set of
// them in the decoder). Callers check bounds first.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"

namespace quillfen::detail {

static_assert(std::endian::native == std::endian::little, "the decoder loads little-endian words");

inline tl::unexpected<QuillfenError> fail() {
    return tl::unexpected(QuillfenError{});
}

inline std::uint32_t load_le16(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
}
inline std::uint32_t load_le24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t load_be16(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 8) | std::uint32_t(p[1]);
}
inline std::uint32_t load_be24(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | std::uint32_t(p[2]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return __builtin_bswap32(load_le32(p));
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
