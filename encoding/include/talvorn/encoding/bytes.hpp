#pragma once

// Little-endian binary data: loads from checked positions, one bounds-checked sequential reader,
// appends to a growing buffer, and views of bytes as text and of text as bytes. Every format
// library reads through `Reader` and maps its `ShortRead` to its own error text in one place.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn::bytes {

// ---- views -----------------------------------------------------------------------------------

// The same memory seen as characters or as bytes, without a copy: file contents held in a
// string handed to a byte decoder, decoded bytes handed to a text parser. The view lives no
// longer than what it views.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// A buffer of characters (a sized std::string among them) to be filled as bytes.
inline std::span<std::uint8_t> as_writable_bytes(std::span<char> text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// ---- loads (the caller has checked that the bytes are there) ----------------------------------

// Fixed widths are one load (and a byte swap for the other order) on a little-endian host, as the
// decoders' inner loops need, whatever the optimiser makes of byte-wise shifts.
namespace detail {
template <class T>
inline T load_native(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline constexpr bool little_host = std::endian::native == std::endian::little;
}  // namespace detail

inline std::uint16_t load_u16_le(const std::uint8_t* p) {
    if constexpr (detail::little_host) return detail::load_native<std::uint16_t>(p);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint16_t load_u16_be(const std::uint8_t* p) {
    if constexpr (detail::little_host) {
        return __builtin_bswap16(detail::load_native<std::uint16_t>(p));
    }
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
    if constexpr (detail::little_host) return detail::load_native<std::uint32_t>(p);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint32_t load_u32_be(const std::uint8_t* p) {
    if constexpr (detail::little_host) {
        return __builtin_bswap32(detail::load_native<std::uint32_t>(p));
    }
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}
inline std::uint64_t load_u64_le(const std::uint8_t* p) {
    if constexpr (detail::little_host) return detail::load_native<std::uint64_t>(p);
    return std::uint64_t{load_u32_le(p)} | std::uint64_t{load_u32_le(p + 4)} << 32;
}
// `width` bytes (at most 8), least significant first.
inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}
// `width` bytes (at most 8), most significant first.
inline std::uint64_t load_be(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// ---- the reader -------------------------------------------------------------------------------

// A read that did not fit: where it would have begun, the bytes it wanted and the bytes left
// there.
struct ShortRead {
    std::size_t offset = 0;
    std::uint64_t wanted = 0;
    std::size_t available = 0;

    friend bool operator==(const ShortRead&, const ShortRead&) = default;
};

template <class T>
using Read = tl::expected<T, ShortRead>;

// Sequential reader over one byte range. Every read compares its size with the bytes left
// (subtracting, never adding); a read that does not fit fails with a ShortRead and leaves the
// position where that read would have begun. The position may be set past the end, where
// nothing is left.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data, std::size_t pos = 0)
        : data_(data), pos_(pos) {}

    std::span<const std::uint8_t> data() const { return data_; }
    std::size_t pos() const { return pos_; }
    void set_pos(std::size_t pos) { pos_ = pos; }
    std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
    bool fits(std::uint64_t n) const { return n <= remaining(); }

    // The failure of a read of `n` bytes here.
    ShortRead short_read(std::uint64_t n) const { return {pos_, n, remaining()}; }

    Read<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (!fits(n)) return tl::unexpected(short_read(n));
        auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }
    Read<void> skip(std::uint64_t n) {
        if (!fits(n)) return tl::unexpected(short_read(n));
        pos_ += static_cast<std::size_t>(n);
        return {};
    }
    Read<std::uint8_t> u8() {
        if (!fits(1)) return tl::unexpected(short_read(1));
        return data_[pos_++];
    }
    Read<std::uint16_t> u16() { return fixed<std::uint16_t, 2>(load_u16_le); }
    Read<std::uint16_t> u16_be() { return fixed<std::uint16_t, 2>(load_u16_be); }
    Read<std::uint32_t> u32() { return fixed<std::uint32_t, 4>(load_u32_le); }
    Read<std::uint64_t> u64() { return fixed<std::uint64_t, 8>(load_u64_le); }
    Read<std::int32_t> i32() {
        auto v = u32();
        if (!v) return tl::unexpected(v.error());
        return static_cast<std::int32_t>(*v);
    }
    Read<std::int64_t> i64() {
        auto v = u64();
        if (!v) return tl::unexpected(v.error());
        return static_cast<std::int64_t>(*v);
    }

    // A counted string: a signed 32-bit length, then for a positive length that many 8-bit
    // characters (read as lossy UTF-8), for a negative one that many UTF-16LE units (lossy), for
    // 0 nothing; the closing zeros are dropped. When the characters do not fit, the failure lies
    // just past the length field; either way the position stays at the start of the string.
    Read<std::string> counted_string();

  private:
    template <class T, std::size_t N, class Load>
    Read<T> fixed(Load load) {
        if (!fits(N)) return tl::unexpected(short_read(N));
        const T v = load(data_.data() + pos_);
        pos_ += N;
        return v;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// ---- appends ----------------------------------------------------------------------------------

// `width` bytes (at most 8) of `v`, least significant first.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// `width` bytes (at most 8) of `v`, most significant first.
inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) {
    out.push_back(v);
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    put_le(out, v, 2);
}
inline void put_u16_be(std::vector<std::uint8_t>& out, std::uint16_t v) {
    put_be(out, v, 2);
}
// Byte by byte like the others: g++ -O3 inlines a four-byte range insert into a vector that is
// reserved but still empty and then warns of a write past its end (-Wstringop-overflow).
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_le(out, v, 4);
}
inline void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}
inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A counted string as `Reader::counted_string` reads it back: the empty text as the length 0;
// text whose bytes are all below 0x80 as the length (bytes + 1), the bytes and one zero byte;
// any other text (UTF-8) as minus (UTF-16 units + 1), the UTF-16LE units and one zero unit.
void put_counted_string(std::vector<std::uint8_t>& out, std::string_view text);

// A counted string always in the 8-bit form: the length (bytes + 1), the UTF-8 bytes and one zero
// byte, the empty text included (length 1), for layouts that never store UTF-16.
void put_counted_utf8(std::vector<std::uint8_t>& out, std::string_view text);

// Overwrites `width` bytes (at most 8) already there at `at`, least significant first.
inline void patch_le(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v,
                     std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Overwrites `width` bytes (at most 8) already there at `at`, most significant first.
inline void patch_be(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v,
                     std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}
inline void patch_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
    patch_le(out, at, v, 4);
}

}  // namespace talvorn::bytes
