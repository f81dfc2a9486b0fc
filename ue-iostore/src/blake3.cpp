#include "ue_iostore/blake3.hpp"

#include <algorithm>
#include <cstring>

#include "blake3_impl.hpp"
#include "byte_reader.hpp"

namespace ue_iostore {

namespace detail::blake3 {

namespace {

inline std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
    v[a] = v[a] + v[b] + mx;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + my;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
}

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint32_t flags) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_u32_le(block + 4 * i);
    std::uint32_t v[16] = {cv[0],
                           cv[1],
                           cv[2],
                           cv[3],
                           cv[4],
                           cv[5],
                           cv[6],
                           cv[7],
                           IV[0],
                           IV[1],
                           IV[2],
                           IV[3],
                           static_cast<std::uint32_t>(counter),
                           static_cast<std::uint32_t>(counter >> 32),
                           block_len,
                           flags};
    for (const auto& s : SCHEDULE.order) {
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
        cv[i] = v[i] ^ v[i + 8];
}

void hash_chunks(const std::uint8_t* input, std::size_t count, std::uint64_t counter,
                 std::uint32_t (*out)[8]) {
    if (cpu_has_avx2()) {
        while (count >= 8) {
            hash8_avx2(input, counter, out);
            input += 8 * CHUNK_LEN;
            counter += 8;
            out += 8;
            count -= 8;
        }
    }
    for (; count > 0; --count) {
        std::uint32_t* cv = *out;
        std::copy(IV.begin(), IV.end(), cv);
        for (std::size_t b = 0; b < CHUNK_LEN / BLOCK_LEN; ++b) {
            std::uint32_t flags = 0;
            if (b == 0) flags |= CHUNK_START;
            if (b == CHUNK_LEN / BLOCK_LEN - 1) flags |= CHUNK_END;
            compress_in_place(cv, input + b * BLOCK_LEN, BLOCK_LEN, counter, flags);
        }
        input += CHUNK_LEN;
        ++counter;
        ++out;
    }
}

}  // namespace detail::blake3

namespace b3 = detail::blake3;

Blake3Hasher::Blake3Hasher() {
    std::copy(b3::IV.begin(), b3::IV.end(), chunk_cv_.begin());
}

void Blake3Hasher::push_chunk_cv(const Words& chunk_cv) {
    // Completed chunks so far, this one included: each trailing zero bit of the count closes
    // one more full subtree, whose two halves merge into a parent node.
    Words cv = chunk_cv;
    std::uint64_t total = chunk_counter_ + 1;
    while ((total & 1) == 0) {
        std::uint8_t block[64];
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 4; ++k) {
                block[4 * i + k] = static_cast<std::uint8_t>(stack_[stack_len_ - 1][i] >> (8 * k));
                block[32 + 4 * i + k] = static_cast<std::uint8_t>(cv[i] >> (8 * k));
            }
        }
        --stack_len_;
        std::copy(b3::IV.begin(), b3::IV.end(), cv.begin());
        b3::compress_in_place(cv.data(), block, 64, 0, b3::PARENT);
        total >>= 1;
    }
    stack_[stack_len_++] = cv;
}

void Blake3Hasher::absorb_into_chunk(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        // A full block is compressed only once more bytes follow: the chunk's last block must
        // stay open for its end flag (and the root flag when it is the only chunk).
        if (block_len_ == 64) {
            const std::uint32_t flags = blocks_done_ == 0 ? b3::CHUNK_START : 0;
            b3::compress_in_place(chunk_cv_.data(), block_.data(), 64, chunk_counter_, flags);
            ++blocks_done_;
            block_len_ = 0;
        }
        const std::size_t take = std::min<std::size_t>(64 - block_len_, data.size());
        std::memcpy(block_.data() + block_len_, data.data(), take);
        block_len_ = static_cast<std::uint8_t>(block_len_ + take);
        data = data.subspan(take);
    }
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (chunk_length() == b3::CHUNK_LEN) {
            Words cv = chunk_cv_;
            b3::compress_in_place(cv.data(), block_.data(), 64, chunk_counter_,
                                  b3::CHUNK_END | (blocks_done_ == 0 ? b3::CHUNK_START : 0));
            push_chunk_cv(cv);
            ++chunk_counter_;
            std::copy(b3::IV.begin(), b3::IV.end(), chunk_cv_.begin());
            block_len_ = 0;
            blocks_done_ = 0;
        }
        if (chunk_length() == 0 && data.size() > b3::CHUNK_LEN) {
            // Whole chunks straight from the input, always leaving at least one byte for the
            // open chunk, which may yet be the last one.
            std::size_t count = (data.size() - 1) / b3::CHUNK_LEN;
            std::uint32_t cvs[64][8];
            while (count > 0) {
                const std::size_t batch = std::min<std::size_t>(count, 64);
                b3::hash_chunks(data.data(), batch, chunk_counter_, cvs);
                for (std::size_t k = 0; k < batch; ++k) {
                    Words cv;
                    std::copy(cvs[k], cvs[k] + 8, cv.begin());
                    push_chunk_cv(cv);
                    ++chunk_counter_;
                }
                data = data.subspan(batch * b3::CHUNK_LEN);
                count -= batch;
            }
            continue;
        }
        const std::size_t take = std::min(b3::CHUNK_LEN - chunk_length(), data.size());
        absorb_into_chunk(data.first(take));
        data = data.subspan(take);
    }
}

std::array<std::uint8_t, 32> Blake3Hasher::finalize() const {
    // The open chunk's last block is the output node when it is the only chunk; otherwise the
    // stack folds onto it from the newest subtree to the oldest, the last parent being the root.
    Words input_cv = chunk_cv_;
    std::array<std::uint8_t, 64> block{};
    std::memcpy(block.data(), block_.data(), block_len_);
    std::uint8_t block_len = block_len_;
    std::uint64_t counter = chunk_counter_;
    std::uint32_t flags = b3::CHUNK_END | (blocks_done_ == 0 ? b3::CHUNK_START : 0);

    for (std::size_t level = stack_len_; level-- > 0;) {
        Words cv = input_cv;
        b3::compress_in_place(cv.data(), block.data(), block_len, counter, flags);
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 4; ++k) {
                block[4 * i + k] = static_cast<std::uint8_t>(stack_[level][i] >> (8 * k));
                block[32 + 4 * i + k] = static_cast<std::uint8_t>(cv[i] >> (8 * k));
            }
        }
        std::copy(b3::IV.begin(), b3::IV.end(), input_cv.begin());
        block_len = 64;
        counter = 0;
        flags = b3::PARENT;
    }
    b3::compress_in_place(input_cv.data(), block.data(), block_len, 0, flags | b3::ROOT);
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<std::uint8_t>(input_cv[i] >> (8 * k));
    }
    return out;
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data) {
    Blake3Hasher h;
    h.update(data);
    return h.finalize();
}

}  // namespace ue_iostore
