#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/entropy_array.hpp>
#include <quillfen/test_encoder/huffman_writer.hpp>
#include <quillfen/test_encoder/tans_writer.hpp>

#include "test_support.hpp"

namespace quillfen::test_encoder {
namespace {

using testing::Bytes;

Bytes header(int type, std::size_t stored, std::size_t decoded, bool long_form) {
    Bytes out;
    put_array_header(out, type, stored, decoded, long_form);
    return out;
}

TEST(ArrayHeader, Forms) {
    EXPECT_EQ(header(0, 0, 0, false), (Bytes{0x80, 0x00}));
    EXPECT_EQ(header(0, 4095, 4095, false), (Bytes{0x8F, 0xFF}));
    EXPECT_EQ(header(0, 4096, 4096, false), (Bytes{0x00, 0x10, 0x00}));
    EXPECT_EQ(header(0, 5, 5, true), (Bytes{0x00, 0x00, 0x05}));
    EXPECT_EQ(header(0, 0x3FFFF, 0x3FFFF, false), (Bytes{0x03, 0xFF, 0xFF}));
    // Short coded: flag, type, decoded - stored - 1 (10 bits), stored (10 bits).
    EXPECT_EQ(header(2, 1023, 2047, false), (Bytes{0xAF, 0xFF, 0xFF}));
    EXPECT_EQ(header(1, 3, 10, false), (Bytes{0x90, 0x18, 0x03}));
    // Long coded: flag 0, type, decoded - 1 (18 bits), stored (18 bits).
    EXPECT_EQ(header(4, 1024, 2048, false), (Bytes{0x40, 0x1F, 0xFC, 0x04, 0x00}));
    EXPECT_EQ(header(5, 0x3FFFF, 0x40000, false), (Bytes{0x5F, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(header(3, 3, 10, true), (Bytes{0x30, 0x00, 0x24, 0x00, 0x03}));
    EXPECT_THROW(header(2, 10, 10, false), std::invalid_argument);
    EXPECT_THROW(header(0, 0x40000, 0x40000, false), std::invalid_argument);
}

TEST(RleArray, PayloadsOfTheFormat) {
    // Fifteen literal bytes: 0x00, the bytes, then the final command 0x00 (copy 15, run 0).
    Bytes fifteen = random_bytes(15, 3);
    auto p = rle_payload(fifteen, {});
    Bytes want{0x00};
    want.insert(want.end(), fifteen.begin(), fifteen.end());
    want.push_back(0x00);
    EXPECT_EQ(*p, want);
    // Fifteen 0xAB: command 1 takes 0xAB as the run byte, 0xFF writes 15 run bytes.
    EXPECT_EQ(*rle_payload(Bytes(15, 0xAB), {}), (Bytes{0xAB}));
    // A run before a literal: 0x01 takes 0xAB as the run byte, 0xFF runs 15 bytes, then the
    // two-byte command 0x1001 copies the last literal.
    Bytes abab(15, 0xAB);
    abab.push_back(0x01);
    EXPECT_EQ(*rle_payload(abab, {}), (Bytes{0x00, 0xAB, 0x01, 0x01, 0x10, 0xFF, 0x01}));
    auto decoded = check::decode_array(encode_array(abab, {ArrayType::Rle}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytes, abab);
}

// Every coded type and table form decodes back to its data; too-small results fall back raw.
TEST(Arrays, RoundTripEveryTypeAndForm) {
    struct Data {
        const char* name;
        Bytes bytes;
    };
    std::vector<Data> datas = {
        {"skewed", skewed_bytes(5000, 1)},
        {"text", text_like(20000, 2)},
        {"runs", byte_runs(12000, 3)},
        {"records", records(3000, 4)},
        {"two symbols", Bytes(700, 'x')},
        {"wide", random_bytes(70000, 5)},
        {"tiny", Bytes{1, 2, 2, 2, 2, 2, 2, 2, 2, 3}},
    };
    datas[4].bytes[100] = 'y';
    for (auto& b : datas[5].bytes)
        b &= 0x7F;  // 128 symbols, all about as likely
    struct Kind {
        const char* name;
        ArrayOptions o;
    };
    std::vector<Kind> kinds;
    for (auto f : {HuffmanTableForm::Sparse, HuffmanTableForm::Runs, HuffmanTableForm::Rice}) {
        kinds.push_back({"huffman", {ArrayType::Huffman, f}});
        kinds.push_back({"huffman split", {ArrayType::HuffmanSplit, f}});
    }
    for (int log = 8; log <= 11; ++log)
        for (auto f : {TansTableForm::Explicit, TansTableForm::Rice}) {
            ArrayOptions o{ArrayType::Tans};
            o.tans_form = f;
            o.tans_log = log;
            kinds.push_back({"tans", o});
        }
    kinds.push_back({"rle", {ArrayType::Rle}});
    ArrayOptions coded_rle{ArrayType::Rle};
    coded_rle.rle_coded_commands = true;
    coded_rle.part_type = ArrayType::Huffman;
    kinds.push_back({"rle coded", coded_rle});
    for (int parts : {2, 5}) {
        ArrayOptions o{ArrayType::Concatenated};
        o.compound_parts = parts;
        o.part_type = ArrayType::Auto;
        kinds.push_back({"concatenated", o});
    }
    for (int sources : {0, 1, 3, 15, 40})
        for (bool packed : {true, false}) {
            if (packed && sources > 15) continue;
            ArrayOptions o{ArrayType::Spliced};
            o.spliced_sources = sources;
            o.spliced_packed = packed;
            o.part_type = ArrayType::Huffman;
            kinds.push_back({"spliced", o});
        }
    kinds.push_back({"auto", {ArrayType::Auto}});
    kinds.push_back(
        {"auto long", {ArrayType::Auto, HuffmanTableForm::Auto, TansTableForm::Auto, 11, true}});
    for (const auto& d : datas)
        for (const auto& k : kinds) {
            SCOPED_TRACE(::testing::Message()
                         << d.name << " / " << k.name << " " << int(k.o.huffman_form)
                         << int(k.o.tans_form) << k.o.tans_log << k.o.spliced_sources
                         << k.o.spliced_packed);
            Bytes array = encode_array(d.bytes, k.o);
            auto decoded = check::decode_array(array);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->consumed, array.size());
            EXPECT_TRUE(decoded->bytes == d.bytes);
        }
}

TEST(Arrays, CodedTypesAreChosen) {
    auto text = text_like(20000, 9);
    struct Case {
        ArrayType t;
        int header_type;
    } cases[] = {{ArrayType::Huffman, 2},
                 {ArrayType::HuffmanSplit, 4},
                 {ArrayType::Tans, 1},
                 {ArrayType::Concatenated, 5},
                 {ArrayType::Spliced, 5}};
    for (auto c : cases) {
        ArrayOptions o{c.t};
        o.part_type = ArrayType::Huffman;
        EXPECT_EQ(array_type_of(encode_array(text, o)), c.header_type);
    }
    auto runs = byte_runs(20000, 9);
    EXPECT_EQ(array_type_of(encode_array(runs, {ArrayType::Rle})), 3);
    // Random bytes cannot be coded smaller: raw.
    EXPECT_EQ(array_type_of(encode_array(random_bytes(3000, 1), {ArrayType::Huffman})), 0);
}

// A code of two symbols of length 1: the symbol stored first has code 0, and stream A takes
// bit 0 of its first byte first.
TEST(HuffmanArray, TwoSymbolCode) {
    CodeLengths lengths{};
    lengths['a'] = 1;
    lengths['b'] = 1;
    Bytes data = {'a', 'b', 'b', 'a', 'b', 'b', 'b', 'a', 'a'};
    auto p = huffman_payload_with_lengths(data, false, HuffmanTableForm::Sparse, lengths);
    ASSERT_TRUE(p);
    // Sparse list, stored in descending symbol order: 'b' first (code 0), then 'a' (code 1).
    // Bits: 0 (gamma) 0 (sparse) 00000010 (n = 2) 000 (k = 0) 01100010 ('b') 01100001 ('a').
    // Split size 1; A = outputs 0, 3, 6 = a a b -> bits 1 1 0; C = outputs 2, 5, 8 = b b a
    // -> 0 0 1; B = outputs 1, 4, 7 = b b a -> 0 0 1, from the end.
    EXPECT_EQ(*p, (Bytes{0x00, 0x83, 0x13, 0x08, 0x01, 0x00, 0x03, 0x04, 0x04}));
    Bytes longer;
    for (int i = 0; i < 10; ++i)
        longer.insert(longer.end(), data.begin(), data.end());
    auto q = huffman_payload_with_lengths(longer, false, HuffmanTableForm::Sparse, lengths);
    Bytes array;
    put_array_header(array, 2, q->size(), longer.size(), false);
    array.insert(array.end(), q->begin(), q->end());
    auto decoded = check::decode_array(array);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytes, longer);
}

TEST(HuffmanArray, LengthsAreLimitedAndComplete) {
    std::array<std::uint64_t, 256> counts{};
    std::uint64_t f = 1;
    for (int s = 0; s < 40; ++s, f = f * 3 / 2 + 1)
        counts[s] = f;  // a very deep tree
    auto lengths = huffman_code_lengths(counts);
    std::uint32_t kraft = 0;
    for (auto l : lengths) {
        EXPECT_LE(l, 11);
        if (l) kraft += 1U << (11 - l);
    }
    EXPECT_EQ(kraft, 2048U);
}

TEST(TansArray, SmallTables) {
    Bytes data = skewed_bytes(40, 4);
    for (int log = 8; log <= 11; ++log)
        for (auto f : {TansTableForm::Explicit, TansTableForm::Rice}) {
            auto q = tans_payload(data, f, log);
            if (!q) continue;  // explicit weights need at most nine symbols
            Bytes a;
            put_array_header(a, 1, q->size(), data.size(), false);
            a.insert(a.end(), q->begin(), q->end());
            auto decoded = check::decode_array(a);
            ASSERT_TRUE(decoded) << log;
            EXPECT_EQ(decoded->bytes, data);
        }
    // Too few step bits for the reader's 8-byte load of the initial states: refused.
    Bytes flat(24, 9);
    flat.insert(flat.end(), {1, 2, 3, 4, 5});
    EXPECT_FALSE(tans_payload(flat, TansTableForm::Explicit, 8));
    EXPECT_FALSE(tans_payload(Bytes{1, 2, 3, 4}, TansTableForm::Explicit, 11));
}

}  // namespace
}  // namespace quillfen::test_encoder
