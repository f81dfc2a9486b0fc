#include "quillfen/lzna.hpp"

#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lz_copy.hpp"
#include "talvorn/encoding/bytes.hpp"

namespace quillfen {

LznaModel::LznaModel() : recent{1, 1, 1, 1} {}

namespace {

constexpr std::uint64_t kRefillBelow = std::uint64_t{1} << 31;

// State after a literal, by the state before it.
constexpr std::array<std::uint8_t, 12> kStateAfterLiteral = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// A decoded symbol and its interval [lo, hi) on the scale of 0x8000.
struct Interval {
    unsigned symbol;
    std::uint32_t lo;
    std::uint32_t hi;
};

// find_and_adapt: the symbol of the 15-bit slot v under the cumulative values c[0..N-1] (N is 8
// or 16) of an adaptive model; then every value moves towards its target, High + 8i for values
// above v and 8i for the others, by (target - c) >> 7 in 16-bit two's complement with an
// arithmetic shift. The SSE2 form works on rows of eight values at once.
#if defined(__SSE2__)

template <std::size_t N, std::uint16_t High>
[[gnu::always_inline]] inline Interval find_and_adapt(std::array<std::uint16_t, N>& c,
                                                      std::uint32_t v) {
    static_assert(N == 8 || N == 16);
    constexpr std::size_t rows = N / 8;
    // Unsigned 16-bit compares as signed ones, both sides offset by 0x8000.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i slot = _mm_set1_epi16(static_cast<short>(v ^ 0x8000));
    __m128i values[rows];
    __m128i above[rows];
    for (std::size_t r = 0; r < rows; ++r) {
        values[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.data() + 8 * r));
        above[r] = _mm_cmpgt_epi16(_mm_xor_si128(values[r], bias), slot);
    }
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_packs_epi16(above[0], rows == 2 ? above[rows - 1] : _mm_setzero_si128())));
    // Bit i of the mask is c[i] > v. c[0] is 0 and never above v; its bit is dropped, and the
    // bit above the last one stands for the implied end 0x8000.
    const auto s = static_cast<unsigned>(std::countr_zero(mask >> 1 | std::uint32_t{1} << (N - 1)));
    const Interval found{s, c[s], s + 1 == N ? 0x8000u : c[s + 1]};
    const __m128i high = _mm_set1_epi16(static_cast<short>(High));
    for (std::size_t r = 0; r < rows; ++r) {
        const short b = static_cast<short>(64 * r);
        const __m128i low =
            _mm_setr_epi16(b, b + 8, b + 16, b + 24, b + 32, b + 40, b + 48, b + 56);
        const __m128i target = _mm_add_epi16(_mm_and_si128(above[r], high), low);
        const __m128i step = _mm_srai_epi16(_mm_sub_epi16(target, values[r]), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c.data() + 8 * r),
                         _mm_add_epi16(values[r], step));
    }
    return found;
}

#else

template <std::size_t N, std::uint16_t High>
[[gnu::always_inline]] inline Interval find_and_adapt(std::array<std::uint16_t, N>& c,
                                                      std::uint32_t v) {
    // c[0] is 0, so the first value above v is at index 1 or later.
    unsigned j = 1;
    while (j < N && c[j] <= v) {
        ++j;
    }
    const Interval found{j - 1, c[j - 1], j == N ? 0x8000u : c[j]};
    for (std::size_t i = 0; i < N; ++i) {
        const std::uint16_t target =
            static_cast<std::uint16_t>((c[i] > v ? High : 0) + 8 * static_cast<unsigned>(i));
        const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(target - c[i]));
        c[i] = static_cast<std::uint16_t>(c[i] + (diff >> 7));
    }
    return found;
}

#endif

// The quantum's rANS coder: two interleaved 64-bit states, symbols decoded from `a`. Every decode
// returns the symbol, or -1 when the refill that follows it found fewer than 4 input bytes.
class Coder {
  public:
    explicit Coder(std::span<const std::uint8_t> input) : input_(input) {}

