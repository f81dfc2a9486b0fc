#include "quillfen/mermaid.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bytes.hpp"
#include "lz_copy.hpp"
#include "quillfen/entropy_array.hpp"
#include "quillfen/kraken.hpp"

namespace quillfen {
namespace {

using detail::fail;

constexpr std::size_t kSubChunk = 0x10000;

inline bool range_fits(std::size_t size, std::size_t index, std::size_t count) {
    return index <= size && count <= size - index;
}

// Reads n far offsets, each at most `limit`, into `list` (made for them; every entry is written
// before anything reads it); returns the bytes consumed.
tl::expected<std::size_t, QuillfenError> read_far_offsets(std::span<const std::uint8_t> in,
                                                          std::size_t src, std::size_t src_end,
                                                          std::unique_ptr<std::uint32_t[]>& list,
                                                          std::size_t n, std::size_t limit) {
    const std::size_t begin = src;
    list = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    const bool long_form = limit >= 0xBFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        if (src_end - src < 3) return fail();
        std::uint32_t v = detail::load_le24(in.data() + src);
        src += 3;
        if (long_form && v >= 0xC00000) {
            if (src_end - src < 1) return fail();
            v += std::uint32_t(in[src]) << 22;
            src += 1;
        }
        if (v > limit) return fail();
        list[i] = v;
    }
    return src - begin;
}

// What the command loop needs to know of a chunk's near offsets: whether one is below 8, and a
// bound no offset is above (the bitwise or of them all, at most twice the largest).
struct NearScan {
    bool below_8 = false;
    std::uint32_t bound = 0;
};

// The near list is the longest of a chunk's lists and is scanned whole for every chunk, so the
// scan takes eight values at a time: a value is below 8 exactly when subtracting 7 with
// saturation leaves 0. Without SSE2, four values in a word, where a lane holds no bit from 8 up
// exactly when the usual zero-lane test finds it. The list is n little-endian 16-bit values.
NearScan scan_near_offsets(const std::uint8_t* list, std::size_t n) {
    std::size_t i = 0;
    NearScan s;
#if defined(__SSE2__)
    {
        const __m128i seven = _mm_set1_epi16(7);
        const __m128i zero = _mm_setzero_si128();
        __m128i any = zero, low = zero;
        for (; n - i >= 8; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + 2 * i));
            any = _mm_or_si128(any, v);
            low = _mm_or_si128(low, _mm_cmpeq_epi16(_mm_subs_epu16(v, seven), zero));
        }
        any = _mm_or_si128(any, _mm_srli_si128(any, 8));
        any = _mm_or_si128(any, _mm_srli_si128(any, 4));
        any = _mm_or_si128(any, _mm_srli_si128(any, 2));
        s.bound = std::uint32_t(_mm_cvtsi128_si32(any)) & 0xFFFF;
        s.below_8 = _mm_movemask_epi8(low) != 0;
    }
#else
    {
        constexpr std::uint64_t lanes = 0x0001000100010001ull;
        std::uint64_t any = 0, zero_lane = 0;
        for (; n - i >= 4; i += 4) {
            const std::uint64_t w = detail::load_le64(list + 2 * i);
            any |= w;
            const std::uint64_t high = w & ~(7 * lanes);
            zero_lane |= (high - lanes) & ~high & (0x8000 * lanes);
        }
        s.below_8 = zero_lane != 0;
        s.bound = std::uint32_t(any | any >> 16 | any >> 32 | any >> 48) & 0xFFFF;
    }
#endif
    for (; i < n; ++i) {
        const std::uint32_t v = detail::load_le16(list + 2 * i);
        s.bound |= v;
        s.below_8 |= v < 8;
    }
    return s;
}

