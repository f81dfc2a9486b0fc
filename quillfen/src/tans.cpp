#include "quillfen/tans.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__) && !defined(__clang__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "bytes.hpp"
#include "quillfen/bit_reader.hpp"
#include "quillfen/entropy_array.hpp"

namespace quillfen {
namespace {

using detail::fail;

void add_weight(TansTable& t, std::uint32_t symbol, std::uint32_t weight) {
    if (weight == 1) {
        t.singles[t.single_count++] = std::uint8_t(symbol);
    } else {
        t.weighted[t.weighted_count++] = (symbol << 16) | (weight & 0xFFFF);
    }
}

// Reads the symbol weights; leaves the reader after the weight description.
tl::expected<TansTable, QuillfenError> read_tans_table(std::span<const std::uint8_t> in,
                                                       BitReader& br, unsigned l_bits) {
    const std::uint32_t table_size = 1u << l_bits;
    TansTable t;
    if (!br.refill(in)) return fail();
    if (br.read_bits(1) == 0) {
        // Explicit weights, each the running sum of deltas, and a final symbol taking the rest.
        const unsigned count = br.read_bits(3) + 1;
        const unsigned max_delta_bits = br.read_bits(4);
        if (max_delta_bits < 1 || max_delta_bits > l_bits) return fail();
        std::array<bool, 256> seen{};
        std::uint32_t running = 0;
        std::uint32_t total = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (!br.refill(in)) return fail();
            const unsigned symbol = br.read_bits(8);
            running += br.read_bits(max_delta_bits);
            if (running == 0 || seen[symbol]) return fail();
            seen[symbol] = true;
            total += running;
            add_weight(t, symbol, running);
        }
        if (!br.refill(in)) return fail();
        const unsigned last = br.read_bits(8);
        if (seen[last] || total > table_size) return fail();
        const std::uint32_t weight = table_size - total;
        if (weight < running || weight < 2) return fail();
        add_weight(t, last, weight);
        std::sort(t.singles.begin(), t.singles.begin() + std::ptrdiff_t(t.single_count));
        std::sort(t.weighted.begin(), t.weighted.begin() + std::ptrdiff_t(t.weighted_count));
        return t;
    }