    // Reads both initial states; false when the input ends or a length byte is 0x90 or more.
    bool start() { return read_state(a_) && read_state(b_); }

    std::size_t consumed() const { return pos_; }
    std::uint64_t a() const { return a_; }
    std::uint64_t b() const { return b_; }

    [[gnu::always_inline]] int nibble(LznaNibbleModel& m) { return table<16, 0x7FD9>(m.c); }
    [[gnu::always_inline]] int three_bit(Lzna3BitModel& m) { return table<8, 0x7FE5>(m.c); }

    template <unsigned K, unsigned R>
    [[gnu::always_inline]] int bit(LznaBitModel<K, R>& m) {
        constexpr std::uint64_t one = std::uint64_t{1} << K;
        const std::uint64_t low = a_ & (one - 1);
        const std::uint64_t p = m.p;
        if (low < p) {
            m.p = static_cast<std::uint16_t>(p + ((one - p) >> R));
            return next(p * (a_ >> K) + low) ? 0 : -1;
        }
        m.p = static_cast<std::uint16_t>(p - (p >> R));
        return next((one - p) * (a_ >> K) + low - p) ? 1 : -1;
    }

    // n raw bits, n at most 30.
    [[gnu::always_inline]] std::int32_t raw(unsigned n) {
        const auto value = static_cast<std::int32_t>(a_ & ((std::uint64_t{1} << n) - 1));
        return next(a_ >> n) ? value : -1;
    }

  private:
    bool read_state(std::uint64_t& state) {
        if (pos_ >= input_.size()) return false;
        const std::uint8_t c = input_[pos_++];
        const std::size_t n = c >> 4;
        if (n > 8 || n > input_.size() - pos_) return false;
        const std::uint64_t value = talvorn::bytes::load_be(input_.data() + pos_, n);
        pos_ += n;
        state = value << 4 | (c & 0xF);
        return true;
    }

    // Renormalises the new state x and rotates it in behind `b`.
    [[gnu::always_inline]] bool next(std::uint64_t x) {
        if (x < kRefillBelow) {
            if (input_.size() - pos_ < 4) return false;
            x = x << 32 | talvorn::bytes::load_u32_le(input_.data() + pos_);
            pos_ += 4;
        }
        a_ = b_;
        b_ = x;
        return true;
    }

    template <std::size_t N, std::uint16_t High>
    [[gnu::always_inline]] int table(std::array<std::uint16_t, N>& c) {
        const auto v = static_cast<std::uint32_t>(a_ & 0x7FFF);
        const Interval s = find_and_adapt<N, High>(c, v);
        return next((a_ >> 15) * (s.hi - s.lo) + v - s.lo) ? static_cast<int>(s.symbol) : -1;
    }

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
};

// Moves recent[r] to the front; the entries before it shift back by one.
void move_to_front(std::array<std::uint32_t, 4>& recent, std::size_t r) {
    const std::uint32_t d = recent[r];
    for (; r > 0; --r) {
        recent[r] = recent[r - 1];
    }
    recent[0] = d;
}

void push_front(std::array<std::uint32_t, 4>& recent, std::uint32_t d) {
    recent[3] = recent[2];
    recent[2] = recent[1];
    recent[1] = recent[0];
    recent[0] = d;
}

// A most recent distance of 0xC000 or more gives way to the first smaller one, or to 4.
void clean_up_recent(std::array<std::uint32_t, 4>& recent) {
    if (recent[0] < 0xC000) return;
    for (std::size_t r = 1; r < 4; ++r) {
        if (recent[r] < 0xC000) {
            move_to_front(recent, r);
            return;
        }
    }
    push_front(recent, 4);
}

