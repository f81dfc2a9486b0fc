#include "quillfen/bitknit.hpp"

#include <cstring>

#include "lz_copy.hpp"
#include "talvorn/encoding/bytes.hpp"

namespace quillfen {

BitKnitModel::BitKnitModel() : order(0xFAC688), last_distance(1) {
    recent.fill(1);
}

namespace {

// The quantum's rANS coder: two interleaved 32-bit states, symbols decoded from `a`, refilled 16
// bits at a time. Every decode returns its value, or -1 when the refill that follows it found
// fewer than 2 input bytes.
class Coder {
  public:
    explicit Coder(std::span<const std::uint8_t> input) : input_(input) {}

    enum class Start { Ok, Empty, Truncated };

    // Reads the initial states. Empty when the first 32-bit value is below 0x10000, which ends
    // the quantum with nothing consumed.
    Start start() {
        if (input_.size() < 4) return Start::Truncated;
        const std::uint32_t v = talvorn::bytes::load_u32_le(input_.data());
        pos_ = 4;
        if (v < 0x10000) return Start::Empty;
        std::uint32_t x = v >> 4;
        if (v < 0x100000 && !refill(x)) return Start::Truncated;
        const unsigned n = v & 0xF;
        a_ = x >> n;
        if (a_ < 0x10000 && !refill(a_)) return Start::Truncated;
        std::uint32_t w = 0;
        if (!read16(w)) return Start::Truncated;
        const std::uint32_t top = std::uint32_t{0x10000} << n;
        b_ = ((x << 16 | w) & (top - 1)) | top;
        return Start::Ok;
    }

    std::size_t consumed() const { return pos_; }
    std::uint32_t a() const { return a_; }
    std::uint32_t b() const { return b_; }

    template <std::size_t N, unsigned Shift, std::uint16_t Bonus, std::size_t Spread>
    int symbol(BitKnitFrequencyModel<N, Shift, Bonus, Spread>& m) {
        const std::uint32_t v = a_ & 0x7FFF;
        std::size_t i = m.lookup[v >> Shift];
        // cdf[N] is 0x8000, above every v; the bound i < N - 1 only guards a model changed from
        // outside.
        while (i + 1 < N && m.cdf[i + 1] <= v) {
            ++i;
        }
        const std::uint32_t lo = m.cdf[i];
        const std::uint32_t x = (a_ >> 15) * (m.cdf[i + 1] - lo) + v - lo;
        adapt(m, i);
        return next(x) ? static_cast<int>(i) : -1;
    }

    // n raw bits, n at most 16.
    std::int32_t raw(unsigned n) {
        const auto value = static_cast<std::int32_t>(a_ & ((std::uint32_t{1} << n) - 1));
        return next(a_ >> n) ? value : -1;
    }

    // 16 bits taken directly from the input, outside the coder states.
    bool read16(std::uint32_t& value) {
        if (input_.size() - pos_ < 2) return false;
        value = talvorn::bytes::load_u16_le(input_.data() + pos_);
        pos_ += 2;
        return true;
    }

  private:
    bool refill(std::uint32_t& x) {
        std::uint32_t w = 0;
        if (!read16(w)) return false;
        x = x << 16 | w;
        return true;
    }

    // Renormalises the new state x and rotates it in behind `b`.
    bool next(std::uint32_t x) {
        if (x <= 0xFFFF && !refill(x)) return false;
        a_ = b_;
        b_ = x;
        return true;
    }

    template <std::size_t N, unsigned Shift, std::uint16_t Bonus, std::size_t Spread>
    static void adapt(BitKnitFrequencyModel<N, Shift, Bonus, Spread>& m, std::size_t i) {
        m.freq[i] = static_cast<std::uint16_t>(m.freq[i] + 31);
        if (--m.counter != 0) return;
        m.counter = m.period;
        m.freq[i] = static_cast<std::uint16_t>(m.freq[i] + Bonus);
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < N; ++k) {
            sum += m.freq[k];
            m.cdf[k + 1] = static_cast<std::uint16_t>((m.cdf[k + 1] + sum) >> 1);
            m.freq[k] = 1;
        }
        m.rebuild_lookup();
    }

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
    std::uint32_t a_ = 0;
    std::uint32_t b_ = 0;
};

// The slot at position k of a move-to-front order.
std::uint32_t slot_at(std::uint32_t order, unsigned k) {
    return order >> (3 * k) & 7;
}

// Moves the slot at position k to position 0; positions 0 to k - 1 shift to 1 to k.
std::uint32_t move_to_front(std::uint32_t order, unsigned k) {
    const std::uint32_t below = order & ((std::uint32_t{1} << (3 * k)) - 1);
    const std::uint32_t above = order & ~((std::uint32_t{1} << (3 * k + 3)) - 1);
    return above | below << 3 | slot_at(order, k);
}

}  // namespace