    // Rice-coded weights over the present symbols.
    const unsigned q = br.read_bits(3);
    const unsigned num_symbols = br.read_bits(8) + 1;
    if (num_symbols < 2) return fail();
    const unsigned extra = br.read_extra_count(num_symbols);
    if (br.failed) return fail();
    BitCursor cursor = br.to_cursor();
    std::array<std::uint8_t, 528> values{};
    auto rice = cursor.read_rice_values(in, std::span(values.data(), num_symbols + extra));
    if (!rice) return tl::unexpected(rice.error());
    if (!br.reset_at(in, cursor)) return fail();
    auto ranges = read_symbol_ranges(
        in, br, num_symbols, std::span<const std::uint8_t>(values.data() + num_symbols, extra));
    if (!ranges) return tl::unexpected(ranges.error());
    std::uint32_t average = 6;
    std::uint32_t sum = 0;
    std::size_t k = 0;
    for (std::size_t r = 0; r < ranges->count; ++r) {
        const SymbolRange range = ranges->ranges[r];
        for (unsigned i = 0; i < range.count; ++i) {
            if (!br.refill(in)) return fail();
            const unsigned nextra = q + values[k++];
            if (nextra > 15) return fail();
            std::uint32_t v = br.read_bits(nextra) + (1u << nextra) - (1u << q);
            const std::uint32_t a4 = average >> 2;
            const std::uint32_t limit = 2 * a4;
            if (v <= limit) v = (v & 1) ? a4 - (v + 1) / 2 : a4 + (v >> 1);
            average += std::min(limit, v) - a4;
            sum += v + 1;
            add_weight(t, range.first + i, v + 1);
        }
    }
    if (br.failed || sum != table_size) return fail();
    return t;
}

struct TansStreams {
    std::size_t out = 0;
    std::size_t stop = 0;
    std::array<std::uint32_t, 5> state{};
    std::size_t fwd_pos = 0;
    std::uint64_t fwd_bits = 0;
    std::int32_t fwd_count = 0;
    std::size_t bwd_pos = 0;
    std::uint64_t bwd_bits = 0;
    std::int32_t bwd_count = 0;
};

// The decoder state of the unchecked cycles. Each stream is a bit position in the input: the
// forward one counts bits read upwards from the input start, the backward one counts down, its
// bits taken from the top byte down and each byte from its low bit up. Position p lies in byte
// p / 8 forwards and in byte (p - 1) / 8 backwards.
struct TansCycles {
    std::uint32_t s0, s1, s2, s3, s4;
    std::size_t fwd;
    std::size_t bwd;
    std::uint8_t* out;
};

#if defined(__x86_64__) && defined(__GNUC__)
// The steps and stream loads of the unchecked cycles in assembly (AT&T syntax). Both compilers
// ran short of registers for the plain loop below: they kept stream positions on the stack,
// copied states and pointers between registers, and g++ formed each entry's address apart from
// its three loads, for 98 to 99 instructions a cycle. Here the five states, the positions, the
// output and its end, the table and the bit buffer all stay in registers, and a cycle is about
// 83 instructions, six per step.
//
// One step, for the state in register S, writes the next state into register T: the entry's
// bit count goes to %cl with its symbol above it in %ch, the symbol is stored, and the next state
// is the masked bits plus the base. The step leaves S free, so the next step writes into it: the
// states move round six registers, and after three cycles they are back where they started.
#define QUILLFEN_TANS_STEP(S, T, K)   \
    "movzwl 6(%%rsi,%%" S             \
    ",8), %%ecx\n\t"                  \
    "mov %%ch, " K                    \
    "(%%rdi)\n\t"                     \
    "movzwl 4(%%rsi,%%" S ",8), %%" T \
    "d\n\t"                           \
    "and %%eax, %%" T                 \
    "d\n\t"                           \
    "add (%%rsi,%%" S ",8), %%" T     \
    "d\n\t"                           \
    "shr %%cl, %%rax\n\t"

// The 8 bytes at the forward bit address %r14, shifted to its bit, with the marker on top.
#define QUILLFEN_TANS_FORWARD_WINDOW \
    "mov %%r14, %%rdx\n\t"           \
    "shr $3, %%rdx\n\t"              \
    "mov (%%rdx), %%rax\n\t"         \
    "mov %%r14d, %%ecx\n\t"          \
    "and $7, %%ecx\n\t"              \
    "shr %%cl, %%rax\n\t"            \
    "or %[marker], %%rax\n\t"

// The 8 bytes below the backward bit address %r15, last byte first, shifted to its bit, with the
// marker on top.
#define QUILLFEN_TANS_BACKWARD_WINDOW \
    "lea 7(%%r15), %%rdx\n\t"         \
    "shr $3, %%rdx\n\t"               \
    "mov -8(%%rdx), %%rax\n\t"        \
    "bswap %%rax\n\t"                 \
    "mov %%r15d, %%ecx\n\t"           \
    "neg %%ecx\n\t"                   \
    "and $7, %%ecx\n\t"               \
    "shr %%cl, %%rax\n\t"             \
    "or %[marker], %%rax\n\t"

// A cycle with s0..s4 in registers A..E and F free; it leaves them in E, F, A, B, C and D free.
// Its symbols go to O to O + 9 bytes past %rdi. The marker's leading zeros are the bits read:
// the forward position moves up by them (63 - its bit index), the backward one down.
#define QUILLFEN_TANS_CYCLE(A, B, C, D, E, F, O) \
    QUILLFEN_TANS_FORWARD_WINDOW                 \
    QUILLFEN_TANS_STEP(A, F, O "+0")             \
    QUILLFEN_TANS_STEP(B, A, O "+1")             \
    QUILLFEN_TANS_STEP(C, B, O "+2")             \
    QUILLFEN_TANS_STEP(D, C, O "+3")             \
    QUILLFEN_TANS_STEP(E, D, O "+4")             \
    "bsr %%rax, %%rdx\n\t"                       \
    "xor $63, %%edx\n\t"                         \
    "add %%rdx, %%r14\n\t"                       \
    QUILLFEN_TANS_BACKWARD_WINDOW                \
    QUILLFEN_TANS_STEP(F, E, O "+5")             \
    QUILLFEN_TANS_STEP(A, F, O "+6")             \
    QUILLFEN_TANS_STEP(B, A, O "+7")             \
    QUILLFEN_TANS_STEP(C, B, O "+8")             \
    QUILLFEN_TANS_STEP(D, C, O "+9")             \
    "bsr %%rax, %%rdx\n\t"                       \
    "lea -63(%%r15,%%rdx), %%r15\n\t"

// The same cycle where the processor has BMI2 and LZCNT. A step masks the bits with BZHI by
// the entry's bit count and shifts the buffer with SHRX, so it loads no mask and is five
// instructions. LZCNT gives the bits read at once, and the backward bit address is kept 7
// above its value in %r15 (the window's byte end is then its bit address / 8, and the bit
// shift -p & 7 is ~(p + 7) & 7), which takes an instruction off each stream's chain from one
// window load to the next.
//
// BZHI takes the index from the low byte of %ecx, the bit count; SHRX shifts by %rcx & 63,
// the bit count too, as the symbol sits above bit 7 and the count is at most 11.
#define QUILLFEN_TANS_BMI2_STEP(S, T, K) \
    "movzwl 6(%%rsi,%%" S                \
    ",8), %%ecx\n\t"                     \
    "mov %%ch, " K                       \
    "(%%rdi)\n\t"                        \
    "bzhi %%ecx, %%eax, %%" T            \
    "d\n\t"                              \
    "add (%%rsi,%%" S ",8), %%" T        \
    "d\n\t"                              \
    "shrx %%rcx, %%rax, %%rax\n\t"

#define QUILLFEN_TANS_BMI2_BACKWARD_WINDOW \
    "mov %%r15, %%rdx\n\t"                 \
    "shr $3, %%rdx\n\t"                    \
    "mov -8(%%rdx), %%rax\n\t"             \
    "bswap %%rax\n\t"                      \
    "mov %%r15d, %%ecx\n\t"                \
    "not %%ecx\n\t"                        \
    "and $7, %%ecx\n\t"                    \
    "shr %%cl, %%rax\n\t"                  \
    "or %[marker], %%rax\n\t"

#define QUILLFEN_TANS_BMI2_CYCLE(A, B, C, D, E, F, O) \
    QUILLFEN_TANS_FORWARD_WINDOW                      \
    QUILLFEN_TANS_BMI2_STEP(A, F, O "+0")             \
    QUILLFEN_TANS_BMI2_STEP(B, A, O "+1")             \
    QUILLFEN_TANS_BMI2_STEP(C, B, O "+2")             \
    QUILLFEN_TANS_BMI2_STEP(D, C, O "+3")             \
    QUILLFEN_TANS_BMI2_STEP(E, D, O "+4")             \
    "lzcnt %%rax, %%rdx\n\t"                          \
    "add %%rdx, %%r14\n\t"                            \
    QUILLFEN_TANS_BMI2_BACKWARD_WINDOW                \
    QUILLFEN_TANS_BMI2_STEP(F, E, O "+5")             \
    QUILLFEN_TANS_BMI2_STEP(A, F, O "+6")             \
    QUILLFEN_TANS_BMI2_STEP(B, A, O "+7")             \
    QUILLFEN_TANS_BMI2_STEP(C, B, O "+8")             \
    QUILLFEN_TANS_BMI2_STEP(D, C, O "+9")             \
    "lzcnt %%rax, %%rdx\n\t"                          \
    "sub %%rdx, %%r15\n\t"

// Three cycles per pass round the loop, and the output pointer steps once per pass; n % 3
// cycles first (in %rdx), entering the pass at its third or second cycle with the states moved
// to the registers that cycle expects and the output pointer moved back by the cycles skipped.
#define QUILLFEN_TANS_LOOP(CYCLE) \
    "cmp $1, %%rdx\n\t"                                              \
    "je 1f\n\t"                                                      \
    "cmp $2, %%rdx\n\t"                                              \
    "je 2f\n\t"                                                      \
    "jmp 3f\n\t" /* One cycle first: s0..s4 into r10, r11, r12, r13, r8. */ \
    "1:\n\t"                                                         \
    "mov %%r11, %%r13\n\t"                                           \
    "mov %%r9, %%r11\n\t"                                            \
    "mov %%r12, %%rdx\n\t"                                           \
    "mov %%r10, %%r12\n\t"                                           \
    "mov %%r8, %%r10\n\t"                                            \
    "mov %%rdx, %%r8\n\t"                                            \
    "sub $20, %%rdi\n\t"                                             \
    "jmp 5f\n\t" /* Two cycles first: s0..s4 into r12, r13, r8, r9, r10. */ \
    "2:\n\t"                                                         \
    "mov %%r9, %%r13\n\t"                                            \
    "mov %%r11, %%r9\n\t"                                            \
    "mov %%r12, %%r11\n\t"                                           \
    "mov %%r8, %%r12\n\t"                                            \
    "mov %%r10, %%r8\n\t"                                            \
    "mov %%r11, %%r10\n\t"                                           \
    "sub $10, %%rdi\n\t"                                             \
    "jmp 4f\n\t"                                                     \
    ".p2align 4\n\t"                                                 \
    "3:\n\t" CYCLE("r8", "r9", "r10", "r11", "r12", "r13", "0")      \
    "4:\n\t" CYCLE("r12", "r13", "r8", "r9", "r10", "r11", "10")     \
    "5:\n\t" CYCLE("r10", "r11", "r12", "r13", "r8", "r9", "20")     \
    "add $30, %%rdi\n\t"                                             \
    "cmp %%rbx, %%rdi\n\t"                                           \
    "jne 3b\n\t"

constexpr std::uint64_t tans_window_marker = std::uint64_t(1) << 63;

// BMI2 is bit 8 of %ebx from CPUID leaf 7, LZCNT bit 5 of %ecx from leaf 0x80000001.
bool processor_has_bit_instructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & (1u << 8)) == 0) return false;
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d) == 0 || (c & (1u << 5)) == 0) return false;
    return true;
}