// Length of 0 to 15 + 4 * 65534; -1 when the input ran out.
[[gnu::always_inline]] inline std::int64_t long_length(Coder& coder, LznaLongLengthModel& m,
                                                       std::size_t pos) {
    const int s1 = coder.nibble(m.first[pos & 3]);
    if (s1 < 12) return s1;
    int t = coder.nibble(m.second);
    if (t == 15) {
        const int s3 = coder.nibble(m.third);
        if (s3 < 0) return -1;
        t = 15 + s3;
    }
    if (t < 0) return -1;
    std::int64_t extra = 0;
    if (t == 0) {
        if (coder.raw(0) < 0) return -1;
    } else {
        const unsigned u = static_cast<unsigned>(t) - 1;
        const unsigned n = u >> 1;
        const std::int32_t bits = coder.raw(n);
        if (bits < 0) return -1;
        extra = (std::int64_t{2 + (u & 1)} << n) - 1 + bits;
    }
    return s1 + 4 * extra;
}

// Distance from its bucket g (already decoded), in 64 bits: the largest far bucket reaches beyond
// 2^35. 0 when the input ran out, which no valid distance is.
template <std::size_t Buckets>
[[gnu::always_inline]] inline std::uint64_t distance_from_bucket(
    Coder& coder, unsigned g, std::array<LznaBitModel14x6, Buckets>& second,
    std::array<std::array<LznaBitModel14x6, Buckets>, 2>& third,
    std::array<LznaLowBitsModel, 2>& low_bits) {
    std::uint64_t base = 1;
    std::size_t set = 1;
    if (g > 0) {
        const int f = coder.bit(second[g - 1]);
        if (f < 0) return 0;
        std::uint64_t v = 2 + static_cast<unsigned>(f);
        if (g >= 2) {
            const int e = coder.bit(third[static_cast<std::size_t>(f)][g - 1]);
            if (e < 0) return 0;
            v = 2 * v + static_cast<unsigned>(e);
        }
        if (g >= 3) {
            const std::int32_t bits = coder.raw(g - 2);
            if (bits < 0) return 0;
            v = (v << (g - 2)) + static_cast<std::uint32_t>(bits);
        }
        base = (v - 1) * 32 + 1;
        set = 0;
    }
    const int l = coder.bit(low_bits[set].v);
    if (l < 0) return 0;
    const int n = coder.nibble(low_bits[set].d[static_cast<std::size_t>(l)]);
    if (n < 0) return 0;
    return base + static_cast<unsigned>(l) + 2 * static_cast<unsigned>(n);
}

[[gnu::always_inline]] inline std::uint64_t near_distance(Coder& coder, LznaModel& model,
                                                          std::size_t set) {
    LznaNearDistanceModel& m = model.near_distance[set];
    const int g = coder.nibble(m.first);
    if (g < 0) return 0;
    return distance_from_bucket(coder, static_cast<unsigned>(g), m.second, m.third, model.low_bits);
}

[[gnu::always_inline]] inline std::uint64_t far_distance(Coder& coder, LznaModel& model) {
    LznaFarDistanceModel& m = model.far_distance;
    int g = coder.nibble(m.first_lo);
    if (g == 15) {
        const int hi = coder.nibble(m.first_hi);
        if (hi < 0) return 0;
        g = 15 + hi;
    }
    if (g < 0) return 0;
    return distance_from_bucket(coder, static_cast<unsigned>(g), m.second, m.third, model.low_bits);
}

}  // namespace

