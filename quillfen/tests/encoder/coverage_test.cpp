/*
 * Measures the round-trip cases against the format's decoding paths, and checks that shortened
 * streams are refused. The first test divides the case list among threads, adds up their path
 * counts and compares these with a fixed list in both directions. The second builds small streams
 * for many layouts, decodes each one whole, and then tries it cut short at each length.
 */
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/round_trip_cases.hpp>

#include "test_support.hpp"

namespace quillfen::test_encoder {
namespace {

using testing::Bytes;

// The shared round-trip cases decode with the check decoder and together take every path of
// the format that the check decoder names. The cases are many and slow under the sanitizers, so
// they run on several threads, each with its own counts (the check decoder counts per thread),
// summed before the paths are checked.
TEST(RoundTripCases, DecodeAndReachEveryPath) {
    const std::vector<RoundTripCase> cases = round_trip_cases();
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
    // worker and caps large machines at eight.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Sized before the threads start, so each worker writes to its own element without a lock and
    // nothing moves in memory meanwhile.
    std::vector<std::map<std::string, std::uint64_t>> reached(workers);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&cases, &reached, workers, w] {
            check::coverage().clear();
            // Workers step through the list by the worker count: with 8 workers, number 2 takes
            // cases 2, 10, 18 and so on. Neighbouring cases, often alike in cost, are thus spread
            // out.
            for (std::size_t i = w; i < cases.size(); i += workers) {
                // Traces are kept per thread, so this has to be set inside the worker for a
                // failure to name its case.
                SCOPED_TRACE(cases[i].name);
                Bytes data = cases[i].data();
                // A failed expectation does not leave the loop, so the remaining cases still run
                // and the counts are still handed over.
                EXPECT_TRUE(testing::round_trips(data, cases[i].options));
            }
            // The worker must copy its counts itself; the main thread calling coverage() would see
            // its own.
            reached[w] = check::coverage();
        });
    // Joining first makes the results complete and visible before they are summed.
    for (std::thread& t : threads)
        t.join();
    std::map<std::string, std::uint64_t> cov;
    for (const auto& counts : reached)
        for (const auto& [path, count] : counts)
            cov[path] += count;

    std::vector<std::string> names;
    for (const auto& c : cases)
        names.push_back(c.name);
    // adjacent_find sees only equal neighbours, so the names have to be sorted. They are a copy,
    // which leaves the order of the cases alone.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "duplicate case name";
    // These strings must match the names passed to hit exactly. A new hit name needs an entry here
    // and a case that reaches it; mermaid.second_sub_chunk, for example, takes a chunk of more
    // than 0x10000 decoded bytes.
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
    // Indexing adds a zero for a path that was not counted, so it is reported as a failure here.
    // The added keys come from the list itself and cannot upset the next check.
    for (const char* p : paths)
        EXPECT_GT(cov[p], 0U) << "never reached: " << p;
    // The opposite direction: a path counted by the decoder but absent from the list fails too, so
    // a misspelt or newly added name cannot go unnoticed.
    for (const auto& entry : cov) {
        const std::string& path = entry.first;
        EXPECT_NE(std::find_if(std::begin(paths), std::end(paths),
                               [&](const char* p) { return path == p; }),
                  std::end(paths))
            << "path not listed: " << path;
    }
}

// Every byte of a stream is needed: every strict prefix of small streams of every codec and
// layout is refused.
TEST(RoundTripCases, StrictPrefixesFail) {
    // Holds one default layout per codec and, outside the LZNA family, one more for each literal
    // array type.
    std::vector<StreamOptions> layouts;
    for (Codec c : {Codec::Kraken, Codec::Mermaid, Codec::Leviathan, Codec::Lzna, Codec::Bitknit}) {
        StreamOptions o;
        o.codec = c;
        layouts.push_back(o);
        if (is_lzna_family(c)) continue;
        for (ArrayType t : {ArrayType::Huffman, ArrayType::HuffmanSplit, ArrayType::Tans,
                            ArrayType::Rle, ArrayType::Concatenated, ArrayType::Spliced}) {
            StreamOptions a = o;
            // An LZ chunk with eight command arrays is requested explicitly, so the layouts do not
            // depend on the encoder's automatic choice.
            a.kraken.chunk = ChunkKind::Lz;
            a.kraken.literals.type = t;
            a.kraken.literals.part_type = ArrayType::Huffman;
            a.kraken.command_arrays = 8;
            // Mode 4 is requested for Leviathan only; Mermaid's chunk decoder refuses a mode above
            // 1.
            a.kraken.literal_mode = c == Codec::Leviathan ? 4 : 0;
            layouts.push_back(a);
        }
    }
    // The inputs are small because the work grows with the square of the stream length: a stream
    // of 1000 bytes is decoded 1001 times.
    const Bytes datas[] = {text_like(2500, 1), byte_runs(3000, 2), mixed(2500, 4)};
    // One state serves all the decodes, so a refused prefix must not leave behind anything that
    // changes the result of a later one.
    check::CheckState state;
    for (const auto& o : layouts)
        for (const Bytes& data : datas) {
            auto stream = encode_stream(data, o);
            ASSERT_TRUE(stream);
            Bytes out(data.size());
            // The whole stream has to decode first; otherwise the refusals below would prove
            // nothing about the missing bytes.
            ASSERT_TRUE(check::decompress(state, *stream, out));
            // Runs from the empty prefix to one byte short of the stream. The output keeps its
            // full size, so a cut between two quanta must fail as well.
            for (std::size_t k = 0; k < stream->size(); ++k)
                EXPECT_FALSE(check::decompress(state, std::span(*stream).first(k), out))
                    << int(o.codec) << " prefix " << k << " of " << stream->size();
        }
}

}  // namespace
}  // namespace quillfen::test_encoder
