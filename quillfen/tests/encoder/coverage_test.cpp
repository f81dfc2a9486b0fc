#include <algorithm>

#include <quillfen/test_encoder/round_trip_cases.hpp>

#include "test_support.hpp"

namespace quillfen::test_encoder {
namespace {

using testing::Bytes;

// The shared round-trip cases decode with the check decoder and together take every path of
// the format that the check decoder names.
TEST(RoundTripCases, DecodeAndReachEveryPath) {
    check::coverage().clear();
    std::vector<std::string> names;
    for (const auto& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        names.push_back(c.name);
        Bytes data = c.data();
        EXPECT_TRUE(testing::round_trips(data, c.options));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "duplicate case name";
    const char* const paths[] = {
        "block.uncompressed",
        "quantum.lzna",
        "quantum.bitknit",
        "quantum.restart",
        "quantum.kraken_family",
        "quantum.whole_match",
        "quantum.whole_match.long_distance",
        "quantum.memset.lzna_family",
        "quantum.memset.kraken_family",
        "quantum.uncompressed",
        "chunk.entropy_only",
        "chunk.lz",
        "chunk.stored",
        "add_literals.16",
        "add_literals.8",
        "offsets.far_code",
        "offsets.near_code",
        "offsets.scaled_1",
        "offsets.scaled_n",
        "offsets.long_values",
        "kraken.delta_literals",
        "kraken.raw_literals",
        "kraken.offset_r0",
        "kraken.offset_r1",
        "kraken.offset_r2",
        "kraken.offset_new",
        "kraken.long_literal_count",
        "kraken.long_match",
        "rle.command.short",
        "rle.command.run_byte",
        "rle.command.long_copy",
        "rle.command.long_run",
        "rle.command.copy_run",
        "rle.fill",
        "rle.in_place",
        "rle.nested",
        "compound.concatenated",
        "compound.spliced",
        "array.raw",
        "array.tans",
        "array.huffman",
        "array.rle",
        "array.huffman_split",
        "array.compound",
        "array.header.raw_short",
        "array.header.raw_long",
        "array.header.coded_short",
        "array.header.coded_long",
        "array.into_output",
        "array.into_scratch",
        "array.into_temp",
        "spliced.whole_arrays",
        "spliced.packed",
        "spliced.unpacked",
        "spliced.odd_run_count",
        "huffman.sparse",
        "huffman.runs",
        "huffman.rice",
        "huffman.rice_low_bits",
        "huffman.bulk",
        "huffman.one_byte_between",
        "tans.explicit",
        "tans.rice",
        "tans.log8",
        "tans.log9",
        "tans.log10",
        "tans.log11",
        "tans.weight_one",
        "mermaid.delta_literals",
        "mermaid.raw_literals",
        "mermaid.coded_near_offsets",
        "mermaid.far_count_escape",
        "mermaid.far_offset_4_bytes",
        "mermaid.length_value_3_bytes",
        "mermaid.second_sub_chunk",
        "mermaid.short_recent",
        "mermaid.short_near",
        "mermaid.far_short",
        "mermaid.far_long",
        "mermaid.literal_run",
        "mermaid.near_long",
        "leviathan.mode0",
        "leviathan.mode1",
        "leviathan.mode2",
        "leviathan.mode3",
        "leviathan.mode4",
        "leviathan.mode5",
        "leviathan.eight_command_arrays",
        "leviathan.offset_r0",
        "leviathan.offset_r1",
        "leviathan.offset_r2",
        "leviathan.offset_r3",
        "leviathan.offset_r4",
        "leviathan.offset_r5",
        "leviathan.offset_r6",
        "leviathan.offset_new",
        "leviathan.long_literal_count",
        "leviathan.long_match",
        "lzna.first_byte_zero",
        "lzna.literal_same_high",
        "lzna.literal_other_high",
        "lzna.type0",
        "lzna.type1",
        "lzna.type2",
        "lzna.type3",
        "lzna.recent_short",
        "lzna.recent_long",
        "lzna.recent_2",
        "lzna.recent_index_3",
        "lzna.recent_index_low",
        "lzna.long_length_extra",
        "lzna.long_length_third",
        "lzna.far_bucket_high",
        "lzna.recent_clean_up",
        "bitknit.period_end",
        "bitknit.literal",
        "bitknit.match_short_length",
        "bitknit.match_long_length",
        "bitknit.recent_0",
        "bitknit.recent_other",
        "bitknit.new_distance",
        "bitknit.distance_direct_bits",
    };
    auto& cov = check::coverage();
    for (const char* p : paths)
        EXPECT_GT(cov[p], 0U) << "never reached: " << p;
    for (const auto& [path, count] : cov)
        EXPECT_NE(std::find_if(std::begin(paths), std::end(paths),
                               [&](const char* p) { return path == p; }),
                  std::end(paths))
            << "path not listed: " << path;
}

}  // namespace
}  // namespace quillfen::test_encoder