tl::expected<std::size_t, QuillfenError> decode_lzna_quantum(std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output,
                                                             std::size_t start, LznaModel& model) {
    const tl::unexpected<QuillfenError> fail{QuillfenError{}};
    const std::size_t end = output.size();
    if (start > end) return fail;
    std::uint8_t* const out = output.data();

    clean_up_recent(model.recent);
    Coder coder(input);
    if (!coder.start()) return fail;

    std::size_t pos = start;
    std::size_t state = 5;
    if (pos == 0) {
        const std::int32_t zero = coder.raw(1);
        if (zero < 0) return fail;
        std::uint32_t byte = 0;
        if (zero == 0) {
            LznaLiteralModel& lit = model.literal[0];
            const int hi = coder.nibble(lit.upper[0]);
            if (hi < 0) return fail;
            const std::size_t h = static_cast<std::size_t>(hi);
            const int lo = coder.nibble(h == 0 ? lit.lower[0] : lit.nomatch[h]);
            if (lo < 0) return fail;
            byte = static_cast<std::uint32_t>(hi << 4 | lo);
        }
        if (pos == end) return fail;  // an empty quantum has no room for its first byte
        out[pos++] = static_cast<std::uint8_t>(byte);
    }

    // The last 8 bytes of the quantum come from the final coder states.
    while (end - pos > 8) {
        const std::uint32_t rep0 = model.recent[0];
        if (rep0 > pos) return fail;  // the match byte must lie inside the bytes already written
        const std::uint8_t match_byte = out[pos - rep0];

        const int is_match = coder.bit(model.is_literal[state][pos & 7]);
        if (is_match < 0) return fail;
        if (is_match == 0) {
            LznaLiteralModel& lit = model.literal[pos & 3];
            const std::size_t match_hi = match_byte >> 4;
            const int hi = coder.nibble(lit.upper[match_hi]);
            if (hi < 0) return fail;
            const std::size_t h = static_cast<std::size_t>(hi);
            const int lo =
                coder.nibble(h == match_hi ? lit.lower[match_byte & 0xF] : lit.nomatch[h]);
            if (lo < 0) return fail;
            out[pos++] = static_cast<std::uint8_t>(hi << 4 | lo);
            state = kStateAfterLiteral[state];
            continue;
        }

        const int t = coder.nibble(model.type[state][pos & 7]);
        if (t < 0) return fail;
        if (t == 0) {
            out[pos++] = match_byte;
            state = state < 7 ? 9 : 11;
            continue;
        }

        std::int64_t length = 0;
        std::uint64_t distance = 0;
        const bool is_new = t <= 3;
        if (is_new) {
            if (t == 1) {
                const int s = coder.bit(model.short_length[state][pos & 3]);
                if (s < 0) return fail;
                length = 3 + s;
                distance = near_distance(coder, model, static_cast<std::size_t>(s));
            } else if (t == 2) {
                const int s = coder.three_bit(model.medium_length);
                if (s < 0) return fail;
                length = 5 + s;
                distance = far_distance(coder, model);
            } else {
                const std::int64_t s = long_length(coder, model.long_length_new, pos);
                if (s < 0) return fail;
                length = 13 + s;
                distance = far_distance(coder, model);
            }
            // Far distances reach beyond 32 bits; one that does not fit the recent list cannot
            // lie inside any output this decoder is given.
            if (distance == 0 || distance > std::numeric_limits<std::uint32_t>::max()) {
                return fail;
            }
            state = state < 7 ? 7 : 10;
        } else {
            const std::size_t r =
                t >= 12 ? static_cast<std::size_t>(t - 12) : static_cast<std::size_t>(t - 4) >> 1;
            move_to_front(model.recent, r);
            if (t >= 12) {
                length = 2;
            } else if ((t & 1) == 0) {
                const int s = coder.three_bit(model.short_length_recent[r][pos & 3]);
                if (s < 0) return fail;
                length = 3 + s;
            } else {
                const std::int64_t s = long_length(coder, model.long_length_recent, pos);
                if (s < 0) return fail;
                length = 11 + s;
            }
            distance = model.recent[0];
            state = state < 7 ? 8 : 11;
        }

        const auto len = static_cast<std::size_t>(length);
        if (distance > pos) return fail;   // the source must lie inside the bytes already written
        if (len > end - pos) return fail;  // the copy must end inside the quantum
        detail::copy_forward(out, pos, static_cast<std::size_t>(distance), len);
        pos += len;
        if (is_new) push_front(model.recent, static_cast<std::uint32_t>(distance));
    }

    if (end - pos != 8) return fail;  // the symbols must stop exactly 8 bytes before the end
    talvorn::bytes::patch_u32(output, pos, static_cast<std::uint32_t>(coder.a()));
    talvorn::bytes::patch_u32(output, pos + 4, static_cast<std::uint32_t>(coder.b()));
    return coder.consumed();
}

}  // namespace quillfen
