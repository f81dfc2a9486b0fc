#include "ue_iostore/city.hpp"

#include <utility>

#include "talvorn/encoding/bytes.hpp"

namespace ue_iostore {

namespace {

constexpr std::uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr std::uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr std::uint64_t k2 = 0x9ae16a3b2f90404fULL;

std::uint64_t fetch64(const std::uint8_t* p) {
    return talvorn::bytes::load_u64_le(p);
}

std::uint64_t fetch32(const std::uint8_t* p) {
    return talvorn::bytes::load_u32_le(p);
}

std::uint64_t rotate(std::uint64_t v, int shift) {
    return shift == 0 ? v : (v >> shift) | (v << (64 - shift));
}

std::uint64_t shift_mix(std::uint64_t v) {
    return v ^ (v >> 47);
}

std::uint64_t bswap(std::uint64_t v) {
    return __builtin_bswap64(v);
}

std::uint64_t hash_len16(std::uint64_t u, std::uint64_t v, std::uint64_t mul) {
    std::uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    std::uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

std::uint64_t hash_len16(std::uint64_t u, std::uint64_t v) {
    return hash_len16(u, v, 0x9ddfea08eb382d69ULL);
}

std::uint64_t hash_len0to16(const std::uint8_t* s, std::size_t len) {
    if (len >= 8) {
        const std::uint64_t mul = k2 + len * 2;
        const std::uint64_t a = fetch64(s) + k2;
        const std::uint64_t b = fetch64(s + len - 8);
        const std::uint64_t c = rotate(b, 37) * mul + a;
        const std::uint64_t d = (rotate(a, 25) + b) * mul;
        return hash_len16(c, d, mul);
    }
    if (len >= 4) {
        const std::uint64_t mul = k2 + len * 2;
        const std::uint64_t a = fetch32(s);
        return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        const std::uint8_t a = s[0];
        const std::uint8_t b = s[len >> 1];
        const std::uint8_t c = s[len - 1];
        const std::uint32_t y = std::uint32_t{a} + (std::uint32_t{b} << 8);
        const std::uint32_t z = static_cast<std::uint32_t>(len) + (std::uint32_t{c} << 2);
        return shift_mix(y * k2 ^ z * k0) * k2;
    }
    return k2;
}

std::uint64_t hash_len17to32(const std::uint8_t* s, std::size_t len) {
    const std::uint64_t mul = k2 + len * 2;
    const std::uint64_t a = fetch64(s) * k1;
    const std::uint64_t b = fetch64(s + 8);
    const std::uint64_t c = fetch64(s + len - 8) * mul;
    const std::uint64_t d = fetch64(s + len - 16) * k2;
    return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

std::uint64_t hash_len33to64(const std::uint8_t* s, std::size_t len) {
    const std::uint64_t mul = k2 + len * 2;
    std::uint64_t a = fetch64(s) * k2;
    std::uint64_t b = fetch64(s + 8);
    const std::uint64_t c = fetch64(s + len - 24);
    const std::uint64_t d = fetch64(s + len - 32);
    const std::uint64_t e = fetch64(s + 16) * k2;
    const std::uint64_t f = fetch64(s + 24) * 9;
    const std::uint64_t g = fetch64(s + len - 8);
    const std::uint64_t h = fetch64(s + len - 16) * mul;
    const std::uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
    const std::uint64_t v = ((a + g) ^ d) + f + 1;
    const std::uint64_t w = bswap((u + v) * mul) + h;
    const std::uint64_t x = rotate(e + f, 42) + c;
    const std::uint64_t y = (bswap((v + w) * mul) + g) * mul;
    const std::uint64_t z = e + f + c;
    a = bswap((x + z) * mul + y) + b;
    b = shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

using Pair = std::pair<std::uint64_t, std::uint64_t>;

Pair weak_hash_len32_with_seeds(std::uint64_t w, std::uint64_t x, std::uint64_t y, std::uint64_t z,
                                std::uint64_t a, std::uint64_t b) {
    a += w;
    b = rotate(b + a + z, 21);
    const std::uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

Pair weak_hash_len32_with_seeds(const std::uint8_t* s, std::uint64_t a, std::uint64_t b) {
    return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24),
                                      a, b);
}

}  // namespace

std::uint64_t city_hash64(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* s = bytes.data();
    std::size_t len = bytes.size();
    if (len <= 32) return len <= 16 ? hash_len0to16(s, len) : hash_len17to32(s, len);
    if (len <= 64) return hash_len33to64(s, len);

    // Keeps 56 bytes of state, seeded from the last 64 bytes, then mixes 64-byte pieces.
    std::uint64_t x = fetch64(s + len - 40);
    std::uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
    std::uint64_t z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
    Pair v = weak_hash_len32_with_seeds(s + len - 64, len, z);
    Pair w = weak_hash_len32_with_seeds(s + len - 32, y + k1, x);
    x = x * k1 + fetch64(s);

    len = (len - 1) & ~std::size_t{63};
    do {
        x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
        y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + fetch64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
        w = weak_hash_len32_with_seeds(s + 32, z + w.second, y + fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z,
                      hash_len16(v.second, w.second) + x);
}

}  // namespace ue_iostore