// Whether the cycles use BMI2 and LZCNT: -1 until the first array asks, so that no code runs
// at program start for it.
std::atomic<int> tans_bit_setting{-1};

bool tans_bit_instructions() {
    int on = tans_bit_setting.load(std::memory_order_relaxed);
    if (on < 0) {
        on = processor_has_bit_instructions() ? 1 : 0;
        tans_bit_setting.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}
#endif

// n whole cycles of ten steps; the caller has checked that they stay before the stop position
// and that all their loads lie inside the input. A function of its own so that the five
// states and both streams stay in registers.
//
// Each half cycle loads 8 bytes at its stream's position, shifts out the bits already read and
// sets the top bit as a marker: 57 or more bits are left below it, enough for five steps of at
// most 11 bits each. The steps shift the marker down with the bits, so its leading zeros then
// count the bits read, and no bit count is kept per step. Only one bit buffer is live at a time.
//
// Inside the loop the positions are bit addresses, the position plus eight times the input's
// address, so that a window's byte is its bit address / 8 and the input's address needs no
// register of its own (the loop is short of registers). User-space addresses leave the three
// top bits free.
__attribute__((noinline)) void run_tans_cycles(TansCycles& cy, const std::uint8_t* ip,
                                               const TansDecodeEntry* tab, std::size_t n) {
    const std::uintptr_t ip_bits = 8 * reinterpret_cast<std::uintptr_t>(ip);
#if defined(__x86_64__) && defined(__GNUC__)
    // Asked before the register variables below are set, which a call could overwrite.
    const bool bits = tans_bit_instructions();
    register std::uint64_t s0 asm("r8") = cy.s0;
    register std::uint64_t s1 asm("r9") = cy.s1;
    register std::uint64_t s2 asm("r10") = cy.s2;
    register std::uint64_t s3 asm("r11") = cy.s3;
    register std::uint64_t s4 asm("r12") = cy.s4;
    register std::uintptr_t fp asm("r14") = ip_bits + cy.fwd;
    register std::uintptr_t bp asm("r15") = ip_bits + cy.bwd;
    register std::uint8_t* o asm("rdi") = cy.out;
    register std::uint8_t* o_end asm("rbx") = cy.out + 10 * n;
    register const TansDecodeEntry* t asm("rsi") = tab;
    register std::uint64_t entry asm("rdx") = n % 3;
    if (bits) {
        bp += 7;
        asm volatile(QUILLFEN_TANS_LOOP(QUILLFEN_TANS_BMI2_CYCLE)
                     : "+r"(s0), "+r"(s1), "+r"(s2), "+r"(s3), "+r"(s4), "+r"(fp), "+r"(bp),
                       "+r"(o), "+r"(entry)
                     : "r"(o_end), "r"(t), [marker] "m"(tans_window_marker)
                     : "rax", "rcx", "r13", "cc", "memory");
        bp -= 7;
    } else {
        asm volatile(QUILLFEN_TANS_LOOP(QUILLFEN_TANS_CYCLE)
                     : "+r"(s0), "+r"(s1), "+r"(s2), "+r"(s3), "+r"(s4), "+r"(fp), "+r"(bp),
                       "+r"(o), "+r"(entry)
                     : "r"(o_end), "r"(t), [marker] "m"(tans_window_marker)
                     : "rax", "rcx", "r13", "cc", "memory");
    }
    cy = TansCycles{std::uint32_t(s0), std::uint32_t(s1), std::uint32_t(s2), std::uint32_t(s3),
                    std::uint32_t(s4), fp - ip_bits,      bp - ip_bits,      o};
#else
    std::uint32_t s0 = cy.s0, s1 = cy.s1, s2 = cy.s2, s3 = cy.s3, s4 = cy.s4;
    std::uintptr_t fp = ip_bits + cy.fwd, bp = ip_bits + cy.bwd;
    std::uint8_t* o = cy.out;
    std::uint8_t* const o_end = o + 10 * n;
    constexpr std::uint64_t marker = std::uint64_t(1) << 63;
    const auto at_byte = [](std::uintptr_t bit_address) {
        return reinterpret_cast<const std::uint8_t*>(bit_address >> 3);
    };
    const auto step = [tab](std::uint8_t* at, std::uint32_t& s, std::uint64_t& bits) {
        const TansDecodeEntry& e = tab[s];
        // The bit count in the low byte, the symbol in the high one: the shift takes the
        // count's low six bits, which are the whole count.
        std::uint16_t count_symbol;
        std::memcpy(&count_symbol, &e.bit_count, sizeof count_symbol);
        *at = std::uint8_t(count_symbol >> 8);
        s = (std::uint32_t(bits) & e.mask) + e.base;
        bits >>= count_symbol & 63;
    };
    while (o != o_end) {
        std::uint64_t fb = (detail::load_le64(at_byte(fp)) >> (fp & 7)) | marker;
        step(o + 0, s0, fb);
        step(o + 1, s1, fb);
        step(o + 2, s2, fb);
        step(o + 3, s3, fb);
        step(o + 4, s4, fb);
        fp += unsigned(__builtin_clzll(fb));
        std::uint64_t bb =
            (__builtin_bswap64(detail::load_le64(at_byte(bp + 7) - 8)) >> (-bp & 7)) | marker;
        step(o + 5, s0, bb);
        step(o + 6, s1, bb);
        step(o + 7, s2, bb);
        step(o + 8, s3, bb);
        step(o + 9, s4, bb);
        bp -= unsigned(__builtin_clzll(bb));
        o += 10;
    }
    cy = TansCycles{s0, s1, s2, s3, s4, fp - ip_bits, bp - ip_bits, o};
#endif
}

tl::expected<void, QuillfenError> run_tans_decoder(TansStreams& st,
                                                   std::span<const std::uint8_t> in,
                                                   const TansDecodeEntry* tab,
                                                   std::span<std::uint8_t> dst) {
    if (st.fwd_pos > st.bwd_pos) return fail();
    std::uint8_t* op = dst.data();
    std::size_t out = st.out;
    const std::size_t stop = st.stop;
    std::uint64_t fb = st.fwd_bits;
    std::int32_t fc = st.fwd_count;
    std::size_t fp = st.fwd_pos;
    std::uint64_t bb = st.bwd_bits;
    std::int32_t bc = st.bwd_count;
    std::size_t bp = st.bwd_pos;
    std::uint32_t s0 = st.state[0], s1 = st.state[1], s2 = st.state[2], s3 = st.state[3],
                  s4 = st.state[4];
    bool load_failed = false;

    const std::size_t in_size = in.size();
    const std::uint8_t* ip = in.data();
    const auto forward_refill = [&] {
        const std::uint32_t w = __builtin_expect(fp <= in_size && in_size - fp >= 4, 1)
                                    ? detail::load_le32(ip + fp)
                                    : read_u32_padded(in, fp);
        fb |= std::uint64_t(w) << fc;
        fp += std::size_t((31 - fc) >> 3);
        fc |= 24;
    };
    const auto backward_refill = [&] {
        // The four bytes below the backward position must lie inside the input.
        if (bp < 4 || bp > in_size) {
            load_failed = true;
            return false;
        }
        bb |= std::uint64_t(detail::load_be32(ip + bp - 4)) << bc;
        bp -= std::size_t((31 - bc) >> 3);
        bc |= 24;
        return true;
    };
    // States stay below the table size: base + the bits read is always below it.
    const auto step = [&](std::uint32_t& s, std::uint64_t& bits, std::int32_t& count) {
        const TansDecodeEntry& e = tab[s];
        op[out++] = e.symbol;
        count -= e.bit_count;
        s = std::uint32_t(bits & e.mask) + e.base;
        bits >>= e.bit_count;
        return out == stop;
    };

    // Whole cycles of ten steps while they cannot reach the stop position and every refill of
    // the cycle is a plain load inside the input.
    if (bp <= in_size && fp <= in_size && std::size_t(fc) <= 8 * fp) {
        TansCycles cy{s0,      s1, s2, s3, s4, 8 * fp - std::size_t(fc), 8 * bp + std::size_t(bc),
                      op + out};
        for (;;) {
            // A cycle loads 8 bytes per stream and moves each by at most 55 bits, so its load
            // starts at most 7 bytes further on.
            const std::size_t f = cy.fwd >> 3;
            const std::size_t g = (cy.bwd + 7) >> 3;
            if (f > in_size || in_size - f < 8 || g < 8 || g > in_size) break;
            std::size_t n = std::size_t(op + stop - cy.out) / 10;
            n = std::min(n, (in_size - f - 8) / 7 + 1);
            n = std::min(n, (g - 8) / 7 + 1);
            if (n == 0) break;
            run_tans_cycles(cy, ip, tab, n);
        }
        // Back to the byte form of the steps below: the position's byte, if partly read, is
        // held in the bit buffer with the bits still to read.
        fp = (cy.fwd + 7) >> 3;
        fc = std::int32_t(-cy.fwd & 7);
        fb = fc == 0 ? 0 : std::uint64_t(ip[fp - 1] >> (8 - fc));
        bp = cy.bwd >> 3;
        bc = std::int32_t(cy.bwd & 7);
        bb = bc == 0 ? 0 : std::uint64_t(ip[bp] >> (8 - bc));
        s0 = cy.s0, s1 = cy.s1, s2 = cy.s2, s3 = cy.s3, s4 = cy.s4;
        out = std::size_t(cy.out - op);
    }
    while (out < stop) {
        forward_refill();
        if (step(s0, fb, fc) || step(s1, fb, fc)) break;
        forward_refill();
        if (step(s2, fb, fc) || step(s3, fb, fc)) break;
        forward_refill();
        if (step(s4, fb, fc)) break;
        if (!backward_refill()) break;
        if (step(s0, bb, bc) || step(s1, bb, bc)) break;
        if (!backward_refill()) break;
        if (step(s2, bb, bc) || step(s3, bb, bc)) break;
        if (!backward_refill()) break;
        if (step(s4, bb, bc)) break;
    }
    if (load_failed) return fail();
    // The streams must meet: every byte from the data start to the end touched exactly once.
    if (fp - std::size_t(fc >> 3) != bp + std::size_t(bc >> 3)) return fail();
    if (s0 >= 256 || s1 >= 256 || s2 >= 256 || s3 >= 256 || s4 >= 256) return fail();
    if (stop > dst.size() || dst.size() - stop < 5) return fail();
    op[stop] = std::uint8_t(s0);
    op[stop + 1] = std::uint8_t(s1);
    op[stop + 2] = std::uint8_t(s2);
    op[stop + 3] = std::uint8_t(s3);
    op[stop + 4] = std::uint8_t(s4);
    return {};
}

// An entry's bytes as one little-endian word (see bytes.hpp): the base takes its low 32 bits,
// and the bit count and the symbol are its top two bytes, in that order.
static_assert(sizeof(TansDecodeEntry) == 8 && offsetof(TansDecodeEntry, base) == 0 &&
              offsetof(TansDecodeEntry, bit_count) == 6 && offsetof(TansDecodeEntry, symbol) == 7);

// Fills all 2^l_bits slots of `table`, which needs no clearing first: the weights must add up
// to the table size, and then the four groups receive exactly their share of slots each.
bool fill_tans_decode_table(const TansTable& t, unsigned l_bits, TansDecodeEntry* table) {
    const std::uint32_t table_size = 1u << l_bits;
    if (t.single_count > table_size || t.weighted_count > t.weighted.size()) return false;
    const std::uint32_t weighted_slots = table_size - std::uint32_t(t.single_count);
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < t.weighted_count; ++i)
        total += t.weighted[i] & 0xFFFF;
    if (total != weighted_slots) return false;
    std::array<std::uint32_t, 4> fill{};
    std::array<std::uint32_t, 4> group_end{};
    std::uint32_t start = 0;
    for (unsigned j = 0; j < 4; ++j) {
        fill[j] = start;
        start += (weighted_slots >> 2) + (j < (weighted_slots & 3) ? 1 : 0);
        group_end[j] = start;
    }
    for (std::size_t i = 0; i < t.single_count; ++i) {
        TansDecodeEntry& e = table[weighted_slots + i];
        e.mask = std::uint16_t(table_size - 1);
        e.base = 0;
        e.bit_count = std::uint8_t(l_bits);
        e.symbol = t.singles[i];
    }
    std::uint32_t weight_sum = 0;
    for (std::size_t i = 0; i < t.weighted_count; ++i) {
        const std::uint32_t symbol = t.weighted[i] >> 16;
        const std::uint32_t weight = t.weighted[i] & 0xFFFF;
        const std::uint32_t phase = weight_sum & 3;
        // x runs from weight to 2 * weight - 1, and weight is at most the table size: the bit
        // counts lie in 0..l_bits. They take two values: `wide` below `top`, the next power of
        // two above weight, and one fewer from there on. Where the bit count is fixed, x << bits
        // lies in [table_size, 2 * table_size), so the base is x << bits less the table size.
        const unsigned wide = l_bits + 1 - unsigned(std::bit_width(weight));
        const std::uint32_t top = std::uint32_t(1) << std::bit_width(weight);
        const std::uint64_t symbol_bits = std::uint64_t(symbol) << 56;
        const auto emit = [&](std::uint32_t slot, std::uint32_t x, std::uint32_t n, unsigned bits) {
            if (n == 0) return;
            // Consecutive slots differ only in the base, which steps by 2^bits and stays below
            // the table size: each slot is the entry's 8 bytes as one word (see above), stepped
            // by an add at the base's place that never carries out of it.
            std::uint64_t v = std::uint64_t((x << bits) - table_size) |
                              std::uint64_t((1u << bits) - 1) << 32 | std::uint64_t(bits) << 48 |
                              symbol_bits;
            const std::uint64_t base_step = std::uint64_t(1) << bits;
            auto* to = reinterpret_cast<std::uint8_t*>(table + slot);
#if defined(__SSE2__) && !defined(__clang__)
            // Two slots per 16-byte store. g++ made the plain loop below a vector loop with
            // entry and exit code of its own that cost more than the stores on these short runs;
            // clang's own vector loop was as fast as this one.
            __m128i pair = _mm_set_epi64x(std::int64_t(v + base_step), std::int64_t(v));
            const __m128i pair_step = _mm_set1_epi64x(std::int64_t(2 * base_step));
            for (std::uint32_t k = n >> 1; k != 0; --k, to += 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to), pair);
                pair = _mm_add_epi64(pair, pair_step);
            }
            if (n & 1) _mm_storel_epi64(reinterpret_cast<__m128i*>(to), pair);
#else
            for (std::uint32_t y = 0; y < n; ++y) {
                std::memcpy(to + 8 * y, &v, sizeof v);
                v += base_step;
            }
#endif
        };
        std::uint32_t x = weight;
        for (std::uint32_t j = 0; j < 4; ++j) {
            const std::uint32_t share = (weight + ((phase - j - 1) & 3)) >> 2;
            const std::uint32_t slot = fill[j];
            if (share > group_end[j] - slot) return false;
            fill[j] = slot + share;
            const std::uint32_t below = x >= top ? 0 : std::min(share, top - x);
            emit(slot, x, below, wide);
            emit(slot + below, x + below, share - below, wide - 1);
            x += share;
        }
        weight_sum += weight;
    }
    return true;
}

}  // namespace