// The decoded tables of one Mermaid LZ chunk and the output range its commands fill.
struct MermaidCommands {
    std::uint8_t* out = nullptr;
    std::size_t out_size = 0;
    const std::uint8_t* temp = nullptr;  // literals from index 0
    std::size_t temp_size = 0;
    const std::uint8_t* in = nullptr;
    std::size_t src_end = 0;
    std::size_t length_stream = 0;  // input index of the next length value
    std::size_t literal_end = 0;
    const std::uint8_t* commands = nullptr;
    std::size_t command_split = 0;
    std::size_t command_count = 0;
    const std::uint8_t* near = nullptr;  // near_count little-endian 16-bit values
    std::size_t near_count = 0;
    const std::uint32_t* far[2] = {nullptr, nullptr};
    std::size_t far_count[2] = {0, 0};
    std::size_t dst = 0;
    std::size_t dst_size = 0;
    std::size_t start_offset = 0;
    std::size_t near_bound = 0;  // no near offset is above it
    bool far_offsets = false;    // every copy of the chunk comes from 8 or more bytes back
};

// A value of the length stream: one byte up to 251, else the byte plus four times a 16-bit word.
inline bool next_length_value(const std::uint8_t* in, std::size_t& pos, std::size_t end,
                              std::size_t& value) {
    if (pos >= end) return false;
    const std::uint32_t b = in[pos];
    if (b <= 251) {
        value = b;
        pos += 1;
        return true;
    }
    if (end - pos < 3) return false;
    value = b + 4 * std::size_t(detail::load_le16(in + pos + 1));
    pos += 3;
    return true;
}

// The short commands of a sub-chunk (command bytes 24 and above), which carry their literal
// count and match length in the byte and use no length value. A function of its own so that
// its state stays in registers; it stops at the first other command or at the end of the
// sub-chunk's commands and returns false on an error.
struct ShortRun {
    const std::uint8_t* cmd = nullptr;
    const std::uint8_t* cmd_end = nullptr;
    std::uint8_t* out = nullptr;
    std::size_t out_size = 0;
    std::size_t cursor = 0;
    std::size_t end = 0;  // sub-chunk end, inside the output
    const std::uint8_t* temp = nullptr;
    std::size_t temp_size = 0;
    std::size_t lit_pos = 0;
    const std::uint8_t* near = nullptr;  // little-endian 16-bit values, to near_end
    const std::uint8_t* near_end = nullptr;
    std::int32_t recent = 0;
    std::size_t near_bound = 0;  // no near offset of the chunk is above it
    // For the long commands the far run takes itself: the sub-chunk's far offsets, counted from
    // its start `base`, and the length stream.
    const std::uint32_t* far = nullptr;
    std::size_t far_pos = 0;
    std::size_t far_count = 0;
    std::size_t base = 0;
    const std::uint8_t* in = nullptr;
    std::size_t length_stream = 0;
    std::size_t src_end = 0;
    std::size_t literal_end = 0;
};

