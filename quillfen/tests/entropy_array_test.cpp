#include "quillfen/entropy_array.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quillfen {
namespace {

using test::append;
using test::Buffers;
using test::Bytes;
using test::cat;
using test::coded_array;
using test::raw_array;
using test::repeat;

// Decodes the array at the start of `in` into `kind` at `index` and returns the decoded bytes.
tl::expected<Bytes, QuillfenError> decode_array(const Bytes& in, BufferKind kind = BufferKind::Temp,
                                                std::size_t index = 0,
                                                std::size_t capacity = kUnbounded,
                                                std::size_t* consumed = nullptr) {
    Buffers b(in);
    QuantumContext ctx = b.context();
    const std::size_t scratch_start = kind == BufferKind::Scratch ? index : 0;
    auto r = read_entropy_array(ctx, {kind, index}, 0, in.size(), capacity, scratch_start);
    if (!r) return tl::unexpected(r.error());
    if (consumed) *consumed = r->consumed;
    Bytes& buf = b.buffer(kind);
    return Bytes(buf.begin() + std::ptrdiff_t(index),
                 buf.begin() + std::ptrdiff_t(index + r->decoded));
}

Bytes letters(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t('A' + i % 26);
    return b;
}

TEST(EntropyArray, RawHeaders) {
    std::size_t used = 0;
    EXPECT_EQ(decode_array({0x80, 0x00}, BufferKind::Temp, 0, kUnbounded, &used).value(), Bytes{});
    EXPECT_EQ(used, 2u);
    const Bytes big = letters(4095);
    EXPECT_EQ(decode_array(raw_array(big), BufferKind::Temp, 0, kUnbounded, &used).value(), big);
    EXPECT_EQ(used, 4097u);
    EXPECT_EQ(decode_array(raw_array(big, true)).value(), big);
    const Bytes largest = letters(0x3FFFF);
    EXPECT_EQ(decode_array(raw_array(largest)).value(), largest);
    // Any of the bits 0xFC0000 set in the long raw form is an error.
    EXPECT_FALSE(decode_array(cat({{0x04, 0x00, 0x03}, letters(3)})));
    EXPECT_FALSE(decode_array(cat({{0x08, 0x00, 0x03}, letters(3)})));
    // Capacity and source end.
    EXPECT_FALSE(decode_array(raw_array(letters(10)), BufferKind::Temp, 0, 9));
    EXPECT_TRUE(decode_array(raw_array(letters(10)), BufferKind::Temp, 0, 10));
    Bytes cut = raw_array(letters(10));
    cut.pop_back();
    EXPECT_FALSE(decode_array(cut));
    EXPECT_FALSE(decode_array({0x80}));
    EXPECT_FALSE(decode_array({0x00, 0x00}));
}

TEST(EntropyArray, CodedHeaders) {
    const Bytes in_short = coded_array(3, 2047, Bytes(1023, 0));
    EXPECT_EQ(entropy_array_size(in_short, 0, in_short.size(), kUnbounded).value(), 2047u);
    EXPECT_FALSE(entropy_array_size(in_short, 0, in_short.size(), 2046));
    EXPECT_FALSE(entropy_array_size(in_short, 0, in_short.size() - 1, kUnbounded));
    const Bytes in_long = coded_array(3, 0x40000, {0x41}, false);
    EXPECT_EQ(entropy_array_size(in_long, 0, in_long.size(), kUnbounded).value(), 0x40000u);
    // Long form with stored equal to decoded.
    const Bytes equal = coded_array(3, 2, {0x41, 0x42}, false);
    EXPECT_FALSE(entropy_array_size(equal, 0, equal.size(), kUnbounded));
    // Types 6 and 7 fail even when every size fits.
    for (unsigned type : {6u, 7u}) {
        const Bytes in = coded_array(type, 4, {0x41});
        EXPECT_FALSE(entropy_array_size(in, 0, in.size(), kUnbounded));
        EXPECT_FALSE(decode_array(in));
    }
    // A header cut by the source end.
    const Bytes five = coded_array(3, 300, {0x41}, false);
    EXPECT_FALSE(entropy_array_size(five, 0, 4, kUnbounded));
    EXPECT_FALSE(entropy_array_size(five, 0, 2, kUnbounded));
}

TEST(EntropyArray, RunLengthPayloads) {
    struct Case {
        Bytes payload;
        std::size_t decoded;
        tl::expected<Bytes, QuillfenError> want;
    };
    Bytes fifteen = letters(15);
    Bytes sixty_four = letters(64);
    const tl::expected<Bytes, QuillfenError> error = tl::unexpected(QuillfenError{});
    const Case cases[] = {
        {{0x5A}, 10, repeat(0x5A, 10)},
        {cat({{0x00}, fifteen, {0x00}}), 15, fifteen},
        {{0x00, 0xAB, 0xFF, 0x01}, 15, repeat(0xAB, 15)},
        {{0x00, 0x5F}, 5, repeat(0, 5)},  // the run byte starts as 0
        // Coded command buffer: a raw array holding AB FF, then the payload's 01 behind it.
        {{0x80, 0x02, 0xAB, 0xFF, 0x01}, 15, repeat(0xAB, 15)},
        // Two-byte commands: copy 64, run 128, copy 1 then run 1.
        {cat({{0x00}, sixty_four, {0x00, 0x02}}), 64, sixty_four},
        {{0x00, 0x00, 0x09}, 128, repeat(0, 128)},
        {{0x00, 0x33, 0x7E, 0x41, 0x10, 0x01}, 2, Bytes{0x7E, 0x33}},
        // Cursors that do not meet, with the destination already full.
        {{0x00, 0x41, 0x42, 0x5E}, 6, error},
        // A destination not filled, or overfilled.
        {{0x00, 0xAB, 0xFF, 0x01}, 16, error},
        {{0x00, 0xAB, 0xFF, 0x01}, 14, error},
        // A two-byte command with only one byte left, and a run byte with no literal.
        {{0x00, 0x09}, 128, error},
        {{0x00, 0x01}, 1, error},
    };
    for (const Case& c : cases) {
        Buffers b(c.payload);
        b.temp.assign(b.temp.size(), 0xEE);
        QuantumContext ctx = b.context();
        auto r = read_rle_array(ctx, 0, c.payload.size(), {BufferKind::Temp, 0}, c.decoded, 0);
        ASSERT_EQ(r.has_value(), c.want.has_value()) << testing::PrintToString(c.payload);
        if (r) {
            EXPECT_EQ(*r, c.payload.size());
            EXPECT_EQ(Bytes(b.temp.begin(), b.temp.begin() + std::ptrdiff_t(c.decoded)), *c.want);
        }
    }
    // Through an array header.
    EXPECT_EQ(decode_array(coded_array(3, 15, {0x00, 0xAB, 0xFF, 0x01})).value(), repeat(0xAB, 15));
    // The coded command buffer lands in scratch at the scratch start.
    Buffers b(coded_array(3, 15, {0x80, 0x02, 0xAB, 0xFF, 0x01}));
    QuantumContext ctx = b.context();
    ASSERT_TRUE(read_entropy_array(ctx, {BufferKind::Temp, 0}, 0, b.input.size(), kUnbounded, 100));
    EXPECT_EQ(Bytes(b.scratch.begin() + 100, b.scratch.begin() + 103), (Bytes{0xAB, 0xFF, 0x01}));
    // An empty payload.
    EXPECT_FALSE(decode_array(coded_array(3, 4, {})));
}

// A run-length command buffer written from a list of steps, with the bytes it decodes to: the
// literals and new run bytes in order at the front, the commands from the back.
struct RunLengthScript {
    Bytes front;
    Bytes commands;  // in decode order; each one- or two-byte command as stored
    Bytes decoded;
    std::uint8_t run_byte = 0;
    std::uint8_t next_literal = 0x30;