bool detail::use_tans_bit_instructions(bool on) {
#if defined(__x86_64__) && defined(__GNUC__)
    const bool before = tans_bit_instructions();
    tans_bit_setting.store(on && processor_has_bit_instructions() ? 1 : 0,
                           std::memory_order_relaxed);
    return before;
#else
    (void)on;
    return false;
#endif
}

tl::expected<std::vector<TansDecodeEntry>, QuillfenError> build_tans_decode_table(
    const TansTable& t, unsigned l_bits) {
    std::vector<TansDecodeEntry> table(std::size_t(1) << l_bits);
    if (!fill_tans_decode_table(t, l_bits, table.data())) return fail();
    return table;
}

tl::expected<std::size_t, QuillfenError> read_tans_array(QuantumContext& ctx, std::size_t payload,
                                                         std::size_t payload_size, Pointer dest,
                                                         std::size_t decoded_size) {
    std::span<const std::uint8_t> in = ctx.input;
    std::span<std::uint8_t> dst = buffer_of(ctx, dest.kind);
    if (payload_size < 8 || decoded_size < 5) return fail();
    if (payload > in.size() || payload_size > in.size() - payload || dest.index > dst.size() ||
        decoded_size > dst.size() - dest.index) {
        return fail();
    }
    const std::size_t end = payload + payload_size;
    BitReader br = BitReader::forward(in, payload, end);
    if (br.failed || br.read_bits(1) != 0) return fail();
    const unsigned l_bits = br.read_bits(2) + 8;
    auto weights = read_tans_table(in, br, l_bits);
    if (!weights) return tl::unexpected(weights.error());
    // The data start: the whole bytes loaded but not touched are given back.
    const std::size_t p0 = br.position - std::size_t((24 - br.bitpos) / 8);
    if (p0 >= end) return fail();
    // On the stack and not cleared: the fill writes every slot, and a table of 2^11 slots
    // would otherwise be allocated and zeroed for every array.
    TansDecodeEntry table[1u << 11];
    if (!fill_tans_decode_table(*weights, l_bits, table)) return fail();

    if (p0 > in.size() || in.size() - p0 < 8 || end < 4) return fail();
    const std::uint32_t mask = (1u << l_bits) - 1;
    const std::uint32_t f = detail::load_le32(in.data() + p0);
    const std::uint32_t h = detail::load_be32(in.data() + end - 4);
    TansStreams st;
    st.out = dest.index;
    st.stop = dest.index + decoded_size - 5;
    st.state[0] = f & mask;
    st.state[1] = h & mask;
    st.state[2] = (f >> l_bits) & mask;
    st.state[3] = (h >> l_bits) & mask;
    const std::uint64_t g =
        (std::uint64_t(f) >> (2 * l_bits)) |
        (std::uint64_t(detail::load_le32(in.data() + p0 + 4)) << (32 - 2 * l_bits));
    st.state[4] = std::uint32_t(g & mask);
    const unsigned fwd_bytes = (3 * l_bits + 7) / 8;
    const unsigned fwd_left = 8 * fwd_bytes - 3 * l_bits;
    st.fwd_pos = p0 + fwd_bytes;
    st.fwd_count = std::int32_t(fwd_left);
    st.fwd_bits = (detail::load_le64(in.data() + p0) >> (3 * l_bits)) & ((1u << fwd_left) - 1);
    const unsigned bwd_bytes = (2 * l_bits + 7) / 8;
    const unsigned bwd_left = 8 * bwd_bytes - 2 * l_bits;
    st.bwd_pos = end - bwd_bytes;
    st.bwd_count = std::int32_t(bwd_left);
    st.bwd_bits = (h >> (2 * l_bits)) & ((1u << bwd_left) - 1);
    auto r = run_tans_decoder(st, in, table, dst);
    if (!r) return tl::unexpected(r.error());
    return payload_size;
}

}  // namespace quillfen