template <bool Raw>
__attribute__((noinline)) bool run_short_commands(ShortRun& r) {
    const std::uint8_t* cmd = r.cmd;
    const std::uint8_t* const cmd_end = r.cmd_end;
    std::uint8_t* const op = r.out;
    const std::size_t out_size = r.out_size;
    std::size_t cursor = r.cursor;
    const std::size_t end = r.end;
    const std::uint8_t* const tp = r.temp;
    const std::size_t temp_size = r.temp_size;
    std::size_t lit_pos = r.lit_pos;
    const std::uint8_t* near = r.near;
    const std::uint8_t* const near_end = r.near_end;
    std::int32_t recent = r.recent;
    bool ok = true;
    while (cmd != cmd_end) {
        const std::uint32_t c = *cmd;
        if (c < 24) break;
        ++cmd;
        const std::size_t k = c & 7;
        const std::size_t match_len = (c >> 3) & 15;
        if (k + match_len > end - cursor) {
            ok = false;
            break;
        }
        if constexpr (Raw) {
            if (__builtin_expect(lit_pos + 8 <= temp_size && cursor + 8 <= out_size, 1)) {
                // k is at most 7: the 8 output bytes from the cursor take k literals and keep
                // the rest as they are, without a branch on k.
                const std::uint64_t l8 = detail::load_le64(tp + lit_pos);
                const std::uint64_t o8 = detail::load_le64(op + cursor);
                const std::uint64_t mask = (std::uint64_t(1) << (8 * k)) - 1;
                detail::store_le64(op + cursor, (l8 & mask) | (o8 & ~mask));
            } else {
                if (lit_pos > temp_size || k > temp_size - lit_pos) {
                    ok = false;
                    break;
                }
                detail::copy_disjoint(op + cursor, tp + lit_pos, k);
            }
        } else if (k != 0) {
            const std::int64_t base = std::int64_t(cursor) + recent;
            if (base < 0 || !detail::add_literal_blocks(op, out_size, tp, temp_size, cursor,
                                                        lit_pos, std::size_t(base), k)) {
                ok = false;
                break;
            }
        }
        lit_pos += k;
        if ((c & 0x80) == 0) {
            if (near == near_end) {
                ok = false;
                break;
            }
            recent = -std::int32_t(detail::load_le16(near));
            near += 2;
        }
        const std::size_t at = cursor + k;
        cursor = at + match_len;
        if (__builtin_expect(recent <= -16, 1)) {
            // At most 15 bytes from at least 16 back: the ranges do not overlap, and the source
            // ends before the destination.
            if (at < std::size_t(-std::int64_t(recent))) {
                ok = false;
                break;
            }
            detail::copy_disjoint(op + at, op + at + recent, match_len);
        } else {
            const std::int64_t src = std::int64_t(at) + recent;
            if (std::uint64_t(src) > out_size - match_len) {
                ok = false;
                break;
            }
            detail::lz_copy(op, at, std::size_t(src), match_len);
        }
    }
    r.cmd = cmd;
    r.cursor = cursor;
    r.lit_pos = lit_pos;
    r.near = near;
    r.recent = recent;
    return ok;
}

// The match of a far run, at most 15 bytes from d + recent, 8 or more back, written as 16 bytes:
// one block from 16 or more back, else two 8-byte blocks in rising order, the second reading
// what the first wrote. The test is on the negated distance itself, which the run keeps.
QUILLFEN_HOT_INLINE void far_run_match(std::uint8_t* d, std::int64_t recent) {
    if (__builtin_expect(recent > -16, 0)) {
        detail::copy8(d, d + recent);
        detail::copy8(d + 8, d + 8 + recent);
        return;
    }
#if defined(__SSE2__)
    // The load indexed by the distance itself, so that no register holds the source address.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + recent)));
#else
    detail::copy16(d, d + recent);
#endif
}

// The negated distance of a short command c: `recent` where bit 7 of c is set, else `next`.
// Whether a command keeps its offset follows the data, so a branch on it is mispredicted at
// about every command that does. clang made a plain select on it a branch again even marked
// unpredictable, and g++ has no such mark, hence the conditional move in assembly.
QUILLFEN_HOT_INLINE std::int64_t keep_or_take(std::size_t c, std::int64_t recent,
                                              std::int64_t next) {
#if defined(__x86_64__)
    asm("testb $0x80, %b[c]\n\tcmovzq %[next], %[recent]"
        : [recent] "+r"(recent)
        : [c] "r"(c), [next] "r"(next)
        : "cc");
    return recent;
#else
    return (c & 0x80) != 0 ? recent : next;
#endif
}

// What a short command (byte 24 and above) moves, by its byte: the cursor, by its literal count
// plus its match length, and the near list, by one 16-bit value where bit 7 is clear (it takes a
// new offset). One load each in the run below, in place of the shifts and masks that would take
// them out of the byte.
struct ShortSteps {
    std::uint8_t cursor[256];
    std::uint8_t near[256];
};
constexpr ShortSteps kShortSteps = [] {
    ShortSteps s{};
    for (unsigned c = 0; c < 256; ++c) {
        s.cursor[c] = std::uint8_t((c & 7) + ((c >> 3) & 15));
        s.near[c] = (c & 0x80) != 0 ? 0 : 2;
    }
    return s;
}();