tl::expected<std::size_t, QuillfenError> decode_bitknit_quantum(BitKnitModel& model,
                                                                std::span<const std::uint8_t> input,
                                                                std::span<std::uint8_t> output,
                                                                std::size_t start) {
    const tl::unexpected<QuillfenError> fail{QuillfenError{}};
    const std::size_t end = output.size();
    if (start > end) return fail;
    std::uint8_t* const out = output.data();

    Coder coder(input);
    switch (coder.start()) {
        case Coder::Start::Ok:
            break;
        case Coder::Start::Empty:
            return 0;
        case Coder::Start::Truncated:
            return fail;
    }

    std::size_t pos = start;
    if (pos == 0) {
        if (end == 0) return fail;  // an empty quantum has no room for its first byte
        out[0] = static_cast<std::uint8_t>(coder.a());
        if (coder.raw(8) < 0) return fail;
        pos = 1;
    }

    std::uint32_t order = model.order;
    std::uint32_t last_distance = model.last_distance;
    // The last 4 bytes of the quantum come from the final coder states.
    while (end - pos > 4) {
        const int sym = coder.symbol(model.literal[pos & 3]);
        if (sym < 0) return fail;
        if (sym < 256) {
            if (last_distance > pos) return fail;  // the reference byte must already be written
            out[pos] = static_cast<std::uint8_t>(sym + out[pos - last_distance]);
            ++pos;
            continue;
        }

        std::uint32_t length = 0;
        if (sym <= 287) {
            length = static_cast<std::uint32_t>(sym) - 254;
        } else {
            const unsigned n = static_cast<unsigned>(sym) - 287;
            const std::int32_t bits = coder.raw(n);
            if (bits < 0) return fail;
            length = (std::uint32_t{1} << n) + static_cast<std::uint32_t>(bits) + 32;
        }

        const int d = coder.symbol(model.distance_lsb[pos & 3]);
        if (d < 0) return fail;
        std::uint32_t distance = 0;
        if (d < 8) {
            const unsigned k = static_cast<unsigned>(d);
            distance = model.recent[slot_at(order, k)];
            order = move_to_front(order, k);
        } else {
            const int g = coder.symbol(model.distance_bits);
            if (g < 0) return fail;
            const unsigned bucket = static_cast<unsigned>(g);
            const std::int32_t bits = coder.raw(bucket & 15);
            if (bits < 0) return fail;
            std::uint32_t r = static_cast<std::uint32_t>(bits);
            if (bucket >= 16) {
                std::uint32_t low = 0;
                if (!coder.read16(low)) return fail;
                r = r << 16 | low;
            }
            distance = (std::uint32_t{32} << bucket) + 32 * r + static_cast<std::uint32_t>(d) - 39;
            model.recent[slot_at(order, 7)] = model.recent[slot_at(order, 6)];
            model.recent[slot_at(order, 6)] = distance;
        }

        if (distance > pos) return fail;  // the source must lie inside the bytes already written
        if (length > end - pos) return fail;  // the copy must end inside the quantum
        detail::copy_forward(out, pos, distance, length);
        pos += length;
        last_distance = distance;
        model.last_distance = distance;
    }

    if (end - pos != 4) return fail;  // the symbols must stop exactly 4 bytes before the end
    talvorn::bytes::patch_le(output, pos, coder.a(), 2);
    talvorn::bytes::patch_le(output, pos + 2, coder.b(), 2);
    model.order = order;
    return coder.consumed();
}

}  // namespace quillfen
