/*
 * Builds the list of named test cases for the encoder, each pairing stream options with a function
 * that makes its input. round_trip_cases starts from base for a codec, changes the options under
 * test, and hands name, options and generator to the local add. The inputs are produced later,
 * when a case's function is called, so the generators capture loop values by copy. The helpers
 * above it shape data to reach particular paths: many far offsets, distances past a format limit,
 * and quanta of chosen kinds.
 */
#include <quillfen/test_encoder/round_trip_cases.hpp>

#include <fmt/format.h>

#include <quillfen/test_encoder/corpus.hpp>

namespace quillfen::test_encoder {

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* codec_name(Codec c) {
    switch (c) {
        case Codec::Lzna:
            return "lzna";
        case Codec::Kraken:
            return "kraken";
        case Codec::Mermaid:
            return "mermaid";
        case Codec::Bitknit:
            return "bitknit";
        case Codec::Leviathan:
            return "leviathan";
    }
    return "?";
}

constexpr Codec all_codecs[] = {Codec::Kraken, Codec::Mermaid, Codec::Leviathan, Codec::Lzna,
                                Codec::Bitknit};
constexpr Codec kraken_family[] = {Codec::Kraken, Codec::Mermaid, Codec::Leviathan};

StreamOptions base(Codec c) {
    StreamOptions o;
    o.codec = c;
    return o;
}

// Many far matches (more than 4095 in one Mermaid sub-chunk): 64 KiB of random bytes, 64 KiB
// of text, then the random bytes again in a shuffled order of 14-byte pieces.
Bytes far_pieces() {
    Bytes d = random_bytes(0x10000, 31);
    auto mid = text_like(0x10000, 32);
    d.insert(d.end(), mid.begin(), mid.end());
    // 65536 / 14 gives 4681 pieces covering 65534 bytes; the last two random bytes are not reused.
    const std::size_t pieces = 0x10000 / 14;
    for (std::size_t k = 0; k < pieces; ++k) {
        // The multiplier shares no factor with 4681 = 31 * 151, so every piece is used exactly
        // once. Neighbours end up far apart: piece 0 comes from offset 0, piece 1 from 14 * 2950 =
        // 41300.
        std::size_t from = 14 * ((k * 1000003) % pieces);
        d.insert(d.end(), d.begin() + static_cast<std::ptrdiff_t>(from),
                 d.begin() + static_cast<std::ptrdiff_t>(from + 14));
    }
    d.resize(0x30000, 0);
    return d;
}

// A random block repeated `gap` bytes later across memset quanta, then some text.
Bytes very_far(std::size_t gap) {
    Bytes d = random_bytes(0x1000, 77);
    // gap must be at least 0x1000, or this resize would cut the random block short.
    d.resize(gap, 0x55);
    // The same arguments must yield the same bytes again; this copy then starts at offset gap,
    // exactly gap bytes after its source.
    auto again = random_bytes(0x1000, 77);
    d.insert(d.end(), again.begin(), again.end());
    auto tail = text_like(0x5000, 78);
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
}

// LZNA-family quanta of every kind: codec, raw, whole match (near and far), memset.
Bytes quantum_kinds() {
    // Each piece but the last is 0x4000 bytes, one quantum, so every piece starts on a quantum
    // edge: text at 0, random at 0x4000, the copy at 0x8000, the fill at 0xC000, text at 0x10000.
    // Changing one size would shift the later ones off their edges.
    Bytes d = text_like(0x4000, 41);
    d[0] = 0;  // LZNA codes a first zero byte with one raw bit
    auto r = random_bytes(0x4000, 42);
    d.insert(d.end(), r.begin(), r.end());
    d.insert(d.end(), d.begin(), d.begin() + 0x4000);  // whole match, distance 0x8000
    d.resize(d.size() + 0x4000, 0x66);                 // memset
    auto t = text_like(0x4000, 43);
    d.insert(d.end(), t.begin(), t.end());
    // The source is the random block at 0x4000 and this copy starts at 0x14000, so the match
    // reaches 0x10000 bytes or four quanta back.
    d.insert(d.end(), r.begin(), r.end());  // whole match, distance 0xC000
    d.resize(d.size() + 0x2345, 0x00);
    return d;
}

}  // namespace

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> v;
    // Options come in by value, so a caller can go on changing its own object for the next case.
    auto add = [&](std::string name, StreamOptions o, std::function<Bytes()> data) {
        v.push_back({std::move(name), std::move(o), std::move(data)});
    };

    // Sizes around chunk (0x20000), sub-chunk (0x10000), quantum (0x4000) and block (0x40000)
    // edges, random and structured.
    const std::size_t sizes[] = {0,       1,       8,       9,       100,     0x3FFF,
                                 0x4000,  0x4001,  0x10000, 0x10001, 0x1FFFF, 0x20000,
                                 0x20001, 0x3FFFF, 0x40000, 0x40001, 0x90009};
    for (Codec c : all_codecs)
        for (std::size_t n : sizes) {
            add(fmt::format("{} mixed {:#x}", codec_name(c), n), base(c),
                [n] { return mixed(n, n + 5); });
            // Random inputs stop just past one chunk; the larger sizes run on mixed data alone.
            if (n <= 0x20001)
                add(fmt::format("{} random {:#x}", codec_name(c), n), base(c),
                    [n] { return random_bytes(n, n); });
        }

    // Every array type in every stream of the Kraken family.
    struct Array {
        std::string name;
        ArrayOptions o;
    };
    std::vector<Array> arrays;
    arrays.push_back({"raw", {.type = ArrayType::Raw}});
    arrays.push_back({"raw long", {.type = ArrayType::Raw, .long_header = true}});
    for (auto [name, form] :
         {std::pair{"sparse", HuffmanTableForm::Sparse}, std::pair{"runs", HuffmanTableForm::Runs},
          std::pair{"rice", HuffmanTableForm::Rice}})
        for (ArrayType t : {ArrayType::Huffman, ArrayType::HuffmanSplit})
            arrays.push_back(
                {(fmt::format("{} {}", t == ArrayType::Huffman ? "huffman" : "huffman split",
                              name)),
                 {.type = t, .huffman_form = form}});
    for (int bits = 1; bits <= 3; ++bits)
        arrays.push_back({(fmt::format("huffman rice f{}", bits)),
                          {.type = ArrayType::Huffman,
                           .huffman_form = HuffmanTableForm::Rice,
                           .huffman_extra_bits = bits}});
    for (int log = 8; log <= 11; ++log)
        for (auto [name, form] : {std::pair{"explicit", TansTableForm::Explicit},
                                  std::pair{"rice", TansTableForm::Rice}})
            arrays.push_back({(fmt::format("tans {} {}", name, log)),
                              {.type = ArrayType::Tans, .tans_form = form, .tans_log = log}});
    arrays.push_back({"rle", {.type = ArrayType::Rle}});
    arrays.push_back(
        {"rle coded",
         {.type = ArrayType::Rle, .rle_coded_commands = true, .part_type = ArrayType::Huffman}});
    arrays.push_back(
        {"concatenated",
         {.type = ArrayType::Concatenated, .compound_parts = 3, .part_type = ArrayType::Auto}});
    arrays.push_back(
        {"spliced 0",
         {.type = ArrayType::Spliced, .spliced_sources = 0, .part_type = ArrayType::Huffman}});
    arrays.push_back(
        {"spliced 3",
         {.type = ArrayType::Spliced, .spliced_sources = 3, .part_type = ArrayType::Tans}});
    arrays.push_back({"spliced 20 unpacked",
                      {.type = ArrayType::Spliced,
                       .spliced_sources = 20,
                       .spliced_packed = false,
                       .part_type = ArrayType::Rle}});
    arrays.push_back({"auto long", {.type = ArrayType::Auto, .long_header = true}});
    // The 26 array setups times three codecs and three placements make 234 cases; one more array
    // adds nine.
    for (Codec c : kraken_family)
        for (const auto& a : arrays) {
            StreamOptions lit = base(c);
            lit.kraken.literals = a.o;
            add(fmt::format("{} literals {}", codec_name(c), a.name), lit,
                [] { return mixed(0x30000, 51); });
            StreamOptions rest = base(c);
            rest.kraken.commands = a.o;
            rest.kraken.offsets = a.o;
            rest.kraken.lengths = a.o;
            // mermaid_lz_chunk passes near offsets through the offsets array only when this is set
            // or there are 0xFFFF or more; otherwise they are plain 16-bit values and the array
            // type would go untested there.
            rest.kraken.coded_near_offsets = true;
            add(fmt::format("{} commands offsets lengths {}", codec_name(c), a.name), rest,
                [] { return mixed(0x30000, 52); });
            StreamOptions whole = base(c);
            whole.kraken.chunk = ChunkKind::EntropyOnly;
            whole.kraken.chunk_array = a.o;
            add(fmt::format("{} entropy-only chunks {}", codec_name(c), a.name), whole,
                [] { return records(0x28000, 53); });
        }

    // Literal modes, command arrays and offset scaling.
    for (Codec c : kraken_family) {
        // Leviathan runs literal modes 0 to 5, the others 0 and 1. In Mermaid, mode 1 stores
        // literals as they are and mode 0 as differences from the byte at the recent distance.
        int modes = c == Codec::Leviathan ? 6 : 2;
        for (int mode = 0; mode < modes; ++mode)
            for (int cmds : {1, 8}) {
                if (cmds == 8 && c != Codec::Leviathan) continue;
                StreamOptions o = base(c);
                o.kraken.chunk = ChunkKind::Lz;
                o.kraken.literal_mode = mode;
                o.kraken.command_arrays = cmds;
                o.kraken.literals.type = ArrayType::Huffman;
                add(fmt::format("{} mode {} commands {}", codec_name(c), mode, cmds), o,
                    [] { return mixed(0x48000, 61); });
                // The case above holds its own copy of o, so these changes reach the next case
                // alone.
                o.kraken.literals.spliced_sources = 0;
                o.kraken.commands.spliced_sources = 7;
                o.kraken.commands.spliced_packed = false;
                add(fmt::format("{} mode {} commands {} other splices", codec_name(c), mode, cmds),
                    o, [] { return records(0x30000, 62); });
            }
    }
    for (Codec c : {Codec::Kraken, Codec::Leviathan})
        for (int scaling : {1, 2, 5, 128})
            for (bool near : {false, true}) {
                StreamOptions o = base(c);
                o.kraken.chunk = ChunkKind::Lz;
                o.kraken.offset_scaling = scaling;
                o.lz.short_distances = near;
                o.kraken.literal_mode = near ? 1 : 0;
                add(fmt::format("{} scaling {}{}", codec_name(c), scaling, near ? " near" : ""), o,
                    [] { return mixed(0x30000, 71); });
            }
    {
        StreamOptions o = base(Codec::Mermaid);
        o.lz.short_distances = true;
        add("mermaid short distances", o, [] { return mixed(0x30000, 72); });
    }

    // Forced parse patterns, worst cases of the command loops.
    for (Codec c : all_codecs)
        for (Pattern p : {Pattern::AllLiterals, Pattern::Length2Matches, Pattern::SingleLiterals}) {
            StreamOptions o = base(c);
            o.lz.pattern = p;
            // For the LZNA family, lzna_family_quantum passes on o_.lz but no kraken options, so
            // this setting and the next matter for the Kraken family alone.
            o.kraken.chunk = ChunkKind::Lz;
            o.kraken.literals.type = ArrayType::Huffman;
            // The name carries the enumerator's number, so reordering Pattern renames these cases.
            add(fmt::format("{} pattern {}", codec_name(c), static_cast<int>(p)), o,
                [p] { return worst_case(p, 0x28000, 81); });
        }

    // Far matches: many far offsets, and ones beyond 0xC00000 (Kraken family) or 2 MiB
    // (LZNA family), across memset quanta.
    for (Codec c : all_codecs) {
        add(fmt::format("{} far pieces", codec_name(c)), base(c), [] { return far_pieces(); });
        // 0xC40000 is block-aligned (49 * 0x40000), so for Mermaid a match from there to offset 0
        // has the far offset 0xC40000, above the 0xC00000 at which a fourth byte is written.
        // 0x300000 is 3 MiB, past the 2 MiB mark.
        std::size_t gap = is_lzna_family(c) ? 0x300000 : 0xC40000;
        add(fmt::format("{} very far", codec_name(c)), base(c), [gap] { return very_far(gap); });
    }

    // Quantum kinds, restarts and header bits.
    for (Codec c : {Codec::Lzna, Codec::Bitknit}) {
        add(fmt::format("{} quantum kinds", codec_name(c)), base(c),
            [] { return quantum_kinds(); });
        StreamOptions o = base(c);
        o.restart = RestartMode::EveryBlock;
        // Quantum 0 is written raw and leaves the first restart pending, so it falls to the first
        // compressed quantum after it. Later quanta follow the default plan.
        o.quanta = {{QuantumKind::Uncompressed}, {QuantumKind::Memset}};
        add(fmt::format("{} restart every block", codec_name(c)), o, [] {
            Bytes d = mixed(0xA0000, 91);
            // Makes quantum 1 a real memset; the writer throws for a planned memset over unequal
            // bytes.
            std::fill(d.begin() + 0x4000, d.begin() + 0x8000, 0x11);
            return d;
        });
    }
    for (Codec c : all_codecs) {
        StreamOptions o = base(c);
        o.stray_header_bits = true;
        o.use_checksums = true;
        add(fmt::format("{} header bits", codec_name(c)), o, [] { return text_like(0x50000, 95); });
        StreamOptions raw = base(c);
        raw.uncompressed_blocks = true;
        // The second block is 0x10001 bytes, so it ends one byte past a quantum edge.
        add(fmt::format("{} uncompressed blocks", codec_name(c)), raw,
            [] { return mixed(0x50001, 96); });
    }
    return v;
}

}  // namespace quillfen::test_encoder