// run_short_commands for raw literals when the caller has checked that every copy of the chunk
// comes from 8 or more bytes back. Then each byte below the cursor is final when it is read and
// no read looks at or past the cursor, so the moves may write whole blocks from the cursor on,
// as long as they stay inside the sub-chunk: the bytes past the command they write are
// rewritten by the commands that follow before anything reads them. The run stops where those
// blocks would pass the sub-chunk end or the literal moves the temporary buffer's end, and
// leaves the rest to the exact run.
//
// A command moves the cursor by 22 bytes at most and writes 23 bytes on at most (7 literals and
// a 16-byte block from the 7th byte on), and takes 7 literals at most, reading 8. So the
// commands are taken in stretches of a length counted once, within which no command can pass
// the sub-chunk end or read past the literals, and which need no check of their own. The count
// is taken again when a stretch ends, as the commands mostly move the cursor less.
//
// Far matches of 16 bytes at most are taken in the stretch like short commands; the other
// long commands end it and are taken with the checks the command loop makes for them.
//
// A match source must lie inside the output. The cursor only grows, so an offset that reaches
// no lower than the output start from the first command that uses it does so for every later
// one: the check is made for the recent offset on entry, and where a near offset is taken.
// Where the near list holds an offset for every command of a stretch, the stretch reads the
// next one at every command and takes it without a branch, with no test of the list's end.
// With NearInside, the cursor is already at least the bound on the chunk's near offsets, so
// every near offset reaches inside the output from anywhere in the run and none needs a check.
template <bool NearInside>
__attribute__((noinline)) bool run_far_short_commands(ShortRun& r) {
    const std::uint8_t* cmd = r.cmd;
    const std::uint8_t* const cmd_end = r.cmd_end;
    std::uint8_t* const op = r.out;
    std::uint8_t* d = op + r.cursor;
    std::uint8_t* const end = op + r.end;
    const std::uint8_t* lit = r.temp + r.lit_pos;
    const std::uint8_t* const lit_end = r.temp + r.temp_size;
    const std::uint8_t* near = r.near;
    const std::uint8_t* const near_end = r.near_end;
    // The negated distance, so that the match source is d + recent.
    std::int64_t recent = r.recent;
    const std::size_t out_size = r.out_size;
    const std::size_t base = r.base;
    const std::uint32_t* const far = r.far;
    std::size_t far_pos = r.far_pos;
    const std::size_t far_count = r.far_count;
    const std::uint8_t* const in = r.in;
    std::size_t length_stream = r.length_stream;
    const std::size_t src_end = r.src_end;
    const std::uint8_t* const lit_stop = r.temp + r.literal_end;
    // A long command, with the checks the command loop makes for it, so that the run goes on
    // past it instead of handing back to the loop for each one. A match source at or above the
    // output start keeps the entry condition on the recent offset true.
    const auto long_command = [&]() -> bool {
        const std::uint32_t c = *cmd++;
        const std::size_t room = std::size_t(end - d);
        const std::size_t cursor = std::size_t(d - op);
        std::size_t v = 0;
        if (c >= 3) {
            v = c + 5;
        } else if (!next_length_value(in, length_stream, src_end, v)) {
            return false;
        }
        if (c == 0) {
            const std::size_t count = v + 64;
            if (count > room) return false;
            if (lit > lit_stop || count > std::size_t(lit_stop - lit)) return false;
            if (count > std::size_t(lit_end - lit)) return false;
            detail::copy_disjoint(d, lit, count);
            lit += count;
            d += count;
            return true;
        }
        std::int64_t source = 0;
        std::size_t len = 0;
        if (c == 1) {
            len = v + 91;
            if (near == near_end) return false;
            source = std::int64_t(cursor) - std::int64_t(detail::load_le16(near));
            near += 2;
        } else {
            len = c >= 3 ? v : v + 29;
            if (far_pos >= far_count) return false;
            source = std::int64_t(base) - far[far_pos++];
        }
        if (len > room) return false;
        if (std::uint64_t(source) > out_size - len) return false;
        detail::lz_copy(op, cursor, std::size_t(source), len);
        recent = source - std::int64_t(cursor);
        d += len;
        return true;
    };
    bool ok = true;
    if (r.cursor >= std::size_t(-recent) && r.lit_pos <= r.temp_size &&
        (!NearInside || r.cursor >= r.near_bound)) {
        for (;;) {
            const std::size_t room = std::size_t(end - d);
            const std::size_t lit_room = std::size_t(lit_end - lit);
            const std::size_t stretch =
                std::min({room >= 23 ? (room - 23) / 22 + 1 : 0,
                          lit_room >= 8 ? (lit_room - 8) / 7 + 1 : 0, std::size_t(cmd_end - cmd)});
            if (stretch == 0) break;
            const std::uint8_t* const stop = cmd + stretch;
            // 0: stop the run, 1: the stretch is done, 2: a long command is next. A short
            // command takes one near offset at most, so where the list holds one for every
            // command of the stretch, its end needs no test (NearCounted).
            const auto commands = [&]<bool NearCounted>() {
                do {
                    const std::size_t c = *cmd++;
                    if (__builtin_expect(c < 24, 0)) {
                        if (c - 3 > 8) {
                            --cmd;
                            return 2;
                        }
                        // A far match of 8 to 16 bytes (commands 3 to 11) moves the cursor
                        // and writes no more than a short command, so it stays in the stretch.
                        // Its source needs no test: a far offset is at most the sub-chunk's
                        // distance from the output start, and 8 or more in this run.
                        if (far_pos == far_count) {
                            ok = false;
                            return 0;
                        }
                        recent = std::int64_t(base) - std::int64_t(far[far_pos++]) -
                                 std::int64_t(d - op);
                        // The cursor moves before the block, so that clang does not share
                        // the short commands' last add and make them pay two moves for it.
                        std::uint8_t* const at = d;
                        d += c + 5;
                        far_run_match(at, recent);
                        continue;
                    }
                    const std::size_t k = c & 7;
                    detail::copy8(d, lit);
                    lit += k;
                    // The match goes at `at`; the cursor moves past it in one step.
                    std::uint8_t* const at = d + k;
                    d += kShortSteps.cursor[c];
                    if constexpr (NearCounted) {
                        // The next near offset is read at every command and taken by a
                        // conditional move. The test below holds for a kept offset anyway:
                        // it reached inside the output when it was taken. The source address
                        // is compared as a signed integer, which neither end can overflow.
                        recent = keep_or_take(c, recent, -std::int64_t(detail::load_le16(near)));
                        near += kShortSteps.near[c];
                        if (!NearInside && std::intptr_t(at) + recent < std::intptr_t(op)) {
                            ok = false;
                            return 0;
                        }
                    } else if ((c & 0x80) == 0) {
                        if (near == near_end) {
                            ok = false;
                            return 0;
                        }
                        const std::uint32_t off = detail::load_le16(near);
                        if (!NearInside && std::size_t(at - op) < off) {
                            ok = false;
                            return 0;
                        }
                        recent = -std::int64_t(off);
                        near += 2;
                    }
                    far_run_match(at, recent);
                } while (cmd != stop);
                return 1;
            };
            const int more = std::size_t(near_end - near) / 2 >= stretch
                                 ? commands.template operator()<true>()
                                 : commands.template operator()<false>();
            if (more == 0) break;
            if (more == 2 && !long_command()) {
                ok = false;
                break;
            }
        }
    }
    r.cmd = cmd;
    r.cursor = std::size_t(d - op);
    r.lit_pos = std::size_t(lit - r.temp);
    r.near = near;
    r.recent = std::int32_t(recent);
    r.far_pos = far_pos;
    r.length_stream = length_stream;
    return ok;
}