    void literals(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            front.push_back(next_literal);
            decoded.push_back(next_literal);
            next_literal = std::uint8_t(next_literal * 5 + 1);
        }
    }
    void run(std::size_t n) { decoded.insert(decoded.end(), n, run_byte); }
    // Copy 0-15 then run 3-15 (or copy 15, run 0) in one byte.
    void short_command(unsigned copy, unsigned n) {
        literals(copy);
        run(n);
        commands.push_back(std::uint8_t(n << 4 | (15 - copy)));
    }
    // Copy 0-63 then run 0-127 in two bytes.
    void mid_command(unsigned copy, unsigned n) {
        literals(copy);
        run(n);
        const unsigned v = 4096 + (n << 6) + copy;
        commands.push_back(std::uint8_t(v >> 8));
        commands.push_back(std::uint8_t(v));
    }
    void long_copy(unsigned blocks) {  // 64 bytes a block
        literals(64 * blocks);
        const unsigned v = 511 + blocks;
        commands.push_back(std::uint8_t(v >> 8));
        commands.push_back(std::uint8_t(v));
    }
    void long_run(unsigned blocks) {  // 128 bytes a block
        run(128 * blocks);
        const unsigned v = 2303 + blocks;
        commands.push_back(std::uint8_t(v >> 8));
        commands.push_back(std::uint8_t(v));
    }
    void set_byte(std::uint8_t b) {
        run_byte = b;
        front.push_back(b);
        commands.push_back(0x01);
    }
    Bytes payload() const {
        Bytes p = {0x00};
        append(p, front);
        p.insert(p.end(), commands.rbegin(), commands.rend());
        return p;
    }
};

