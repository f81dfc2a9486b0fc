#include "ue_iostore/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "blake3_impl.hpp"
#include "talvorn/encoding/bytes.hpp"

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

enum class Wide { None, Avx2, Avx512 };

Wide wide_kernel() {
#if defined(__x86_64__) || defined(__i386__)
    static const Wide wide = __builtin_cpu_supports("avx512f") ? Wide::Avx512
                             : __builtin_cpu_supports("avx2")  ? Wide::Avx2
                                                               : Wide::None;
    return wide;
#else
    return Wide::None;
#endif
}

}  // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint32_t flags) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = talvorn::bytes::load_u32_le(block + 4 * i);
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

void hash_many(const std::uint8_t* const* inputs, std::size_t count, const ManyJob& job,
               std::uint32_t (*out)[8]) {
    ManyJob rest = job;
    const Wide wide = wide_kernel();
    if (wide == Wide::Avx512) {
        for (; count >= 16; count -= 16, inputs += 16, out += 16) {
            hash16_avx512(inputs, rest, out);
            if (rest.increment_counter) rest.counter += 16;
        }
    }
    if (wide != Wide::None) {
        for (; count >= 8; count -= 8, inputs += 8, out += 8) {
            hash8_avx2(inputs, rest, out);
            if (rest.increment_counter) rest.counter += 8;
        }
    }
    for (; count > 0; --count, ++inputs, ++out) {
        std::uint32_t cv[8];
        std::copy(IV.begin(), IV.end(), cv);
        for (std::size_t b = 0; b < rest.blocks; ++b) {
            std::uint32_t flags = rest.flags;
            if (b == 0) flags |= rest.flags_start;
            if (b + 1 == rest.blocks) flags |= rest.flags_end;
            compress_in_place(cv, *inputs + b * BLOCK_LEN, BLOCK_LEN, rest.counter, flags);
        }
        std::copy(cv, cv + 8, *out);
        if (rest.increment_counter) ++rest.counter;
    }
}

}  // namespace detail::blake3

namespace b3 = detail::blake3;

namespace {

constexpr std::size_t kMaxSubtreeChunks = 128;

// The block of a parent node: the chaining value of its left child, then of its right one.
void put_parent_block(std::span<std::uint8_t, 64> block, const std::uint32_t left[8],
                      const std::uint32_t right[8]) {
    for (std::size_t i = 0; i < 8; ++i) {
        talvorn::bytes::patch_u32(block, 4 * i, left[i]);
        talvorn::bytes::patch_u32(block, 32 + 4 * i, right[i]);
    }
}

void parent_cv(const std::uint32_t left[8], const std::uint32_t right[8], std::uint32_t out[8]) {
    std::uint8_t block[64];
    put_parent_block(block, left, right);
    std::copy(b3::IV.begin(), b3::IV.end(), out);
    b3::compress_in_place(out, block, 64, 0, b3::PARENT);
}

// The chaining values of the two children of the complete subtree over `chunks` whole chunks
// (a power of two from 2 to kMaxSubtreeChunks) starting at chunk `counter`: the chunks side by
// side, then each level of parents side by side, in place, until two remain. The subtree's own
// node is left to the caller, since it may turn out to be the root.
void subtree_children(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                      std::uint32_t (*children)[8]) {
    alignas(64) std::uint32_t cvs[kMaxSubtreeChunks][8];
    const std::uint8_t* inputs[kMaxSubtreeChunks] = {};
    for (std::size_t i = 0; i < chunks; ++i)
        inputs[i] = input + i * b3::CHUNK_LEN;
    b3::hash_many(inputs, chunks,
                  {b3::CHUNK_LEN / b3::BLOCK_LEN, counter, true, 0, b3::CHUNK_START, b3::CHUNK_END},
                  cvs);
    for (std::size_t n = chunks; n > 2; n /= 2) {
        if constexpr (std::endian::native == std::endian::little) {
            // Parent i is the 64 bytes of children 2i and 2i + 1, which lie side by side, and
            // the words are already the block's bytes. The wide kernels load a block whole
            // before storing, so the parents may overwrite their children.
            for (std::size_t i = 0; i < n / 2; ++i) {
                inputs[i] = reinterpret_cast<const std::uint8_t*>(cvs[2 * i]);
            }
            b3::hash_many(inputs, n / 2, {1, 0, false, b3::PARENT, 0, 0}, cvs);
        } else {
            for (std::size_t i = 0; i < n / 2; ++i) {
                std::uint32_t out[8];
                parent_cv(cvs[2 * i], cvs[2 * i + 1], out);
                std::copy(out, out + 8, cvs[i]);
            }
        }
    }
    std::copy(cvs[0], cvs[0] + 8, children[0]);
    std::copy(cvs[1], cvs[1] + 8, children[1]);
}

}  // namespace

Blake3Hasher::Blake3Hasher() {
    std::copy(b3::IV.begin(), b3::IV.end(), chunk_cv_.begin());
}

