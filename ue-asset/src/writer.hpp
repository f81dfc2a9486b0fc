/*
 * Serialises integers and byte runs onto the end of a caller's vector, least significant byte
 * first except in put_u16_be. The signed and 64-bit forms reduce to put_u32. patch_u32 alone
 * leaves the length as it is, so a field can be written as a placeholder and filled in later.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ue_asset::detail {

// Little-endian appends to a growing byte buffer.
inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) {
    out.push_back(v);
}

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u16_be(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Taking the bytes by shifts keeps the output the same on any host byte order.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    const std::size_t n = out.size();
    out.resize(n + 4);
    std::memcpy(out.data() + n, b, 4);
}

inline void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // The low half must go first for the eight bytes to read as one little-endian value.
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (bytes.empty()) return;
    const std::size_t n = out.size();
    // The resize may move the storage, so the source must not be a view into out.
    out.resize(n + bytes.size());
    std::memcpy(out.data() + n, bytes.data(), bytes.size());
}

// Overwrites four bytes already written at `at`.
inline void patch_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    // The caller must ensure at + 4 <= out.size(); indexing neither checks nor grows the vector.
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace ue_asset::detail