// Decodes a script's payload into temp and, coded as a raw array, into scratch right in front of
// the command buffer: each must decode exactly and write nothing past its end.
void check_run_length_script(const RunLengthScript& s, unsigned label) {
    const Bytes payload = s.payload();
    {
        Buffers b(payload);
        b.temp.assign(b.temp.size(), 0xEE);
        QuantumContext ctx = b.context();
        auto r = read_rle_array(ctx, 0, payload.size(), {BufferKind::Temp, 0}, s.decoded.size(), 0);
        ASSERT_TRUE(r) << label;
        const auto end = b.temp.begin() + std::ptrdiff_t(s.decoded.size());
        EXPECT_EQ(Bytes(b.temp.begin(), end), s.decoded) << label;
        EXPECT_EQ(Bytes(end, end + 32), repeat(0xEE, 32)) << label;
    }
    // The command buffer as a raw array, which lands in scratch just after the decoded bytes,
    // with the payload's last command byte appended behind it.
    const Bytes inner(payload.begin() + 1, payload.end() - 1);
    const Bytes coded = cat({raw_array(inner), {payload.back()}});
    Buffers b(coded_array(3, s.decoded.size(), coded, false));
    QuantumContext ctx = b.context();
    auto r = read_entropy_array(ctx, {BufferKind::Scratch, 0}, 0, b.input.size(), kUnbounded, 0);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(Bytes(b.scratch.begin(), b.scratch.begin() + std::ptrdiff_t(s.decoded.size())),
              s.decoded)
        << label;
}

// Arrays that mix every command form, so that the moves meet the ends of the output and of the
// command buffer at every distance.
TEST(EntropyArray, RunLengthCommandMixes) {
    for (unsigned tail = 0; tail < 96; ++tail) {
        RunLengthScript s;
        s.set_byte(0x11);
        for (unsigned copy = 0; copy <= 15; ++copy)
            s.short_command(copy, 3 + copy % 13);
        s.short_command(15, 0);
        s.mid_command(63, 127);
        s.set_byte(0x22);
        s.mid_command(17, 0);
        s.mid_command(0, 33);
        s.long_copy(3);
        s.long_run(2);
        s.set_byte(0x33);
        for (unsigned k = 0; k < 5; ++k)
            s.short_command(k, 15);
        // A short run or a single literal, then a last command of varied forms and lengths; or
        // literals just before a long run, the buffer's last command bytes.
        const unsigned last = tail % 40;
        if (tail >= 80) {
            s.mid_command(tail - 80, 0);
            s.long_run(1);
        } else {
            if (tail < 40) {
                s.short_command(0, 3);
            } else {
                s.mid_command(1, 0);
            }
            if (last < 16) {
                s.mid_command(last, 0);
            } else if (last < 32) {
                s.short_command(15, last - 16 < 3 ? 3 : last - 16);
            } else {
                s.set_byte(std::uint8_t(last));
                s.mid_command(1, last);
            }
        }
        check_run_length_script(s, tail);
    }
    // Command buffers of a few bytes in front of long runs.
    for (unsigned copy = 0; copy < 4; ++copy) {
        RunLengthScript s;
        s.set_byte(0x44);
        s.mid_command(copy, 0);
        s.long_run(1);
        s.short_command(copy, 3);
        check_run_length_script(s, 100 + copy);
    }
}

Bytes fill_array(std::uint8_t value, std::size_t n) {
    return coded_array(3, n, {value});
}

TEST(EntropyArray, CompoundConcatenated) {
    const Bytes parts = cat({{0x02}, fill_array('A', 20), raw_array({'X', 'Y', 'Z'})});
    EXPECT_EQ(decode_array(coded_array(5, 23, parts)).value(),
              cat({repeat('A', 20), {'X', 'Y', 'Z'}}));
    // Parts that do not fill the destination exactly.
    EXPECT_FALSE(decode_array(coded_array(5, 24, parts)));
    // Three declared parts but two present.
    Bytes three = parts;
    three[0] = 0x03;
    EXPECT_FALSE(decode_array(coded_array(5, 23, three)));
    // Fewer than two parts, and a payload of 5 bytes.
    Bytes one = parts;
    one[0] = 0x01;
    EXPECT_FALSE(decode_array(coded_array(5, 23, one)));
    one[0] = 0x81;
    EXPECT_FALSE(decode_array(coded_array(5, 23, one)));
    EXPECT_FALSE(decode_array(coded_array(5, 40, {0x02, 0x80, 0x01, 0x41, 0x00})));
}