// The command loop over both sub-chunks, one instance for raw and one for delta literals.
//
// A sub-chunk fails at its end when its cursor has passed the sub-chunk end, and the cursor
// only grows, so a command that would pass it fails at once. With that checked per command,
// literal runs and match destinations lie inside the output; literal reads are bounded only
// by the temporary buffer and match sources by the output, and are checked where they are
// taken.
template <bool Raw>
tl::expected<void, QuillfenError> run_mermaid_commands(const MermaidCommands& t) {
    std::uint8_t* const op = t.out;
    const std::size_t out_size = t.out_size;
    const std::uint8_t* const tp = t.temp;
    const std::size_t temp_size = t.temp_size;
    std::int32_t recent = -8;
    std::size_t lit_pos = 0;
    std::size_t near_pos = 0;
    std::size_t length_stream = t.length_stream;
    std::size_t cmd_pos = 0;
    std::size_t remaining = t.dst_size;
    // Locals, since the output stores could alias the table for all the compiler knows.
    const std::uint8_t* const commands = t.commands;
    const std::uint8_t* const near = t.near;
    const std::size_t near_count = t.near_count;
    const std::uint8_t* const in = t.in;
    const std::size_t src_end = t.src_end;
    const std::size_t literal_end = t.literal_end;

    // Literals at the cursor: a plain copy or delta literals on the recent offset.
    const auto literals = [&](std::size_t cursor, std::size_t count) -> bool {
        if constexpr (Raw) {
            if (lit_pos > temp_size || count > temp_size - lit_pos) return false;
            detail::copy_disjoint(op + cursor, tp + lit_pos, count);
        } else if (count != 0) {
            const std::int64_t base = std::int64_t(cursor) + recent;
            if (base < 0 || !detail::add_literal_blocks(op, out_size, tp, temp_size, cursor,
                                                        lit_pos, std::size_t(base), count)) {
                return false;
            }
        }
        lit_pos += count;
        return true;
    };
    // The match at the cursor from output index src; the destination lies inside the output.
    const auto match = [&](std::size_t cursor, std::int64_t src, std::size_t len) -> bool {
        if (std::uint64_t(src) > out_size - len) return false;
        detail::lz_copy(op, cursor, std::size_t(src), len);
        return true;
    };

    for (unsigned sub = 0; sub < 2 && remaining > 0; ++sub) {
        const std::size_t size = std::min(remaining, kSubChunk);
        const std::size_t base = t.dst + sub * kSubChunk;
        const std::size_t end = base + size;
        std::size_t cursor = base + (sub == 0 ? t.start_offset : 0);
        if (cursor > end) return fail();
        const std::size_t cmd_end = sub == 0 ? t.command_split : t.command_count;
        const std::uint32_t* const far_list = t.far[sub];
        const std::size_t far_count = t.far_count[sub];
        std::size_t far_pos = 0;
        for (;;) {
            ShortRun r;
            r.cmd = commands + cmd_pos;
            r.cmd_end = commands + cmd_end;
            r.out = op;
            r.out_size = out_size;
            r.cursor = cursor;
            r.end = end;
            r.temp = tp;
            r.temp_size = temp_size;
            r.lit_pos = lit_pos;
            r.near = near + 2 * near_pos;
            r.near_end = near + 2 * near_count;
            r.recent = recent;
            r.near_bound = t.near_bound;
            r.far = far_list;
            r.far_pos = far_pos;
            r.far_count = far_count;
            r.base = base;
            r.in = in;
            r.length_stream = length_stream;
            r.src_end = src_end;
            r.literal_end = literal_end;
            bool ok = true;
            if constexpr (Raw) {
                if (t.far_offsets) {
                    // Both stop where blocks would no longer fit; the exact run goes on.
                    ok = r.cursor >= t.near_bound ? run_far_short_commands<true>(r)
                                                  : run_far_short_commands<false>(r);
                    if (ok && r.cmd != r.cmd_end && *r.cmd >= 24) ok = run_short_commands<Raw>(r);
                } else {
                    ok = run_short_commands<Raw>(r);
                }
            } else {
                ok = run_short_commands<Raw>(r);
            }
            cmd_pos = std::size_t(r.cmd - commands);
            cursor = r.cursor;
            lit_pos = r.lit_pos;
            near_pos = std::size_t(r.near - near) / 2;
            recent = r.recent;
            far_pos = r.far_pos;
            length_stream = r.length_stream;
            if (!ok) return fail();
            if (cmd_pos >= cmd_end) break;
            const std::uint32_t c = commands[cmd_pos];
            ++cmd_pos;
            if (c >= 3) {
                const std::size_t match_len = c + 5;
                if (far_pos >= far_count) return fail();
                const std::uint32_t f = far_list[far_pos++];
                if (match_len > end - cursor) return fail();
                const std::int64_t source = std::int64_t(base) - f;
                if (!match(cursor, source, match_len)) return fail();
                recent = std::int32_t(std::uint32_t(source - std::int64_t(cursor)));
                cursor += match_len;
            } else if (c == 0) {
                std::size_t v = 0;
                if (!next_length_value(in, length_stream, src_end, v)) return fail();
                const std::size_t count = v + 64;
                if (count > end - cursor) return fail();
                if (lit_pos > literal_end || count > literal_end - lit_pos) return fail();
                if (!literals(cursor, count)) return fail();
                cursor += count;
            } else if (c == 1) {
                std::size_t v = 0;
                if (!next_length_value(in, length_stream, src_end, v)) return fail();
                const std::size_t match_len = v + 91;
                if (near_pos >= near_count) return fail();
                const std::uint32_t off = detail::load_le16(near + 2 * near_pos++);
                if (match_len > end - cursor) return fail();
                if (!match(cursor, std::int64_t(cursor) - off, match_len)) return fail();
                recent = -std::int32_t(off);
                cursor += match_len;
            } else {
                std::size_t v = 0;
                if (!next_length_value(in, length_stream, src_end, v)) return fail();
                const std::size_t match_len = v + 29;
                if (far_pos >= far_count) return fail();
                const std::uint32_t f = far_list[far_pos++];
                if (match_len > end - cursor) return fail();
                const std::int64_t source = std::int64_t(base) - f;
                if (!match(cursor, source, match_len)) return fail();
                recent = std::int32_t(std::uint32_t(source - std::int64_t(cursor)));
                cursor += match_len;
            }
        }
        if (!literals(cursor, end - cursor)) return fail();
        remaining -= size;
    }
    if (length_stream != t.src_end) return fail();
    return {};
}

}  // namespace