void Blake3Hasher::merge_stack(std::size_t keep) {
    while (stack_len_ > keep) {
        Words merged;
        parent_cv(stack_[stack_len_ - 2].data(), stack_[stack_len_ - 1].data(), merged.data());
        --stack_len_;
        stack_[stack_len_ - 1] = merged;
    }
}

void Blake3Hasher::push_cv(const Words& cv) {
    // The stack first shrinks to one subtree per set bit of the chunks before this one; those
    // merges are never the root, since this subtree follows them.
    merge_stack(static_cast<std::size_t>(std::popcount(chunk_counter_)));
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

void Blake3Hasher::close_chunk() {
    Words cv = chunk_cv_;
    b3::compress_in_place(cv.data(), block_.data(), 64, chunk_counter_,
                          b3::CHUNK_END | (blocks_done_ == 0 ? b3::CHUNK_START : 0));
    push_cv(cv);
    ++chunk_counter_;
    std::copy(b3::IV.begin(), b3::IV.end(), chunk_cv_.begin());
    block_len_ = 0;
    blocks_done_ = 0;
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (chunk_length() > 0) {
        const std::size_t take = std::min(b3::CHUNK_LEN - chunk_length(), data.size());
        absorb_into_chunk(data.first(take));
        data = data.subspan(take);
        // A full chunk is closed only once more bytes follow: it may be the only chunk.
        if (data.empty()) return;
        close_chunk();
    }
    // Whole chunks straight from the input, in the largest complete subtrees that both the bytes
    // left and the chunks so far allow. Each subtree pushes its two children, not its own node,
    // which may yet be the root; a lone chunk goes this way only while more bytes follow it.
    while (data.size() > b3::CHUNK_LEN) {
        std::size_t chunks = std::bit_floor(data.size()) / b3::CHUNK_LEN;
        chunks = std::min(chunks, kMaxSubtreeChunks);
        while (chunk_counter_ % chunks != 0)
            chunks /= 2;
        if (chunks == 1) {
            Words cv;
            const std::uint8_t* input = data.data();
            b3::hash_many(&input, 1,
                          {b3::CHUNK_LEN / b3::BLOCK_LEN, chunk_counter_, true, 0, b3::CHUNK_START,
                           b3::CHUNK_END},
                          reinterpret_cast<std::uint32_t(*)[8]>(cv.data()));
            push_cv(cv);
            chunk_counter_ += 1;
        } else {
            std::uint32_t children[2][8];
            subtree_children(data.data(), chunks, chunk_counter_, children);
            Words left, right;
            std::copy(children[0], children[0] + 8, left.begin());
            std::copy(children[1], children[1] + 8, right.begin());
            push_cv(left);
            chunk_counter_ += chunks / 2;
            push_cv(right);
            chunk_counter_ += chunks / 2;
        }
        data = data.subspan(chunks * b3::CHUNK_LEN);
    }
    if (!data.empty()) {
        absorb_into_chunk(data);
        // With the open chunk after them, the subtrees can merge down to one per set bit of the
        // chunk count: none of them is the root.
        merge_stack(static_cast<std::size_t>(std::popcount(chunk_counter_)));
    }
}

std::array<std::uint8_t, 32> Blake3Hasher::finalize() const {
    // The output node: the open chunk's last block; or, when the input ended on a subtree, the
    // parent of the two newest stack entries. The rest of the stack folds onto it from the
    // newest subtree to the oldest, and the last node is compressed as the root.
    Words input_cv = chunk_cv_;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = block_len_;
    std::uint64_t counter = chunk_counter_;
    std::uint32_t flags = b3::CHUNK_END | (blocks_done_ == 0 ? b3::CHUNK_START : 0);
    std::size_t level = stack_len_;
    auto set_parent_block = [&block](const Words& left, const Words& right) {
        put_parent_block(block, left.data(), right.data());
    };
    if (chunk_length() == 0 && stack_len_ >= 2) {
        set_parent_block(stack_[level - 2], stack_[level - 1]);
        level -= 2;
        std::copy(b3::IV.begin(), b3::IV.end(), input_cv.begin());
        block_len = 64;
        counter = 0;
        flags = b3::PARENT;
    } else {
        std::memcpy(block.data(), block_.data(), block_len_);
    }
    while (level-- > 0) {
        Words cv = input_cv;
        b3::compress_in_place(cv.data(), block.data(), block_len, counter, flags);
        set_parent_block(stack_[level], cv);
        std::copy(b3::IV.begin(), b3::IV.end(), input_cv.begin());
        block_len = 64;
        counter = 0;
        flags = b3::PARENT;
    }
    b3::compress_in_place(input_cv.data(), block.data(), block_len, 0, flags | b3::ROOT);
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 8; ++i)
        talvorn::bytes::patch_u32(out, 4 * i, input_cv[i]);
    return out;
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data) {
    Blake3Hasher h;
    h.update(data);
    return h.finalize();
}

}  // namespace ue_iostore