TEST(EntropyArray, CompoundSplicedWithoutSources) {
    // H = 0xC0: a spliced block with no source arrays; one array fills the destination.
    const Bytes inner = coded_array(3, 15, {0x00, 0xAB, 0xFF, 0x01});
    EXPECT_EQ(decode_array(coded_array(5, 15, cat({{0xC0}, inner}))).value(), repeat(0xAB, 15));
    EXPECT_FALSE(decode_array(coded_array(5, 16, cat({{0xC0}, inner}))));
}

// A spliced block with one raw source "ABCDEF" split into runs of 2 and 4.
Bytes spliced_one_source(bool packed) {
    Bytes b = {0x81};
    append(b, raw_array(letters(6)));
    if (packed) {
        append(b, {0x01, 0x80});                   // Q: packed, stream length 1
        append(b, raw_array({0x11, 0x21, 0x00}));  // (log 1, src 1), (log 2, src 1), end
    } else {
        append(b, {0x01, 0x00});                   // Q: stream length 1
        append(b, raw_array({0x01, 0x01, 0x00}));  // source numbers
        append(b, raw_array({0x01, 0x02}));        // length logs
    }
    append(b, {0x00});  // run-length bits: all zero
    return b;
}

TEST(SplicedArrays, OneOutputFromOneSource) {
    for (bool packed : {true, false}) {
        Bytes in = spliced_one_source(packed);
        Buffers b(in);
        QuantumContext ctx = b.context();
        OutputSlice slice;
        std::size_t total = 0;
        auto r = read_spliced_arrays(ctx, BufferKind::Temp, 0, in.size(), 10, kUnbounded,
                                     std::span(&slice, 1), total, 0);
        ASSERT_TRUE(r) << packed;
        EXPECT_EQ(*r, in.size());
        EXPECT_EQ(total, 6u);
        EXPECT_EQ(slice.start, 10u);
        EXPECT_EQ(slice.length, 6u);
        EXPECT_EQ(Bytes(b.temp.begin() + 10, b.temp.begin() + 16), letters(6));
        // The source lies at the scratch start.
        EXPECT_EQ(Bytes(b.scratch.begin(), b.scratch.begin() + 6), letters(6));
        // Every strict prefix fails.
        for (std::size_t n = 0; n < in.size(); ++n) {
            EXPECT_FALSE(read_spliced_arrays(ctx, BufferKind::Temp, 0, n, 10, kUnbounded,
                                             std::span(&slice, 1), total, 0))
                << n;
        }
    }
}

TEST(SplicedArrays, SeveralOutputsAndErrors) {
    // Two outputs: "AB" then "CDEF"; unpacked terminators own no run length.
    Bytes in = {0x81};
    append(in, raw_array(letters(6)));
    append(in, {0x01, 0x00});
    append(in, raw_array({0x01, 0x00, 0x01, 0x00}));
    append(in, raw_array({0x01, 0x02}));
    append(in, {0x00});
    Buffers b(in);
    QuantumContext ctx = b.context();
    OutputSlice slices[2];
    std::size_t total = 0;
    ASSERT_TRUE(
        read_spliced_arrays(ctx, BufferKind::Temp, 0, in.size(), 0, kUnbounded, slices, total, 0));
    EXPECT_EQ(slices[0].start, 0u);
    EXPECT_EQ(slices[0].length, 2u);
    EXPECT_EQ(slices[1].start, 2u);
    EXPECT_EQ(slices[1].length, 4u);
    EXPECT_EQ(Bytes(b.temp.begin(), b.temp.begin() + 6), letters(6));

    const auto fails = [](const Bytes& bad, std::size_t outputs = 1) {
        Buffers fb(bad);
        QuantumContext c = fb.context();
        OutputSlice s[4];
        std::size_t t = 0;
        return !read_spliced_arrays(c, BufferKind::Temp, 0, bad.size(), 0, kUnbounded,
                                    std::span(s, outputs), t, 0);
    };
    EXPECT_FALSE(fails(spliced_one_source(true)));
    // Bit 7 of H clear.
    Bytes clear = spliced_one_source(true);
    clear[0] = 0x01;
    EXPECT_TRUE(fails(clear));
    // Last source number not 0.
    Bytes last = spliced_one_source(true);
    last[last.size() - 2] = 0x01;
    EXPECT_TRUE(fails(last));
    // A length log of 17 in the unpacked form.
    Bytes log = spliced_one_source(false);
    log[log.size() - 2] = 17;
    EXPECT_TRUE(fails(log));
    // A source with bytes left over: runs of 2 and 2 from a 6-byte source.
    Bytes left = spliced_one_source(false);
    left[left.size() - 2] = 0x01;
    EXPECT_TRUE(fails(left));
    // A source number above the source count.
    Bytes above = spliced_one_source(true);
    above[above.size() - 4] = 0x22;
    EXPECT_TRUE(fails(above));
    // Two outputs where the indexes name only one terminator.
    EXPECT_TRUE(fails(spliced_one_source(true), 2));
    // A stream length beyond the source end.
    Bytes longer = spliced_one_source(true);
    longer[9] = 0x02;
    EXPECT_TRUE(fails(longer));
}