tl::expected<void, QuillfenError> mermaid_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                       std::size_t src, std::size_t src_size,
                                                       std::size_t output_start, std::size_t dst,
                                                       std::size_t dst_size) {
    std::span<const std::uint8_t> in = ctx.input;
    std::span<std::uint8_t> out = ctx.output;
    std::span<std::uint8_t> temp = ctx.temp;
    if (mode > 1 || src_size < 10 || !range_fits(in.size(), src, src_size)) return fail();
    const std::size_t src_end = src + src_size;
    std::size_t start_offset = 0;
    if (dst == output_start) {
        if (!range_fits(out.size(), dst, 8)) return fail();
        std::memcpy(out.data() + dst, in.data() + src, 8);
        src += 8;
        start_offset = 8;
    }

    // The arrays of the chunk; nested array work always starts at scratch index 0.
    auto lit = read_entropy_array(ctx, {BufferKind::Temp, 0}, src, src_end, dst_size, 0);
    if (!lit) return tl::unexpected(lit.error());
    src += lit->consumed;
    const std::size_t lit_end = lit->decoded;
    const std::size_t cmd_start = lit_end;
    auto cmd = read_entropy_array(ctx, {BufferKind::Temp, cmd_start}, src, src_end, dst_size, 0);
    if (!cmd) return tl::unexpected(cmd.error());
    src += cmd->consumed;
    const std::size_t cmd_count = cmd->decoded;
    std::size_t cmd_split = cmd_count;
    if (dst_size > kSubChunk) {
        if (src_end - src < 2) return fail();
        cmd_split = detail::load_le16(in.data() + src);
        if (cmd_split > cmd_count) return fail();
        src += 2;
    }

    if (src_end - src < 2) return fail();
    const std::size_t near_count = detail::load_le16(in.data() + src);
    src += 2;
    // The near list as little-endian 16-bit values: read in place where the chunk stores it so,
    // else put together from its high and low byte arrays (every entry written before anything
    // reads it).
    std::unique_ptr<std::uint8_t[]> near_built;
    const std::uint8_t* near = nullptr;
    std::size_t near_size = 0;
    if (near_count == 0xFFFF) {
        const std::size_t high_at = cmd_start + cmd_count;
        auto high =
            read_entropy_array(ctx, {BufferKind::Temp, high_at}, src, src_end, dst_size / 2, 0);
        if (!high) return tl::unexpected(high.error());
        src += high->consumed;
        const std::size_t low_at = high_at + high->decoded;
        auto low =
            read_entropy_array(ctx, {BufferKind::Temp, low_at}, src, src_end, dst_size / 2, 0);
        if (!low) return tl::unexpected(low.error());
        src += low->consumed;
        if (low->decoded != high->decoded) return fail();
        near_size = high->decoded;
        near_built = std::make_unique_for_overwrite<std::uint8_t[]>(2 * near_size);
        for (std::size_t i = 0; i < near_size; ++i) {
            near_built[2 * i] = temp[low_at + i];
            near_built[2 * i + 1] = temp[high_at + i];
        }
        near = near_built.get();
    } else {
        if (near_count > (src_end - src) / 2) return fail();
        near_size = near_count;
        near = in.data() + src;
        src += 2 * near_count;
    }

    if (src_end - src < 3) return fail();
    const std::uint32_t t = detail::load_le24(in.data() + src);
    src += 3;
    std::size_t far_count_1 = 0;
    std::size_t far_count_2 = 0;
    if (t != 0) {
        far_count_1 = t >> 12;
        far_count_2 = t & 0xFFF;
        if (far_count_1 == 0xFFF) {
            if (src_end - src < 2) return fail();
            far_count_1 = detail::load_le16(in.data() + src);
            src += 2;
        }
        if (far_count_2 == 0xFFF) {
            if (src_end - src < 2) return fail();
            far_count_2 = detail::load_le16(in.data() + src);
            src += 2;
        }
    }
    std::unique_ptr<std::uint32_t[]> far[2];
    const std::size_t limit = dst - output_start;
    auto f1 = read_far_offsets(in, src, src_end, far[0], far_count_1, limit);
    if (!f1) return tl::unexpected(f1.error());
    src += *f1;
    auto f2 = read_far_offsets(in, src, src_end, far[1], far_count_2, limit + kSubChunk);
    if (!f2) return tl::unexpected(f2.error());
    src += *f2;
    std::size_t length_stream = src;

    if (!range_fits(out.size(), dst, dst_size) || !range_fits(temp.size(), cmd_start, cmd_count)) {
        return fail();
    }
    MermaidCommands run;
    run.out = out.data();
    run.out_size = out.size();
    run.temp = temp.data();
    run.temp_size = temp.size();
    run.in = in.data();
    run.src_end = src_end;
    run.length_stream = length_stream;
    run.literal_end = lit_end;
    run.commands = temp.data() + cmd_start;
    run.command_split = cmd_split;
    run.command_count = cmd_count;
    run.near = near;
    run.near_count = near_size;
    run.far[0] = far[0].get();
    run.far_count[0] = far_count_1;
    run.far[1] = far[1].get();
    run.far_count[1] = far_count_2;
    run.dst = dst;
    run.dst_size = dst_size;
    run.start_offset = start_offset;
    // The recent offset starts at -8; a near offset is the distance itself, and a far one
    // counts from the sub-chunk start, so it is at most the distance.
    // Whole-list tests without an early exit, and on the values' own width, so that the
    // compiler makes them a few vector operations per block of values.
    const auto all_far = [](const auto* list, std::size_t n) {
        bool nearer = false;
        for (std::size_t i = 0; i < n; ++i)
            nearer |= (list[i] >> 3) == 0;
        return !nearer;
    };
    const NearScan near_scan = scan_near_offsets(near, near_size);
    run.near_bound = near_scan.bound;
    run.far_offsets = !near_scan.below_8 && all_far(far[0].get(), far_count_1) &&
                      all_far(far[1].get(), far_count_2);
    return mode == 1 ? run_mermaid_commands<true>(run) : run_mermaid_commands<false>(run);
}

}  // namespace quillfen
