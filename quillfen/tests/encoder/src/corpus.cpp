/*
 * Generates the test inputs, as bytes that depend on nothing but the length and the seed. The
 * simple generators each imitate one kind of data, and mixed strings chunks of them together using
 * seeds drawn from its own generator. Those that append whole units run past the length and are
 * then cut back to exactly n bytes. worst_case picks the data that suits a given match pattern.
 */
#include <quillfen/test_encoder/corpus.hpp>

#include <algorithm>
#include <string>

namespace quillfen::test_encoder {

namespace {

// A xorshift generator, which would stay at zero forever if it started there; the + 1 gives seed 0
// the state 1. The order of draws defines the output, so an added or moved call changes all bytes
// after it.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

  private:
    std::uint64_t s_;
};

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(r.next() >> 24);
    return v;
}

// k counts the trailing one bits of x, so 0 comes up half the time, 1 a quarter, and so on up to
// 20. One byte in eight is drawn evenly from all 40 symbols instead, which is how k gets above 20.
// The bytes lie between 89 and 128.
std::vector<std::uint8_t> skewed_bytes(std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        // Roughly geometric over 40 symbols around 'a'.
        std::uint32_t x = r.below(1U << 20);
        unsigned k = 0;
        while (k < 39 && (x & 1))
            x >>= 1, ++k;
        if (r.below(8) == 0) k = r.below(40);
        b = static_cast<std::uint8_t>('a' - 8 + k);
    }
    return v;
}

std::vector<std::uint8_t> text_like(std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        std::string w;
        int len = 2 + static_cast<int>(r.below(9));
        for (int k = 0; k < len; ++k)
            w.push_back(static_cast<char>('a' + r.below(26)));
        words.push_back(w);
    }
    std::vector<std::uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        // Zipf-like choice: low indices much more often.
        std::uint32_t i = r.below(300);
        // Squaring pulls the index down: draws 0 to 149 land on words 0 to 74, so half of the
        // choices fall on a quarter of the list.
        i = i * i / 300;
        const std::string& w = words[i];
        v.insert(v.end(), w.begin(), w.end());
        std::uint32_t p = r.below(20);
        v.push_back(p == 0 ? '.' : p == 1 ? ',' : p == 2 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

std::vector<std::uint8_t> byte_runs(std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    std::vector<std::uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        std::uint8_t b = static_cast<std::uint8_t>(r.below(6) == 0 ? r.next() : 'A' + r.below(4));
        // A quarter of the runs can be up to 600 bytes long and the others up to 20, so that both
        // short and long run codes get used.
        std::uint32_t len = 1 + r.below(r.below(4) == 0 ? 600 : 20);
        v.insert(v.end(), len, b);
        std::uint32_t noise = r.below(6);
        for (std::uint32_t k = 0; k < noise; ++k)
            v.push_back(static_cast<std::uint8_t>(r.next()));
    }
    v.resize(n);
    return v;
}

// A byte equals the one 16 positions before it about four times in five: three quarters of the
// fields are left alone, and a fifth of the rest add 0. Sums wrap at 256.
std::vector<std::uint8_t> records(std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    std::vector<std::uint8_t> v;
    v.reserve(n);
    std::uint8_t fields[16];
    for (auto& f : fields)
        f = static_cast<std::uint8_t>(r.next());
    while (v.size() < n) {
        for (int k = 0; k < 16; ++k) {
            fields[k] = static_cast<std::uint8_t>(fields[k] + (r.below(4) == 0 ? r.below(5) : 0));
            v.push_back(fields[k]);
        }
    }
    v.resize(n);
    return v;
}

std::vector<std::uint8_t> mixed(std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    std::vector<std::uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        std::size_t len = 1024 + r.below(6000);
        std::vector<std::uint8_t> part;
        switch (r.below(6)) {
            case 0:
                part = random_bytes(len, r.next());
                break;
            case 1:
                part = skewed_bytes(len, r.next());
                break;
            case 2:
                part = text_like(len, r.next());
                break;
            case 3:
                part = byte_runs(len, r.next());
                break;
            case 4:
                part = records(len, r.next());
                break;
            default: {
                // A repeat of something earlier, as a far match.
                if (v.size() > len) {
                    // The repeat is copied into part first, because inserting a range of v into v
                    // itself is not allowed.
                    std::size_t from = r.below(static_cast<std::uint32_t>(v.size() - len));
                    part.assign(v.begin() + static_cast<std::ptrdiff_t>(from),
                                v.begin() + static_cast<std::ptrdiff_t>(from + len));
                } else {
                    part = text_like(len, r.next());
                }
            }
        }
        v.insert(v.end(), part.begin(), part.end());
    }
    v.resize(n);
    return v;
}

std::vector<std::uint8_t> worst_case(Pattern pattern, std::size_t n, std::uint64_t seed) {
    Rng r(seed);
    switch (pattern) {
        case Pattern::Normal:
            return text_like(n, seed);
        case Pattern::AllLiterals:
            return skewed_bytes(n, seed);
        case Pattern::Length2Matches: {
            // Pairs from an alphabet of 8 x 8 byte pairs: every pair has occurred shortly
            // before, while 3-byte repeats are rare enough not to matter once matches are cut.
            std::vector<std::uint8_t> v(n);
            for (std::size_t i = 0; i < n; ++i)
                v[i] = static_cast<std::uint8_t>('a' + r.below(8));
            return v;
        }
        // The pair has 16 possible values, so it soon repeats, while the random byte in front of
        // it seldom extends a match.
        case Pattern::SingleLiterals: {
            // A random byte, then a pair seen before, over and over.
            std::vector<std::uint8_t> v;
            v.reserve(n);
            while (v.size() < n) {
                v.push_back(static_cast<std::uint8_t>(r.next()));
                v.push_back(static_cast<std::uint8_t>('a' + r.below(4)));
                v.push_back(static_cast<std::uint8_t>('a' + r.below(4)));
            }
            v.resize(n);
            return v;
        }
    }
    // Reached just for a value outside the enumerators handled above.
    return {};
}

}  // namespace quillfen::test_encoder