TEST(SplicedArrays, ThroughCompound) {
    // One RLE source of 40 'Q' bytes split into runs of 8 and 32.
    // Bit 6 of H carries nothing for the block but makes the part count 0x41.
    Bytes block = {0xC1};
    append(block, fill_array('Q', 40));
    append(block, {0x01, 0x80});
    append(block, raw_array({0x31, 0x51, 0x00}));
    append(block, {0x00});
    EXPECT_EQ(decode_array(coded_array(5, 40, block)).value(), repeat('Q', 40));
    EXPECT_FALSE(decode_array(coded_array(5, 41, block)));
    // With H = 0x81 the part count is 1, which a compound array refuses.
    block[0] = 0x81;
    EXPECT_FALSE(decode_array(coded_array(5, 40, block)));
}

TEST(EntropyArray, SameBytesInEveryDestination) {
    const Bytes arrays[] = {
        raw_array(letters(30)),
        coded_array(3, 15, {0x80, 0x02, 0xAB, 0xFF, 0x01}),
        coded_array(5, 23, cat({{0x02}, fill_array('A', 20), raw_array({'X', 'Y', 'Z'})})),
    };
    for (const Bytes& a : arrays) {
        auto out = decode_array(a, BufferKind::Output, 5);
        auto scratch = decode_array(a, BufferKind::Scratch, 7);
        auto temp = decode_array(a, BufferKind::Temp, 9);
        ASSERT_TRUE(out && scratch && temp);
        EXPECT_EQ(*out, *scratch);
        EXPECT_EQ(*out, *temp);
    }
}

TEST(EntropyArray, DestinationBounds) {
    // A destination range passing the end of its buffer fails, also with unbounded capacity.
    const Bytes a = raw_array(letters(30));
    EXPECT_FALSE(decode_array(a, BufferKind::Temp, kWorkBufferSize - 29));
    EXPECT_TRUE(decode_array(a, BufferKind::Temp, kWorkBufferSize - 30));
    EXPECT_FALSE(decode_array(fill_array('A', 100), BufferKind::Scratch, kWorkBufferSize - 99));
}

// k compound arrays nested inside each other, each adding a fill of 100 bytes.
Bytes nested_compounds(unsigned k) {
    Bytes a = fill_array('Z', 100);
    std::size_t decoded = 100;
    for (unsigned i = 0; i < k; ++i) {
        decoded += 100;
        a = coded_array(5, decoded, cat({{0x02}, a, fill_array('Y', 100)}), false);
    }
    return a;
}

TEST(EntropyArray, NestingDepthIsCapped) {
    for (unsigned k : {0u, 1u, 5u})
        EXPECT_TRUE(decode_array(nested_compounds(k))) << k;
    auto ok = decode_array(nested_compounds(kMaxArrayNesting));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 100u * (kMaxArrayNesting + 1));
    EXPECT_EQ((*ok)[0], 'Z');
    EXPECT_FALSE(decode_array(nested_compounds(kMaxArrayNesting + 1)));
}

TEST(EntropyArray, PaddedRead) {
    const Bytes in = {1, 2, 3, 4, 5};
    EXPECT_EQ(read_u32_padded(in, 0), 0x04030201u);
    EXPECT_EQ(read_u32_padded(in, 2), 0x00050403u);
    EXPECT_EQ(read_u32_padded(in, 5), 0u);
    EXPECT_EQ(read_u32_padded(in, 100), 0u);
}

}  // namespace
}  // namespace quillfen
